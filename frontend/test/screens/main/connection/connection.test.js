import assert from 'node:assert/strict';
import {test} from 'node:test';

import {demoNodes, openMainScreen, shotsInBothThemes, storageOf} from '../../../../testing/account.js';
import {
    emitCoreEvent, finishAnimations, heldCount, pageRig, release, rescript, screenshot, sentCommands, sentOps, untilSent,
} from '../../../../testing/harness.js';

const rig = pageRig({build: true});

const idle = {reply: {state: 'idle', error: null}};
const connected = {reply: {state: 'connected', error: null}};
const status = (state, error = null) => ({reply: {state, error}});

// The ring's label as its lines ("Ошибка / Нажмите, чтобы повторить").
const ringText = (page) => page.locator('#ringLabel').evaluate(
    (e) => [...e.children].map((c) => c.textContent).filter(Boolean).join(' / '));
const dataState = (page) => page.locator('#main').getAttribute('data-state');
const banner = (page) => page.locator('#banner').evaluate(
    (e) => (e.hidden ? null : {text: e.textContent, danger: e.classList.contains('danger')}));
const lastArgs = async (page, cmd) => (await sentCommands(page, cmd)).at(-1)?.args;
const count = async (page, cmd) => (await sentCommands(page, cmd)).length;
const press = (page) => page.locator('#ring').click();

test('a press connects: "Подключение…", then the session timer, the tray, conn_since; no split text when off', async () => {
    const {page, problems, close} = await openMainScreen(rig, {
        'cmd:vpn_status': {replies: [idle, idle, connected]},
        'cmd:vpn_connect': {hold: true},
        'cmd:tunnel_ping': {reply: 14},
    });
    await press(page);
    await untilSent(page, 'vpn_connect');
    assert.equal(await ringText(page), 'Подключение…');
    assert.equal(await dataState(page), 'connecting');
    assert.deepEqual(await lastArgs(page, 'vpn_connect'), {serverCode: 'de-1', prefer: 'vless', userServiceId: 11});
    await release(page, 'cmd:vpn_connect', {reply: 'connected'});
    await page.locator('#ringTimer').waitFor();
    assert.equal(await ringText(page), '00:00:00');
    const since = await page.evaluate(() => Date.now());
    await page.clock.runFor(5000);
    assert.equal(await ringText(page), '00:00:05');
    assert.equal(await dataState(page), 'connected');
    assert.deepEqual(await lastArgs(page, 'tray_set_state'), {connected: true, country: 'Германия', flag: '🇩🇪'});
    assert.equal((await storageOf(page)).conn_since, String(since));
    assert.equal(await banner(page), null);
    assert.deepEqual(problems, []);
    await close();
});

test('the service decides a press: up while the page shows idle disconnects; the tray adopts; error lifts first', async () => {
    // A press while the service is up: "Отключение…" for at least 500 ms, then the disconnect's answer.
    {
        const {page, problems, close} = await openMainScreen(rig, {
            'cmd:vpn_status': {replies: [idle, connected]},
            'cmd:vpn_disconnect': {reply: 'idle'},
        });
        await press(page);
        await untilSent(page, 'vpn_disconnect');
        assert.equal(await ringText(page), 'Отключение…');
        await page.clock.runFor(499);
        assert.equal(await ringText(page), 'Отключение…');
        await page.clock.runFor(1);
        await page.locator('#ringLabel:has-text("Подключиться")').waitFor();
        assert.equal(await count(page, 'vpn_connect'), 0);
        assert.deepEqual(problems, []);
        await close();
    }
    // The tray's connect in the same situation only adopts the service's state.
    {
        const {page, problems, close} = await openMainScreen(rig, {'cmd:vpn_status': {replies: [idle, connected]}});
        await emitCoreEvent(page, 'tray:connect');
        await page.locator('#ringTimer').waitFor();
        assert.equal(await count(page, 'vpn_connect'), 0);
        assert.equal(await count(page, 'vpn_disconnect'), 0);
        assert.deepEqual(problems, []);
        await close();
    }
    // The tray's disconnect while nothing runs still shows the disconnect and ends in its answer.
    {
        const {page, problems, close} = await openMainScreen(rig, {'cmd:vpn_disconnect': {reply: 'error', after: 100}});
        await emitCoreEvent(page, 'tray:disconnect');
        await untilSent(page, 'vpn_disconnect');
        assert.equal(await ringText(page), 'Отключение…');
        await page.clock.runFor(499);
        assert.equal(await ringText(page), 'Отключение…');
        await page.clock.runFor(1);
        await page.locator('#main[data-state="error"]').waitFor();
        assert.equal(await ringText(page), 'Не удалось / Нажмите, чтобы повторить');
        assert.deepEqual(problems, []);
        await close();
    }
    // A service in the error state is disconnected first, which lifts its kill switch.
    {
        const {page, problems, close} = await openMainScreen(rig, {
            'cmd:vpn_status': {replies: [idle, status('error', 'упал')]},
            'cmd:vpn_connect': {reply: 'connected'},
            'cmd:tunnel_ping': {reply: 5},
        });
        await press(page);
        await page.locator('#ringTimer').waitFor();
        const order = (await sentCommands(page)).map((m) => m.cmd)
                          .filter((cmd) => ['vpn_status', 'vpn_disconnect', 'vpn_connect'].includes(cmd));
        assert.deepEqual(order, ['vpn_status', 'vpn_status', 'vpn_disconnect', 'vpn_connect']);
        assert.deepEqual(problems, []);
        await close();
    }
});

