// The split view's lists of the active mode: the tabs (apps, domains, IPs) with their counts, and
// the tab's panel, adding an entry by hand (checked and put in its normal form) or, for apps, from
// the running processes (splitPicker.js), and removing one. Every edit ends with view.edited().
import {h} from '../../widgets/dom.js';

import {validateSplitEntry} from './splitEntry.js';
import {createPicker, processIcon, readIconCache} from './splitPicker.js';

const kTabs = [
    {kind: 'apps', label: 'Приложения', placeholder: 'или впишите имя: firefox-esr'},
    {kind: 'domains', label: 'Домены', placeholder: 'example.com'},
    {kind: 'ips', label: 'IP и подсети', placeholder: '1.2.3.0/24'},
];

// {tabs, panel, render()}: render draws the tabs and the panel of the tab shown.
export function createListPanel(view) {
    const icons = readIconCache();
    const tabs = h('div', {class: 'split-tabs', role: 'tablist'});
    const panel = h('div', {class: 'split-panel'});
    let shown = 'apps';
    // The newest drawing of the panel: a process answer belongs to the drawing that asked.
    let drawing = null;

    function renderTabs() {
        const lists = view.activeLists();
        tabs.replaceChildren(...kTabs.map(({kind, label}) => h('button', {
            class: ['split-tab', shown === kind && 'on'],
            type: 'button',
            role: 'tab',
            'aria-selected': String(shown === kind),
            'data-tab': kind,
            onclick: () => {
                shown = kind;
                renderTabs();
                renderPanel();
            },
        }, label, lists[kind].length > 0 ? h('span', {class: 'split-tab-n'}, lists[kind].length) : null)));
    }

    // The entries of the tab shown in the active mode.
    function renderList(listEl) {
        const kind = shown;
        const entries = view.activeLists()[kind];
        if (entries.length === 0) {
            listEl.replaceChildren(h('div', {class: 'muted-note split-empty'}, 'Пока ничего не добавлено.'));
            return;
        }
        listEl.replaceChildren(...entries.map((entry) => h('div', {class: 'split-row'},
            kind === 'apps' ? processIcon(Object.hasOwn(icons, entry) ? icons[entry] : null) : null,
            h('span', {class: 'split-entry'}, entry),
            h('button', {
                class: 'split-del',
                type: 'button',
                title: 'Удалить',
                'aria-label': 'Удалить',
                onclick: () => {
                    const lists = view.activeLists();
                    lists[kind] = lists[kind].filter((other) => other !== entry);
                    renderTabs();
                    renderList(listEl);
                    view.edited();
                },
            }, '✕'))));
    }

    function renderPanel() {
        const kind = shown;
        const tab = kTabs.find((t) => t.kind === kind);
        const field = h('input', {class: 'field split-input', type: 'text', placeholder: tab.placeholder, autocomplete: 'off', spellcheck: false});
        const error = h('div', {class: 'split-err', role: 'alert', hidden: true});
        const listEl = h('div', {class: 'split-list'});
        const mine = {};
        drawing = mine;
        const picker = kind === 'apps' ? createPicker(view, icons, {
            current: () => drawing === mine && !view.scope.disposed,
            picked: () => {
                renderTabs();
                renderList(listEl);
            },
        }) : null;

        function submit() {
            error.hidden = true;
            if (field.value.trim() === '') return;
            const {value, error: problem} = validateSplitEntry(kind, field.value);
            if (problem) {
                error.textContent = problem;
                error.hidden = false;
                return;
            }
            const list = view.activeLists()[kind];
            if (!list.includes(value)) list.push(value);
            field.value = '';
            renderTabs();
            renderList(listEl);
            view.edited();
            picker?.refresh();
        }
        field.addEventListener('keydown', (event) => {
            if (event.key === 'Enter' && !event.isComposing) {
                event.preventDefault();
                submit();
            }
        });

        panel.replaceChildren(
            h('div', {class: 'split-addrow'},
              field,
              h('button', {class: 'btn-cta split-add', type: 'button', onclick: submit}, 'Добавить')),
            error,
            ...(picker ? picker.elements : []),
            listEl);
        renderList(listEl);
    }

    return {
        tabs,
        panel,
        render() {
            renderTabs();
            renderPanel();
        },
    };
}
