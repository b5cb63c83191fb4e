import assert from 'node:assert/strict';
import {test} from 'node:test';

import {demoNodes, demoSubscription, inMs, kDay, openMainScreen, shotsInBothThemes, storageOf} from '../../../../testing/account.js';
import {
    emitCoreEvent, emitTunnelState, failureText, finishAnimations, heldCount, liveTimers, pageRig, release, screenshot, sentCommands, sentOps,
    untilSent,
} from '../../../../testing/harness.js';

const rig = pageRig({build: true});

// The ring's label as its lines ("Ошибка / Нажмите, чтобы повторить").
const ringText = (page) => page.locator('#ringLabel').evaluate(
    (e) => [...e.children].map((c) => c.textContent).filter(Boolean).join(' / '));
const dataState = (page) => page.locator('#main').getAttribute('data-state');
const banner = (page) => page.locator('#banner').evaluate(
    (e) => (e.hidden ? null : {text: e.textContent, danger: e.classList.contains('danger')}));
// The service's banner's text, or null while it is hidden.
const serviceBanner = (page) => page.locator('#serviceBanner').evaluate((e) => (e.hidden ? null : e.querySelector('#serviceText').textContent));
const lastArgs = async (page, cmd) => (await sentCommands(page, cmd)).at(-1)?.args;
const count = async (page, cmd) => (await sentCommands(page, cmd)).length;
const press = (page) => page.locator('#ring').click();
// The tunnel commands the page sent, in order.
const tunnelCommands = async (page) => (await sentCommands(page)).map((m) => m.cmd)
    .filter((cmd) => ['vpn_status', 'vpn_connect', 'vpn_disconnect', 'wg_change_pool'].includes(cmd));
// The main screen, told by the core that the tunnel is up since now.
async function openConnected(script = {}, options = {}) {
    const opened = await openMainScreen(rig, {'cmd:tunnel_ping': {reply: 5}, ...script}, options);
    const since = await opened.page.evaluate(() => Date.now());
    await emitTunnelState(opened.page, {state: 'connected', connection: {kind: 'vless', server: 'de-1', name: 'Германия', flag: '🇩🇪', since}});
    await opened.page.locator('#ringTimer').waitFor();
    return opened;
}

test('a press connects at once: "Подключение…", then the session timer from the core\'s start; nothing stored, no tray call, no split text', async () => {
    const {page, problems, close} = await openMainScreen(rig, {
        'cmd:vpn_connect': {hold: true},
        'cmd:tunnel_ping': {reply: 14},
    }, {storage: {split_cfg: JSON.stringify({mode: 'exclude', exclude: ['example.com'], include: []})}});
    await press(page);
    await untilSent(page, 'vpn_connect');
    assert.equal(await ringText(page), 'Подключение…');
    assert.equal(await dataState(page), 'connecting');
    assert.deepEqual(await lastArgs(page, 'vpn_connect'), {serverCode: 'de-1', prefer: 'vless', userServiceId: 11});
    // Asked once at start, never for the press.
    assert.deepEqual(await tunnelCommands(page), ['vpn_status', 'vpn_connect']);
    await release(page, 'cmd:vpn_connect', {reply: 'connected'});
    await page.locator('#ringTimer').waitFor();
    // Until the core tells when the tunnel began, the time stands at nought.
    assert.equal(await ringText(page), '00:00:00');
    await page.clock.runFor(3000);
    assert.equal(await ringText(page), '00:00:00');
    const since = await page.evaluate(() => Date.now() - 2000);
    await emitTunnelState(page, {state: 'connected', connection: {kind: 'vless', server: 'de-1', name: 'Германия', flag: '🇩🇪', since}});
    // Under the time, where the tunnel goes.
    assert.equal(await ringText(page), '00:00:02 / Германия');
    await page.clock.runFor(5000);
    assert.equal(await ringText(page), '00:00:07 / Германия');
    assert.equal(await dataState(page), 'connected');
    assert.equal(await count(page, 'tray_set_state'), 0);
    const stored = Object.keys(await storageOf(page));
    assert.deepEqual(stored.filter((key) => key.startsWith('conn_')), []);
    assert.equal(await banner(page), null);
    assert.deepEqual(problems, []);
    await close();
});

