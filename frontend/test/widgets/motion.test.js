// What moves on the page while nobody acts: only the endless animations whose state lasts, each
// moving transform or opacity alone with no filter on its element or above it (a filtered subtree
// is painted afresh on every frame), in steps (a glide wakes the page for every frame of the
// display), and none while the window is hidden or minimised or the desktop asks for reduced
// motion.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {demoSubscription, inMs, kDay, openMainScreen} from '../../testing/account.js';
import {emitCoreEvent, pageRig, release, untilSent} from '../../testing/harness.js';

const rig = pageRig({build: true});

// Every animation of the page that never ends: its name, state, the properties it moves, whether
// it moves in steps, and whether a filter stands on its element (or pseudo-element) or any
// ancestor.
const endless = (page) => page.evaluate(() => document.getAnimations()
    .filter((a) => a.effect?.getTiming().iterations === Infinity)
    .map((a) => {
        const {target, pseudoElement} = a.effect;
        const timing = ['offset', 'computedOffset', 'easing', 'composite'];
        const frames = a.effect.getKeyframes();
        const moved = new Set(frames.flatMap((frame) => Object.keys(frame)).filter((key) => !timing.includes(key)));
        const stepped = frames.slice(0, -1).every((frame) => frame.easing.startsWith('steps('));
        let filtered = getComputedStyle(target, pseudoElement).filter !== 'none';
        for (let e = target; e; e = e.parentElement) filtered ||= getComputedStyle(e).filter !== 'none';
        return {name: a.animationName, state: a.playState, moved: [...moved].sort().join(' '), stepped, filtered};
    })
    .sort((x, y) => x.name.localeCompare(y.name)));

const running = async (page) => (await endless(page)).filter((a) => a.state === 'running').map((a) => a.name);

// The WireGuard service ends in three days and the balance does not renew it: the purchase
// button pulses.
const expiring = {
    subscription: demoSubscription({active_category: 'wg', balance: 0}),
    services: [{category: 'wg', name: 'WireGuard Стандарт', user_service_id: 12, expire: inMs(3 * kDay), status: 'ACTIVE'}],
};

test('the idle main screen: the ladybird rocks, the purchase button pulses, each cheaply', async () => {
    for (const [account, expected] of [
        [{}, [{name: 'bugRock', state: 'running', moved: 'transform', stepped: true, filtered: false}]],
        [expiring, [
            {name: 'bugRock', state: 'running', moved: 'transform', stepped: true, filtered: false},
            {name: 'ctaPulse', state: 'running', moved: 'opacity', stepped: true, filtered: false},
        ]],
    ]) {
        const {page, problems, close} = await openMainScreen(rig, {}, {account});
        if (account === expiring) await page.locator('#extendBtn.pulse').waitFor();
        assert.deepEqual(await endless(page), expected);
        // Under the pointer as well: a hover look is no filter either; the ladybird rocks on there.
        await page.locator(account === expiring ? '#extendBtn' : '#bugFab').hover();
        const hovered = expected.map((a) => (account !== expiring && a.name === 'bugRock' ? {...a, name: 'bugRockOn'} : a));
        assert.deepEqual(await endless(page), hovered);
        assert.deepEqual(problems, []);
        await close();
    }
});

test('spinners and waves end with their state', async () => {
    const {page, problems, close} = await openMainScreen(rig, {
        'cmd:vpn_connect': {hold: true},
        'cmd:vpn_disconnect': {hold: true},
        'cmd:run_speedtest': {hold: true},
        'cmd:tunnel_ping': {reply: 14},
    });
    const phases = [
        // A connect that fails, one that succeeds, and the disconnect after it.
        ['connect', async () => {
            await page.locator('#ring').click();
            await untilSent(page, 'vpn_connect');
        }, async () => release(page, 'cmd:vpn_connect', {error: 'Сервис не отвечает'})],
        ['connect again', async () => {
            await page.locator('#ring').click();
            await untilSent(page, 'vpn_connect', 2);
        }, async () => {
            await release(page, 'cmd:vpn_connect', {reply: 'connected'});
            await page.locator('#ringTimer').waitFor();
        }],
        ['disconnect', async () => {
            await page.locator('#ring').click();
            await untilSent(page, 'vpn_disconnect');
        }, async () => {
            await release(page, 'cmd:vpn_disconnect', {reply: 'idle'});
            await page.clock.runFor(1000);
            await page.locator('#main[data-state="idle"]').waitFor();
        }],
        ['server check', async () => {
            await page.locator('#pingBtn').click();
            await untilSent(page, 'run_speedtest');
            await emitCoreEvent(page, 'speedtest:begin', 3);
        }, async () => {
            await emitCoreEvent(page, 'speedtest:done', null);
            await release(page, 'cmd:run_speedtest', {reply: 3});
        }],
    ];
    for (const [phase, begin, end] of phases) {
        await begin();
        assert.ok((await running(page)).length > 1, `${phase}: something moves while it runs`);
        await end();
        assert.deepEqual(await running(page), ['bugRock'], `${phase}: only the ladybird once it ended`);
    }
    assert.deepEqual(problems, []);
    await close();
});

