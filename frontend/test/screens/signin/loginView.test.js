import assert from 'node:assert/strict';
import {test} from 'node:test';

import {
    emitTunnelState, finishAnimations, heldCount, pageRig, release, screenshot, sentCommands, tunnelRecord, untilSent,
} from '../../../testing/harness.js';

const rig = pageRig({build: true});

const signedOut = {'cmd:auth_state': {reply: false}, 'cmd:ota_check': {reply: null}};
const kEmailRejected =
    'Такой email не подойдёт: допустимы только латиница, цифры и символы @ . _ - (без «+», кириллицы и пробелов).';

// The sign-in screen of a signed-out page, its splash gone; theme as given.
async function openSignIn(script = {}, {dark = false} = {}) {
    const opened = await rig.open('/index.html', {...signedOut, ...script}, {clock: true, storage: dark ? {dark: '1'} : null});
    await untilSent(opened.page, 'ota_check');
    await opened.page.clock.runFor(1400);
    await opened.page.locator('#loginBody').waitFor();
    return opened;
}

const err = (page) => page.locator('#err').textContent();
const focused = (page) => page.evaluate(() => document.activeElement?.id);

test('the remembered login fills both fields and ticks "Запомнить меня"', async () => {
    const {page, problems, close} = await openSignIn({'cmd:get_remembered': {reply: {login: 'me', password: 'secret'}}});
    assert.equal(await page.locator('#login').inputValue(), 'me');
    assert.equal(await page.locator('#password').inputValue(), 'secret');
    assert.equal(await page.locator('#remember').isChecked(), true);
    assert.deepEqual(problems, []);
    await close();
});

test('signing in: trimmed login, password as typed, Enter moves on then submits, busy label', async () => {
    const {page, problems, close} = await openSignIn({'cmd:login': {hold: true}});
    await page.locator('#login').fill('user');
    await page.locator('#submit').click();
    assert.equal(await err(page), 'Введите логин и пароль');
    assert.deepEqual(await sentCommands(page, 'login'), []);

    await page.locator('#login').fill('  user  ');
    await page.locator('#login').press('Enter');
    assert.equal(await focused(page), 'password');
    await page.locator('#password').fill('pw  ');
    await page.locator('#password').press('Enter');
    await untilSent(page, 'login');
    assert.equal(await err(page), '');
    assert.equal(await page.locator('#submit .lbl').textContent(), 'Вход…');
    assert.equal(await page.locator('#submit').isDisabled(), true);
    await page.locator('#submit').click({force: true});
    assert.deepEqual((await sentCommands(page, 'login')).map((m) => m.args),
                     [{login: 'user', password: 'pw  ', remember: false}]);

    await release(page, 'cmd:login', {error: 'Неверный логин или пароль.'});
    await page.locator('#submit:not([disabled])').waitFor();
    assert.equal(await err(page), 'Неверный логин или пароль.');
    assert.equal(await page.locator('#submit .lbl').textContent(), 'Войти');
    assert.equal(await page.locator('#login').inputValue(), '  user  ');
    await screenshot(page, 'signin-error-light');
    assert.deepEqual(problems, []);
    await close();
});

test('sign-up checks in order, and the referrer id field keeps at most eight digits', async () => {
    const {page, problems, close} = await openSignIn({'cmd:sign_up': {hold: true}});
    await page.locator('#lnkSignup').click();
    const submitWith = async (email, pass, pass2) => {
        await page.locator('#email').fill(email);
        await page.locator('#pass').fill(pass);
        await page.locator('#pass2').fill(pass2);
        await page.locator('#go').click();
        return err(page);
    };
    // [email, password, repeat, message]
    const cases = [
        ['  ', 'password1', 'password1', 'Введите email'],
        ['a+b@x.ru', 'password1', 'password1', kEmailRejected],
        ['ивan@x.ru', 'password1', 'password1', kEmailRejected],
        ['a b@x.ru', 'password1', 'password1', kEmailRejected],
        ['plainword', 'passwor', 'passwor', 'Пароль не короче 8 символов'],
        ['a@x.ru', 'password1', 'password2', 'Пароли не совпадают'],
    ];
    for (const [email, pass, pass2, message] of cases) assert.equal(await submitWith(email, pass, pass2), message, email);
    await screenshot(page, 'signup-error-light');
    assert.deepEqual(await sentCommands(page, 'sign_up'), []);

    await page.locator('#refToggle').click();
    assert.equal(await focused(page), 'ref');
    await page.locator('#ref').pressSequentially('12a34');
    assert.equal(await page.locator('#ref').inputValue(), '1234');
    await page.locator('#ref').fill('');
    await page.locator('#ref').evaluate((input) => {
        input.value = 'x123456789';
        input.dispatchEvent(new Event('input'));
    });
    assert.equal(await page.locator('#ref').inputValue(), '12345678');
    assert.deepEqual(problems, []);
    await close();
});

