import assert from 'node:assert/strict';
import {mkdir} from 'node:fs/promises';
import path from 'node:path';
import {test} from 'node:test';

import {artifactsDir, pageRig, sentMessages} from '../../../testing/harness.js';

const rig = pageRig({build: true});

// [case (also the screenshot's name), fake bridge script, state of the page, status line]
const cases = [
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
    for (const [name, script, state, status] of cases) {
        const {page, problems, close} = await rig.open('/index.html', script);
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
