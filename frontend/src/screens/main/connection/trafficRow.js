// The traffic row under the ring while connected: the tunnel's totals and a sparkline of the last
// 40 download rates, read from vpn_stats every second.
import {appCommands} from '../../../core/commands.js';
import {h} from '../../../widgets/dom.js';
import {iconSvg} from '../../../widgets/icons.js';
import {sparklineSvg} from '../../../widgets/sparkline.js';

import {privateState} from '../screenState.js';

const kSamples = 40;

const traffic = privateState(() => ({stop: null, generation: 0, samples: [], previous: null}));

async function pollStats(screen, generation) {
    const row = traffic(screen);
    let stats;
    try {
        stats = await appCommands.vpnStats();
    } catch {
        return;
    }
    if (screen.scope.disposed || generation !== row.generation || !stats || typeof stats !== 'object') return;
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
    const {el} = screen;
    el.stats.replaceChildren(
        h('span', {class: 'stat'}, iconSvg('download', 15), h('span', {class: 'tnum'}, screen.formatBytes(rx))),
        sparklineSvg(row.samples, 120, 28),
        h('span', {class: 'stat'}, iconSvg('upload', 15), h('span', {class: 'tnum'}, screen.formatBytes(tx))));
    el.stats.hidden = false;
}

// On entering "connected", unless it runs: fresh samples, one reading now and then every second.
export function startTrafficPoll(screen) {
    const row = traffic(screen);
    if (row.stop) return;
    row.samples = [];
    row.previous = null;
    const generation = ++row.generation;
    row.stop = screen.scope.every(1000, () => pollStats(screen, generation));
    pollStats(screen, generation);
}

// On leaving "connected": the samples go and the row is hidden and emptied.
export function stopTrafficPoll(screen) {
    const row = traffic(screen);
    row.stop?.();
    row.stop = null;
    row.generation++;
    row.samples = [];
    row.previous = null;
    screen.el.stats.hidden = true;
    screen.el.stats.replaceChildren();
}