test('the referrer id sent: eight zeros as 0, no key when hidden or empty', async () => {
    // [ref typed (null: field left hidden), referrerId sent (undefined: no key)]
    const cases = [['00000000', 0], [null, undefined], ['', undefined], ['987', 987]];
    for (const [ref, sent] of cases) {
        const {page, problems, close} = await openSignIn({'cmd:sign_up': {hold: true}});
        await page.locator('#lnkSignup').click();
        await page.locator('#email').fill('plainword');
        await page.locator('#pass').fill('password1');
        await page.locator('#pass2').fill('password1');
        if (ref !== null) {
            await page.locator('#refToggle').click();
            await page.locator('#ref').fill(ref);
        }
        await page.locator('#pass2').press('Enter');
        await untilSent(page, 'sign_up');
        const [message] = await sentCommands(page, 'sign_up');
        const expected = {email: 'plainword', password: 'password1'};
        if (sent !== undefined) expected.referrerId = sent;
        assert.deepEqual(message.args, expected, `ref ${ref}`);
        assert.equal(await page.locator('#go .lbl').textContent(), 'Регистрация…');
        assert.deepEqual(problems, []);
        await close();
    }
});

async function signUpWith(page, email) {
    await page.locator('#lnkSignup').click();
    await page.locator('#email').fill(email);
    await page.locator('#pass').fill('password1');
    await page.locator('#pass2').fill('password1');
    await page.locator('#go').click();
}

test('"code": the code pane names the e-mail; its failure keeps the pane; back empties the sign-up', async () => {
    const {page, problems, close} = await openSignIn({
        'cmd:sign_up': {reply: 'code'},
        'cmd:sign_up_confirm': {error: 'сессия истекла, начните заново'},
    });
    await signUpWith(page, 'a-b@x');
    await page.locator('#code').waitFor();
    assert.equal(await page.locator('#loginBody p.muted').textContent(), 'Код отправлен на a-b@x');
    assert.equal(await page.locator('.spam-hint').textContent(), 'Письма нет? Проверьте папку «Спам» — иногда оно попадает туда.');
    assert.equal(await focused(page), 'code');
    await page.locator('#go').click();
    assert.equal(await err(page), 'Введите код');
    await page.locator('#code').fill(' 1234 ');
    await page.locator('#code').press('Enter');
    await page.locator('#go:not([disabled])').waitFor();
    await page.locator('#err:has-text("сессия")').waitFor();
    assert.equal(await err(page), 'сессия истекла, начните заново');
    assert.equal(await page.locator('#go .lbl').textContent(), 'Подтвердить');
    assert.deepEqual((await sentCommands(page, 'sign_up_confirm'))[0].args,
                     {email: 'a-b@x', code: '1234', password: 'password1'});
    await screenshot(page, 'signup-code-error-light');
    await page.locator('#lnkBack').click();
    assert.equal(await page.locator('#email').inputValue(), '');
    assert.equal(await page.locator('#pass').inputValue(), '');
    assert.deepEqual(problems, []);
    await close();
});

test('"done" marks the tour as pending and opens the main screen', async () => {
    const {page, problems, close} = await openSignIn({
        'cmd:sign_up': {reply: 'done'},
        'cmd:auth_state': {replies: [{reply: false}, {reply: true}]},
    });
    await signUpWith(page, 'a@x.ru');
    await page.locator('#ring').waitFor({state: 'attached'});
    assert.equal(await page.evaluate(() => localStorage.getItem('onb_pending')), '1');
    assert.deepEqual(problems, []);
    await close();
});

