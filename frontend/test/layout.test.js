// The rules that keep src/ laid out by area (frontend/README.md), checked on the sources.
import assert from 'node:assert/strict';
import {readdir, readFile} from 'node:fs/promises';
import path from 'node:path';
import {test} from 'node:test';
import {fileURLToPath} from 'node:url';

const srcDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'src');

// Every file under src/ as [path relative to src/ with "/", text].
async function sources() {
    const files = await readdir(srcDir, {recursive: true, withFileTypes: true});
    return Promise.all(files.filter((entry) => entry.isFile()).map(async (entry) => {
        const file = path.join(entry.parentPath, entry.name);
        return [
            path.relative(srcDir, file).split(path.sep).join('/'), await readFile(file, 'utf8')
        ];
    }));
}

// The modules a JavaScript file imports, statically or on demand, resolved against src/.
function importsOf(file, text) {
    const pattern =
        /\b(?:import|export)\b[^'"`;]*?\bfrom\s*['"]([^'"]+)['"]|\bimport\s*\(?\s*['"]([^'"]+)['"]/g;
    return [...text.matchAll(pattern)].map(
        ([, from, bare]) =>
            path.posix.normalize(path.posix.join(path.posix.dirname(file), from ?? bare)));
}

const area = (file) => file.split('/')[0];

test('only core/bridge.js speaks to the shell', async () => {
    const doors =
        (await sources())
            .filter(
                ([file, text]) => file.endsWith('.js') && /messageHandlers|__velka_emit/.test(text))
            .map(([file]) => file);
    assert.deepEqual(doors, ['core/bridge.js']);
});

