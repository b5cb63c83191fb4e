import assert from 'node:assert/strict';
import {mkdir, readFile, readdir, writeFile} from 'node:fs/promises';
import path from 'node:path';
import {test} from 'node:test';

import {buildPage, pageRig, startServer} from '../testing/harness.js';

const rig = pageRig({build: true});

test(
    'the built page is one document, one module script and one style sheet, nothing inline',
    async () => {
        assert.deepEqual(await readdir(rig.build.outDir), ['assets', 'index.html']);
        const assets = await readdir(path.join(rig.build.outDir, 'assets'));
        assert.deepEqual(assets.filter((file) => file.endsWith('.css')), [path.basename(rig.build.styles)]);
        assert.ok(assets.includes(path.basename(rig.build.script)));
        assert.deepEqual(assets.filter((file) => !/^[a-zA-Z0-9_-]+-[A-Z0-9]+\.(js|css|svg|webp|png)$/.test(file)), []);
        for (const url of [rig.build.script, rig.build.styles])
            assert.match(url, /^\/assets\/index-[A-Z0-9]+\.(js|css)$/);

        const {page, close} = await rig.open('/index.html', {'cmd:auth_state': {reply: false}});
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
                // The splash, the report button and notices join #app beside it.
                body: [...document.body.children]
                          .filter((e) => e.tagName !== 'SCRIPT' && e.id !== 'splash' && e.id !== 'bugFab')
                          .map((e) => e.id),
            }));
        assert.deepEqual(shape, {
            lang: 'ru',
            charset: 'UTF-8',
            title: 'Velka VPN',
            viewport: 'width=device-width, initial-scale=1.0',
            scripts: [{type: 'module', src: rig.build.script, inline: ''}],
            sheets: [rig.build.styles],
            styleElements: 0,
            body: ['app'],
        });
        await close();
    });

// The fixture is laid out as src/ is: a screen's module loaded on demand, its sheet beside it
// imported by index.css, and a core module shared with the main module.
test(
    'modules loaded on demand become named chunks that load under the content policy', async () => {
        const dir = path.join(rig.build.outDir, '..', 'fixture');
        const files = {
            // The chunk must see the main module's state, not a copy of the shared module.
            'index.js': `import './index.css';
import {state} from './core/state.js';
state.owner = 'main';
const app = document.getElementById('app');
import('./screens/account/accountView.js').then(({renderAccountView}) => {
    renderAccountView(app);
    app.dataset.loaded = '1';
});`,
            'index.css': '@import "./screens/account/accountView.css";',
            'core/state.js': 'export const state = {owner: null};',
            'screens/account/accountView.js': `import {state} from '../../core/state.js';
export function renderAccountView(root) {
    const view = document.createElement('p');
    view.className = 'account';
    view.textContent = \`account of \${state.owner}\`;
    root.replaceChildren(view);
}`,
            'screens/account/accountView.css': '.account { color: rgb(1, 2, 3); }',
        };
        const write = async (file, text) => {
            await mkdir(path.dirname(path.join(dir, file)), {recursive: true});
            await writeFile(path.join(dir, file), text);
        };
        for (const [file, text] of Object.entries(files)) await write(file, text);
        const fixture = await buildPage(path.join(dir, 'index.js'));
        const fixtureServer = await startServer({dist: fixture.outDir});
        try {
            const assets = await readdir(path.join(fixture.outDir, 'assets'));
            assert.ok(assets.some((file) => /^accountView-[A-Z0-9]+\.js$/.test(file)), `${assets}`);
            assert.ok(assets.some((file) => /^index-[A-Z0-9]+\.js$/.test(file)), `${assets}`);
            assert.equal(assets.filter((file) => file.endsWith('.css')).length, 1, `${assets}`);
            const {page, problems, close} = await rig.open(`${fixtureServer.origin}/index.html`);
            await page.locator('#app[data-loaded="1"]').waitFor();
            const view = page.locator('#app .account');
            assert.equal(await view.textContent(), 'account of main');
            assert.equal(await view.evaluate((e) => getComputedStyle(e).color), 'rgb(1, 2, 3)');
            assert.deepEqual(problems, []);
            await close();

            // A style sheet imported by a chunk would never be loaded by the page.
            await write(
                'screens/account/accountView.js',
                'import \'./accountView.css\'; export const renderAccountView = () => {};');
            await assert.rejects(
                buildPage(path.join(dir, 'index.js')),
                /style sheets imported outside the main module/);
        } finally {
            await fixtureServer.close();
            await fixture.remove();
        }
    });

// Every view and dialog is a chunk of its own, loaded on first use, and what the page loads before
// its first screen (the entry and the chunks it imports statically) stays under 200 KB.
const kOnDemand = {
    accountView: 'src/screens/account/accountView.js',
    splitView: 'src/screens/split/splitView.js',
    supportView: 'src/screens/support/supportView.js',
    logsView: 'src/screens/logs/logsView.js',
    ota: 'src/screens/ota/ota.js',
    payment: 'src/screens/money/payment.js',
    referral: 'src/screens/money/referral.js',
    onboarding: 'src/screens/onboarding/onboarding.js',
};

test('views and dialogs are chunks of their own; the entry and its static imports stay under 200 KB', () => {
    const {outputs} = rig.build.metafile;
    const entryFile = Object.keys(outputs).find((file) => outputs[file].entryPoint === 'src/index.js');
    // The files the page loads before anything is asked for: the entry and its static imports.
    const eager = new Set();
    const visit = (file) => {
        if (eager.has(file)) return;
        eager.add(file);
        for (const imported of outputs[file].imports ?? [])
            if (imported.kind === 'import-statement' && imported.path.endsWith('.js')) visit(imported.path);
    };
    visit(entryFile);
    const eagerBytes = [...eager].reduce((sum, file) => sum + outputs[file].bytes, 0);
    assert.ok(eagerBytes < 200 * 1024, `entry and its static imports: ${eagerBytes} bytes`);
    const eagerInputs = new Set([...eager].flatMap((file) => Object.keys(outputs[file].inputs)));
    for (const [name, source] of Object.entries(kOnDemand)) {
        const chunk = Object.keys(outputs).find((file) => outputs[file].entryPoint === source);
        assert.ok(chunk, `${source} has a chunk`);
        assert.match(path.basename(chunk), new RegExp(`^${name}-[A-Z0-9]+\\.js$`));
        assert.ok(!eagerInputs.has(source), `${source} is loaded only on demand`);
    }
});

// The client runs on Linux: where it behaves otherwise than on Windows, no text of the page names
// Windows or its parts (the built scripts hold every text the page shows).
test('no text of the built page names Windows, its programs or its prompts', async () => {
    const assets = path.join(rig.build.outDir, 'assets');
    const scripts = (await readdir(assets)).filter((file) => file.endsWith('.js'));
    assert.ok(scripts.length > 1);
    const found = [];
    for (const file of scripts) {
        // The bundle writes non-ASCII letters as \u escapes.
        const text = (await readFile(path.join(assets, file), 'utf8'))
            .replace(/\\u([0-9a-fA-F]{4})/g, (_, hex) => String.fromCharCode(Number.parseInt(hex, 16)));
        for (const match of text.matchAll(/.{0,40}(?:Windows|\.exe\b|\bUAC\b|PowerShell|брандмауэр).{0,40}/gi))
            found.push(`${file}: ${match[0]}`);
    }
    assert.deepEqual(found, []);
});