test('"registered": the green notice, then at 1,900 ms the sign-in pane with the e-mail, also after back', async () => {
    for (const pressBack of [false, true]) {
        const {page, problems, close} = await openSignIn({'cmd:sign_up': {reply: 'registered'}}, {dark: pressBack});
        await signUpWith(page, 'a@x.ru');
        await page.locator('#err.ok').waitFor();
        assert.equal(await page.locator('#err').innerText(), 'Вы успешно зарегистрировались.\nТеперь войдите в аккаунт.');
        assert.equal(await page.evaluate(() => localStorage.getItem('onb_pending')), '1');
        if (!pressBack) await screenshot(page, 'signup-registered-light');
        else await screenshot(page, 'signup-registered-dark');
        if (pressBack) {
            await page.locator('#lnkBack').click();
            assert.equal(await page.locator('#login').inputValue(), '');
        }
        await page.clock.runFor(1850);
        if (pressBack) assert.equal(await page.locator('#login').inputValue(), '');
        else assert.equal(await page.locator('#login').count(), 0);
        await page.clock.runFor(100);
        assert.equal(await page.locator('#login').inputValue(), 'a@x.ru', `back ${pressBack}`);
        assert.equal(await focused(page), 'password');
        assert.deepEqual(problems, []);
        await close();
    }
});

test('password reset: the checks, the new-password pane, the green line and the sign-in pane at 1,500 ms', async () => {
    const {page, problems, close} = await openSignIn({'cmd:password_reset_confirm': {hold: true}});
    await page.locator('#lnkReset').click();
    await page.locator('#go').click();
    assert.equal(await err(page), 'Введите email');
    await screenshot(page, 'reset-request-error-light');
    await page.locator('#email').fill(' <b>me</b>@x.ru ');
    await page.locator('#email').press('Enter');
    await page.locator('#pass').waitFor();
    // Only empty addresses are refused here, so mark-up characters reach the heading: as text.
    assert.equal(await page.locator('#loginBody p.muted').textContent(), 'Код отправлен на <b>me</b>@x.ru');
    assert.equal(await page.locator('#loginBody b').count(), 0);
    assert.equal(await focused(page), 'code');
    await page.locator('#go').click();
    assert.equal(await err(page), 'Введите код');
    await page.locator('#code').fill('42');
    await page.locator('#code').press('Enter');
    assert.deepEqual(await sentCommands(page, 'password_reset_confirm'), []);
    await page.locator('#pass').fill('short');
    await page.locator('#pass').press('Enter');
    assert.equal(await err(page), 'Пароль не короче 8 символов');
    await screenshot(page, 'reset-new-password-error-light');
    await page.locator('#pass').fill('longenough');
    await page.locator('#go').click();
    await untilSent(page, 'password_reset_confirm');
    assert.deepEqual((await sentCommands(page, 'password_reset_confirm'))[0].args,
                     {email: '<b>me</b>@x.ru', code: '42', password: 'longenough'});
    await release(page, 'cmd:password_reset_confirm', {reply: null});
    await page.locator('#err.ok').waitFor();
    assert.equal(await err(page), 'Пароль изменён. Войдите с новым паролем.');
    assert.equal(await page.locator('#go .lbl').textContent(), 'Смена…');
    await page.clock.runFor(1450);
    assert.equal(await page.locator('#login').count(), 0);
    await page.clock.runFor(100);
    assert.equal(await page.locator('#login').count(), 1);
    assert.deepEqual(problems, []);
    await close();
});

// The login typed is the account's e-mail: the reset asks for it filled in, as typed less its blanks.
test('"Забыли пароль?" fills the reset\'s e-mail with the login typed; back from its code pane, empty', async () => {
    // [login typed, e-mail filled]
    const cases = [['  me@x.ru ', 'me@x.ru'], ['', '']];
    for (const [typed, filled] of cases) {
        const {page, problems, close} = await openSignIn();
        await page.locator('#login').fill(typed);
        await page.locator('#lnkReset').click();
        assert.equal(await page.locator('#email').inputValue(), filled, JSON.stringify(typed));
        if (filled) {
            await page.locator('#go').click();
            await page.locator('#code').waitFor();
            assert.deepEqual((await sentCommands(page, 'password_reset_request'))[0].args, {email: filled});
            await page.locator('#lnkBack').click();
            assert.equal(await page.locator('#email').inputValue(), '');
        }
        assert.deepEqual(problems, []);
        await close();
    }
});

