// Shared test rig: the page served from 127.0.0.1 with the shell's content policy, headless
// Debian Chromium, and the fake bridge of fakeBridge.js in every page it opens.
import {mkdir, mkdtemp, readFile, rm} from 'node:fs/promises';
import {createServer} from 'node:http';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {after, before} from 'node:test';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

import {buildFrontend, flagsDir, virtualModules} from '../build.mjs';

import {installFakeBridge, settleReplies} from './fakeBridge.js';

export {
    emitCoreEvent, emitTunnelState, failureText, heldCount, liveTimers, release, rescript, sentCommands, sentMessages, sentOps,
    settleReplies, tunnelRecord, untilSent,
} from './fakeBridge.js';

const frontendDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const srcDir = path.join(frontendDir, 'src');
// Screenshots go to the tree's git-ignored test-artifacts folder.
export const artifactsDir = path.join(frontendDir, '..', 'test-artifacts', 'frontend');

// What the shell sends with every page file: only the page's own scripts, no eval, nothing remote,
// and HTML parsed only through the sanitiser's Trusted Types policy.
export const contentPolicy = `default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; ` +
    `img-src 'self' data:; font-src 'self'; connect-src 'none'; base-uri 'none'; form-action 'none'; ` +
    `require-trusted-types-for 'script'; trusted-types velka-sanitize`;

const contentTypes = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
    '.svg': 'image/svg+xml',
    '.webp': 'image/webp',
    '.png': 'image/png',
};

const blankPage = (styles) => '<!doctype html><html lang="ru"><head><meta charset="UTF-8"><title>t</title>' +
    (styles ? `<link rel="stylesheet" href="${styles}">` : '') +
    '</head><body><div id="app"></div></body></html>';

// Sources served unbundled name the build's "velka:" modules; the test server makes them itself.
async function sourceModules() {
    const modules = await virtualModules({flagUrl: (name) => `/flags/${name}.svg`});
    return Object.fromEntries(
        Object.entries(modules).map(([name, text]) => [`/velka/${name.slice('velka:'.length)}.js`, text]));
}