test('connect errors: sign-out, the busy overlay, offline change, no subscription, and the error state', async () => {
    const signInAfter = {'cmd:auth_state': {replies: [{reply: true}, {reply: false}]}};
    const busy = {
        fn: () => {
            window.__velka_emit('wg:busy', {holderLabel: 'Ноутбук', holderStale: false, freeInSec: 30});
            throw 'wg_busy';
        },
    };
    // [error step, kind, expected]
    const cases = [
        [{error: 'session_expired'}, 'vless', {signedOut: true}],
        [{error: 'not_authenticated'}, 'vless', {signedOut: true}],
        [busy, 'wg', {state: 'idle', banner: null, overlay: true}],
        [{error: 'offline_pool_change'}, 'wg', {
            state: 'idle',
            banner: {text: 'Нет связи с сервером — смена страны недоступна офлайн. Проверьте интернет и попробуйте ещё раз', danger: true},
        }],
        [{error: 'Нет активной подписки'}, 'vless', {state: 'idle', prompt: 'Подписка закончилась'}],
        [{error: 'NO_SUBSCRIPTION'}, 'vless', {state: 'idle', prompt: 'Подписка закончилась'}],
        [{error: 'Нет связи'}, 'wg', {
            state: 'error', ring: 'Ошибка / Нажмите, чтобы повторить',
            banner: {text: 'Нет связи (закройте другой WireGuard-клиент, если запущен)', danger: true},
        }],
        [{error: 'Нет связи'}, 'vless', {state: 'error', ring: 'Ошибка / Нажмите, чтобы повторить', banner: {text: 'Нет связи', danger: true}}],
        [{error: 'Эта страна сейчас недоступна — выберите другую.'}, 'wg', {
            state: 'error', banner: {text: 'Эта страна сейчас недоступна — выберите другую.', danger: true},
        }],
    ];
    for (const [step, kind, expected] of cases) {
        const label = `${JSON.stringify(step.error ?? 'wg:busy')} ${kind}`;
        const {page, problems, close} = await openMainScreen(rig, {
            'cmd:vpn_connect': step,
            ...(expected.signedOut ? signInAfter : {}),
        }, {storage: {sel_kind: kind}});
        await press(page);
        await untilSent(page, 'vpn_connect');
        if (expected.signedOut) {
            await untilSent(page, 'logout');
            await page.clock.runFor(1000);
            await page.getByText('Войдите в аккаунт').waitFor();
        } else {
            await page.locator(`#main[data-state="${expected.state}"]`).waitFor();
            await page.clock.runFor(10);
            assert.deepEqual(await banner(page), expected.banner ?? null, label);
            if (expected.ring) assert.equal(await ringText(page), expected.ring, label);
            if (expected.prompt) assert.equal(await page.locator('.modal-title').textContent(), expected.prompt, label);
            assert.equal(await page.locator('.wgbusy-overlay').count(), expected.overlay ? 1 : 0, label);
        }
        if (expected.ring && kind === 'wg') {
            await shotsInBothThemes(page, 'ring-error-command');
        }
        assert.deepEqual(problems, [], label);
        await close();
    }
});

