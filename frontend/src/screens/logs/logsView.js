// The logs view (chunk "logsView"): the tails of the program's log files, one tab per log, followed
// every 3,000 ms while "Авто" is ticked, and the log folder in the file manager.
import {appCommands} from '../../core/commands.js';
import {h} from '../../widgets/dom.js';
import {iconSvg} from '../../widgets/icons.js';
import {createLatest} from '../../widgets/scope.js';
import {scrollToEnd} from '../../widgets/scroll.js';

const kAutoRefreshMs = 3000;
// Closer than this to the end, the box counts as following the log.
const kNearEndPx = 40;

// The box holds the tail in blocks of lines that the engine lays out only near the visible part
// (content-visibility), each sized beforehand from its lines and the box's width in characters: a
// 300,000-byte tail then costs a few blocks of layout instead of all of it.
const kBlockLines = 100;
const kLinePx = 12 * 1.55;

const kTabLabels = {singbox: 'sing-box', service: 'Служба', app: 'Приложение'};
const tabLabel = (name) => (Object.hasOwn(kTabLabels, name) ? kTabLabels[name] : name);

const kNoEntries = 'Записей нет.';
const kNoLogs = 'Логов пока нет.';
const kFootnote = 'Файлы старше суток удаляются, большие — автоматически обрезаются (~5 МБ). ' +
    'Полные файлы — в папке (кнопка «Открыть папку»).';

async function listLogs() {
    try {
        const names = await appCommands.listLogs();
        return Array.isArray(names) ? names.filter((name) => typeof name === 'string') : [];
    } catch {
        return [];
    }
}

export async function renderLogsView(root, viewContext) {
    const {scope} = viewContext;
    // The log shown, the text in the box (a read that brings the same text changes nothing) and
    // the auto-refresh's stop.
    const view = {shown: '', text: null, stopAutoRefresh: null};
    // A read that a newer one (another tab, a later tick) overtook is dropped.
    const reads = createLatest();

    const tabs = h('div', {id: 'logTabs', class: 'logtabs'});
    const autoRef = h('input', {id: 'autoRef', type: 'checkbox', checked: true});
    const refreshBtn = h('button', {id: 'refreshBtn', class: 'iconbtn', type: 'button', title: 'Обновить', 'aria-label': 'Обновить'},
                         iconSvg('refresh', 16));
    const folderBtn = h('button', {id: 'folderBtn', class: 'linkbtn logfolder', type: 'button'},
                        iconSvg('journal', 16), 'Открыть папку');
    const box = h('pre', {id: 'logBox', class: 'logbox'});

    const nearEnd = () => box.scrollHeight - box.scrollTop - box.clientHeight < kNearEndPx;

    // Characters per visual line of the box (monospace), measured again when its width changes.
    const columns = {width: -1, count: 1};
    function columnCount() {
        if (box.clientWidth === columns.width) return columns.count;
        const probe = h('span', {class: 'logprobe'}, 'x'.repeat(100));
        box.append(probe);
        const charPx = probe.getBoundingClientRect().width / 100;
        probe.remove();
        const style = getComputedStyle(box);
        const inner = box.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        columns.width = box.clientWidth;
        columns.count = charPx > 0 ? Math.max(1, Math.floor(inner / charPx)) : 1;
        return columns.count;
    }

    function showText(text) {
        if (text === view.text) return;
        view.text = text;
        if (text.trim() === '') {
            box.replaceChildren(kNoEntries);
            return;
        }
        const perLine = columnCount();
        const lines = text.split('\n');
        const blocks = [];
        for (let first = 0; first < lines.length; first += kBlockLines) {
            const part = lines.slice(first, first + kBlockLines);
            const rows = part.reduce((sum, line) => sum + Math.max(1, Math.ceil(line.length / perLine)), 0);
            const last = first + kBlockLines >= lines.length;
            blocks.push(h('div', {class: 'logblock', style: {containIntrinsicSize: `auto ${rows * kLinePx}px`}},
                          last ? part.join('\n') : `${part.join('\n')}\n`));
        }
        box.replaceChildren(...blocks);
    }


    async function readShown(toEnd) {
        if (!view.shown) return;
        const name = view.shown;
        const current = reads.begin();
        let text;
        try {
            text = await appCommands.readLog(name);
        } catch {
            text = '';
        }
        if (scope.disposed || !current() || view.shown !== name) return;
        showText(typeof text === 'string' ? text : '');
        if (toEnd) scrollToEnd(scope, box);
    }

    function fillTabs(names) {
        if (names.length === 0) {
            view.shown = '';
            reads.invalidate();
            tabs.replaceChildren(h('div', {class: 'muted-note logs-none'}, kNoLogs));
            showText('');
            return;
        }
        if (!names.includes(view.shown)) view.shown = names[0];
        tabs.replaceChildren(...names.map((name) => h('button', {
            class: ['logtab', name === view.shown && 'on'],
            type: 'button',
            'data-log': name,
            onclick: () => {
                if (name === view.shown) return;
                view.shown = name;
                fillTabs(names);
                readShown(true);
            },
        }, tabLabel(name))));
    }

    function startAutoRefresh() {
        if (view.stopAutoRefresh) return;
        view.stopAutoRefresh = scope.every(kAutoRefreshMs, () => readShown(nearEnd()));
    }

    function stopAutoRefresh() {
        view.stopAutoRefresh?.();
        view.stopAutoRefresh = null;
    }

    autoRef.addEventListener('change', () => (autoRef.checked ? startAutoRefresh() : stopAutoRefresh()));
    refreshBtn.addEventListener('click', async () => {
        const names = await listLogs();
        if (scope.disposed) return;
        fillTabs(names);
        await readShown(true);
    });
    folderBtn.addEventListener('click', () => appCommands.openLogsFolder().catch(() => {}));

    root.replaceChildren(h('div', {class: 'section logbody'},
        h('div', {class: 'logbar'},
          tabs,
          h('div', {class: 'logactions'},
            h('label', {class: 'autoref'}, autoRef, ' Авто'),
            refreshBtn,
            folderBtn)),
        box,
        h('div', {class: 'muted-note logfoot'}, kFootnote)));

    const names = await listLogs();
    if (scope.disposed) return;
    fillTabs(names);
    await readShown(true);
    if (scope.disposed) return;
    if (autoRef.checked) startAutoRefresh();
    viewContext.registerCleanup(stopAutoRefresh);
}