test('the ring: its spinner turns in steps with no filter over it, and connected nothing moves but the ladybird; the glow is no filter', async () => {
    const {page, problems, close} = await openMainScreen(rig, {'cmd:vpn_connect': {hold: true}, 'cmd:tunnel_ping': {reply: 14}});
    // The glow and what stands above the ring: a filter there repaints its area on every frame.
    const glowFiltered = () => page.evaluate(() => {
        const filtered = [];
        for (let e = document.getElementById('ambient'); e; e = e.parentElement) {
            if (getComputedStyle(e).filter !== 'none') filtered.push(e.id || e.className);
        }
        return filtered;
    });
    assert.deepEqual(await glowFiltered(), []);
    await page.locator('#ring').click();
    await untilSent(page, 'vpn_connect');
    assert.deepEqual((await endless(page)).filter((a) => a.name === 'spin'),
                     [{name: 'spin', state: 'running', moved: 'transform', stepped: true, filtered: false}]);
    await release(page, 'cmd:vpn_connect', {reply: 'connected'});
    await page.locator('#ringTimer').waitFor();
    assert.deepEqual(await running(page), ['bugRock']);
    assert.deepEqual(await glowFiltered(), []);
    assert.deepEqual(problems, []);
    await close();
});

test('hidden or minimised, by the web view\'s word or the shell\'s, nothing moves until seen again', async () => {
    const {page, problems, close} = await openMainScreen(rig, {}, {account: expiring});
    await page.locator('#extendBtn.pulse').waitFor();
    const both = ['bugRock', 'ctaPulse'];
    assert.deepEqual(await running(page), both);

    await emitCoreEvent(page, 'window:visibility', 'hidden');
    assert.deepEqual(await running(page), []);
    await emitCoreEvent(page, 'window:visibility', 'visible');
    assert.deepEqual(await running(page), both);

    const pageVisibility = (state) => page.evaluate((state) => {
        Object.defineProperty(document, 'visibilityState', {configurable: true, get: () => state});
        document.dispatchEvent(new Event('visibilitychange'));
    }, state);
    await pageVisibility('hidden');
    assert.deepEqual(await running(page), []);
    // The shell's word alone keeps it still while the web view thinks it is seen.
    await emitCoreEvent(page, 'window:visibility', 'hidden');
    await pageVisibility('visible');
    assert.deepEqual(await running(page), []);
    await emitCoreEvent(page, 'window:visibility', 'visible');
    assert.deepEqual(await running(page), both);
    assert.deepEqual(problems, []);
    await close();
});

test('where the desktop asks for reduced motion, nothing moves endlessly', async () => {
    for (const account of [expiring, {}]) {
        const {page, problems, close} = await openMainScreen(rig, {'cmd:vpn_connect': {hold: true}}, {account});
        await page.emulateMedia({reducedMotion: 'reduce'});
        assert.deepEqual(await running(page), []);
        if (account === expiring) {
            assert.equal(await page.locator('#extendBtn.pulse').count(), 1);
        } else {
            await page.locator('#ring').click();
            await untilSent(page, 'vpn_connect');
            assert.equal(await page.locator('#main[data-state="connecting"]').count(), 1);
            assert.deepEqual(await running(page), [], 'not the connect ring either');
            await release(page, 'cmd:vpn_connect', {reply: 'connected'});
        }
        await page.emulateMedia({reducedMotion: null});
        assert.deepEqual(problems, []);
        await close();
    }
});