test('a drop while connected: three tries with pauses of 2, 4 and 6 s, then the error, one chime and a notice', async () => {
    const {page, problems, close} = await openMainScreen(rig, {
        'cmd:vpn_status': {replies: [connected, status('error', 'sing-box упал')]},
        'cmd:vpn_disconnect': {reply: 'idle'},
        'cmd:vpn_connect': {error: 'ошибка подключения'},
        'cmd:tunnel_ping': {reply: 5},
        'op:notification_permission_granted': {reply: true},
    }, {storage: {conn_since: String(Date.UTC(2025, 2, 7, 9, 0, 0))}});
    await page.locator('#ringTimer').waitFor();
    await page.clock.runFor(3000);
    await untilSent(page, 'vpn_connect', 1);
    assert.deepEqual(await banner(page), {text: 'Соединение разорвано — переподключение… 1/3', danger: false});
    assert.equal(await ringText(page), 'Подключение…');
    await page.clock.runFor(1990);
    assert.equal(await count(page, 'vpn_connect'), 1);
    await page.clock.runFor(10);
    await untilSent(page, 'vpn_connect', 2);
    assert.equal((await banner(page)).text, 'Соединение разорвано — переподключение… 2/3');
    await page.clock.runFor(3990);
    assert.equal(await count(page, 'vpn_connect'), 2);
    await page.clock.runFor(10);
    await untilSent(page, 'vpn_connect', 3);
    assert.equal((await banner(page)).text, 'Соединение разорвано — переподключение… 3/3');
    await page.clock.runFor(5990);
    assert.equal(await dataState(page), 'connecting');
    await page.clock.runFor(10);
    await page.locator('#main[data-state="error"]').waitFor();
    assert.deepEqual(await banner(page), {text: 'Не удалось переподключиться автоматически', danger: true});
    assert.equal(await ringText(page), 'Ошибка / Нажмите, чтобы повторить');
    await untilSent(page, 'notification_show');
    assert.deepEqual((await sentOps(page)).filter((m) => m.op === 'notification_show').map((m) => m.args),
                     [{title: 'Velka VPN', body: 'VPN-соединение разорвано'}]);
    assert.deepEqual(await page.evaluate(() => window.__fakeBridge.chimes.map((c) => c.frequency)), [880, 1320]);
    assert.equal(await count(page, 'vpn_connect'), 3);
    assert.deepEqual(problems, []);
    await close();
});

test('the reconnect ends on "connected" with a new timer, and a press ends it and acts on the service', async () => {
    {
        const {page, problems, close} = await openMainScreen(rig, {
            'cmd:vpn_status': {replies: [connected, status('error'), connected]},
            'cmd:vpn_connect': {replies: [{error: 'нет'}, {reply: 'connected'}]},
            'cmd:tunnel_ping': {reply: 5},
        });
        await page.locator('#ringTimer').waitFor();
        await page.clock.runFor(3000);
        await untilSent(page, 'vpn_connect', 1);
        await page.clock.runFor(2000);
        await page.locator('#ringTimer').waitFor();
        assert.equal(await ringText(page), '00:00:00');
        assert.equal(await banner(page), null);
        await page.clock.runFor(20000);
        assert.equal(await count(page, 'vpn_connect'), 2);
        assert.deepEqual(problems, []);
        await close();
    }
    {
        const {page, problems, close} = await openMainScreen(rig, {
            'cmd:vpn_status': {replies: [connected, status('error'), idle]},
            'cmd:vpn_connect': {replies: [{error: 'нет'}, {hold: true}]},
            'cmd:tunnel_ping': {reply: 5},
        });
        await page.clock.runFor(3000);
        await untilSent(page, 'vpn_connect', 1);
        await page.clock.runFor(500);
        await press(page);
        await untilSent(page, 'vpn_connect', 2);
        assert.equal(await banner(page), null);
        await page.clock.runFor(10000);
        // The loop's second try never came: the one connect after it is the press's.
        assert.equal(await count(page, 'vpn_connect'), 2);
        assert.equal(await heldCount(page, 'cmd:vpn_connect'), 1);
        assert.equal((await sentCommands(page)).filter((m) => m.cmd === 'vpn_status').length, 3);
        assert.deepEqual(problems, []);
        await close();
    }
});

