// The location list drawn by the server check with 500 locations: how many draws a burst of 500
// "speedtest:ping" events causes (one a frame), how long that draw takes, and how long the draw at
// "speedtest:done" takes (every row then offers its speed button and the list sorts by ping),
// against a reference measured in the same page: 500 rows of the same names without test cells.
// Each time is the draw's script and the style and layout it causes. Prints the medians of five
// checks and the ratios; the target is each draw within one frame (16 ms).
//
//   node bench/checkDraw.mjs
import {chromium} from 'playwright-core';

import {watchListDraws} from '../testing/account.js';
import {installFakeBridge} from '../testing/fakeBridge.js';
import {buildPage, startServer} from '../testing/harness.js';
import {applyTestPalette} from '../testing/screens.js';

const kRows = 500;
const kRuns = 5;
const kTargetMs = 16;

const nodes = Array.from({length: kRows}, (_, i) => ({code: `n${i}`, name: `Локация ${i}`, flag: '', count: 1}));
const script = {
    'cmd:get_subscription': {reply: {shm_user_id: 1, balance: 0, bonus: 0}},
    'cmd:get_services': {reply: [{category: 'vless', name: 'VLESS', user_service_id: 1, expire: null, status: 'active'}]},
    'cmd:get_tariffs': {reply: []},
    'cmd:get_nodes': {reply: nodes},
    'cmd:vpn_status': {reply: {state: 'idle', error: null}},
};

const build = await buildPage();
const server = await startServer({dist: build.outDir, styles: build.styles});
const browser = await chromium.launch({executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--headless']});
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const draws = [];
const doneDraws = [];
const reference = [];
const perBurst = [];
try {
    const context = await browser.newContext({viewport: {width: 1040, height: 680}});
    const page = await context.newPage();
    await page.addInitScript({content: `(${installFakeBridge})(${JSON.stringify(script)}, {});`});
    await page.goto(`${server.origin}/styled.html`);
    await applyTestPalette(page, false);
    await page.evaluate(async () => {
        const {renderMainView} = await import('/src/screens/main/mainView.js');
        renderMainView(document.getElementById('app'), {toggleTheme() {}, onLogout() {}});
    });
    await page.locator('#locWrap .loc').nth(kRows - 1).waitFor();
    // A draw's cost is its script and the style and layout it causes (read at once through
    // offsetHeight); paint of the dozen rows in view is left out, as is the frame's fixed cost.
    await page.evaluate(() => {
        window.__settled = (start) => {
            void document.getElementById('locWrap').offsetHeight;
            return performance.now() - start;
        };
    });
    // One burst: the events arrive between frames; a frame callback before the list's draw and
    // one after it bracket the draw.
    const burst = () => page.evaluate((rows) => new Promise((resolve) => {
        let start;
        requestAnimationFrame(() => {
            start = performance.now();
        });
        window.__velka_emit('speedtest:begin', rows);
        for (let i = 0; i < rows; i++) window.__velka_emit('speedtest:ping', {code: `n${i}`, ping_ms: (i * 37) % 700, alive: true});
        requestAnimationFrame(() => {
            const ms = window.__settled(start);
            requestAnimationFrame(() => resolve(ms));
        });
    }), kRows);
    // "speedtest:done" draws at once.
    const doneDraw = () => page.evaluate(() => {
        const start = performance.now();
        window.__velka_emit('speedtest:done', null);
        return window.__settled(start);
    });
    const referenceDraw = () => page.evaluate(async (rows) => {
        const {h} = await import('/src/widgets/dom.js');
        const wrap = document.getElementById('locWrap');
        const shown = [...wrap.children];
        const start = performance.now();
        wrap.replaceChildren(...Array.from({length: rows}, (_, i) => h('button', {class: 'loc', type: 'button', 'data-code': `n${i}`},
                                                                       h('span', {class: 'name'}, `Локация ${i}`), h('span', {class: 'star'}, '☆'))));
        const ms = window.__settled(start);
        // The screen's own rows go back: its next draw updates them in place.
        wrap.replaceChildren(...shown);
        return ms;
    }, kRows);

    // The draws are counted in bursts of their own: a watcher of the list costs time of its own.
    for (let i = 0; i < kRuns; i++) {
        const watch = await watchListDraws(page);
        await burst();
        perBurst.push((await watch()).count);
        await watch.stop();
        await doneDraw();
    }
    for (let i = 0; i < kRuns; i++) {
        draws.push(await burst());
        doneDraws.push(await doneDraw());
        reference.push(await referenceDraw());
    }
    await context.close();
} finally {
    await browser.close();
    await server.close();
    await build.remove();
}

const d = median(draws);
const e = median(doneDraws);
const r = median(reference);
console.log(`list draws per burst of ${kRows} pings: ${perBurst.join(', ')} (target 1)`);
console.log(`draw of ${kRows} rows during the check: median ${d.toFixed(1)} ms of ${kRuns} (target ${kTargetMs} ms)`);
console.log(`draw of ${kRows} rows with speed buttons at the end: median ${e.toFixed(1)} ms (target ${kTargetMs} ms)`);
console.log(`reference (the rows without test cells): median ${r.toFixed(1)} ms`);
console.log(`ratios to the reference: ${(d / r).toFixed(2)} during, ${(e / r).toFixed(2)} at the end`);
if (d > kTargetMs || e > kTargetMs || perBurst.some((n) => n !== 1)) {
    console.log('over target');
    process.exitCode = 1;
}