// The remembered password is stale once reset: the sign-in pane keeps the login (the remembered
// one, else the reset's address) and leaves the password to be typed.
test('after a password reset the login is kept and the stale password is not filled in', async () => {
    // [remembered, login shown, "Запомнить меня"]
    const cases = [[{login: 'me@x.ru', password: 'old-secret'}, 'me@x.ru', true], [null, 'reset@x.ru', false]];
    for (const [remembered, login, ticked] of cases) {
        const {page, problems, close} = await openSignIn({'cmd:get_remembered': {reply: remembered}});
        await page.locator('#lnkReset').click();
        await page.locator('#email').fill('reset@x.ru');
        await page.locator('#go').click();
        await page.locator('#code').fill('42');
        await page.locator('#pass').fill('new-password');
        await page.locator('#go').click();
        await page.locator('#err.ok').waitFor();
        await page.clock.runFor(1500);
        await page.locator('#login').waitFor();
        await page.waitForFunction((login) => document.getElementById('login').value === login, login);
        assert.deepEqual(await page.evaluate(() => [document.getElementById('password').value, document.getElementById('remember').checked,
                                                    document.activeElement?.id]),
                         ['', ticked, 'password'], String(remembered?.login));
        assert.deepEqual(problems, []);
        await close();
    }
});

test('a pane switch of a sign-in screen that was replaced does nothing', async () => {
    const {page, problems, close} = await openSignIn({
        'cmd:sign_up': {reply: 'registered'},
        'cmd:deeplink_exchange': {reply: null},
        // Signed out still when the link comes, signed in after its exchange.
        'cmd:auth_state': {replies: [{reply: false}, {reply: false}, {reply: true}]},
    });
    await signUpWith(page, 'a@x.ru');
    await page.locator('#err.ok').waitFor();
    // A deep link signs in before the notice's timer fires.
    await page.evaluate(() => window.__velka_emit('deeplink:auth', 'tok'));
    await untilSent(page, 'ota_check', 2);
    await page.clock.runFor(2000);
    await page.locator('#ring').waitFor({state: 'attached'});
    assert.equal(await page.locator('#loginBody').count(), 0);
    assert.equal(await heldCount(page, 'cmd:login'), 0);
    assert.deepEqual(problems, []);
    await close();
});

// A disconnect cannot reach a service that stopped: it is started first, in the core's words when
// that fails, and the disconnect is offered once the service is back with its block.
test('signed out with the service gone and the block standing: the notice says so and offers the service\'s start', async () => {
    const notice = (page) => page.locator('#tunnelNotice').evaluate((e) => (e.hidden ? null : {
        text: e.querySelector('.login-tunnel-text').textContent,
        button: e.querySelector('#tunnelOff').textContent,
        error: e.querySelector('.login-tunnel-err').hidden ? null : e.querySelector('.login-tunnel-err').textContent,
    }));
    const refused = 'Не удалось запустить VPN-службу: пароль администратора не введён. Повторите и введите пароль в окне запроса.';
    const stopped = 'Служба VPN остановилась, а Kill-switch по-прежнему блокирует интернет. Запустите службу, чтобы затем отключить VPN и открыть доступ в сеть.';
    for (const dark of [false, true]) {
        const {page, problems, close} = await openSignIn({
            'cmd:vpn_status': {reply: tunnelRecord({service: 'gone', block: true, service_error: {code: 'service_unreachable', message: 'VPN-служба перестала отвечать.'}})},
            'cmd:start_service': {replies: [{fail: {code: 'service_unreachable', message: refused}}, {hold: true}]},
        }, {dark});
        await page.locator('#tunnelNotice:not([hidden])').waitFor();
        assert.deepEqual(await notice(page), {text: stopped, button: 'Запустить службу', error: null});
        await finishAnimations(page);
        await screenshot(page, `signin-service-gone-${dark ? 'dark' : 'light'}`);
        await page.locator('#tunnelOff').click();
        await page.locator('.login-tunnel-err:not([hidden])').waitFor();
        assert.deepEqual(await notice(page), {text: stopped, button: 'Запустить службу', error: refused});
        await page.locator('#tunnelOff').click();
        await page.waitForFunction(() => window.__fakeBridge.held['cmd:start_service']?.length === 1);
        assert.equal(await page.locator('#tunnelOff').textContent(), 'Запуск службы…');
        // The service up again keeps its block: now a disconnect can lift it.
        await emitTunnelState(page, {state: 'error', block: true});
        await release(page, 'cmd:start_service', {reply: null});
        await page.locator('#tunnelOff:text-is("Отключить")').waitFor();
        assert.match((await notice(page)).text, /^Kill-switch блокирует интернет/);
        assert.deepEqual(await sentCommands(page, 'vpn_disconnect'), []);
        await page.locator('#tunnelOff').click();
        await untilSent(page, 'vpn_disconnect');
        assert.deepEqual(problems, []);
        await close();
    }
});