test('the status poll: "connecting" is never adopted; idle and error are, error with its danger text', async () => {
    // [replies after the start's "idle", expected ring, banner]
    const cases = [
        [[status('connecting')], 'Подключиться', null],
        [[status('error', 'sing-box упал')], 'Не удалось / Нажмите, чтобы повторить', {text: 'sing-box упал', danger: true}],
        [[status('error')], 'Не удалось / Нажмите, чтобы повторить', {text: 'Соединение разорвано', danger: true}],
    ];
    for (const [replies, ring, shown] of cases) {
        const {page, problems, close} = await openMainScreen(rig, {'cmd:vpn_status': {replies: [idle, ...replies]}});
        await page.clock.runFor(3000);
        await untilSent(page, 'vpn_status', 2);
        await page.clock.runFor(10);
        assert.equal(await ringText(page), ring);
        assert.deepEqual(await banner(page), shown);
        if (shown?.text === 'Соединение разорвано') {
            await shotsInBothThemes(page, 'ring-error-reported');
        }
        assert.deepEqual(problems, []);
        await close();
    }
    // After a failed press the poll's "idle" returns the ring, and the danger banner stays.
    const {page, problems, close} = await openMainScreen(rig, {'cmd:vpn_connect': {error: 'Нет связи'}});
    await press(page);
    await page.locator('#main[data-state="error"]').waitFor();
    await rescript(page, 'cmd:vpn_status', status('connecting'));
    await page.clock.runFor(3000);
    await page.clock.runFor(10);
    assert.equal(await dataState(page), 'error');
    await rescript(page, 'cmd:vpn_status', idle);
    await page.clock.runFor(3000);
    await page.locator('#ringLabel:has-text("Подключиться")').waitFor();
    assert.deepEqual(await banner(page), {text: 'Нет связи', danger: true});
    assert.deepEqual(problems, []);
    await close();
});

test('a status answer asked before a press and answered after it changes nothing', async () => {
    const {page, problems, close} = await openMainScreen(rig, {
        'cmd:vpn_status': {replies: [idle, {hold: true}, idle]},
        'cmd:vpn_connect': {hold: true},
    });
    await page.clock.runFor(3000);
    await untilSent(page, 'vpn_status', 2);
    await press(page);
    await untilSent(page, 'vpn_connect');
    assert.equal(await ringText(page), 'Подключение…');
    await release(page, 'cmd:vpn_status', idle);
    await page.clock.runFor(10);
    assert.equal(await ringText(page), 'Подключение…');
    assert.equal(await dataState(page), 'connecting');
    assert.deepEqual(problems, []);
    await close();
});

test('the ring shows "Подключение…" as soon as the status answers, before vpn_connect answers', async () => {
    const {page, problems, close} = await openMainScreen(rig, {
        'cmd:vpn_status': {replies: [idle, {hold: true}]},
        'cmd:vpn_connect': {hold: true},
    });
    await press(page);
    await untilSent(page, 'vpn_status', 2);
    assert.equal(await ringText(page), 'Подключиться');
    await release(page, 'cmd:vpn_status', idle);
    // No frame has passed: the clock is paused.
    await untilSent(page, 'vpn_connect');
    assert.equal(await ringText(page), 'Подключение…');
    assert.deepEqual(problems, []);
    await close();
});

test('conn_since: unusable values are replaced by now; a tunnel up at start continues the stored time', async () => {
    // [stored relative to now (or a text), continues]
    const cases = [['0', false], ['x', false], [3600000, false], [-600000, true]];
    for (const [stored, continues] of cases) {
        const {page, problems, close} = await openMainScreen(rig, {
            'cmd:vpn_status': {replies: [{hold: true}, connected]},
            'cmd:tunnel_ping': {reply: 5},
        }, {waitFor: null});
        await untilSent(page, 'vpn_status');
        const [now, since] = await page.evaluate((stored) => {
            const value = typeof stored === 'number' ? String(Date.now() + stored) : stored;
            localStorage.setItem('conn_since', value);
            return [Date.now(), value];
        }, stored);
        await release(page, 'cmd:vpn_status', connected);
        await page.locator('#ringTimer').waitFor();
        assert.equal(await ringText(page), continues ? '00:10:00' : '00:00:00', String(stored));
        assert.equal((await storageOf(page)).conn_since, continues ? since : String(now), String(stored));
        assert.deepEqual(problems, []);
        await close();
    }
});

