// Shared test rig: the page served from 127.0.0.1 with the shell's content policy, headless
// Debian Chromium, and a fake bridge that plays scripted replies and records what it was sent.
import {mkdtemp, readFile, rm} from 'node:fs/promises';
import {createServer} from 'node:http';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {after, before} from 'node:test';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

import {buildFrontend} from '../build.mjs';

const frontendDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const srcDir = path.join(frontendDir, 'src');
// Screenshots go to the tree's git-ignored test-artifacts folder.
export const artifactsDir = path.join(frontendDir, '..', 'test-artifacts', 'frontend');

// What the shell sends with every page file: only the page's own scripts, no eval, nothing remote.
const contentPolicy =
    `default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; ` +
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

export function launchBrowser() {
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

// Runs in the page before its scripts. script maps "cmd:<command>" or "op:<operation>" to
// {reply}, {error} (rejects with that value), {errorObject} (rejects with an Error of that
// message, as WebKit does) or {noReply}. Unscripted messages reply null. script.noBridge leaves the
// page without a bridge.
function installFakeBridge(script) {
    const sent = [];
    window.__fakeBridge = {sent};
    if (script.noBridge) return;
    const postMessage = (message) => {
        sent.push(structuredClone(message));
        const key = message.cmd !== undefined ? `cmd:${message.cmd}` : `op:${message.op}`;
        const step = script[key] ?? {reply: null};
        if (step.noReply) return undefined;
        // Replies settle on a later turn, as the shell's do.
        return new Promise((resolve, reject) => {
            setTimeout(() => {
                if ('error' in step)
                    reject(step.error);
                else if ('errorObject' in step)
                    reject(new Error(step.errorObject));
                else
                    resolve(step.reply);
            });
        });
    };
    window.webkit = {messageHandlers: {velka: {postMessage}}};
}

// Opens path with the fake bridge. problems collects what must never happen in the page: script
// errors and console errors, among them the content policy's refusals, which also keep every
// request on the test server.
export async function openPage(browser, origin, pagePath, script = {}) {
    const context = await browser.newContext({viewport: {width: 1040, height: 680}});
    const problems = [];
    await context.addInitScript(installFakeBridge, script);
    const page = await context.newPage();
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    page.on('console', (message) => {
        if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
    });
    await page.goto(origin + pagePath);
    return {page, problems, close: () => context.close()};
}

// Messages the page sent, with every key whose value is undefined shown as "<undefined>", so a
// key that should have been left out cannot hide.
export function sentMessages(page) {
    return page.evaluate(
        () => window.__fakeBridge.sent.map((message) => {
            const args = message.args ?? {};
            return {
                ...message,
                args: Object.fromEntries(
                    Object.entries(args).map(
                        ([key, value]) => [key, value === undefined ? '<undefined>' : value]),
                    ),
            };
        }),
    );
}

// A page server and a browser for the calling test file, started before its tests and closed
// after them; the returned function opens the blank page with the fake bridge (see openPage).
export function blankPageRig() {
    let server;
    let browser;
    before(async () => {
        server = await startServer({});
        browser = await launchBrowser();
    });
    after(async () => {
        await browser?.close();
        await server?.close();
    });
    return (script) => openPage(browser, server.origin, '/blank.html', script);
}
