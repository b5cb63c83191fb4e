// The views' heavy moments, measured in the page (Chromium) against references measured in the same
// run, medians of five:
//   - a 300,000-byte log tail put into the logs view's box and scrolled to its end (target 50 ms),
//     against the same text set into a bare pre element;
//   - a full redraw of a support chat of 300 messages (target 50 ms), against 300 plain divs;
//   - one keystroke of the process picker's search over 400 processes (target 16 ms), against
//     setting the text of 400 plain divs.
// Each time includes the layout that follows. Prints the medians and their ratios; exits 1 when a
// target is missed.
//
//   node bench/views.mjs
import {chromium} from 'playwright-core';

import {installFakeBridge} from '../testing/fakeBridge.js';
import {buildPage, startServer} from '../testing/harness.js';

const kRuns = 5;

const build = await buildPage();
const server = await startServer({dist: build.outDir, styles: build.styles});
const browser = await chromium.launch({executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--headless']});

// A page with the built sheet, a palette and the fake core whose answers come from window.__answer.
async function openPage() {
    const context = await browser.newContext({viewport: {width: 1040, height: 680}});
    const page = await context.newPage();
    const answers = `{"cmd:read_log": () => window.__answer('read_log'), "cmd:support_messages": () => window.__answer('support_messages'),
                      "cmd:list_processes": () => window.__answer('list_processes'), "cmd:list_logs": () => ['app']}`;
    await page.addInitScript({content: `(${installFakeBridge})({}, ${answers});`});
    await page.goto(`${server.origin}/styled.html`);
    await page.evaluate(async () => {
        const theme = await import('/src/widgets/theme.js');
        theme.applyPalette(theme.lightPalette);
        const {createScope} = await import('/src/widgets/scope.js');
        // A view in a 1040 × 634 root with a context of its own.
        window.__mountView = async (module, name) => {
            const root = document.createElement('div');
            root.style.cssText = 'position:fixed;left:0;top:46px;width:1040px;height:634px;overflow:auto';
            document.getElementById('app').append(root);
            const scope = createScope();
            const render = (await import(module))[name];
            const context = {
                scope,
                close() {}, navigate() {}, onLogout() {}, setBeforeLeave() {}, setHeaderAction() {},
                registerCleanup: (fn) => scope.add(fn),
            };
            await render(root, context);
            return root;
        };
        // Milliseconds of fn(i) for each of runs, each after a frame, layout included: fn ends by
        // reading a size.
        window.__timeEach = async (runs, fn) => {
            const times = [];
            for (let i = 0; i < runs; i++) {
                await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve)));
                const start = performance.now();
                fn(i);
                times.push(performance.now() - start);
            }
            return times;
        };
        // A fixed box for the references.
        window.__bareBox = (tag, css = '') => {
            const box = document.createElement(tag);
            box.style.cssText = `position:fixed;inset:0;margin:0;overflow:auto;${css}`;
            document.body.append(box);
            return box;
        };
        // Milliseconds from the answer of command to the first change of target, layout included.
        window.__timeAnswer = (command, value, target) => new Promise((resolve) => {
            let answeredAt = 0;
            const observer = new MutationObserver(() => {
                observer.disconnect();
                void target().scrollHeight;
                resolve(performance.now() - answeredAt);
            });
            window.__answer = (name) => {
                if (name !== command) return null;
                observer.observe(target(), {childList: true, subtree: true, characterData: true});
                answeredAt = performance.now();
                return value;
            };
        });
    });
    return {page, close: () => context.close()};
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function logTail() {
    const {page, close} = await openPage();
    const result = await page.evaluate(async (runs) => {
        const line = '[2025-03-07 13:00:00.120] backend: using https://api.velka.example — the answer took 84 ms\n';
        const tail = (i) => `${i}\n${line.repeat(Math.ceil(300000 / line.length))}`.slice(0, 300000);
        const box = () => document.getElementById('logBox');
        window.__answer = () => 'x';
        await window.__mountView('/src/screens/logs/logsView.js', 'renderLogsView');
        const view = [];
        for (let i = 0; i < runs; i++) {
            const timed = window.__timeAnswer('read_log', tail(i), box);
            document.getElementById('refreshBtn').click();
            view.push(await timed);
        }
        const bare = window.__bareBox('pre', 'white-space:pre-wrap');
        const reference = await window.__timeEach(runs, (i) => {
            bare.textContent = tail(i + runs);
            bare.scrollTop = bare.scrollHeight;
            void bare.scrollTop;
        });
        return {view, reference};
    }, kRuns);
    await close();
    return result;
}

