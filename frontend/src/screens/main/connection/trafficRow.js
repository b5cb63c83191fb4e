// The traffic row under the ring while connected: the tunnel's totals and a sparkline of the last
// 40 download rates, read from vpn_stats on each tick of the session timer, which runs while the
// window is seen (nobody reads the row of a hidden window; the rate after it is the average over
// the time it was hidden). One clock for both: the page wakes and draws once a second, not twice.
import {appCommands} from '../../../core/commands.js';
import {h} from '../../../widgets/dom.js';
import {iconSvg} from '../../../widgets/icons.js';
import {createLatest} from '../../../widgets/scope.js';
import {drawSparkline, sparklineChart} from '../../../widgets/sparkline.js';

import {privateState} from '../screenState.js';

const kSamples = 40;

const traffic = privateState(() => ({current: null, latest: createLatest(), samples: [], previous: null, parts: null}));

// A text node changed only when its text does: any change makes the page lay out and paint again.
function setText(node, text) {
    if (node.data !== text) node.data = text;
}

// The row's parts are made once a connection; a reading then changes the two totals' texts and
// redraws the chart only.
function drawRow(screen, row, rx, tx) {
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
    setText(parts.down, screen.formatBytes(rx));
    setText(parts.up, screen.formatBytes(tx));
    drawSparkline(parts.spark, row.samples);
    el.stats.hidden = false;
}

async function pollStats(screen, current) {
    const row = traffic(screen);
    let stats;
    try {
        stats = await appCommands.vpnStats();
    } catch {
        return;
    }
    if (screen.scope.disposed || !current() || !stats || typeof stats !== 'object') return;
    const rx = Number(stats.rx_bytes) || 0;
    const tx = Number(stats.tx_bytes) || 0;
    const now = Date.now();
    let rate = 0;
    if (row.previous) {
        const seconds = Math.max(0.25, (now - row.previous.at) / 1000);
        rate = Math.max(0, (rx - row.previous.rx) / seconds);
    }
    row.previous = {rx, at: now};
    row.samples.push(rate);
    if (row.samples.length > kSamples) row.samples.shift();
    drawRow(screen, row, rx, tx);
}

// On entering "connected", unless it runs: fresh samples; the session timer's ticks read them.
export function startTrafficPoll(screen) {
    const row = traffic(screen);
    if (row.current) return;
    row.samples = [];
    row.previous = null;
    row.current = row.latest.begin();
}

// One reading, while connected.
export function readTraffic(screen) {
    const row = traffic(screen);
    if (row.current) pollStats(screen, row.current);
}

// On leaving "connected": the samples go and the row is hidden and emptied.
export function stopTrafficPoll(screen) {
    const row = traffic(screen);
    row.current = null;
    row.latest.invalidate();
    row.samples = [];
    row.previous = null;
    row.parts = null;
    screen.el.stats.hidden = true;
    screen.el.stats.replaceChildren();
}
