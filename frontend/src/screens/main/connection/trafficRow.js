// The traffic row under the ring while connected: the tunnel's totals and a chart of its last 40
// download rates, as the core keeps them. The core reads them once a second while the window is
// seen and tells them ("tunnel:traffic") only when they change, so a quiet tunnel wakes the page
// for nothing; the row asks for them once when it starts (vpn_traffic). Each telling carries a
// number that grows, and figures older than those drawn are left out.
import {appCommands} from '../../../core/commands.js';
import {h} from '../../../widgets/dom.js';
import {iconSvg} from '../../../widgets/icons.js';
import {createLatest} from '../../../widgets/scope.js';
import {drawSparkline, sparklineChart} from '../../../widgets/sparkline.js';

import {privateState} from '../screenState.js';

const traffic = privateState(() => ({shown: false, seq: 0, asked: createLatest(), parts: null}));

// A text node changed only when its text does: any change makes the page lay out and paint again.
function setText(node, text) {
    if (node.data !== text) node.data = text;
}

function count(value) {
    const n = Number(value);
    return Number.isFinite(n) && n >= 0 ? n : 0;
}

// The row's parts are made once a connection; new figures change the two totals' texts and
// redraw the chart only.
function drawRow(screen, row, figures) {
    const {el} = screen;
    if (!row.parts) {
        const down = document.createTextNode('');
        const up = document.createTextNode('');
        const spark = sparklineChart(120, 28);
        el.stats.replaceChildren(
            h('span', {class: 'stat'}, iconSvg('download', 15), h('span', {class: 'tnum'}, down)),
            spark,
            h('span', {class: 'stat'}, iconSvg('upload', 15), h('span', {class: 'tnum'}, up)));
        row.parts = {down, up, spark};
    }
    const {parts} = row;
    setText(parts.down, screen.formatBytes(figures.rx_bytes));
    setText(parts.up, screen.formatBytes(figures.tx_bytes));
    drawSparkline(parts.spark, Array.isArray(figures.rates) ? figures.rates.map(count) : []);
    el.stats.hidden = false;
}

// Figures from the core, told or answered: drawn while the row is shown, unless newer ones are.
// An answer may repeat the figures drawn last: the row may have been emptied since.
function takeFigures(screen, figures, answered = false) {
    const row = traffic(screen);
    if (screen.scope.disposed || !row.shown || !figures || typeof figures !== 'object') return;
    const seq = count(figures.seq);
    if (answered ? seq < row.seq : seq <= row.seq) return;
    row.seq = seq;
    drawRow(screen, row, figures);
}

// Once, when the screen is set up: the figures the core tells.
export function followTraffic(screen) {
    screen.scope.listen('tunnel:traffic', (figures) => takeFigures(screen, figures));
}

// On entering "connected", unless the row is shown: the figures the core holds now.
export function startTrafficRow(screen) {
    const row = traffic(screen);
    if (row.shown) return;
    row.shown = true;
    const current = row.asked.begin();
    // The answer is what the core holds in memory; should it fail, the row waits for the next
    // figures the core tells.
    appCommands.vpnTraffic().then((figures) => {
        if (current()) takeFigures(screen, figures, true);
    }, () => {});
}

// On leaving "connected": the row is hidden and emptied; the number of the figures drawn stays,
// so that none older come back.
export function stopTrafficRow(screen) {
    const row = traffic(screen);
    row.shown = false;
    row.asked.invalidate();
    row.parts = null;
    screen.el.stats.hidden = true;
    screen.el.stats.replaceChildren();
}