test('tunnel check: no traffic 1,200 ms after connecting shows the banner for 7 s', async () => {
    const {page, problems, close} = await openMainScreen(rig, {
        'cmd:vpn_status': {replies: [idle, idle, connected]},
        'cmd:vpn_connect': {reply: 'connected'},
        'cmd:tunnel_ping': {reply: -1},
    });
    await press(page);
    await page.locator('#ringTimer').waitFor();
    await page.clock.runFor(1190);
    assert.equal(await count(page, 'tunnel_ping'), 0);
    await page.clock.runFor(10);
    await untilSent(page, 'tunnel_ping');
    await page.locator('#banner:not([hidden])').waitFor();
    assert.deepEqual(await banner(page), {text: 'Туннель поднят, но трафик не идёт — попробуйте другой сервер', danger: false});
    await page.clock.runFor(6990);
    assert.notEqual(await banner(page), null);
    await page.clock.runFor(10);
    assert.equal(await banner(page), null);
    assert.deepEqual(problems, []);
    await close();
});

test('the traffic row: a falling counter is a rate of 0, a failed reading is skipped, at most 40 samples', async () => {
    const {page, problems, close} = await openMainScreen(rig, {
        'cmd:vpn_status': connected,
        'cmd:tunnel_ping': {reply: 5},
        'cmd:vpn_stats': {replies: [
            {reply: {rx_bytes: 0, tx_bytes: 0}},
            {reply: {rx_bytes: 2048, tx_bytes: 100}},
            {reply: {rx_bytes: 1024, tx_bytes: 1536}},
            {error: 'нет службы'},
            {reply: {rx_bytes: 5 * 1024 * 1024, tx_bytes: 2048}},
        ]},
    });
    // Moves the clock until the page has read the counters n times.
    const readings = async (n) => {
        while ((await count(page, 'vpn_stats')) < n) await page.clock.runFor(250);
    };
    const line = () => page.locator('#stats .spark-line').getAttribute('d');
    await readings(3);
    await page.locator('#stats .spark-line[d="M0.0,26.0 L60.0,2.0 L120.0,26.0"]').waitFor();
    assert.deepEqual(await page.locator('#stats .stat').allTextContents(), ['1.0 КБ', '1.5 КБ']);
    await readings(5);
    await page.locator('#stats .stat:has-text("5.0 МБ")').waitFor();
    // The failed fourth reading added no sample.
    assert.equal((await line()).split(' ').length, 4);
    await page.clock.runFor(46000);
    await page.locator('#stats .stat:has-text("5.0 МБ")').waitFor();
    assert.equal((await line()).split(' ').length, 40);
    assert.deepEqual(await page.locator('#stats .stat').allTextContents(), ['5.0 МБ', '2.0 КБ']);
    await shotsInBothThemes(page, 'traffic-row');
    assert.deepEqual(problems, []);
    await close();
});

test('WireGuard prepares: a countdown from a fresh mark; a damaged or far mark is dropped without a wait', async () => {
    // [mark relative to now (or a text), waits]
    const cases = [[5000, true], ['1e999', false], [3600000, false]];
    for (const [mark, waits] of cases) {
        const {page, problems, close} = await openMainScreen(rig, {'cmd:vpn_connect': {reply: 'connected'}, 'cmd:tunnel_ping': {reply: 5}},
                                                            {storage: {sel_kind: 'wg'}});
        await page.evaluate((mark) => localStorage.setItem('wg_prep_until', typeof mark === 'number' ? String(Date.now() + mark) : mark), mark);
        await press(page);
        await untilSent(page, 'vpn_status', 2);
        await page.clock.runFor(5);
        if (waits) {
            assert.deepEqual(await banner(page), {text: 'Готовим сервер… 5 с', danger: false});
            await page.clock.runFor(1000);
            assert.equal((await banner(page)).text, 'Готовим сервер… 4 с');
            await page.clock.runFor(3000);
            assert.equal((await banner(page)).text, 'Готовим сервер… 1 с');
            assert.equal(await count(page, 'vpn_connect'), 0);
            await page.clock.runFor(1000);
        }
        await untilSent(page, 'vpn_connect');
        assert.equal((await storageOf(page)).wg_prep_until, undefined, String(mark));
        assert.deepEqual(problems, []);
        await close();
    }
});

