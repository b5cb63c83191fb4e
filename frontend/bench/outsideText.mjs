// Operator messages a megabyte wide, drawn into a chat bubble's box through messageNodes (sanitise
// and link), against the same length of plain text drawn the same way, medians of five, layout
// included:
//   - "a<br>" repeated (line breaks, the parse's worst plain case);
//   - web addresses repeated (every one a link);
//   - "<<i>b>" repeated (tags that removing the inner one would join into new ones).
// Prints each median and its ratio to the plain text's; the work is bounded by the input's size,
// so a vector should cost no more than a few times the plain text.
//
//   node bench/outsideText.mjs
import {chromium} from 'playwright-core';

import {buildPage, startServer} from '../testing/harness.js';

const kRuns = 5;
const kBytes = 1 << 20;

const build = await buildPage();
const server = await startServer({dist: build.outDir, styles: build.styles});
const browser = await chromium.launch({executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--headless']});

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

let times;
try {
    const context = await browser.newContext({viewport: {width: 1040, height: 680}});
    const page = await context.newPage();
    await page.goto(`${server.origin}/styled.html`);
    times = await page.evaluate(async ({runs, bytes}) => {
        const {messageNodes} = await import('/src/widgets/html.js');
        const fill = (unit) => unit.repeat(Math.ceil(bytes / unit.length)).slice(0, bytes);
        const vectors = {
            plain: fill('a'),
            breaks: fill('a<br>'),
            addresses: fill('https://e.example/p '),
            joined: fill('<<i>b>'),
        };
        const box = document.createElement('div');
        box.style.cssText = 'position:fixed;inset:0;overflow:auto;white-space:pre-wrap';
        document.body.append(box);
        const result = {};
        for (const [name, text] of Object.entries(vectors)) {
            result[name] = [];
            for (let i = 0; i < runs; i++) {
                await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve)));
                const start = performance.now();
                box.replaceChildren(messageNodes(text));
                void box.scrollHeight;
                result[name].push(performance.now() - start);
            }
        }
        return result;
    }, {runs: kRuns, bytes: kBytes});
    await context.close();
} finally {
    await browser.close();
    await server.close();
    await build.remove();
}
const plain = median(times.plain);
console.log(`plain text of ${kBytes} bytes: median ${plain.toFixed(2)} ms`);
for (const name of ['breaks', 'addresses', 'joined']) {
    const value = median(times[name]);
    console.log(`${name} of ${kBytes} bytes: median ${value.toFixed(2)} ms; ratio to plain text ${(value / plain).toFixed(2)}`);
}
