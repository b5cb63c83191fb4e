// Bundles the page into dist/: index.html, and under assets/ the main module `index` with its
// style sheet and one chunk per module loaded on demand, each named "<name>-<hash>.<ext>".
// The shell embeds this folder as its asset table and serves it under a Content-Security-Policy
// that admits only the page's own scripts, so nothing inline is written here.
import * as esbuild from 'esbuild';
import {mkdir, rm, writeFile} from 'node:fs/promises';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

function indexHtml(script, styles) {
    return `<!doctype html>
<html lang="ru">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Velka VPN</title>
<link rel="stylesheet" href="${styles}">
<script type="module" src="${script}"></script>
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
    await writeFile(path.join(outDir, 'index.html'), indexHtml(page.script, page.styles));
    return page;
}

// `node build.mjs [output folder]`: dist/ beside this file unless a folder is given, so a build
// tree can keep its own copy.
if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
    const outDir = process.argv[2];
    await buildFrontend(outDir ? {outDir: path.resolve(outDir)} : {});
}
