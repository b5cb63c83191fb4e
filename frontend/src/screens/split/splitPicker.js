// The split view's choice of an app from the running processes: a button that opens a searchable
// list of the processes not yet listed, each with its icon. A pick adds the name (and keeps its
// icon for the list) and closes the picker a moment later.
import {appCommands} from '../../core/commands.js';
import {readJson, storageKeys, writeJson} from '../../core/storage.js';
import {h} from '../../widgets/dom.js';
import {iconSvg} from '../../widgets/icons.js';

const kPickerCloseMs = 280;
const kIconPrefix = 'data:image/png;base64,';

// Only an encoded PNG is used as an image address, wherever the text came from.
const usableIcon = (icon) => typeof icon === 'string' && icon.startsWith(kIconPrefix);

export function processIcon(icon) {
    if (usableIcon(icon)) return h('img', {class: 'proc-icon', src: icon, alt: '', draggable: false});
    return h('span', {class: 'proc-icon proc-globe'}, iconSvg('globe', 14));
}

// The icon cache (name → data URL); unreadable storage counts as empty.
export function readIconCache() {
    const cache = Object.create(null);
    const stored = readJson(storageKeys.splitAppIcons);
    if (stored && typeof stored === 'object' && !Array.isArray(stored)) Object.assign(cache, stored);
    return cache;
}

// {elements: [button, picker], refresh()} for one drawing of the apps panel. current() tells
// whether that drawing is still the one shown; picked() runs once a pick has closed the picker.
// refresh() fills an open picker again (a name typed by hand leaves the offer too).
export function createPicker(view, icons, {current, picked}) {
    const {scope} = view;
    const state = {processes: null, loading: false, open: false};
    const picker = h('div', {class: 'picker', hidden: true});
    const pickBtn = h('button', {class: 'textlink split-pick', type: 'button', 'aria-expanded': 'false'},
                      iconSvg('plus', 15), 'Выбрать из запущенных');

    function closePicker() {
        state.open = false;
        picker.hidden = true;
        picker.replaceChildren();
        pickBtn.setAttribute('aria-expanded', 'false');
    }

    function pick(process, row, nameEl) {
        if (row.classList.contains('picked')) return;
        const apps = view.activeLists().apps;
        if (!apps.includes(process.name)) apps.push(process.name);
        if (usableIcon(process.icon)) {
            icons[process.name] = process.icon;
            writeJson(storageKeys.splitAppIcons, icons);
        }
        row.classList.add('picked');
        nameEl.textContent = `✓ ${process.name}`;
        view.edited();
        scope.after(kPickerCloseMs, () => {
            if (!current()) return;
            closePicker();
            picked();
        });
    }

    // One row per process not yet listed; the search only hides rows, so a keystroke costs no
    // rebuilding.
    function fillPicker(search, listBox) {
        const listed = new Set(view.activeLists().apps);
        const rows = state.processes.filter((process) => !listed.has(process.name)).map((process) => {
            const nameEl = h('span', {class: 'proc-name'}, process.name);
            const row = h('button', {class: 'picker-row', type: 'button'},
                processIcon(process.icon),
                h('span', {class: 'proc-text'}, nameEl, process.path ? h('span', {class: 'proc-path'}, process.path) : null));
            row.addEventListener('click', () => pick(process, row, nameEl));
            return {row, name: process.name.toLowerCase(), path: (process.path ?? '').toLowerCase()};
        });
        const none = h('div', {class: 'muted-note picker-none', hidden: true}, 'Нет подходящих процессов');
        listBox.replaceChildren(...rows.map(({row}) => row), none);
        const filter = () => {
            const query = search.value.trim().toLowerCase();
            let shown = 0;
            for (const {row, name, path} of rows) {
                const match = query === '' || name.includes(query) || path.includes(query);
                row.hidden = !match;
                if (match) shown++;
            }
            none.hidden = shown > 0;
        };
        // One filter per search field: a refill replaces the previous one.
        search.oninput = filter;
        filter();
    }

    async function openPicker() {
        state.open = true;
        pickBtn.setAttribute('aria-expanded', 'true');
        const search = h('input', {class: 'field picker-search', type: 'search', placeholder: 'Поиск процесса', autocomplete: 'off', spellcheck: false});
        const listBox = h('div', {class: 'picker-list'});
        picker.replaceChildren(search, listBox);
        picker.hidden = false;
        search.focus();
        if (state.processes) return fillPicker(search, listBox);
        listBox.replaceChildren(h('div', {class: 'muted-note picker-none'}, 'Загрузка процессов…'));
        if (state.loading) return;
        state.loading = true;
        let answer;
        try {
            answer = await appCommands.listProcesses();
        } catch {
            answer = [];
        }
        if (!current()) return;
        state.loading = false;
        state.processes = (Array.isArray(answer) ? answer : [])
            .filter((process) => typeof process?.name === 'string' && process.name !== '')
            .map(({name, path, icon}) => ({name, path: typeof path === 'string' ? path : null, icon}));
        if (!state.open) return;
        const [openSearch, openList] = picker.children;
        fillPicker(openSearch, openList);
    }

    pickBtn.addEventListener('click', () => (state.open ? closePicker() : openPicker()));

    return {
        elements: [pickBtn, picker],
        refresh() {
            if (!state.open || !state.processes) return;
            const [search, listBox] = picker.children;
            fillPicker(search, listBox);
        },
    };
}