test('a closed gate: neither the ring nor the tray sends anything', async () => {
    const {page, problems, close} = await openMainScreen(rig, {'cmd:ota_check': {hold: true}}, {waitFor: null});
    await page.locator('#ring.gated').waitFor({state: 'attached'});
    await untilSent(page, 'flush_pending_feedback');
    await page.evaluate(() => document.getElementById('ring').click());
    await emitCoreEvent(page, 'tray:connect');
    await emitCoreEvent(page, 'tray:disconnect');
    await page.clock.runFor(100);
    const tunnel = (await sentCommands(page)).map((m) => m.cmd).filter((cmd) => cmd.startsWith('vpn_'));
    assert.deepEqual(tunnel, ['vpn_status']);
    assert.deepEqual(problems, []);
    await close();
});

test('the busy overlay: stale, a label as text, no label; a second event replaces the first', async () => {
    const {page, problems, close} = await openMainScreen(rig, {'cmd:vpn_status': {replies: [connected]}, 'cmd:tunnel_ping': {reply: 5}});
    const overlay = () => page.locator('.wgbusy-overlay').evaluateAll((all) => all.map((o) => ({
        title: o.querySelector('.wgbusy-title').textContent,
        chip: o.querySelector('.wgbusy-chip')?.textContent ?? null,
        hint: o.querySelector('.wgbusy-hint').textContent,
        bold: o.querySelectorAll('b').length,
    })));
    const key = 'Один WireGuard-ключ работает только на одном устройстве за раз.';
    await emitCoreEvent(page, 'wg:busy', {holderLabel: 'ПК', holderStale: true, freeInSec: 0});
    assert.deepEqual(await overlay(), [{
        title: 'Подключено на другом устройстве', chip: null, bold: 0,
        hint: `${key} Освободится примерно через 1 с. Попробуй чуть позже.`,
    }]);
    assert.equal(await dataState(page), 'idle');
    await emitCoreEvent(page, 'wg:busy', {holderLabel: '<b>PC</b>', holderStale: false, freeInSec: 40});
    assert.deepEqual(await overlay(), [{
        title: 'Подключено на другом устройстве', chip: '<b>PC</b>', bold: 0,
        hint: `${key} Отключи VPN на «<b>PC</b>», чтобы подключиться здесь.`,
    }]);
    await shotsInBothThemes(page, 'wg-busy');
    await emitCoreEvent(page, 'wg:busy', null);
    assert.deepEqual(await overlay(), [{
        title: 'Подключено на другом устройстве', chip: null, bold: 0,
        hint: `${key} Отключи VPN на другом устройстве, чтобы подключиться здесь.`,
    }]);
    await page.locator('.wgbusy-ok').click();
    assert.equal(await page.locator('.wgbusy-overlay').count(), 0);
    assert.deepEqual(problems, []);
    await close();
});

test('WireGuard country change while idle: the change only, and the next press connects there', async () => {
    const {page, problems, close} = await openMainScreen(rig, {
        'cmd:wg_change_pool': {hold: true},
        'cmd:vpn_connect': {reply: 'connected'},
        'cmd:tunnel_ping': {reply: 5},
    }, {storage: {sel_kind: 'wg'}});
    // Automatic: the own node is chosen.
    assert.equal(await page.locator('.loc.active').getAttribute('data-code'), 'wg-de');
    await page.locator('.loc[data-code="wg-fi"]').click();
    await untilSent(page, 'wg_change_pool');
    assert.deepEqual(await lastArgs(page, 'wg_change_pool'), {serverCode: 'wg-fi', userServiceId: 12});
    assert.deepEqual(await banner(page), {text: 'Меняем вашу страну…', danger: false});
    assert.equal(await ringText(page), 'Смена страны…');
    assert.equal(await dataState(page), 'connecting');
    await finishAnimations(page);
    await screenshot(page, 'ring-pool-change-light');
    await release(page, 'cmd:wg_change_pool', {reply: null});
    await page.locator('#ringLabel:has-text("Подключиться")').waitFor();
    assert.equal(await dataState(page), 'idle');
    assert.equal(await banner(page), null);
    assert.equal(await count(page, 'vpn_connect'), 0);
    assert.equal((await storageOf(page)).sel_server, 'wg-fi');
    await press(page);
    await untilSent(page, 'vpn_connect');
    assert.equal((await lastArgs(page, 'vpn_connect')).serverCode, 'wg-fi');
    assert.deepEqual(problems, []);
    await close();
});