test('layout: the sign-in card is 360 px wide and 14vh from the top', async () => {
    const {page, problems, close} = await openSignIn();
    await finishAnimations(page);
    const box = await page.locator('.login-card').boundingBox();
    assert.equal(Math.round(box.width), 360);
    assert.equal(Math.round(box.y), Math.round(680 * 0.14));
    await screenshot(page, 'signin-light');
    assert.deepEqual(problems, []);
    await close();
});

// Each notice at the smallest window and the start size, in both themes: the column starts below
// the window's buttons (its scroll bar never runs under "−"), it scrolls to the last links with room
// under them, and the notice's text is not squeezed into a narrow column beside its button.
test('layout: with the tunnel\'s notice the column scrolls to its last links, below the window\'s buttons', async () => {
    const connection = {kind: 'vless', server: 'de-1', name: 'Германия', flag: '🇩🇪', since: 1};
    // [offer, record]
    const notices = [
        ['up', tunnelRecord({state: 'connected', connection})],
        ['blocked', tunnelRecord({state: 'error', block: true})],
        ['stopped', tunnelRecord({service: 'gone', block: true})],
    ];
    for (const [offer, record] of notices) {
        for (const dark of [false, true]) {
            const {page, problems, close} = await openSignIn({'cmd:vpn_status': {reply: record}}, {dark});
            await page.locator('#tunnelNotice:not([hidden])').waitFor();
            for (const [width, height] of [[880, 580], [1040, 680]]) {
                const name = `${offer} ${width}×${height} ${dark ? 'dark' : 'light'}`;
                await page.setViewportSize({width, height});
                await finishAnimations(page);
                const seen = await page.evaluate(() => {
                    const box = (e) => e.getBoundingClientRect();
                    const wrap = document.querySelector('.login-wrap');
                    const buttons = [...document.querySelectorAll('.window-bar .win-btn')].map(box);
                    wrap.scrollTop = wrap.scrollHeight;
                    const text = document.querySelector('.login-tunnel-text');
                    const range = document.createRange();
                    range.selectNodeContents(text);
                    return {
                        wrap: box(wrap),
                        buttonsBottom: Math.max(...buttons.map((b) => b.bottom)),
                        links: ['lnkSignup', 'lnkReset'].map((id) => box(document.getElementById(id))),
                        lines: new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size,
                        text: box(text),
                        button: box(document.getElementById('tunnelOff')),
                        notice: box(document.getElementById('tunnelNotice')),
                    };
                });
                assert.ok(seen.wrap.top >= seen.buttonsBottom, `${name}: the column starts at ${seen.wrap.top}, under the buttons`);
                for (const link of seen.links) {
                    assert.ok(link.top >= seen.wrap.top && link.bottom <= Math.min(seen.wrap.bottom, height) - 16,
                              `${name}: a last link at ${link.top}-${link.bottom} of ${seen.wrap.bottom}`);
                }
                assert.ok(seen.lines <= 4, `${name}: the notice's text runs to ${seen.lines} lines`);
                const {text, button, notice} = seen;
                assert.ok(text.right <= button.left || text.bottom <= button.top, `${name}: the button covers the text`);
                assert.ok(button.right <= notice.right && button.bottom <= notice.bottom, `${name}: the button leaves the notice`);
                if (width === 880) await screenshot(page, `signin-notice-${offer}-880-${dark ? 'dark' : 'light'}`);
            }
            assert.deepEqual(problems, []);
            await close();
        }
    }
});

