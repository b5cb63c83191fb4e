// Shared test rig: the page served from 127.0.0.1 with the shell's content policy, headless
// Debian Chromium, and the fake bridge of fakeBridge.js in every page it opens.
import {mkdtemp, readFile, rm} from 'node:fs/promises';
import {createServer} from 'node:http';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {after, before} from 'node:test';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

import {buildFrontend} from '../build.mjs';

import {installFakeBridge} from './fakeBridge.js';

export {sentMessages} from './fakeBridge.js';

const frontendDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const srcDir = path.join(frontendDir, 'src');
// Screenshots go to the tree's git-ignored test-artifacts folder.
export const artifactsDir = path.join(frontendDir, '..', 'test-artifacts', 'frontend');

// What the shell sends with every page file: only the page's own scripts, no eval, nothing remote.
const contentPolicy = `default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; ` +
    `img-src 'self' data:; font-src 'self'; connect-src 'none'; base-uri 'none'; form-action 'none'`;

const contentTypes = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
    '.svg': 'image/svg+xml',
    '.webp': 'image/webp',
    '.png': 'image/png',
};

const blankPage =
    '<!doctype html><html lang="ru"><head><meta charset="UTF-8"><title>t</title></head><body><div id="app"></div></body></html>';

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
// import single modules, and an empty page at /blank.html.
export async function startServer({dist, src = srcDir}) {
    const server = createServer(async (request, response) => {
        const url = new URL(request.url, 'http://127.0.0.1');
        const send = (status, body, type = 'text/plain') => {
            response.writeHead(
                status, {'Content-Type': type, 'Content-Security-Policy': contentPolicy});
            response.end(body);
        };
        // The browser asks for it on its own; the page names no icon.
        if (url.pathname === '/favicon.ico') return send(204, '');
        if (url.pathname === '/blank.html') return send(200, blankPage, contentTypes['.html']);
        const [root, rest] =
            url.pathname.startsWith('/src/') ? [src, url.pathname.slice(5)] : [dist, url.pathname];
        if (!root) return send(404, 'not found');
        const file = path.resolve(root, '.' + path.posix.normalize('/' + rest));
        if (!file.startsWith(root + path.sep)) return send(404, 'not found');
        try {
            send(
                200, await readFile(file),
                contentTypes[path.extname(file)] ?? 'application/octet-stream');
        } catch {
            send(404, 'not found');
        }
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    return {
        origin: `http://127.0.0.1:${server.address().port}`,
        close: () => new Promise((resolve) => server.close(resolve)),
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

// A page server, a browser and reusable tabs for the calling test file, started before its tests
// and closed after them. The server has the sources under /src/ (for tests that import single
// modules) and an empty page at /blank.html; with {build: true} also the page, built once, at
// /index.html.
//
// A new browser context costs about a second of processor time, a navigation a tenth of that, so
// a tab is reused: a closed page's tab goes back to /blank.html with its local and session
// storage cleared, the viewport put back, and the next open starts a new document in it. A tab
// whose timers or clock were faked (Playwright's clock) is discarded instead. A test that changes
// more than its document (routes, media emulation, permissions) takes a context of its own from
// `browser`.
export function pageRig({build: withBuild = false} = {}) {
    let build;
    let server;
    let browser;
    const idle = [];

    before(async () => {
        if (withBuild) build = await buildPage();
        server = await startServer({dist: build?.outDir});
        browser = await launchBrowser();
    });
    after(async () => {
        await browser?.close();
        await server?.close();
        await build?.remove();
    });

    async function newTab() {
        const context = await browser.newContext({viewport: kViewport});
        return {context, page: await context.newPage()};
    }

    async function recycle({context, page}) {
        try {
            const {width, height} = page.viewportSize() ?? {};
            if (width !== kViewport.width || height !== kViewport.height)
                await page.setViewportSize(kViewport);
            await page.goto(`${server.origin}/blank.html`);
            const pristine = await page.evaluate(() => {
                localStorage.clear();
                sessionStorage.clear();
                const native = (f) =>
                    /\{\s*\[native code\]\s*\}$/.test(Function.prototype.toString.call(f));
                return [Date, Date.now, setTimeout, setInterval, requestAnimationFrame].every(
                    native);
            });
            if (pristine) return void idle.push({context, page});
        } catch {
            // A tab that cannot be reset is not reused.
        }
        await context.close().catch(() => {});
    }

    // Opens target (a path on the rig's server, or a full address) in a tab with the fake bridge
    // playing script (see installFakeBridge). problems collects what must never happen in the
    // page: script errors and console errors, among them the content policy's refusals, which
    // also keep every request on the test server. close() hands the tab back.
    async function open(target, script = {}) {
        const tab = idle.pop() ?? await newTab();
        const {page} = tab;
        const problems = [];
        const onError = (error) => problems.push(`page error: ${error.message}`);
        const onConsole = (message) => {
            if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
        };
        const bridge = await page.addInitScript(installFakeBridge, script);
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