test('WireGuard country change while connected: disconnect, change, connect; failures fall back', async () => {
    // [change outcome, expected connects, danger text, selection after]
    const cases = [
        [{reply: null}, ['wg-fi'], null, 'wg-fi'],
        [{error: 'offline_pool_change'}, ['wg-nl'],
         'Нет связи с сервером — смена страны недоступна офлайн. Проверьте интернет и попробуйте ещё раз', 'wg-nl'],
        [{error: 'Ошибка: 500'}, ['wg-nl'], 'Не удалось сменить страну — попробуйте ещё раз', 'wg-nl'],
    ];
    for (const [outcome, connects, danger, selected] of cases) {
        const {page, problems, close} = await openMainScreen(rig, {
            'cmd:vpn_status': connected,
            'cmd:vpn_disconnect': {reply: 'idle'},
            'cmd:wg_change_pool': outcome,
            'cmd:vpn_connect': {hold: true},
            'cmd:tunnel_ping': {reply: 5},
        }, {storage: {sel_kind: 'wg', sel_server: 'wg-nl'}});
        await page.locator('#ringTimer').waitFor();
        await page.locator('.loc[data-code="wg-fi"]').click();
        await untilSent(page, 'vpn_connect');
        const order = (await sentCommands(page)).map((m) => m.cmd).filter((cmd) => ['vpn_disconnect', 'wg_change_pool', 'vpn_connect'].includes(cmd));
        assert.deepEqual(order, ['vpn_disconnect', 'wg_change_pool', 'vpn_connect'], JSON.stringify(outcome));
        assert.deepEqual((await sentCommands(page, 'vpn_connect')).map((m) => m.args.serverCode), connects);
        assert.deepEqual(await banner(page), danger ? {text: danger, danger: true} : null);
        assert.equal(await page.locator('.loc.active').getAttribute('data-code'), selected);
        assert.equal((await storageOf(page)).sel_server, selected);
        await release(page, 'cmd:vpn_connect', {reply: 'connected'});
        await page.locator('#ringTimer').waitFor();
        assert.deepEqual(problems, []);
        await close();
    }
});

test('the own WireGuard node is only selected, without a country change', async () => {
    const {page, problems, close} = await openMainScreen(rig, {}, {storage: {sel_kind: 'wg', sel_server: 'wg-fi'}});
    await page.locator('.loc[data-code="wg-de"]').click();
    await page.locator('.loc.active[data-code="wg-de"]').waitFor();
    await page.clock.runFor(100);
    assert.equal(await count(page, 'wg_change_pool'), 0);
    assert.equal((await storageOf(page)).sel_server, 'wg-de');
    assert.deepEqual(problems, []);
    await close();
});

test('the ring in each state, with and without a flag, light and dark', async () => {
    const noFlags = Object.fromEntries(Object.entries(demoNodes()).map(([kind, nodes]) => [kind, nodes.map((n) => ({...n, flag: ''}))]));
    for (const [suffix, account] of [['flag', {}], ['noflag', {nodes: noFlags}]]) {
        const {page, problems, close} = await openMainScreen(rig, {
            'cmd:vpn_status': {replies: [idle, idle, connected]},
            'cmd:vpn_connect': {hold: true},
            'cmd:vpn_disconnect': {hold: true},
            'cmd:tunnel_ping': {reply: 5},
            'cmd:vpn_stats': {reply: {rx_bytes: 123456789, tx_bytes: 2345678}},
        }, {account});
        assert.equal(await page.locator('#main.has-flag').count(), suffix === 'flag' ? 1 : 0);
        const shoot = (state) => shotsInBothThemes(page, `ring-${state}-${suffix}`);
        await shoot('idle');
        await press(page);
        await untilSent(page, 'vpn_connect');
        await shoot('connecting');
        await release(page, 'cmd:vpn_connect', {reply: 'connected'});
        await page.locator('#ringTimer').waitFor();
        await page.clock.runFor(65000);
        assert.equal(await dataState(page), 'connected');
        await shoot('connected');
        await press(page);
        await untilSent(page, 'vpn_disconnect');
        await shoot('disconnecting');
        await release(page, 'cmd:vpn_disconnect', {reply: 'idle'});
        await page.clock.runFor(500);
        await page.locator('#ringLabel:has-text("Подключиться")').waitFor();
        assert.deepEqual(problems, []);
        await close();
    }
});
