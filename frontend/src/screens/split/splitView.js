// The split tunnelling view (chunk "splitView"): the master switch, the three modes with their own
// lists, adding by hand or from the running processes, the block-list sources of the "antifilter"
// mode, and the Save button in the title bar with the unsaved-changes veto. Nothing here touches a
// running tunnel: the core reads the stored split text and the source switches at the next connect.
import {appCommands} from '../../core/commands.js';
import {readJson, storageKeys, writeJson} from '../../core/storage.js';
import {h} from '../../widgets/dom.js';
import {formatNumber} from '../../widgets/format.js';
import {iconSvg} from '../../widgets/icons.js';
import {openModal} from '../../widgets/modal.js';

import {isRuleSetLink, readSplitCfg, saveSplitCfg} from './splitConfig.js';
import {validateSplitEntry} from './splitEntry.js';

const kModes = [
    {
        mode: 'exclude',
        label: 'Всё в VPN, кроме выбранного',
        note: 'Через VPN идёт ВСЁ, кроме добавленного ниже (приложения/домены/IP идут напрямую).',
    },
    {
        mode: 'include',
        label: 'В VPN только выбранное',
        note: 'Через VPN идёт ТОЛЬКО добавленное ниже (приложения/домены/IP). Остальное напрямую.',
    },
    {
        mode: 'antifilter',
        label: 'Только заблокированное в РФ',
        note: 'Через VPN идёт заблокированное и замедленное в РФ (источники ниже) И всё, что вы добавите. ' +
            'Остальное напрямую.',
    },
];

const kTabs = [
    {kind: 'apps', label: 'Приложения', placeholder: 'или впишите имя: chrome.exe'},
    {kind: 'domains', label: 'Домены', placeholder: 'example.com'},
    {kind: 'ips', label: 'IP и подсети', placeholder: '1.2.3.0/24'},
];

const kSources = [
    {
        key: 'itdog',
        id: 'itdog',
        label: 'ITdog — заблокированное и замедленное (рекомендуется)',
        hint: 'Домены сервисов, недоступных или замедленных в РФ. Если не обновить вручную — загрузится сам при подключении через VPN.',
        unit: 'domains',
    },
    {
        key: 'antifilterIp',
        id: 'af-ip',
        label: 'Antifilter — IP-адреса реестра РФ',
        hint: 'IP-сети из официального реестра блокировок.',
        unit: 'ips',
    },
    {
        key: 'antifilterCommunity',
        id: 'af-dom',
        label: 'Antifilter community — домены',
        hint: 'Дополнительные домены от сообщества antifilter.',
        unit: 'domains',
    },
];

const kDefaultSources = {itdog: true, antifilterIp: true, antifilterCommunity: false};

const kSavedShowMs = 1400;
const kPickerCloseMs = 280;
const kStatusErrorChars = 80;

const kIconPrefix = 'data:image/png;base64,';
const kNotLoaded = 'Список не загружен — обновите или загрузится при подключении.';
const kLinkWarning = 'Нужна ссылка на готовый .srs (https://…). Невалидная ссылка применяться не будет.';

// Only an encoded PNG is used as an image address, wherever the text came from.
const usableIcon = (icon) => typeof icon === 'string' && icon.startsWith(kIconPrefix);

function processIcon(icon) {
    if (usableIcon(icon)) return h('img', {class: 'proc-icon', src: icon, alt: '', draggable: false});
    return h('span', {class: 'proc-icon proc-globe'}, iconSvg('globe', 14));
}

// The icon cache (name → data URL); unreadable storage counts as empty.
function readIconCache() {
    const cache = Object.create(null);
    const stored = readJson(storageKeys.splitAppIcons);
    if (stored && typeof stored === 'object' && !Array.isArray(stored)) Object.assign(cache, stored);
    return cache;
}

// "Обновлено 07.03.2025, 13:00:00 · 12 345 IP-сетей", or the not-loaded text.
export function sourceStatusText(record, unit) {
    if (!record || typeof record !== 'object') return kNotLoaded;
    const ips = Number(record.ip_count) || 0;
    const domains = Number(record.domain_count) || 0;
    const when = Number(record.updated_ms);
    if ((ips === 0 && domains === 0) || !Number.isFinite(when)) return kNotLoaded;
    const count = unit === 'ips' ? `${formatNumber(ips)} IP-сетей` : `${formatNumber(domains)} доменов`;
    return `Обновлено ${new Date(when).toLocaleString('ru-RU')} · ${count}`;
}

