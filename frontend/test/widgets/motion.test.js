// What moves on the page while nobody acts: no endless CSS animation, which keeps the web view
// drawing frames for as long as it runs, stepped or not (an idle main screen spent more than half
// of its processor time on the ladybird's stepped rock); the ladybird's rock and the purchase
// button's pulse are poses a timer sets, each moving transform or opacity alone with no filter on
// its element or above it (a filtered subtree is painted afresh whole); the spinners and waves of a
// state that lasts a moment run in steps and end with it; under the pointer the ladybird rocks on;
// and nothing moves while the window is hidden or minimised or the desktop asks for reduced motion.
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

// Records the poses the page sets on the ladybird and the purchase button from now on.
const watchPoses = (page) => page.evaluate(() => {
    window.__poses = [];
    for (const id of ['bugFab', 'extendBtn']) {
        const element = document.getElementById(id);
        new MutationObserver(() => window.__poses.push(`${id} ${element.dataset.pose ?? 'rest'}`))
            .observe(element, {attributeFilter: ['data-pose']});
    }
});
const poses = (page) => page.evaluate(() => window.__poses.splice(0));

// What a pose moves: the computed transform of the ladybird's drawing, the opacity of the button's
// glow, and whether a filter stands on either or above it.
const posed = (page) => page.evaluate(() => {
    const filteredUp = (e) => {
        for (; e; e = e.parentElement) if (getComputedStyle(e).filter !== 'none') return true;
        return false;
    };
    const ladybird = document.querySelector('#bugFab .ladybird');
    const button = document.getElementById('extendBtn');
    return {
        ladybird: getComputedStyle(ladybird).transform,
        glow: getComputedStyle(button, '::after').opacity,
        filtered: filteredUp(ladybird) || filteredUp(button) || getComputedStyle(button, '::after').filter !== 'none',
    };
});

test('the idle main screen: no endless animation; the ladybird rocks and the purchase button pulses in poses a timer sets, each cheaply', async () => {
    for (const account of [{}, expiring]) {
        const {page, problems, close} = await openMainScreen(rig, {}, {account});
        if (account === expiring) await page.locator('#extendBtn.pulse').waitFor();
        assert.deepEqual(await endless(page), []);
        await watchPoses(page);
        await page.clock.runFor(20000);
        const seen = await poses(page);
        const of = (id) => seen.filter((p) => p.startsWith(id)).map((p) => p.slice(id.length + 1)).join(' ');
        assert.match(of('bugFab'), /left upright right rest/);
        if (account === expiring) assert.match(of('extendBtn'), /half full half rest half full half rest/);
        else assert.equal(of('extendBtn'), '');
        assert.deepEqual(await endless(page), []);
        // Each pose moves what it says, with no filter over it.
        await page.evaluate(() => {
            document.getElementById('bugFab').dataset.pose = 'right';
            document.getElementById('extendBtn').dataset.pose = 'full';
        });
        const look = await posed(page);
        assert.notEqual(look.ladybird, 'none');
        if (account === expiring) assert.equal(look.glow, '1');
        assert.equal(look.filtered, false);
        // Under the pointer the ladybird rocks on, in steps and unfiltered.
        await page.locator('#bugFab').hover();
        assert.deepEqual(await endless(page), [{name: 'bugRockOn', state: 'running', moved: 'transform', stepped: true, filtered: false}]);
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
        assert.ok((await running(page)).length > 0, `${phase}: something moves while it runs`);
        await end();
        assert.deepEqual(await running(page), [], `${phase}: nothing once it ended`);
    }
    assert.deepEqual(problems, []);
    await close();
});

test('the ring: its spinner turns in steps with no filter over it, and connected nothing moves; the glow is no filter', async () => {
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
    assert.deepEqual(await running(page), []);
    assert.deepEqual(await glowFiltered(), []);
    assert.deepEqual(problems, []);
    await close();
});

test('hidden or minimised, by the web view\'s word or the shell\'s, nothing moves until seen again', async () => {
    const {page, problems, close} = await openMainScreen(rig, {}, {account: expiring});
    await page.locator('#extendBtn.pulse').waitFor();
    await watchPoses(page);
    const both = (list) => ['bugFab', 'extendBtn'].every((id) => list.some((p) => p.startsWith(id)));
    await page.clock.runFor(17000);
    assert.ok(both(await poses(page)));

    await emitCoreEvent(page, 'window:visibility', 'hidden');
    await poses(page);
    await page.clock.runFor(40000);
    assert.deepEqual(await poses(page), []);
    await emitCoreEvent(page, 'window:visibility', 'visible');
    await page.clock.runFor(17000);
    assert.ok(both(await poses(page)));

    const pageVisibility = (state) => page.evaluate((state) => {
        Object.defineProperty(document, 'visibilityState', {configurable: true, get: () => state});
        document.dispatchEvent(new Event('visibilitychange'));
    }, state);
    await pageVisibility('hidden');
    await poses(page);
    await page.clock.runFor(40000);
    assert.deepEqual(await poses(page), []);
    // The shell's word alone keeps it still while the web view thinks it is seen.
    await emitCoreEvent(page, 'window:visibility', 'hidden');
    await pageVisibility('visible');
    await page.clock.runFor(40000);
    assert.deepEqual(await poses(page), []);
    await emitCoreEvent(page, 'window:visibility', 'visible');
    await page.clock.runFor(17000);
    assert.ok(both(await poses(page)));
    assert.deepEqual(problems, []);
    await close();
});

test('where the desktop asks for reduced motion, nothing moves', async () => {
    for (const account of [expiring, {}]) {
        const {page, problems, close} = await openMainScreen(rig, {'cmd:vpn_connect': {hold: true}}, {account});
        await page.emulateMedia({reducedMotion: 'reduce'});
        assert.deepEqual(await running(page), []);
        if (account === expiring) {
            await page.locator('#extendBtn.pulse').waitFor();
            await watchPoses(page);
            await page.clock.runFor(40000);
            // A pose under way when the desktop asked goes back to rest; none follows.
            assert.deepEqual((await poses(page)).filter((p) => !p.endsWith(' rest')), [], 'neither the ladybird nor the purchase button');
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
