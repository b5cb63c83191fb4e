// A search keystroke in a list of 500 locations: the time from the input event to the list laid
// out again, in the page, against a reference measured in the same page and run: 500 plain rows of
// text redrawn the same way. Prints the medians of 20 keystrokes each, the slowest and the ratio;
// the target is a median within 16 ms and no keystroke over 33 ms.
//
//   node bench/locationSearch.mjs
import {chromium} from 'playwright-core';

import {buildPage, startServer} from '../testing/harness.js';

const kLocations = 500;
const kKeystrokes = 20;
const kTargetMs = 16;
const kWorstMs = 33;

const countries = ['de', 'nl', 'fi', 'se', 'fr', 'gb', 'us', 'pl', 'tr', 'kz', 'jp', 'sg'];
const flag = (code) => String.fromCodePoint(...[...code.toUpperCase()].map((c) => 0x1f1e6 + c.charCodeAt(0) - 65));
const nodes = Array.from({length: kLocations}, (_, i) => {
    const country = countries[i % countries.length];
    return {code: `${country}-${i}`, name: `${flag(country)} Локация ${i}${i % 7 === 0 ? ' AWG' : ''}`, flag: flag(country), count: 1};
});

// A core that answers the main screen of a signed-in user with one VLESS service and the list.
function core(nodes) {
    const replies = {
        auth_state: true,
        get_subscription: {state: 'active', expires_at: '2099-01-01T00:00:00Z', shm_user_id: 1, active_category: 'vless',
                           active_service_name: 'VLESS', balance: 100, bonus: 0},
        get_services: [{category: 'vless', name: 'VLESS', user_service_id: 1, expire: '2099-01-01T00:00:00Z', status: 'ACTIVE'}],
        get_tariffs: [],
        get_nodes: nodes,
        vpn_status: {state: 'idle', error: null},
    };
    window.webkit = {messageHandlers: {velka: {postMessage: (message) => Promise.resolve(replies[message.cmd] ?? null)}}};
}

const build = await buildPage();
const server = await startServer({dist: build.outDir, styles: build.styles});
const browser = await chromium.launch({executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--headless']});

let results;
try {
    const context = await browser.newContext({viewport: {width: 1040, height: 680}});
    const page = await context.newPage();
    await page.addInitScript(core, nodes);
    await page.goto(`${server.origin}/index.html`);
    await page.waitForFunction((n) => document.querySelectorAll('#locWrap .loc').length === n, kLocations, {polling: 50});
    results = await page.evaluate((keystrokes) => {
        const queries = ['л', 'ло', 'лок', 'лока', 'локац', 'de', 'de-1', 'awg', '1', ''];
        const input = document.getElementById('searchInput');
        const list = document.getElementById('locWrap');
        const search = [];
        for (let i = 0; i < keystrokes; i++) {
            const start = performance.now();
            input.value = queries[i % queries.length];
            input.dispatchEvent(new Event('input'));
            void list.offsetHeight;
            search.push(performance.now() - start);
        }
        // The reference: 500 rows of text built and laid out in the same place.
        const reference = [];
        const texts = [...list.querySelectorAll('.loc .name')].map((name) => name.title);
        for (let i = 0; i < keystrokes; i++) {
            const start = performance.now();
            list.replaceChildren(...texts.map((text) => {
                const row = document.createElement('div');
                row.textContent = text;
                return row;
            }));
            void list.offsetHeight;
            reference.push(performance.now() - start);
        }
        return {search, reference};
    }, kKeystrokes);
    await context.close();
} finally {
    await browser.close();
    await server.close();
    await build.remove();
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const s = median(results.search);
const worst = Math.max(...results.search);
const r = median(results.reference);
console.log(`search keystroke over ${kLocations} locations: median ${s.toFixed(2)} ms, slowest ${worst.toFixed(2)} ms of ${kKeystrokes} ` +
            `(target ${kTargetMs} ms, none over ${kWorstMs} ms)`);
console.log(`reference (${kLocations} plain rows): median ${r.toFixed(2)} ms`);
console.log(`ratio search/reference: ${(s / r).toFixed(2)}`);
if (s > kTargetMs || worst > kWorstMs) {
    console.log('over target');
    process.exitCode = 1;
}
