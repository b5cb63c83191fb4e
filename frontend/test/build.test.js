import assert from 'node:assert/strict';
import {mkdir, readdir, writeFile} from 'node:fs/promises';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {artifactsDir, buildPage, launchBrowser, openPage, sentMessages, startServer} from '../testing/harness.js';

let build;
let server;
let browser;
before(async () => {
    build = await buildPage();
    server = await startServer({dist: build.outDir});
    browser = await launchBrowser();
});
after(async () => {
    await browser?.close();
    await server?.close();
    await build?.remove();
});

test(
    'the built page is one document, one module script and one style sheet, nothing inline',
    async () => {
        assert.deepEqual(await readdir(build.outDir), ['assets', 'index.html']);
        const assets = await readdir(path.join(build.outDir, 'assets'));
        assert.deepEqual(
            assets.sort(), [build.script, build.styles].map((url) => path.basename(url)).sort());
        for (const url of [build.script, build.styles])
            assert.match(url, /^\/assets\/index-[A-Z0-9]+\.(js|css)$/);

        const {page, close} = await openPage(
            browser, server.origin, '/index.html', {'cmd:app_version': {reply: '0.2.32'}});
        const shape = await page.evaluate(
            () => ({
                lang: document.documentElement.lang,
                charset: document.characterSet,
                title: document.title,
                viewport: document.querySelector('meta[name=viewport]')?.content,
                scripts: [...document.scripts].map(
                    (s) => ({type: s.type, src: new URL(s.src).pathname, inline: s.text.trim()})),
                sheets: [...document.querySelectorAll('link[rel=stylesheet]')].map(
                    (l) => new URL(l.href).pathname),
                styleElements: document.querySelectorAll('style').length,
                body: [...document.body.children]
                          .filter((e) => e.tagName !== 'SCRIPT')
                          .map((e) => e.id),
            }));
        assert.deepEqual(shape, {
            lang: 'ru',
            charset: 'UTF-8',
            title: 'Velka VPN',
            viewport: 'width=device-width, initial-scale=1.0',
            scripts: [{type: 'module', src: build.script, inline: ''}],
            sheets: [build.styles],
            styleElements: 0,
            body: ['app'],
        });
        await close();
    });

// [case (also the screenshot's name), fake bridge script, state of the page, status line]
const firstPageCases = [
    [
        'core-answers', {'cmd:app_version': {reply: '0.2.32'}}, 'ready',
        'Клиент запущен · версия 0.2.32'
    ],
    [
        'core-error-with-markup',
        {'cmd:app_version': {error: '<img src=x onerror=alert(1)>'}},
        'error',
        'Ядро не отвечает: <img src=x onerror=alert(1)>',
    ],
    ['no-bridge', {noBridge: true}, 'error', 'Ядро не отвечает: velka bridge unavailable'],
];

test('the first page shows that the client is alive, or why the core does not answer', async () => {
    await mkdir(artifactsDir, {recursive: true});
    for (const [name, script, state, status] of firstPageCases) {
        const {page, problems, close} =
            await openPage(browser, server.origin, '/index.html', script);
        await page.locator(`main.alive[data-state=${state}]`).waitFor();
        assert.equal(await page.locator('.alive-name').textContent(), 'Velka VPN', name);
        assert.equal(await page.locator('.alive-status').textContent(), status, name);
        assert.equal(await page.locator('#app img').count(), 0, name);
        if (!script.noBridge)
            assert.deepEqual(await sentMessages(page), [{cmd: 'app_version', args: {}}], name);
        assert.deepEqual(problems, [], name);
        await page.screenshot({path: path.join(artifactsDir, `first-page-${name}.png`)});
        await close();
    }
});

test('modules loaded on demand become named chunks that load under the content policy', async () => {
    const dir = path.join(build.outDir, '..', 'fixture');
    await mkdir(dir, {recursive: true});
    const files = {
        // The chunk must see the main module's state, not a copy of the shared module.
        'main.js': `import './main.css';
import { state } from './shared.js';
state.owner = 'main';
const app = document.getElementById('app');
import('./accountView.js').then((m) => { app.textContent = m.renderAccountView(); app.dataset.loaded = '1'; });`,
        'main.css': '#app { color: rgb(1, 2, 3); }',
        'shared.js': 'export const state = {owner: null};',
        'accountView.js':
            'import { state } from \'./shared.js\'; export const renderAccountView = () => `account of ${state.owner}`;',
    };
    for (const [file, text] of Object.entries(files)) await writeFile(path.join(dir, file), text);
    const fixture = await buildPage(path.join(dir, 'main.js'));
    const fixtureServer = await startServer({dist: fixture.outDir});
    try {
        const assets = await readdir(path.join(fixture.outDir, 'assets'));
        assert.ok(assets.some((file) => /^accountView-[A-Z0-9]+\.js$/.test(file)), `${assets}`);
        assert.ok(assets.some((file) => /^index-[A-Z0-9]+\.js$/.test(file)), `${assets}`);
        const {page, problems, close} =
            await openPage(browser, fixtureServer.origin, '/index.html');
        await page.locator('#app[data-loaded="1"]').waitFor();
        assert.equal(await page.locator('#app').textContent(), 'account of main');
        assert.equal(
            await page.locator('#app').evaluate((e) => getComputedStyle(e).color), 'rgb(1, 2, 3)');
        assert.deepEqual(problems, []);
        await close();

        // A style sheet imported by a chunk would never be loaded by the page.
        await writeFile(
            path.join(dir, 'accountView.js'),
            'import \'./extra.css\'; export const renderAccountView = () => \'\';');
        await writeFile(path.join(dir, 'extra.css'), 'b { color: red; }');
        await assert.rejects(
            buildPage(path.join(dir, 'main.js')), /style sheets imported outside the main module/);
    } finally {
        await fixtureServer.close();
        await fixture.remove();
    }
});
