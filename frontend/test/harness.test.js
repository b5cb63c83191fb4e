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

// Screen tests move the faked clock right after an action and then look: the replies on their way
// have arrived by then, however late a loaded machine delivers them.
test('in a clocked tab, moving time delivers the replies on their way, before and after', async () => {
    const {page, problems, close} = await rig.open('/blank.html', {'cmd:step': {reply: 1}}, {clock: true});
    await page.evaluate(() => {
        const post = () => window.webkit.messageHandlers.velka.postMessage({cmd: 'step', args: {}});
        const work = () => {
            let sum = 0;
            for (let i = 0; i < 2e6; i++) sum += Math.sqrt(i);
            return sum > 0;
        };
        // Each reply brings the next request after some work: fifty busy turns of the page
        // before the last lands, longer than the test takes to look.
        const chain = (name, left) => post().then(() => {
            window[name] = (window[name] ?? 0) + 1;
            if (work() && left > 1) chain(name, left - 1);
        });
        chain('now', 50);
        setTimeout(() => chain('timed', 50), 100);
    });
    const count = (name) => page.evaluate((name) => window[name] ?? 0, name);
    await page.clock.runFor(0);
    assert.deepEqual([await count('now'), await count('timed')], [50, 0]);
    await page.clock.runFor(100);
    assert.equal(await count('timed'), 50);
    assert.deepEqual(problems, []);
    await close();
});
