// Bundles the page into dist/: index.html, and under assets/ the main module `index` with its
// style sheet and one chunk per module loaded on demand, each named "<name>-<hash>.<ext>".
// The shell embeds this folder as its asset table and serves it under a Content-Security-Policy
// that admits only the page's own scripts, so nothing inline is written here.
import * as esbuild from 'esbuild';
import {mkdir, readdir, readFile, rm, writeFile} from 'node:fs/promises';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const flagsDir = path.join(here, 'node_modules', 'circle-flags', 'flags');
const brandFile = path.join(here, '..', 'config', 'velka.toml');

// Round flags by name: lower-case letters, digits and hyphens ("de", "gb-sct", "es-ga").
export async function flagNames() {
    const files = await readdir(flagsDir);
    return files.filter((file) => /^[a-z0-9]+(-[a-z0-9]+)*\.svg$/.test(file))
        .map((file) => file.slice(0, -4))
        .sort();
}

// The https origin of the backend the client is built for (the branding file's api_base), which
// the page uses when the core cannot name one.
export async function builtinBackendOrigin(file = brandFile) {
    const text = await readFile(file, 'utf8');
    const match = /^\s*api_base\s*=\s*"([^"]+)"/m.exec(text);
    if (!match) throw new Error(`build: no api_base in ${file}`);
    const origin = new URL(match[1]).origin;
    if (!origin.startsWith('https://')) throw new Error(`build: api_base is not https: ${origin}`);
    return origin;
}

// The host of the account site whose /register page the referral links lead to: a setting of the
// build (VELKA_REFERRAL_HOST), a placeholder under the reserved .example domain until the maker
// names one.
export const kDefaultReferralHost = 'my.velka-vpn.example';

export function referralHost(text = process.env.VELKA_REFERRAL_HOST) {
    const host = text || kDefaultReferralHost;
    if (!/^(?=.{1,253}$)[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*$/i.test(host))
        throw new Error(`build: the referral host is not a host name: ${host}`);
    return host.toLowerCase();
}

// Modules the sources import by a "velka:" name, made at build time. The test server makes the
// same modules for sources it serves unbundled, with flag addresses of its own (flagUrl).
export async function virtualModules({flagUrl, brand = brandFile} = {}) {
    const names = await flagNames();
    const flagFiles = flagUrl ?
        `export const flagFiles = ${JSON.stringify(Object.fromEntries(names.map((n) => [n, flagUrl(n)])))};` :
        // Each import is a file of its own under /assets, loaded only when an image shows it.
        names.map((n, i) => `import f${i} from ${JSON.stringify(path.join(flagsDir, `${n}.svg`))};`)
                .join('\n') +
            `\nexport const flagFiles = {${names.map((n, i) => `${JSON.stringify(n)}: f${i}`).join(', ')}};`;
    return {
        'velka:flag-files': flagFiles,
        'velka:build-settings': `export const builtinBackendOrigin = ${
            JSON.stringify(await builtinBackendOrigin(brand))};\n` +
            `export const referralHost = ${JSON.stringify(referralHost())};`,
    };
}

function virtualModulesPlugin(modules) {
    return {
        name: 'velka-virtual-modules',
        setup(build) {
            build.onResolve({filter: /^velka:/}, (args) => {
                if (!(args.path in modules)) return {errors: [{text: `unknown module ${args.path}`}]};
                return {path: args.path, namespace: 'velka'};
            });
            build.onLoad({filter: /.*/, namespace: 'velka'}, (args) => ({
                contents: modules[args.path],
                loader: 'js',
                resolveDir: here,
            }));
        },
    };
}

function indexHtml(script, styles, preloads) {
    // The chunks the main module imports statically are fetched beside it, not after it.
    const preloadLinks = preloads.map((url) => `<link rel="modulepreload" href="${url}">\n`).join('');
    return `<!doctype html>
<html lang="ru">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Velka VPN</title>
<link rel="stylesheet" href="${styles}">
${preloadLinks}<script type="module" src="${script}"></script>
</head>
<body>
<div id="app"></div>
</body>
</html>
`;
}

export async function buildFrontend({
    entry = path.join(here, 'src', 'index.js'),
    outDir = path.join(here, 'dist'),
    brand = brandFile,
} = {}) {
    // Only what an earlier build wrote is removed: the folder may be one the caller named.
    const assetsDir = path.join(outDir, 'assets');
    await rm(assetsDir, {recursive: true, force: true});
    await rm(path.join(outDir, 'index.html'), {force: true});
    await mkdir(assetsDir, {recursive: true});
    const result = await esbuild.build({
        entryPoints: {index: entry},
        bundle: true,
        splitting: true,
        format: 'esm',
        // WebKitGTK of Debian 12 is the oldest engine that runs the page.
        target: ['es2022', 'safari16'],
        minify: true,
        legalComments: 'none',
        outdir: assetsDir,
        entryNames: '[name]-[hash]',
        chunkNames: '[name]-[hash]',
        assetNames: '[name]-[hash]',
        publicPath: '/assets',
        loader: {'.webp': 'file', '.svg': 'file', '.png': 'file'},
        absWorkingDir: here,
        metafile: true,
        logLevel: 'warning',
        plugins: [virtualModulesPlugin(await virtualModules({brand}))],
    });
    const entryOutput = Object.entries(result.metafile.outputs)
                            .find(([, output]) => output.entryPoint === path.relative(here, entry));
    if (!entryOutput) throw new Error('build: no output for the main module');
    const [scriptFile, {cssBundle}] = entryOutput;
    if (!cssBundle) throw new Error('build: the main module has no style sheet');
    // A chunk's own style sheet would never be loaded: the page has exactly one.
    const sheets = Object.keys(result.metafile.outputs).filter((file) => file.endsWith('.css'));
    if (sheets.length !== 1)
        throw new Error(`build: style sheets imported outside the main module: ${sheets}`);
    const url = (file) => `/assets/${path.basename(file)}`;
    const page = {script: url(scriptFile), styles: url(cssBundle)};
    const preloads = (result.metafile.outputs[scriptFile].imports ?? [])
                         .filter((imported) => imported.kind === 'import-statement')
                         .map((imported) => url(imported.path));
    await writeFile(path.join(outDir, 'index.html'), indexHtml(page.script, page.styles, preloads));
    return {...page, metafile: result.metafile};
}

// `node build.mjs [output folder [branding file]]`: dist/ beside this file unless a folder is
// given, so a build tree can keep its own copy; a client built with another branding file (the
// local demo) names it too.
if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
    const [outDir, brand] = process.argv.slice(2);
    await buildFrontend({
        ...(outDir ? {outDir: path.resolve(outDir)} : {}),
        ...(brand ? {brand: path.resolve(brand)} : {}),
    });
}