async function chatRedraw() {
    const {page, close} = await openPage();
    const result = await page.evaluate(async (runs) => {
        const messages = (i) => Array.from({length: 300}, (_, n) => ({
            role: n % 3 ? 'operator' : 'user',
            message: `<b>Ответ ${i}.${n}</b>: попробуйте другую локацию, подробнее https://help.velka.example/${n}.`,
            created_at: '2025-03-07T10:00:00Z',
        }));
        const chat = () => document.getElementById('chat');
        window.__answer = () => [];
        await window.__mountView('/src/screens/support/supportView.js', 'renderSupportView');
        const view = [];
        // A sent message loads the chat at once.
        const input = document.getElementById('msgInput');
        const send = document.getElementById('sendBtn');
        for (let i = 0; i < runs; i++) {
            const timed = window.__timeAnswer('support_messages', messages(i), chat);
            input.value = `message ${i}`;
            send.click();
            view.push(await timed);
            while (send.disabled) await new Promise((resolve) => setTimeout(resolve, 5));
        }
        const bare = window.__bareBox('div');
        const reference = await window.__timeEach(runs, (i) => {
            bare.replaceChildren(...messages(i).map((m) => Object.assign(document.createElement('div'), {textContent: m.message})));
            void bare.scrollHeight;
        });
        return {view, reference};
    }, kRuns);
    await close();
    return result;
}

async function pickerKeystroke() {
    const {page, close} = await openPage();
    const result = await page.evaluate(async (runs) => {
        localStorage.setItem('split_cfg', JSON.stringify({mode: 'exclude', exclude: {apps: [], domains: [], ips: []}}));
        const processes = Array.from({length: 400}, (_, n) => ({
            name: `process-${n % 37}-${n}.exe`,
            path: `C:\\Program Files\\Vendor ${n % 11}\\process-${n}.exe`,
            icon: null,
        }));
        window.__answer = (name) => (name === 'list_processes' ? processes : null);
        const root = await window.__mountView('/src/screens/split/splitView.js', 'renderSplitView');
        root.querySelector('.split-pick').click();
        for (let i = 0; i < 100 && !root.querySelector('.picker-row'); i++) await new Promise((resolve) => setTimeout(resolve, 10));
        const search = root.querySelector('.picker-search');
        const list = root.querySelector('.picker-list');
        const typed = ['p', 'pr', 'pro', 'proc', 'process-1', 'process-12', 'vendor 3', ''];
        const view = await window.__timeEach(runs * typed.length, (i) => {
            search.value = typed[i % typed.length];
            search.dispatchEvent(new Event('input'));
            void list.scrollHeight;
        });
        const bare = window.__bareBox('div');
        bare.append(...processes.map(() => document.createElement('div')));
        const reference = await window.__timeEach(runs, (i) => {
            [...bare.children].forEach((row, n) => (row.textContent = `${processes[n].name} ${i}`));
            void bare.scrollHeight;
        });
        return {view, reference};
    }, kRuns);
    await close();
    return result;
}

const report = [];
try {
    report.push(['log tail of 300,000 bytes set and scrolled', 50, await logTail()]);
    report.push(['support chat of 300 messages redrawn', 50, await chatRedraw()]);
    report.push(['picker keystroke over 400 processes', 16, await pickerKeystroke()]);
} finally {
    await browser.close();
    await server.close();
    await build.remove();
}
let missed = false;
for (const [name, target, {view, reference}] of report) {
    const v = median(view);
    const r = median(reference);
    console.log(`${name}: median ${v.toFixed(1)} ms (target ${target} ms); reference ${r.toFixed(1)} ms; ratio ${(v / r).toFixed(2)}`);
    if (v > target) missed = true;
}
if (missed) {
    console.log('over target');
    process.exitCode = 1;
}