test('signed out with the tunnel up: the notice names where it goes and since when, as the core tells it', async () => {
    const up = () => ({
        state: 'connected', error: null, code: null, block: false, service: 'up', service_error: null, singbox_missing: false,
        connection: {kind: 'vless', server: 'de-1', name: 'Германия', flag: '🇩🇪', since: Date.now() - 65000},
    });
    const {page, problems, close} = await openSignIn({'cmd:vpn_status': {fn: up}});
    await page.locator('#tunnelNotice:not([hidden])').waitFor();
    const where = () => page.locator('.login-tunnel-where').evaluate((e) => (e.hidden ? null : {
        place: e.querySelector('.login-tunnel-place').textContent,
        flag: e.querySelector('.flag-circle')?.dataset.flag ?? null,
        time: e.querySelector('#tunnelTimer').textContent,
    }));
    // A little over a minute: the screen's start took some of the clock.
    const asked = await where();
    assert.deepEqual({...asked, time: null}, {place: 'Германия', flag: 'de', time: null});
    assert.match(asked.time, /^00:01:0[5-9]$/);
    const connection = {kind: 'vless', server: 'de-1', name: 'Германия', flag: '🇩🇪'};
    await emitTunnelState(page, {state: 'connected', connection: {...connection, since: await page.evaluate(() => Date.now() - 65000)}});
    assert.equal((await where()).time, '00:01:05');
    // Drawn once a second: at most a second behind.
    await page.clock.runFor(2000);
    assert.match((await where()).time, /^00:01:0[67]$/);
    await finishAnimations(page);
    await screenshot(page, 'signin-tunnel-where-light');
    // A tunnel whose location the core names not (the automatic one, or one it knows nothing of but
    // its start): "Авто" and the time.
    const since = await page.evaluate(() => Date.now() - 3000);
    for (const named of [{kind: 'wg', server: 'auto', name: '', flag: ''}, {kind: '', server: '', name: '', flag: ''}]) {
        await emitTunnelState(page, {state: 'connected', connection: {...named, since}});
        assert.deepEqual(await where(), {place: 'Авто', flag: null, time: '00:00:03'}, JSON.stringify(named));
    }
    // A dead tunnel whose block stands goes nowhere.
    await emitTunnelState(page, {state: 'error', block: true});
    assert.equal(await where(), null);
    assert.deepEqual(problems, []);
    await close();
});

test('signed out with the tunnel up: the screen says the VPN is still connected, and "Отключить" takes it down', async () => {
    const notice = (page) => page.locator('#tunnelNotice').evaluate((e) => (e.hidden ? null : e.querySelector('.login-tunnel-text').textContent));
    const kUp = 'VPN всё ещё подключён: вы вышли из аккаунта, но трафик по-прежнему идёт через VPN.';
    for (const dark of [false, true]) {
        const {page, problems, close} = await openSignIn({
            'cmd:vpn_status': {reply: tunnelRecord({state: 'connected'})},
            'cmd:vpn_disconnect': {replies: [{fail: {code: 'service_unreachable', message: 'Служба VPN не отвечает.'}}, {hold: true}]},
        }, {dark});
        await page.locator('#tunnelNotice:not([hidden])').waitFor();
        assert.equal(await notice(page), kUp);
        await finishAnimations(page);
        await screenshot(page, `signin-tunnel-up-${dark ? 'dark' : 'light'}`);
        // A failure says why and keeps the notice.
        await page.locator('#tunnelOff').click();
        await page.locator('.login-tunnel-err:not([hidden])').waitFor();
        assert.equal(await page.locator('.login-tunnel-err').textContent(), 'Служба VPN не отвечает.');
        assert.equal(await notice(page), kUp);
        await page.locator('#tunnelOff').click();
        await untilSent(page, 'vpn_disconnect', 2);
        assert.equal(await page.locator('#tunnelOff').textContent(), 'Отключение…');
        assert.equal(await page.locator('.login-tunnel-err').isHidden(), true);
        await release(page, 'cmd:vpn_disconnect', {reply: 'idle'});
        await page.locator('#tunnelNotice').waitFor({state: 'hidden'});
        await page.locator('#tunnelOff:text-is("Отключить")').waitFor({state: 'attached'});
        // What the core tells from then on: a dead tunnel whose block stands is named too.
        await emitTunnelState(page, {state: 'error', block: true});
        await page.locator('#tunnelNotice:not([hidden])').waitFor();
        assert.match(await notice(page), /^Kill-switch блокирует интернет/);
        await emitTunnelState(page, {state: 'idle'});
        await page.locator('#tunnelNotice').waitFor({state: 'hidden'});
        assert.deepEqual(problems, []);
        await close();
    }
    // Nothing up: no notice.
    const {page, problems, close} = await openSignIn();
    assert.equal(await page.locator('#tunnelNotice').isHidden(), true);
    assert.deepEqual(problems, []);
    await close();
});