export async function renderSplitView(root, viewContext) {
    const {scope} = viewContext;

    // The view's state while it is open.
    const work = readSplitCfg();
    const icons = readIconCache();
    const view = {
        snapshot: '',
        tab: 'apps',
        lastActive: work.mode === 'off' ? 'exclude' : work.mode,
        sources: {...kDefaultSources},
        sourcesAsked: false,
        sourcesLoaded: false,
        savedShowing: false,
        stopSavedTimer: null,
        // Each drawing of the tab panel: its process answer and picker belong to it alone.
        panel: null,
    };

    const activeLists = () => (work.mode === 'exclude' || work.mode === 'include' ? work[work.mode] : work.antifilter);
    const dirty = () => JSON.stringify(work) !== view.snapshot;

    // Save: visible exactly while the working copy differs from the snapshot, or for a while after
    // a save with "Сохранено ✓".
    const saveBtn = h('button', {class: 'btn-cta winsave', type: 'button', hidden: true, onclick: () => save()}, 'Сохранить');

    function updateSaveButton() {
        if (dirty()) {
            view.savedShowing = false;
            view.stopSavedTimer?.();
            saveBtn.textContent = 'Сохранить';
            saveBtn.hidden = false;
        } else {
            saveBtn.hidden = !view.savedShowing;
        }
    }

    function save() {
        saveSplitCfg(work);
        view.snapshot = JSON.stringify(work);
        saveBtn.textContent = 'Сохранено ✓';
        saveBtn.hidden = false;
        view.savedShowing = true;
        view.stopSavedTimer?.();
        view.stopSavedTimer = scope.after(kSavedShowMs, () => {
            view.savedShowing = false;
            updateSaveButton();
        });
    }

    // The layout.
    const master = h('button', {class: 'pillsw', type: 'button', role: 'switch', 'aria-label': 'Раздельное туннелирование'});
    const masterState = h('span', {class: 'split-master-state'});
    const modes = h('div', {class: 'modes'});
    const modeNote = h('div', {class: 'mode-note'});
    const tabs = h('div', {class: 'split-tabs', role: 'tablist'});
    const panel = h('div', {class: 'split-panel'});
    const sourcesSlot = h('div', {class: 'split-sources'});
    const settings = h('div', {class: 'split-settings'},
        modes, modeNote, tabs, panel, sourcesSlot,
        h('div', {class: 'muted-note split-foot'}, 'Изменения применятся при следующем подключении.'));

    function renderMaster() {
        const on = work.mode !== 'off';
        master.classList.toggle('on', on);
        master.setAttribute('aria-checked', String(on));
        masterState.textContent = on ? 'Вкл' : 'Выкл';
        settings.hidden = !on;
    }

    function renderModes() {
        modes.replaceChildren(...kModes.map(({mode, label}) => h('button', {
            class: ['modebtn', work.mode === mode && 'on'],
            type: 'button',
            'data-mode': mode,
            onclick: () => chooseMode(mode),
        }, label)));
        modeNote.textContent = kModes.find(({mode}) => mode === work.mode)?.note ?? '';
    }

    function renderTabs() {
        const lists = activeLists();
        tabs.replaceChildren(...kTabs.map(({kind, label}) => h('button', {
            class: ['split-tab', view.tab === kind && 'on'],
            type: 'button',
            role: 'tab',
            'aria-selected': String(view.tab === kind),
            'data-tab': kind,
            onclick: () => {
                view.tab = kind;
                renderTabs();
                renderPanel();
            },
        }, label, lists[kind].length > 0 ? h('span', {class: 'split-tab-n'}, lists[kind].length) : null)));
    }

    function renderAll() {
        renderMaster();
        if (work.mode === 'off') return;
        renderModes();
        renderSources();
        renderTabs();
        renderPanel();
    }

    function chooseMode(mode) {
        work.mode = mode;
        view.lastActive = mode;
        renderModes();
        renderSources();
        renderTabs();
        renderPanel();
        updateSaveButton();
    }

    master.addEventListener('click', () => {
        if (work.mode === 'off') {
            work.mode = view.lastActive;
        } else {
            view.lastActive = work.mode;
            work.mode = 'off';
        }
        renderAll();
        updateSaveButton();
    });

    // The entries of the current tab in the active mode.
    function renderList(listEl) {
        const kind = view.tab;
        const entries = activeLists()[kind];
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
                    const lists = activeLists();
                    lists[kind] = lists[kind].filter((other) => other !== entry);
                    renderTabs();
                    renderList(listEl);
                    updateSaveButton();
                },
            }, '✕'))));
    }

    function renderPanel() {
        const kind = view.tab;
        const tab = kTabs.find((t) => t.kind === kind);
        const state = view.panel = {processes: null, loading: false, pickerOpen: false};
        const current = () => view.panel === state && !scope.disposed;

        const field = h('input', {class: 'field split-input', type: 'text', placeholder: tab.placeholder, autocomplete: 'off', spellcheck: false});
        const error = h('div', {class: 'split-err', role: 'alert', hidden: true});
        const listEl = h('div', {class: 'split-list'});

        function submit() {
            error.hidden = true;
            if (field.value.trim() === '') return;
            const {value, error: problem} = validateSplitEntry(kind, field.value);
            if (problem) {
                error.textContent = problem;
                error.hidden = false;
                return;
            }
            const list = activeLists()[kind];
            if (!list.includes(value)) list.push(value);
            field.value = '';
            renderTabs();
            renderList(listEl);
            updateSaveButton();
            state.refreshPicker?.();
        }
        field.addEventListener('keydown', (event) => {
            if (event.key === 'Enter' && !event.isComposing) {
                event.preventDefault();
                submit();
            }
        });

        const children = [
            h('div', {class: 'split-addrow'},
              field,
              h('button', {class: 'btn-cta split-add', type: 'button', onclick: submit}, 'Добавить')),
            error,
        ];

        if (kind === 'apps') {
            const picker = h('div', {class: 'picker', hidden: true});
            const pickBtn = h('button', {class: 'textlink split-pick', type: 'button', 'aria-expanded': 'false'},
                              iconSvg('plus', 15), 'Выбрать из запущенных');

            function closePicker() {
                state.pickerOpen = false;
                picker.hidden = true;
                picker.replaceChildren();
                pickBtn.setAttribute('aria-expanded', 'false');
            }

            function pick(process, row, nameEl) {
                if (row.classList.contains('picked')) return;
                const apps = activeLists().apps;
                if (!apps.includes(process.name)) apps.push(process.name);
                if (usableIcon(process.icon)) {
                    icons[process.name] = process.icon;
                    writeJson(storageKeys.splitAppIcons, icons);
                }
                row.classList.add('picked');
                nameEl.textContent = `✓ ${process.name}`;
                updateSaveButton();
                scope.after(kPickerCloseMs, () => {
                    if (!current()) return;
                    closePicker();
                    renderTabs();
                    renderList(listEl);
                });
            }

            // One row per process not yet listed; the search only hides rows, so a keystroke
            // costs no rebuilding.
            function fillPicker(search, listBox) {
                const listed = new Set(activeLists().apps);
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
                state.pickerOpen = true;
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
                if (!state.pickerOpen) return;
                const [openSearch, openList] = picker.children;
                fillPicker(openSearch, openList);
            }

            // A name typed by hand leaves the offer too.
            state.refreshPicker = () => {
                if (!state.pickerOpen || !state.processes) return;
                const [search, listBox] = picker.children;
                fillPicker(search, listBox);
            };
            pickBtn.addEventListener('click', () => (state.pickerOpen ? closePicker() : openPicker()));
            children.push(pickBtn, picker);
        }

        children.push(listEl);
        panel.replaceChildren(...children);
        renderList(listEl);
    }

    // The block-list sources: only in the "antifilter" mode.
    function renderSources() {
        if (work.mode !== 'antifilter') {
            sourcesSlot.replaceChildren();
            return;
        }
        const rows = h('div', {class: 'src-rows'});
        const link = h('input', {
            class: 'field src-link',
            type: 'text',
            placeholder: 'https://…/rules.srs (пусто = источники выше)',
            value: work.antifilterUrl ?? '',
            autocomplete: 'off',
            spellcheck: false,
        });
        const warning = h('div', {class: 'split-err src-warn', role: 'alert', hidden: true}, kLinkWarning);
        const checkLink = (text) => {
            warning.hidden = text === '' || isRuleSetLink(text);
        };
        checkLink((work.antifilterUrl ?? '').trim());
        link.addEventListener('change', () => {
            const text = link.value.trim();
            checkLink(text);
            if (text) work.antifilterUrl = text;
            else delete work.antifilterUrl;
            updateSaveButton();
        });
        sourcesSlot.replaceChildren(h('div', {class: 'card src-card'},
            h('div', {class: 'cap'}, 'Источники списка обхода'),
            rows,
            h('div', {class: 'muted-note src-note'}, 'Источники применяются при следующем подключении.'),
            h('label', {class: 'src-link-label'}, 'Свой список .srs (заменяет источники выше)', link),
            warning));

        if (view.sourcesLoaded) {
            renderSourceRows(rows);
            return;
        }
        if (view.sourcesAsked) return;
        view.sourcesAsked = true;
        appCommands.getBlocklistSources()
            .then((answer) => {
                for (const key of Object.keys(kDefaultSources)) {
                    if (typeof answer?.[key] === 'boolean') view.sources[key] = answer[key];
                }
            })
            .catch(() => {})
            .finally(() => {
                if (scope.disposed) return;
                view.sourcesLoaded = true;
                const shownRows = sourcesSlot.querySelector('.src-rows');
                if (shownRows) renderSourceRows(shownRows);
            });
    }

    function renderSourceRows(rows) {
        rows.replaceChildren(...kSources.map((source) => {
            const status = h('div', {class: 'src-status'}, 'Проверка…');
            const setStatus = (text, failed = false) => {
                status.textContent = text;
                status.classList.toggle('danger', failed);
            };
            const box = h('input', {type: 'checkbox', checked: view.sources[source.key]});
            box.addEventListener('change', () => {
                view.sources[source.key] = box.checked;
                appCommands.setBlocklistSources({...view.sources}).catch(() => {});
            });
            const update = h('button', {class: 'textlink src-update', type: 'button'}, iconSvg('refresh', 14), 'Обновить');
            let updated = false;
            update.addEventListener('click', async () => {
                if (update.disabled) return;
                updated = true;
                update.disabled = true;
                update.classList.add('busy');
                setStatus('Обновление…');
                try {
                    const record = await appCommands.updateBlocklistSource(source.id);
                    if (!scope.disposed) setStatus(sourceStatusText(record, source.unit));
                } catch (error) {
                    if (!scope.disposed) setStatus(`Ошибка: ${String(error).slice(0, kStatusErrorChars)}`, true);
                } finally {
                    update.disabled = false;
                    update.classList.remove('busy');
                }
            });
            appCommands.blocklistSourceStatus(source.id)
                .then((record) => sourceStatusText(record, source.unit), () => 'Статус недоступен.')
                .then((text) => {
                    // An update started meanwhile has the newer word.
                    if (!scope.disposed && !updated) setStatus(text);
                });
            return h('div', {class: 'src-row', 'data-source': source.id},
                h('label', {class: 'src-check'},
                  box,
                  h('span', {class: 'src-text'},
                    h('span', {class: 'src-label'}, source.label),
                    h('span', {class: 'src-hint'}, source.hint))),
                h('div', {class: 'src-foot'}, status, update));
        }));
    }

    // The unsaved-changes veto: a dialog that lets the view go with or without saving; closing it
    // any other way keeps the view.
    viewContext.setBeforeLeave(() => {
        if (!dirty() || scope.disposed) return true;
        return new Promise((resolve) => {
            let leave = false;
            let forget = () => {};
            const close = openModal('Сохранить изменения?', (body, close) => {
                body.append(
                    h('div', {class: 'muted-note confirm-text'},
                      'Вы изменили настройки раздельного туннелирования. Сохранить перед закрытием?'),
                    h('div', {class: 'confirm-actions'},
                      h('button', {
                          class: 'btn-cta secondary-cta',
                          type: 'button',
                          onclick: () => {
                              leave = true;
                              close();
                          },
                      }, 'Не сохранять'),
                      h('button', {
                          class: 'btn-cta',
                          type: 'button',
                          onclick: () => {
                              save();
                              leave = true;
                              close();
                          },
                      }, 'Сохранить')));
            }, () => {
                forget();
                resolve(leave);
            });
            // The screen going away takes the dialog with it.
            forget = scope.add(close);
        });
    });

    root.replaceChildren(h('div', {class: 'section splitbody'},
        h('div', {class: 'muted-note split-sub'},
          'Управляйте тем, какой трафик идёт через VPN. Настройки для каждого режима хранятся отдельно.'),
        h('div', {class: 'split-master'},
          h('span', {class: 'split-master-label'}, 'Раздельное туннелирование'),
          h('span', {class: 'split-master-switch'}, masterState, master)),
        settings));
    viewContext.setHeaderAction(saveBtn);
    renderAll();

    // Every opening stores the configuration in its normal form and hands its split text to the
    // core, so the core's copy follows the page's even when nothing is changed.
    saveSplitCfg(work);
    view.snapshot = JSON.stringify(work);
    updateSaveButton();
}