test(
    'every style sheet reaches the page through index.css, and only index.js imports a sheet',
    async () => {
        const files = await sources();
        const sheetImports =
            files.filter(([file]) => file.endsWith('.js'))
                .flatMap(
                    ([file, text]) => importsOf(file, text)
                                          .filter((target) => target.endsWith('.css'))
                                          .map((target) => `${file} -> ${target}`));
        assert.deepEqual(sheetImports, ['index.js -> index.css']);

        const index = files.find(([file]) => file === 'index.css')[1];
        const imported = [...index.matchAll(/@import\s+(?:url\()?\s*['"]([^'"]+)['"]/g)].map(
            ([, target]) => path.posix.normalize(target));
        const sheets = files.map(([file]) => file)
                           .filter((file) => file.endsWith('.css') && file !== 'index.css');
        assert.deepEqual(
            [...imported].sort(), [...sheets].sort(), 'each sheet imported once by index.css');
        const nested = files.filter(([file, text]) => file !== 'index.css' && /@import/.test(text));
        assert.deepEqual(nested.map(([file]) => file), []);
    });

test(
    'imports point downward: core uses only core, widgets no screen, nothing the main module',
    async () => {
        // [area, areas it may import]
        const allowed = new Map([
            ['core', ['core']],
            ['widgets', ['core', 'widgets']],
            ['screens', ['core', 'widgets', 'screens']],
        ]);
        const wrong =
            (await sources())
                .filter(([file]) => file.endsWith('.js'))
                .flatMap(([file, text]) => importsOf(file, text).map((target) => [file, target]))
                .filter(([file, target]) => {
                    if (target === 'index.js') return true;
                    const may = allowed.get(area(file));
                    return may !== undefined && !target.endsWith('.css') &&
                        !may.includes(area(target));
                })
                .map(([file, target]) => `${file} -> ${target}`);
        assert.deepEqual(wrong, []);
    });

// The main screen's features are the folders under screens/main/; they meet in the screen's state
// and in the intents they put on screen, never in each other's modules.
test('a feature of the main screen imports no other feature, and only mainView.js imports the features', async () => {
    const main = 'screens/main/';
    const featureOf = (file) => (file.startsWith(main) && file.slice(main.length).includes('/') ?
        file.slice(main.length).split('/')[0] : null);
    // What a feature folder may import besides its own modules.
    const shared = (target) => target.startsWith('core/') || target.startsWith('widgets/') ||
        target.startsWith('screens/money/') || target === 'screens/split/splitConfig.js' ||
        target === 'screens/support/supportBadge.js' ||
        (target.startsWith(main) && featureOf(target) === null);
    const edges = (await sources())
                      .filter(([file]) => file.endsWith('.js'))
                      .flatMap(([file, text]) => importsOf(file, text).map((target) => [file, target]));
    const wrong = edges.filter(([file, target]) => {
        const from = featureOf(file);
        const to = featureOf(target);
        if (from !== null) return to !== from && !shared(target);
        return to !== null && file !== `${main}mainView.js`;
    }).map(([file, target]) => `${file} -> ${target}`);
    assert.deepEqual(wrong, []);

    const features = new Set(edges.flatMap(([file]) => featureOf(file) ?? []));
    const wired = new Set(edges.filter(([file]) => file === `${main}mainView.js`).flatMap(([, target]) => featureOf(target) ?? []));
    assert.deepEqual([...wired].sort(), [...features].sort(), 'mainView.js sets up every feature');
});

test('no import circle: no module reaches itself through its imports, static or on demand', async () => {
    const graph = new Map((await sources())
                              .filter(([file]) => file.endsWith('.js'))
                              .map(([file, text]) => [file, importsOf(file, text).filter((target) => target.endsWith('.js'))]));
    const circles = [];
    const done = new Set();
    const trail = [];
    const walk = (file) => {
        trail.push(file);
        for (const target of graph.get(file) ?? []) {
            if (trail.includes(target)) circles.push([...trail.slice(trail.indexOf(target)), target].join(' -> '));
            else if (!done.has(target)) walk(target);
        }
        trail.pop();
        done.add(file);
    };
    for (const file of [...graph.keys()].sort()) if (!done.has(file)) walk(file);
    assert.deepEqual(circles, []);
});

test('only the sanitiser parses HTML: no other module names an HTML sink or a Trusted Types policy', async () => {
    const sinks = /\b(innerHTML|outerHTML|insertAdjacentHTML|DOMParser|createContextualFragment|document\.write|createPolicy)\b/;
    const parsers = (await sources())
                        .filter(([file, text]) => file.endsWith('.js') && sinks.test(text))
                        .map(([file]) => file);
    assert.deepEqual(parsers, ['widgets/html.js']);
});

// A screen's sheet styles that screen only: a rule whose selector starts with a bare class (no
// other class beside it, no ancestor of the screen) in the sheets of two screens reaches both, as
// the payment dialog's ".link-toggle" once restyled the sign-up pane's.
test('no bare class is styled by the sheets of two screens', async () => {
    const owners = new Map();
    for (const [file, text] of await sources()) {
        if (!file.startsWith('screens/') || !file.endsWith('.css')) continue;
        const screen = file.split('/')[1];
        const rules = text.replace(/\/\*[\s\S]*?\*\//g, '').matchAll(/([^{}@;]+)\{/g);
        for (const [, selectors] of rules) {
            for (const selector of selectors.split(',')) {
                const head = /^\s*(\.[\w-]+)((?::[\w-]+(?:\([^)]*\))?)*)(?=\s|$|>|\+|~)/.exec(selector);
                if (!head) continue;
                const owner = owners.get(head[1]) ?? new Set();
                owners.set(head[1], owner.add(screen));
            }
        }
    }
    const shared = [...owners].filter(([, screens]) => screens.size > 1).map(([name, screens]) => `${name}: ${[...screens].join(', ')}`);
    assert.deepEqual(shared, []);
});

// Whether the tunnel is up is read one way: core/tunnel.js's isUp. A line that names "connected"
// and "connecting" together without naming every state (a list of them has "idle") is a reading
// of its own.
test('one reading of a tunnel up: only core/tunnel.js names "connected" and "connecting" together', async () => {
    const readings = (await sources())
        .filter(([file]) => file.endsWith('.js') && file !== 'core/tunnel.js')
        .flatMap(([file, text]) => text.split('\n').map((line, i) => [`${file}:${i + 1}`, line]))
        .filter(([, line]) => /['"]connected['"]/.test(line) && /['"]connecting['"]/.test(line) && !/['"]idle['"]/.test(line))
        .map(([place]) => place);
    assert.deepEqual(readings, []);
});
