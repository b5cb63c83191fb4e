import assert from 'node:assert/strict';
import {readFile} from 'node:fs/promises';
import {test} from 'node:test';

import {contentPolicy, pageRig} from '../testing/harness.js';

const rig = pageRig();

// Screen tests rely on this: nothing one test leaves in a reused tab reaches the next.
test('a reused tab starts clean, and a tab with a faked clock is not reused', async () => {
    const first = await rig.open('/blank.html', {'cmd:app_version': {reply: '0.2.32'}});
    await first.page.evaluate(async () => {
        localStorage.setItem('dark', '1');
        sessionStorage.setItem('seen', '1');
        await window.webkit.messageHandlers.velka.postMessage({cmd: 'app_version', args: {}});
    });
    await first.page.setViewportSize({width: 880, height: 580});
    await first.close();

    const second = await rig.open('/blank.html', {noBridge: true});
    assert.equal(second.page, first.page, 'the tab is reused');
    const left = await second.page.evaluate(() => ({
                                                local: localStorage.length,
                                                session: sessionStorage.length,
                                                bridge: 'webkit' in window,
                                                sent: window.__fakeBridge.sent.length,
                                                width: innerWidth,
                                            }));
    assert.deepEqual(left, {local: 0, session: 0, bridge: false, sent: 0, width: 1040});
    await second.page.clock.install();
    await second.close();

    const third = await rig.open('/blank.html');
    assert.notEqual(third.page, second.page, 'the tab with a faked clock is discarded');
    assert.ok(await third.page.evaluate(() => String(setTimeout).includes('[native code]')));
    assert.deepEqual(third.problems, []);
    await third.close();
});

// The screens are tested under the policy the shell ships: the string literals of the shell's
// constant, joined, are the rig's policy.
test('the rig serves the page with the shell\'s content policy', async () => {
    const header = await readFile(new URL('../../app/src/page/files.hpp', import.meta.url), 'utf8');
    const start = header.indexOf('kContentSecurityPolicy =');
    const end = header.indexOf('";\n', start);
    assert.ok(start >= 0 && end > start, 'kContentSecurityPolicy not found');
    const shipped = [...header.slice(start, end + 1).matchAll(/"([^"]*)"/g)].map((m) => m[1]).join('');
    assert.equal(shipped, contentPolicy);
    assert.match(shipped, /require-trusted-types-for 'script'; trusted-types velka-sanitize$/);
});