test('what the core last told decides a press: a tunnel coming up is taken down, the tray adopts, an error connects straight', async () => {
    // The core says "connecting", which the ring never adopts; a press takes the tunnel down:
    // "Отключение…" for at least 500 ms, then the disconnect's answer.
    {
        const {page, problems, close} = await openMainScreen(rig, {'cmd:vpn_disconnect': {reply: 'idle'}});
        await emitTunnelState(page, {state: 'connecting'});
        assert.equal(await ringText(page), 'Подключиться');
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
    // The tray's connect in the same situation only adopts the tunnel's state, and the ring then
    // follows the core.
    {
        const {page, problems, close} = await openMainScreen(rig);
        await emitTunnelState(page, {state: 'connecting'});
        await emitCoreEvent(page, 'tray:connect');
        assert.equal(await ringText(page), 'Подключение…');
        await emitTunnelState(page, {state: 'connected'});
        await page.locator('#ringTimer').waitFor();
        assert.deepEqual(await tunnelCommands(page), ['vpn_status']);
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
    // A tunnel in the error state with the kill switch's block standing: the press connects, and
    // the core lifts the block itself; the page sends no disconnect first.
    {
        const {page, problems, close} = await openMainScreen(rig, {'cmd:vpn_connect': {reply: 'connected'}, 'cmd:tunnel_ping': {reply: 5}});
        await emitTunnelState(page, {state: 'error', error: 'sing-box остановился', block: true});
        await press(page);
        await page.locator('#ringTimer').waitFor();
        assert.deepEqual(await tunnelCommands(page), ['vpn_status', 'vpn_connect']);
        assert.deepEqual(problems, []);
        await close();
    }
});

test('connect errors are read by their code: sign-out, the busy overlay, offline change, no subscription, and the core\'s text', async () => {
    const signInAfter = {'cmd:auth_state': {replies: [{reply: true}, {reply: false}]}};
    const busy = {
        fn: () => {
            window.__velka_emit('wg:busy', {holderLabel: 'Ноутбук', holderStale: false, freeInSec: 30});
            throw JSON.stringify({code: 'wg_busy', message: 'Ключ WireGuard занят другим устройством'});
        },
    };
    const fail = (code, message) => ({fail: {code, message}});
    const systemd = 'Служба VPN не запускается: systemd не выполнил запрос. Запустите компьютер с systemd и подключитесь снова.';
    // [error step, kind, expected]
    const cases = [
        [fail('session_expired', 'Сессия истекла'), 'vless', {signedOut: true}],
        [{failObject: {code: 'not_authenticated', message: 'Войдите снова'}}, 'vless', {signedOut: true}],
        [busy, 'wg', {state: 'idle', banner: null, overlay: true}],
        [fail('offline_pool_change', 'Нет связи с сервером'), 'wg', {
            state: 'idle',
            banner: {text: 'Нет связи с сервером — смена страны недоступна офлайн. Проверьте интернет и попробуйте ещё раз', danger: true},
        }],
        [fail('no_subscription', 'Нет активной подписки'), 'vless', {state: 'idle', prompt: 'Подписка закончилась'}],
        // The core's text as it came, whatever the kind: no other error's hint is added.
        [fail('systemd_missing', systemd), 'wg', {state: 'error', ring: 'Ошибка / Нажмите, чтобы повторить', banner: {text: systemd, danger: true}}],
        [fail(null, 'Нет связи'), 'vless', {state: 'error', ring: 'Ошибка / Нажмите, чтобы повторить', banner: {text: 'Нет связи', danger: true}}],
        // Words are words: a code's name inside a text without the code signs nobody out.
        [{error: 'session_expired'}, 'vless', {state: 'error', banner: {text: 'session_expired', danger: true}}],
        [{error: 'Нет активной подписки'}, 'vless', {state: 'error', banner: {text: 'Нет активной подписки', danger: true}}],
    ];
    for (const [step, kind, expected] of cases) {
        const label = `${JSON.stringify(step.fail ?? step.failObject ?? step.error ?? 'wg:busy')} ${kind}`;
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
        if (step.fail?.code === 'systemd_missing') await shotsInBothThemes(page, 'ring-error-command');
        assert.deepEqual(problems, [], label);
        await close();
    }
});

test('a drop while connected: three tries with pauses of 2, 4 and 6 s, then the error, one chime and a notice', async () => {
    const {page, problems, close} = await openConnected({
        'cmd:vpn_connect': {fail: {code: 'singbox_failed', message: 'sing-box не запустился'}},
        'op:notification_permission_granted': {reply: true},
    });
    await emitTunnelState(page, {state: 'error', error: 'sing-box упал'});
    await untilSent(page, 'vpn_connect', 1);
    assert.deepEqual(await banner(page), {text: 'Соединение разорвано — переподключение… 1/3', danger: false});
    assert.equal(await ringText(page), 'Подключение…');
    await page.clock.runFor(1990);
    assert.equal(await count(page, 'vpn_connect'), 1);
    await page.clock.runFor(10);
    await untilSent(page, 'vpn_connect', 2);
    assert.equal((await banner(page)).text, 'Соединение разорвано — переподключение… 2/3');
    // The watch goes on telling of the dead tunnel meanwhile; the loop runs its course.
    await emitTunnelState(page, {state: 'error', error: 'sing-box упал', block: true});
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
    // No disconnect between the tries: the core's connect takes the dead tunnel down itself.
    assert.deepEqual(await tunnelCommands(page), ['vpn_status', 'vpn_connect', 'vpn_connect', 'vpn_connect']);
    assert.deepEqual(problems, []);
    await close();
});

test('the reconnect ends on "connected" with a new timer, and a press during it ends it and acts on the tunnel', async () => {
    {
        const {page, problems, close} = await openConnected({
            'cmd:vpn_connect': {replies: [{fail: {code: null, message: 'нет'}}, {reply: 'connected'}]},
        });
        await emitTunnelState(page, {state: 'error'});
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
        const {page, problems, close} = await openConnected({
            'cmd:vpn_connect': {replies: [{fail: {code: null, message: 'нет'}}, {hold: true}]},
        });
        await emitTunnelState(page, {state: 'error'});
        await untilSent(page, 'vpn_connect', 1);
        await page.clock.runFor(500);
        // The tunnel is down (error): the press connects.
        await press(page);
        await untilSent(page, 'vpn_connect', 2);
        assert.equal(await banner(page), null);
        assert.equal(await ringText(page), 'Подключение…');
        await page.clock.runFor(10000);
        // The loop's second try never came: the one connect after it is the press's.
        assert.equal(await count(page, 'vpn_connect'), 2);
        assert.equal(await heldCount(page, 'cmd:vpn_connect'), 1);
        await release(page, 'cmd:vpn_connect', {reply: 'connected'});
        await page.locator('#ringTimer').waitFor();
        assert.deepEqual(problems, []);
        await close();
    }
});

test('between flows the ring shows what the core tells: "connecting" is never adopted; idle and error are, error with its text', async () => {
    // [record told, expected ring, banner]
    const cases = [
        [{state: 'connecting'}, 'Подключиться', null],
        [{state: 'error', error: 'sing-box упал'}, 'Не удалось / Нажмите, чтобы повторить', {text: 'sing-box упал', danger: true}],
        [{state: 'error'}, 'Не удалось / Нажмите, чтобы повторить', {text: 'Соединение разорвано', danger: true}],
    ];
    for (const [record, ring, shown] of cases) {
        const {page, problems, close} = await openMainScreen(rig);
        await emitTunnelState(page, record);
        assert.equal(await ringText(page), ring);
        assert.deepEqual(await banner(page), shown);
        if (shown?.text === 'Соединение разорвано') await shotsInBothThemes(page, 'ring-error-reported');
        assert.deepEqual(problems, []);
        await close();
    }
    // After a failed press, "idle" returns the ring and the danger banner stays.
    const {page, problems, close} = await openMainScreen(rig, {'cmd:vpn_connect': {fail: {code: null, message: 'Нет связи'}}});
    await press(page);
    await page.locator('#main[data-state="error"]').waitFor();
    await emitTunnelState(page, {state: 'connecting'});
    assert.equal(await dataState(page), 'error');
    await emitTunnelState(page, {state: 'idle'});
    await page.locator('#ringLabel:has-text("Подключиться")').waitFor();
    assert.deepEqual(await banner(page), {text: 'Нет связи', danger: true});
    assert.deepEqual(problems, []);
    await close();
});

test('what the core tells while a press runs changes nothing: the press\'s answer decides', async () => {
    const {page, problems, close} = await openMainScreen(rig, {'cmd:vpn_connect': {hold: true}, 'cmd:tunnel_ping': {reply: 5}});
    await press(page);
    await untilSent(page, 'vpn_connect');
    // The watch saw the tunnel before the connect took effect.
    await emitTunnelState(page, {state: 'idle'});
    await emitTunnelState(page, {state: 'error', error: 'ещё не поднят'});
    assert.equal(await ringText(page), 'Подключение…');
    assert.equal(await dataState(page), 'connecting');
    assert.equal(await banner(page), null);
    await release(page, 'cmd:vpn_connect', {reply: 'connected'});
    await page.locator('#ringTimer').waitFor();
    assert.deepEqual(problems, []);
    await close();
});

test('the service gone or never started: a banner that says so and why, the kill switch\'s block named; the ring rests', async () => {
    const never = 'Пароль администратора не был введён, поэтому служба не запущена. Перезапустите Velka VPN и введите пароль.';
    // The core's reasons are whole messages; the banner adds no lead that says their first sentence again.
    const gone = 'VPN-служба перестала отвечать. Перезапустите Velka VPN; если служба не поднимется, переустановите программу.';
    const dropBlocked = 'VPN-соединение разорвано. Подключитесь снова. Интернет заблокирован kill-switch, пока вы не подключитесь снова или не нажмёте «Отключить».';
    // [record, banner]
    const cases = [
        [{service: 'gone'}, 'Служба VPN остановилась. Перезапустите Velka VPN, чтобы запустить её снова.'],
        [{service: 'gone', block: true},
         'Служба VPN остановилась. Перезапустите Velka VPN, чтобы запустить её снова. Kill-switch по-прежнему блокирует интернет: он снимется, когда служба снова заработает.'],
        [{service: 'never', service_error: {code: null, message: never}}, never],
        [{service: 'gone', block: true, service_error: {code: 'service_unreachable', message: gone}},
         `${gone} Kill-switch по-прежнему блокирует интернет: он снимется, когда служба снова заработает.`],
        [{service: 'never'}, 'Служба VPN не запустилась. Перезапустите Velka VPN, чтобы запустить её.'],
        // With the service up, the core's text of the drop says the block and what to do.
        [{state: 'error', error: dropBlocked, code: 'kill_switch_blocking', block: true}, dropBlocked],
    ];
    for (const [record, text] of cases) {
        const {page, problems, close} = await openConnected();
        await emitTunnelState(page, record);
        assert.equal(await serviceBanner(page), text, JSON.stringify(record));
        if (record.service) {
            // Nothing to reconnect through: the ring rests, and no connect is tried.
            await page.locator('#ringLabel:has-text("Подключиться")').waitFor();
            await page.clock.runFor(10000);
            assert.equal(await count(page, 'vpn_connect'), 0, JSON.stringify(record));
        }
        if (record.block && record.service) await shotsInBothThemes(page, 'service-gone-block');
        // The service back and the block lifted: the banner goes.
        await emitTunnelState(page, {state: 'idle'});
        assert.equal(await serviceBanner(page), null, JSON.stringify(record));
        assert.deepEqual(problems, []);
        await close();
    }
    // The service stops during a reconnect: the loop ends there.
    const {page, problems, close} = await openConnected({'cmd:vpn_connect': {fail: {code: 'service_unreachable', message: 'Служба VPN не отвечает.'}}});
    await emitTunnelState(page, {state: 'error'});
    await untilSent(page, 'vpn_connect');
    await emitTunnelState(page, {state: 'error', service: 'gone'});
    await page.locator('#ringLabel:has-text("Подключиться")').waitFor();
    await page.clock.runFor(20000);
    assert.equal(await count(page, 'vpn_connect'), 1);
    assert.equal(await banner(page), null);
    assert.deepEqual(problems, []);
    await close();
});

// The main screen offers the service's start as the sign-in screen does, with the text beside the
// button or over it, never squeezed into a narrow column; the core tells how the start went.
test('the service gone or never started: the banner offers "Запустить службу", laid out at both sizes and in both themes', async () => {
    const gone = 'VPN-служба перестала отвечать. Перезапустите Velka VPN; если служба не поднимется, переустановите программу.';
    const refused = 'Не удалось запустить VPN-службу: пароль администратора не введён. Повторите и введите пароль в окне запроса.';
    const block = 'Kill-switch по-прежнему блокирует интернет: он снимется, когда служба снова заработает.';
    for (const dark of [false, true]) {
        const {page, problems, close} = await openMainScreen(rig, {'cmd:start_service': {replies: [{hold: true}, {reply: null}]}}, {dark});
        const start = () => page.locator('#serviceStart');
        // The longest the banner says: sing-box missing, the service gone and the block standing.
        await emitTunnelState(page, {service: 'gone', block: true, singbox_missing: true,
                                     service_error: {code: 'service_unreachable', message: gone}});
        await page.locator('#serviceBanner:not([hidden])').waitFor();
        assert.equal(await start().textContent(), 'Запустить службу');
        for (const [width, height] of [[880, 580], [1040, 680]]) {
            const name = `${width}×${height} ${dark ? 'dark' : 'light'}`;
            await page.setViewportSize({width, height});
            await finishAnimations(page);
            const {banner: box, text, button} = await page.evaluate(() => Object.fromEntries(
                [['banner', 'serviceBanner'], ['text', 'serviceText'], ['button', 'serviceStart']].map(
                    ([key, id]) => [key, document.getElementById(id).getBoundingClientRect().toJSON()])));
            assert.ok(text.width >= 0.6 * box.width, `${name}: the text squeezed to ${text.width} of ${box.width}`);
            assert.ok(text.right <= button.left || text.bottom <= button.top, `${name}: the button covers the text`);
            assert.ok(button.left >= box.left && button.right <= box.right && button.bottom <= box.bottom, `${name}: the button leaves the banner`);
            await screenshot(page, `service-start-${width}-${dark ? 'dark' : 'light'}`);
        }
        // A press starts it, once at a time; a failed start is the core's reason in the banner.
        await start().click();
        await untilSent(page, 'start_service');
        assert.equal(await start().textContent(), 'Запуск службы…');
        assert.equal(await start().isDisabled(), true);
        await start().click({force: true});
        assert.equal(await count(page, 'start_service'), 1);
        await emitTunnelState(page, {service: 'gone', block: true, service_error: {code: 'service_unreachable', message: refused}});
        await release(page, 'cmd:start_service', {error: failureText('service_unreachable', refused)});
        await page.locator('#serviceStart:text-is("Запустить службу"):not([disabled])').waitFor();
        assert.equal(await serviceBanner(page), `${refused} ${block}`);
        assert.equal(await banner(page), null);
        // Started: the core tells the service up, and the banner goes.
        await start().click();
        await untilSent(page, 'start_service', 2);
        await emitTunnelState(page, {state: 'idle'});
        assert.equal(await serviceBanner(page), null);
        // The service up with the block standing (no start to offer): the text alone.
        await emitTunnelState(page, {state: 'error', error: 'VPN-соединение разорвано.', code: 'kill_switch_blocking', block: true});
        await page.locator('#serviceBanner:not([hidden])').waitFor();
        assert.equal(await start().isHidden(), true);
        assert.deepEqual(problems, []);
        await close();
    }
    // Never started: offered too.
    const opened = await openMainScreen(rig, {'cmd:vpn_status': {reply: {state: 'idle', service: 'never'}}});
    await opened.page.locator('#serviceBanner:not([hidden])').waitFor();
    assert.equal(await opened.page.locator('#serviceStart').isVisible(), true);
    assert.deepEqual(opened.problems, []);
    await opened.close();
});

// The service gone with its block standing, the press tries to start it; the core tells a failed
// start both as the command's error and in the record's reason, in either order.
test('a failed start of the gone service is said once, in the service\'s banner, whichever news comes first', async () => {
    const gone = 'VPN-служба перестала отвечать. Перезапустите Velka VPN; если служба не поднимется, переустановите программу.';
    const failed = 'Не удалось запустить VPN-службу: пароль администратора не введён. Повторите и введите пароль в окне запроса.';
    const block = 'Kill-switch по-прежнему блокирует интернет: он снимется, когда служба снова заработает.';
    for (const first of ['the error', 'the record']) {
        const {page, problems, close} = await openMainScreen(rig, {'cmd:vpn_connect': {hold: true}});
        await emitTunnelState(page, {service: 'gone', block: true, service_error: {code: 'service_unreachable', message: gone}});
        await press(page);
        await untilSent(page, 'vpn_connect');
        const record = {service: 'gone', block: true, service_error: {code: 'service_unreachable', message: failed}};
        if (first === 'the record') await emitTunnelState(page, record);
        await release(page, 'cmd:vpn_connect', {error: failureText('service_unreachable', failed)});
        await page.locator('#ringLabel:has-text("Ошибка")').waitFor();
        if (first === 'the error') await emitTunnelState(page, record);
        await page.locator(`#serviceText:text-is("${failed} ${block}")`).waitFor();
        assert.equal(await banner(page), null, first);
        assert.deepEqual(problems, [], first);
        await close();
    }
});

// The service up and the tunnel dropped under the kill switch's block: the core's text says the
// block and what to do, and it is said once, in the service's banner, whether it comes with the
// core's news or as a press's error, in either order.
test('the block standing with the service up is said once, in the core\'s words, whichever news comes first', async () => {
    const coreText = 'VPN-соединение разорвано. Подключитесь снова. Интернет заблокирован kill-switch, пока вы не подключитесь снова или не нажмёте «Отключить».';
    const record = {state: 'error', error: coreText, code: 'kill_switch_blocking', block: true};
    const said = async (page, what) => {
        await page.locator('#serviceBanner:not([hidden])').waitFor();
        assert.equal(await serviceBanner(page), coreText, what);
        assert.equal(await banner(page), null, what);
    };
    {
        const {page, problems, close} = await openMainScreen(rig);
        await emitTunnelState(page, record);
        await page.locator('#ringLabel:has-text("Не удалось")').waitFor();
        await said(page, 'the core\'s news');
        assert.deepEqual(problems, []);
        await close();
    }
    for (const first of ['the error', 'the record']) {
        const {page, problems, close} = await openMainScreen(rig, {'cmd:vpn_connect': {hold: true}});
        await press(page);
        await untilSent(page, 'vpn_connect');
        if (first === 'the record') await emitTunnelState(page, record);
        await release(page, 'cmd:vpn_connect', {error: failureText('kill_switch_blocking', coreText)});
        await page.locator('#ringLabel:has-text("Ошибка")').waitFor();
        if (first === 'the error') await emitTunnelState(page, record);
        await said(page, first);
        assert.deepEqual(problems, [], first);
        await close();
    }
});

// Whether the stage's banner says a fault again is the core's code's to tell, not the words': the
// core words one fault differently in the command's error and in its record.
test('a fault the service\'s banner tells is not said again in other words; another fault is said beside it', async () => {
    const gone = 'VPN-служба перестала отвечать. Перезапустите Velka VPN; если служба не поднимется, переустановите программу.';
    const missing = 'Не найден sing-box — программа, через которую работает VPN. Установите пакет sing-box и подключитесь снова.';
    // [the record before the press, the press's failure, the stage's banner]
    const cases = [
        [{service: 'gone', service_error: {code: 'service_unreachable', message: gone}},
         {code: 'service_unreachable', message: 'VPN-служба не отвечает. Перезапустите Velka VPN и повторите.'}, null],
        [{singbox_missing: true}, {code: 'singbox_missing', message: 'Нет sing-box.'}, null],
        [{singbox_missing: true}, {code: 'singbox_failed', message: 'sing-box не запустился: порт занят.'},
         {text: 'sing-box не запустился: порт занят.', danger: true}],
    ];
    for (const [record, failure, expected] of cases) {
        const what = JSON.stringify(failure);
        const {page, problems, close} = await openMainScreen(rig, {'cmd:vpn_connect': {fail: failure}});
        await emitTunnelState(page, record);
        await page.locator('#serviceBanner:not([hidden])').waitFor();
        await press(page);
        await page.locator('#ringLabel:has-text("Ошибка")').waitFor();
        assert.deepEqual(await banner(page), expected, what);
        assert.deepEqual(problems, [], what);
        await close();
    }
});

test('sing-box missing is said once, before any connect, in the core\'s words or the one text', async () => {
    const coreText = 'Не найден sing-box — программа, через которую работает VPN. Установите пакет sing-box и подключитесь снова.';
    // [record, banner]
    const cases = [
        [{singbox_missing: true}, coreText],
        [{singbox_missing: true, service_error: {code: 'singbox_missing', message: 'Нет sing-box в /usr/bin.'}}, 'Нет sing-box в /usr/bin.'],
        [{singbox_missing: true, state: 'error', code: 'singbox_missing', error: 'Нет sing-box.'}, 'Нет sing-box.'],
    ];
    for (const [record, text] of cases) {
        const {page, problems, close} = await openMainScreen(rig, {'cmd:vpn_status': {reply: {state: 'idle', service: 'up', ...record}}});
        await page.locator('#serviceBanner:not([hidden])').waitFor();
        assert.equal(await serviceBanner(page), text);
        // Told by that banner alone, not again by the danger banner.
        assert.equal(await banner(page), null);
        assert.equal(await count(page, 'vpn_connect'), 0);
        assert.deepEqual(problems, []);
        await close();
    }
});

test('the session timer counts from the core\'s start of the tunnel: a tunnel up at start goes on from it, a new start restarts it', async () => {
    const {page, problems, close} = await openMainScreen(rig, {'cmd:tunnel_ping': {reply: 5}});
    const at = (ms) => page.evaluate((ms) => Date.now() + ms, ms);
    const connection = {kind: 'vless', server: 'de-1', name: 'Германия', flag: '🇩🇪'};
    await emitTunnelState(page, {state: 'connected', connection: {...connection, since: await at(-600000)}});
    await page.locator('#ringTimer').waitFor();
    assert.equal(await ringText(page), '00:10:00 / Германия');
    await page.clock.runFor(1000);
    assert.equal(await ringText(page), '00:10:01 / Германия');
    // Another tunnel (a reconnect the watch saw): its own start.
    await emitTunnelState(page, {state: 'connected', connection: {...connection, since: await at(-3000)}});
    assert.equal(await ringText(page), '00:00:03 / Германия');
    assert.deepEqual(Object.keys(await storageOf(page)).filter((key) => key.startsWith('conn_')), []);
    assert.deepEqual(problems, []);
    await close();
});

// Signed in on an account that has no service of the tunnel's kind (the tunnel outlived a sign-out
// of another account): the tab of that kind keeps the ring with the tunnel's place and time, and a
// press takes the tunnel down; only then does the offer show.
test('a tunnel up on an account without its kind: the ring shows it, and a press disconnects', async () => {
    const trial = {
        subscription: demoSubscription({active_category: 'wg', active_service_name: 'WireGuard Пробный'}),
        services: [{category: 'wg', name: 'WireGuard Пробный', user_service_id: 21, expire: inMs(2 * kDay), status: 'ACTIVE'}],
    };
    const up = () => ({
        state: 'connected', error: null, code: null, block: false, service: 'up', service_error: null, singbox_missing: false,
        connection: {kind: 'vless', server: 'de-1', name: 'Германия', flag: '🇩🇪', since: Date.now() - 65000},
    });
    const {page, problems, close} = await openMainScreen(rig, {
        'cmd:vpn_status': {fn: up},
        'cmd:vpn_disconnect': {reply: 'idle', after: 100},
        'cmd:tunnel_ping': {reply: 5},
    }, {account: trial, storage: {sel_kind: 'vless'}});
    await page.locator('#ringTimer').waitFor();
    assert.equal(await page.locator('#segment button.on').getAttribute('data-cat'), 'vless');
    assert.equal(await page.locator('#hero').isVisible(), true);
    assert.equal(await page.locator('#noSub').isHidden(), true);
    // The core's start, a little over a minute before (the screen's start took some of the clock).
    assert.match(await ringText(page), /^00:01:0[5-9] \/ Германия$/);
    assert.equal(await page.locator('#ringFlag .flag-circle').getAttribute('data-flag'), 'de');
    await shotsInBothThemes(page, 'ring-tunnel-of-another-kind');
    await press(page);
    await untilSent(page, 'vpn_disconnect');
    assert.equal(await ringText(page), 'Отключение…');
    await emitTunnelState(page, {state: 'idle'});
    await page.clock.runFor(500);
    await page.locator('#noSub:not([hidden])').waitFor();
    assert.equal(await page.locator('#hero').isHidden(), true);
    assert.equal(await page.locator('#noSub .nosub-none').textContent(), 'У вас пока нет подписки VLESS — оформите, чтобы пользоваться.');
    assert.equal(await count(page, 'vpn_connect'), 0);
    assert.deepEqual(problems, []);
    await close();
});

// The trial account (WireGuard only) signed in while another account's VLESS tunnel runs: its
// WireGuard tab keeps its own selection in the list, and the ring says whose tunnel it shows.
test('a tunnel of another kind than the tab\'s: the ring names its kind and place beside the tab\'s own selection', async () => {
    const trial = {
        subscription: demoSubscription({active_category: 'wg', shm_user_id: 77}),
        services: [{category: 'wg', name: 'WireGuard Пробный', user_service_id: 21, expire: inMs(2 * kDay), status: 'ACTIVE'}],
        nodes: {...demoNodes(), wg: demoNodes().wg.filter((node) => node.code !== 'wg-de')},
    };
    const up = () => ({
        state: 'connected', error: null, code: null, block: false, service: 'up', service_error: null, singbox_missing: false,
        connection: {kind: 'vless', server: 'de-1', name: 'Германия', flag: '🇩🇪', since: Date.now() - 65000},
    });
    for (const dark of [false, true]) {
        const {page, problems, close} = await openMainScreen(rig, {'cmd:vpn_status': {fn: up}, 'cmd:tunnel_ping': {reply: 5}},
                                                             {account: trial, dark});
        await page.locator('#ringTimer').waitFor();
        assert.equal(await page.locator('#segment button.on').getAttribute('data-cat'), 'wg');
        assert.equal(await page.locator('#locWrap .loc.active').getAttribute('data-code'), 'wg-fi');
        assert.match(await ringText(page), /^00:01:0[5-9] \/ VLESS · Германия$/);
        assert.equal(await page.locator('#ringFlag .flag-circle').getAttribute('data-flag'), 'de');
        // The line keeps clear of the disc's edge.
        const ring = await page.locator('#ring').boundingBox();
        const line = await page.locator('#ringPlace').boundingBox();
        assert.ok(line.x >= ring.x + 18 && line.x + line.width <= ring.x + ring.width - 18, JSON.stringify([ring, line]));
        await finishAnimations(page);
        await screenshot(page, `ring-tunnel-of-another-kind-wg-${dark ? 'dark' : 'light'}`);
        // Its own kind's tunnel names the place alone.
        await emitTunnelState(page, {state: 'connected', connection: {kind: 'wg', server: 'wg-fi', name: 'Helsinki', flag: '🇫🇮', since: 1}});
        assert.equal(await page.locator('#ringPlace').textContent(), 'Helsinki');
        assert.deepEqual(problems, []);
        await close();
    }
});

test('the ring shows the location the core says the tunnel uses, not the selection; a name without a flag takes the list\'s', async () => {
    const {page, problems, close} = await openMainScreen(rig, {'cmd:tunnel_ping': {reply: 5}}, {storage: {sel_server: 'de-1'}});
    const flag = () => page.locator('#ringFlag .flag-circle').getAttribute('data-flag');
    const place = () => page.locator('#ringPlace').textContent();
    assert.equal(await flag(), 'de');
    await emitTunnelState(page, {state: 'connected', connection: {kind: 'vless', server: 'fi-9', name: 'Финляндия', flag: '🇫🇮', since: 1}});
    await page.locator('#ringTimer').waitFor();
    assert.equal(await flag(), 'fi');
    assert.equal(await place(), 'Финляндия');
    // The core knows the code only: the list's flag and name of it.
    await emitTunnelState(page, {state: 'connected', connection: {kind: 'vless', server: 'nl-1', name: '', flag: '', since: 1}});
    assert.equal(await flag(), 'nl');
    assert.equal(await place(), 'Нидерланды');
    // Nobody names the automatic location: "Авто", and no flag.
    await emitTunnelState(page, {state: 'connected', connection: {kind: 'vless', server: 'auto', name: '', flag: '', since: 1}});
    assert.equal(await place(), 'Авто');
    assert.equal(await page.locator('#ringFlag .flag-circle').count(), 0);
    // The tunnel goes down: the ring shows the selection again.
    await emitTunnelState(page, {state: 'idle'});
    await page.locator('#ringLabel:has-text("Подключиться")').waitFor();
    assert.equal(await flag(), 'de');
    assert.deepEqual(problems, []);
    await close();
});

test('tunnel check: no traffic 1,200 ms after connecting shows the banner for 7 s', async () => {
    const {page, problems, close} = await openMainScreen(rig, {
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

// Figures as the core tells them: 40 rates, the newest last.
function figures(rx, tx, seq, last = []) {
    return {rx_bytes: rx, tx_bytes: tx, rates: [...Array(40 - last.length).fill(0), ...last], seq};
}

test('the traffic row draws what the core tells: asked once when connected, then only told; older figures and damaged ones are left out', async () => {
    const {page, problems, close} = await openConnected({
        'cmd:vpn_traffic': {replies: [{reply: figures(1024, 1536, 5, [2048, 0])}, {reply: figures(5 * 1024 * 1024, 2048, 7)}]},
    });
    // The chart is a canvas: the line last drawn on it is read from the paths the page makes.
    await page.evaluate(() => {
        const Drawn = window.Path2D;
        window.Path2D = class extends Drawn {
            constructor(data) {
                super(data);
                if (!data.endsWith('Z')) window.lastSparkLine = data;
            }
        };
    });
    const stats = () => page.locator('#stats .stat').allTextContents();
    await page.locator('#stats:not([hidden]) .stat:has-text("1.0 КБ")').waitFor();
    assert.deepEqual(await stats(), ['1.0 КБ', '1.5 КБ']);
    // Older figures, and figures that make no sense, change nothing.
    for (const payload of [figures(9, 9, 4), figures(9, 9, 5), null, 'x', {seq: 'many'}]) await emitCoreEvent(page, 'tunnel:traffic', payload);
    assert.deepEqual(await stats(), ['1.0 КБ', '1.5 КБ']);
    await emitCoreEvent(page, 'tunnel:traffic', {rx_bytes: -3, tx_bytes: 'a lot', rates: 'none', seq: 6});
    assert.deepEqual(await stats(), ['0 Б', '0 Б']);
    await emitCoreEvent(page, 'tunnel:traffic', figures(5 * 1024 * 1024, 2048, 7, [1000, 3000]));
    assert.deepEqual(await stats(), ['5.0 МБ', '2.0 КБ']);
    const line = await page.evaluate(() => window.lastSparkLine);
    assert.equal(line.split(' ').length, 40);
    // The newest rate at the right edge, the highest at the top.
    assert.match(line, / L116\.9,18\.0 L120\.0,2\.0$/);
    await shotsInBothThemes(page, 'traffic-row');
    // The page reads nothing of its own while connected.
    await page.clock.runFor(10000);
    assert.equal(await count(page, 'vpn_traffic'), 1);
    assert.equal(await count(page, 'vpn_stats'), 0);

    // Left "connected": hidden, and what the core tells meanwhile is not drawn.
    await emitTunnelState(page, {state: 'idle'});
    await page.locator('#stats').waitFor({state: 'hidden'});
    await emitCoreEvent(page, 'tunnel:traffic', figures(1, 1, 8));
    assert.equal(await page.locator('#stats').isHidden(), true);
    // Connected again: asked anew; an answer as new as the figures last drawn is drawn again.
    await emitTunnelState(page, {state: 'connected', connection: {kind: 'vless', server: 'de-1', name: 'Германия', flag: '🇩🇪', since: Date.now()}});
    await untilSent(page, 'vpn_traffic', 2);
    await page.locator('#stats:not([hidden]) .stat:has-text("5.0 МБ")').waitFor();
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
    // Only the one question at start.
    assert.deepEqual(tunnel, ['vpn_status']);
    assert.deepEqual(problems, []);
    await close();
});

test('the busy overlay: stale, a label as text, no label; a second event replaces the first', async () => {
    const {page, problems, close} = await openConnected();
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
        [{fail: {code: 'offline_pool_change', message: 'Нет связи с сервером'}}, ['wg-nl'],
         'Нет связи с сервером — смена страны недоступна офлайн. Проверьте интернет и попробуйте ещё раз', 'wg-nl'],
        [{fail: {code: null, message: 'Ошибка: 500'}}, ['wg-nl'], 'Не удалось сменить страну — попробуйте ещё раз', 'wg-nl'],
    ];
    for (const [outcome, connects, danger, selected] of cases) {
        const {page, problems, close} = await openConnected({
            'cmd:vpn_disconnect': {reply: 'idle'},
            'cmd:wg_change_pool': outcome,
            'cmd:vpn_connect': {hold: true},
        }, {storage: {sel_kind: 'wg', sel_server: 'wg-nl'}});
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
            'cmd:vpn_connect': {hold: true},
            'cmd:vpn_disconnect': {hold: true},
            'cmd:tunnel_ping': {reply: 5},
            'cmd:vpn_traffic': {reply: figures(123456789, 2345678, 1, [40000, 90000, 20000])},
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

test('hidden or minimised while connected: no drawing timer; the flows still follow the core; seen again, the timer comes back', async () => {
    const {page, problems, close} = await openConnected({
        trackTimers: true,
        'cmd:vpn_traffic': {reply: figures(2048, 1024, 1)},
        'cmd:vpn_connect': {hold: true},
    });
    // Timers that run faster than the slowest drawing one (every second), and animation frames.
    const drawing = async () => (await liveTimers(page))
        .filter((t) => t.kind === 'frame' || (t.kind === 'interval' && t.ms <= 1000)).map((t) => `${t.kind} ${t.ms}`).sort();
    const pageVisibility = (state) => page.evaluate((state) => {
        Object.defineProperty(document, 'visibilityState', {configurable: true, get: () => state});
        document.dispatchEvent(new Event('visibilitychange'));
    }, state);
    await untilSent(page, 'vpn_traffic');
    // Shown: the timer's digits alone wake the page, once a second; the traffic row is told.
    assert.deepEqual(await drawing(), ['interval 1000']);
    await page.locator('#ringTimer').evaluate((e) => {
        window.__digits = e.firstChild;
    });
    const before = await ringText(page);
    await page.clock.runFor(2000);
    // The digits change in their own text, the label around them stays.
    assert.notEqual(await ringText(page), before);
    assert.equal(await page.locator('#ringTimer').evaluate((e) => e.firstChild === window.__digits), true);

    for (const [hide, show] of [
        [() => emitCoreEvent(page, 'window:visibility', 'hidden'), () => emitCoreEvent(page, 'window:visibility', 'visible')],
        [() => pageVisibility('hidden'), () => pageVisibility('visible')],
    ]) {
        await hide();
        assert.deepEqual(await drawing(), []);
        const ring = await ringText(page);
        await page.clock.runFor(5000);
        assert.equal(await ringText(page), ring);
        await show();
        assert.deepEqual(await drawing(), ['interval 1000']);
        // At once: the digits are today's.
        assert.notEqual(await ringText(page), ring);
    }
    assert.equal(await count(page, 'vpn_traffic'), 1);

    // A drop while hidden is reconnected all the same.
    await emitCoreEvent(page, 'window:visibility', 'hidden');
    await emitTunnelState(page, {state: 'error'});
    await untilSent(page, 'vpn_connect');
    await release(page, 'cmd:vpn_connect', {reply: 'connected'});
    await page.locator('#ringTimer').waitFor();
    assert.deepEqual(await drawing(), []);
    await emitCoreEvent(page, 'window:visibility', 'visible');
    assert.deepEqual(await drawing(), ['interval 1000']);
    assert.deepEqual(problems, []);
    await close();
});

test('a country change and a press during it: the press takes over, and what the change brings later changes nothing', async () => {
    const {page, problems, close} = await openConnected({
        'cmd:vpn_disconnect': {reply: 'idle'},
        'cmd:wg_change_pool': {hold: true},
        'cmd:vpn_connect': {hold: true},
    }, {storage: {sel_kind: 'wg', sel_server: 'wg-nl'}});
    await page.locator('.loc[data-code="wg-fi"]').click();
    await untilSent(page, 'wg_change_pool');
    assert.equal(await ringText(page), 'Смена страны…');
    // The core tells of the tunnel the change took down; the change runs on.
    await emitTunnelState(page, {state: 'idle'});
    assert.equal(await ringText(page), 'Смена страны…');
    // The tray's disconnect takes over: the change is dropped.
    await emitCoreEvent(page, 'tray:disconnect');
    await page.clock.runFor(500);
    await page.locator('#ringLabel:has-text("Подключиться")').waitFor();
    await release(page, 'cmd:wg_change_pool', {reply: null});
    await page.clock.runFor(6000);
    assert.equal(await count(page, 'vpn_connect'), 0);
    assert.equal(await ringText(page), 'Подключиться');
    assert.equal(await banner(page), null);
    assert.deepEqual(problems, []);
    await close();
});
