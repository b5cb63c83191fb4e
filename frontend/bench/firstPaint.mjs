// First contentful paint of the page's splash, against a reference measured in the same run: the
// a page of one line of text from a server of its own. Prints the medians of five loads each and their
// ratio; the target is the splash within 150 ms of navigation start.
//
//   node bench/firstPaint.mjs
import {createServer} from 'node:http';

import {chromium} from 'playwright-core';

import {buildPage, startServer} from '../testing/harness.js';

const kLoads = 5;
const kTargetMs = 150;

const build = await buildPage();
const server = await startServer({dist: build.outDir, styles: build.styles});
const referenceServer = createServer((request, response) => {
    response.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
    response.end('<!doctype html><html lang="ru"><body><p>Velka VPN</p></body></html>');
});
await new Promise((resolve) => referenceServer.listen(0, '127.0.0.1', resolve));
const browser = await chromium.launch({executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--headless']});

// A core that answers every command at once with null (no pending sign-in, signed out).
const quickCore = `window.webkit = {messageHandlers: {velka: {postMessage: () => Promise.resolve(null)}}};`;

async function firstPaint(url, ready) {
    const context = await browser.newContext({viewport: {width: 1040, height: 680}});
    const page = await context.newPage();
    await page.addInitScript({content: quickCore});
    await page.goto(url);
    await page.waitForFunction(ready, null, {polling: 10});
    const ms = await page.evaluate(() => new Promise((resolve) => {
        const read = () => performance.getEntriesByName('first-contentful-paint')[0]?.startTime;
        const poll = () => (read() !== undefined ? resolve(read()) : setTimeout(poll, 10));
        poll();
    }));
    await context.close();
    return ms;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const splash = [];
const reference = [];
try {
    for (let i = 0; i < kLoads; i++) {
        reference.push(await firstPaint(`http://127.0.0.1:${referenceServer.address().port}/`, () => true));
        splash.push(await firstPaint(`${server.origin}/index.html`, () => document.getElementById('splash') !== null));
    }
} finally {
    await browser.close();
    await server.close();
    referenceServer.close();
    await build.remove();
}
const s = median(splash);
const r = median(reference);
console.log(`splash first contentful paint: median ${s.toFixed(1)} ms of ${kLoads} (target ${kTargetMs} ms)`);
console.log(`reference (empty page): median ${r.toFixed(1)} ms`);
console.log(`ratio splash/reference: ${(s / r).toFixed(2)}`);
if (s > kTargetMs) {
    console.log('over target');
    process.exitCode = 1;
}