function rewriteVirtualImports(text) {
    return text.replace(/(from\s*|import\s*\(\s*)(['"])velka:([a-z-]+)\2/g, '$1$2/velka/$3.js$2');
}

// Builds the page (or a fixture entry) into a fresh temporary folder.
export async function buildPage(entry) {
    const dir = await mkdtemp(path.join(tmpdir(), 'velka-frontend-'));
    const outDir = path.join(dir, 'dist');
    const remove = () => rm(dir, {recursive: true, force: true});
    try {
        return {...await buildFrontend({outDir, ...(entry ? {entry} : {})}), outDir, remove};
    } catch (error) {
        await remove();
        throw error;
    }
}

// Serves dist at the root like the shell's asset table, the sources under /src/ for tests that
// import single modules (with the build's generated modules under /velka/ and the flags under
// /flags/), an empty page at /blank.html and the same with the built style sheet at /styled.html.
export async function startServer({dist, src = srcDir, styles = null}) {
    const generated = await sourceModules();
    const server = createServer(async (request, response) => {
        const url = new URL(request.url, 'http://127.0.0.1');
        const send = (status, body, type = 'text/plain') => {
            response.writeHead(
                status, {'Content-Type': type, 'Content-Security-Policy': contentPolicy});
            response.end(body);
        };
        // The browser asks for it on its own; the page names no icon.
        if (url.pathname === '/favicon.ico') return send(204, '');
        if (url.pathname === '/blank.html') return send(200, blankPage(null), contentTypes['.html']);
        if (url.pathname === '/styled.html') return send(200, blankPage(styles), contentTypes['.html']);
        if (Object.hasOwn(generated, url.pathname))
            return send(200, generated[url.pathname], contentTypes['.js']);
        const [root, rest] = url.pathname.startsWith('/src/') ? [src, url.pathname.slice(5)] :
            url.pathname.startsWith('/flags/')                 ? [flagsDir, url.pathname.slice(7)] :
                                                                 [dist, url.pathname];
        if (!root) return send(404, 'not found');
        const file = path.resolve(root, '.' + path.posix.normalize('/' + rest));
        if (!file.startsWith(root + path.sep)) return send(404, 'not found');
        try {
            let body = await readFile(file);
            if (root === src && file.endsWith('.js')) body = rewriteVirtualImports(body.toString('utf8'));
            send(200, body, contentTypes[path.extname(file)] ?? 'application/octet-stream');
        } catch {
            send(404, 'not found');
        }
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    return {
        origin: `http://127.0.0.1:${server.address().port}`,
        // A browser may hold a connection it opened ahead and never used; close() alone would
        // wait for it for ever.
        close: () => new Promise((resolve) => {
            server.close(resolve);
            server.closeAllConnections();
        }),
    };
}

function launchBrowser() {
    // Playwright gives every launch a fresh temporary profile folder of its own.
    return chromium.launch({
        executablePath: '/usr/bin/chromium',
        headless: true,
        args: [
            '--headless',
            '--no-sandbox',
            '--disable-gpu',
            '--disable-quic',
            '--no-first-run',
            '--disable-background-networking',
            '--disable-component-update',
            '--disable-sync',
        ],
    });
}

const kViewport = Object.freeze({width: 1040, height: 680});

// The init script of one open: the fake bridge with its script and, for steps given as
// {fn: (args) => …}, those functions' sources (they run in the page, so they may use only what is
// there).
function bridgeScript(script) {
    const plain = {};
    const functions = [];
    for (const [key, step] of Object.entries(script)) {
        if (typeof step?.fn === 'function') functions.push(`${JSON.stringify(key)}: (${step.fn})`);
        else plain[key] = step;
    }
    return `(${installFakeBridge})(${JSON.stringify(plain)}, {${functions.join(', ')}});`;
}

// The faked clock does not hold the bridge's replies back, so in a clocked tab runFor first lets
// those on their way arrive, as they would on an idle machine, and after moving time those that
// the timers' sends brought.
function settleRepliesAroundTime(page) {
    const runFor = page.clock.runFor.bind(page.clock);
    page.clock.runFor = async (ticks) => {
        await settleReplies(page);
        await runFor(ticks);
        await settleReplies(page);
    };
}

// A page server, a browser and reusable tabs for the calling test file, started before its tests
// and closed after them. The server has the sources under /src/ (for tests that import single
// modules) and empty pages at /blank.html and /styled.html; with {build: true} also the page,
// built once, at /index.html, and its style sheet in /styled.html.
//
// A new browser context costs about a second of processor time, a navigation a tenth of that, so
// a tab is reused: a closed page's tab goes back to /blank.html with its local and session
// storage cleared, the viewport put back, and the next open starts a new document in it. Tabs with
// Playwright's clock installed form a pool of their own (the clock stays installed in them). A
// test that changes more than its document (routes, media emulation, permissions) takes a context
// of its own from `browser`.
export function pageRig({build: withBuild = false} = {}) {
    let build;
    let server;
    let browser;
    const idle = [];
    const idleClocked = [];

    before(async () => {
        if (withBuild) build = await buildPage();
        server = await startServer({dist: build?.outDir, styles: build?.styles});
        browser = await launchBrowser();
    });
    after(async () => {
        await browser?.close();
        await server?.close();
        await build?.remove();
    });

    async function newTab(clocked) {
        const context = await browser.newContext({viewport: kViewport});
        const page = await context.newPage();
        if (clocked) {
            // Paused: time moves only when the test moves it, also across later documents. The
            // installed clock runs until paused; on a machine so loaded that the pause point has
            // passed by then, it pauses a minute later instead.
            const start = Date.UTC(2025, 2, 7, 10, 0, 0);
            await page.clock.install({time: start});
            for (let pauseAt = start + 1000; ; pauseAt += 60000) {
                try {
                    await page.clock.pauseAt(pauseAt);
                    break;
                } catch (error) {
                    if (!String(error).includes('fast-forward to the past')) throw error;
                }
            }
            settleRepliesAroundTime(page);
        }
        return {context, page, clocked};
    }

    async function recycle(tab) {
        const {context, page, clocked} = tab;
        try {
            const {width, height} = page.viewportSize() ?? {};
            if (width !== kViewport.width || height !== kViewport.height)
                await page.setViewportSize(kViewport);
            await page.emulateMedia({reducedMotion: null});
            await page.goto(`${server.origin}/blank.html`);
            const pristine = await page.evaluate(() => {
                localStorage.clear();
                sessionStorage.clear();
                const native = (f) =>
                    /\{\s*\[native code\]\s*\}$/.test(Function.prototype.toString.call(f));
                return [Date, Date.now, setTimeout, setInterval, requestAnimationFrame].every(
                    native);
            });
            if (clocked) return void idleClocked.push(tab);
            if (pristine) return void idle.push(tab);
        } catch {
            // A tab that cannot be reset is not reused.
        }
        await context.close().catch(() => {});
    }

    // Opens target (a path on the rig's server, or a full address) in a tab with the fake bridge
    // playing script (see installFakeBridge in fakeBridge.js). options:
    //   storage  {key: text} put into local storage before the page loads; a value {$in: ms}
    //            is the page clock's now + ms in decimal, and with {format} it replaces "@NOW"
    //            in that text (a clocked tab's time goes on from one test to the next)
    //   clock    true: Playwright's clock is installed before the page loads; the test moves it
    //            with page.clock.runFor (which lets the bridge's replies on their way arrive
    //            before and after) or fastForward, and no time passes by itself
    // problems collects what must never happen in the page: script errors and console errors,
    // among them the content policy's refusals, which also keep every request on the test server.
    // close() hands the tab back.
    async function open(target, script = {}, {storage = null, clock = false} = {}) {
        const tab = (clock ? idleClocked.pop() : idle.pop()) ?? await newTab(clock);
        const {page} = tab;
        const problems = [];
        const onError = (error) => problems.push(`page error: ${error.message}`);
        const onConsole = (message) => {
            if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
        };
        const bridge = await page.addInitScript({content: bridgeScript(script)});
        page.on('pageerror', onError);
        page.on('console', onConsole);
        let closed = false;
        const close = async () => {
            if (closed) return;
            closed = true;
            page.off('pageerror', onError);
            page.off('console', onConsole);
            await bridge.dispose().catch(() => {});
            await recycle(tab);
        };
        try {
            if (storage) {
                if (!page.url().startsWith(server.origin)) await page.goto(`${server.origin}/blank.html`);
                await page.evaluate((entries) => {
                    for (const [key, value] of entries) {
                        if (value === null || typeof value !== 'object') {
                            localStorage.setItem(key, value);
                            continue;
                        }
                        const now = String(Date.now() + value.$in);
                        localStorage.setItem(key, value.format ? value.format.replaceAll('@NOW', now) : now);
                    }
                }, Object.entries(storage));
            }
            await page.goto(/^https?:/.test(target) ? target : server.origin + target);
        } catch (error) {
            await close();
            throw error;
        }
        return {page, problems, close};
    }

    return {
        open,
        get build() { return build; },
        get origin() { return server.origin; },
        get browser() { return browser; },
    };
}

// Saves a screenshot as test-artifacts/frontend/<name>.png.
export async function screenshot(page, name) {
    await mkdir(artifactsDir, {recursive: true});
    await page.screenshot({path: path.join(artifactsDir, `${name}.png`), animations: 'disabled'});
}

// Ends every running animation of the page at once (layout checks measure the resting place).
export function finishAnimations(page) {
    return page.evaluate(() => {
        for (const animation of document.getAnimations()) {
            if (animation.effect?.getTiming().iterations !== Infinity) animation.finish();
        }
    });
}
