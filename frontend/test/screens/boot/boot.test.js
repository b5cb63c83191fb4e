import assert from 'node:assert/strict';
import {test} from 'node:test';

import {
    emitCoreEvent, heldCount, pageRig, release, rescript, screenshot, sentCommands, sentOps, settleReplies, untilSent,
} from '../../../testing/harness.js';

const rig = pageRig({build: true});

const signedOut = {'cmd:auth_state': {reply: false}, 'cmd:ota_check': {reply: null}};
const signedIn = {'cmd:auth_state': {reply: true}, 'cmd:ota_check': {reply: null}};
const update = {version: '0.2.33', current: '0.2.32', notes: 'a\nb', required: false};

const splashState = (page) => page.evaluate(() => {
    const splash = document.getElementById('splash');
    return splash ? (splash.classList.contains('splash-out') ? 'leaving' : 'shown') : 'gone';
});
const cssVar = (page, name) =>
    page.evaluate((name) => document.documentElement.style.getPropertyValue(name), name);

test('the theme comes from "dark" alone, and the brand colour is the same in both', async () => {
    // [stored value of dark (null: absent), background]
    const cases = [[null, '#F1F1F3'], ['0', '#F1F1F3'], ['yes', '#F1F1F3'], ['1', '#0E0F12']];
    for (const [stored, background] of cases) {
        const {page, problems, close} =
            await rig.open('/index.html', signedOut, {storage: stored === null ? null : {dark: stored}});
        assert.equal(await cssVar(page, '--c-background'), background, `dark=${stored}`);
        assert.equal(await cssVar(page, '--c-brand'), '#0EA5B7', `dark=${stored}`);
        assert.deepEqual(problems, []);
        await close();
    }
});

test('the theme button flips and stores the theme and tells the other pages; an echo changes nothing', async () => {
    const {page, problems, close} = await rig.open('/index.html', signedIn, {clock: true});
    await untilSent(page, 'ota_check');
    await page.clock.runFor(1500);
    await page.locator('#themeBtn').click();
    assert.equal(await page.evaluate(() => localStorage.getItem('dark')), '1');
    assert.equal(await cssVar(page, '--c-background'), '#0E0F12');
    await emitCoreEvent(page, 'theme:changed', 'dark');
    assert.equal(await cssVar(page, '--c-background'), '#0E0F12');
    await page.locator('#themeBtn').click();
    assert.equal(await page.evaluate(() => localStorage.getItem('dark')), '0');
    // Another page switched to dark.
    await emitCoreEvent(page, 'theme:changed', 'dark');
    assert.equal(await cssVar(page, '--c-background'), '#0E0F12');
    assert.equal(await page.evaluate(() => localStorage.getItem('dark')), '1');
    const emits = (await sentOps(page)).filter((m) => m.op === 'emit').map((m) => m.args);
    // The first tells the shell the theme the page starts in.
    assert.deepEqual(emits, [{event: 'theme:changed', payload: 'light'}, {event: 'theme:changed', payload: 'dark'},
        {event: 'theme:changed', payload: 'light'}]);
    assert.deepEqual(problems, []);
    await close();
});

test('signed out with a quick update check: the splash stands 700 ms, then the sign-in screen', async () => {
    const {page, problems, close} =
        await rig.open('/index.html', {...signedOut, 'cmd:ota_check': {reply: null, after: 50}}, {clock: true});
    await untilSent(page, 'ota_check');
    await screenshot(page, 'boot-splash-light');
    await page.clock.runFor(650);
    assert.equal(await splashState(page), 'shown');
    await page.clock.runFor(100);
    assert.equal(await splashState(page), 'leaving');
    assert.equal(await page.locator('#loginBody p.muted').textContent(), 'Войдите в аккаунт');
    await page.clock.runFor(600);
    assert.equal(await splashState(page), 'gone');
    assert.deepEqual(problems, []);
    await close();
});

test('a slow update check releases the splash at 6 s and the gate; its dialog still opens at 10 s', async () => {
    const {page, problems, close} =
        await rig.open('/index.html', {...signedIn, 'cmd:ota_check': {reply: update, after: 10000}}, {clock: true});
    await untilSent(page, 'ota_check');
    await page.clock.runFor(5900);
    assert.equal(await splashState(page), 'shown');
    assert.equal(await page.locator('#ring.gated').count(), 1);
    await page.clock.runFor(200);
    assert.equal(await splashState(page), 'leaving');
    assert.equal(await page.locator('#ring.gated').count(), 0);
    await page.clock.runFor(3900);
    assert.equal(await page.locator('.modal-title').textContent(), 'Доступно обновление');
    assert.deepEqual(problems, []);
    await close();
});

test('a required update within 6 s keeps the gate closed; signed out its dialog stands over the sign-in screen', async () => {
    const required = {...update, required: true};
    for (const auth of [true, false]) {
        const {page, problems, close} = await rig.open(
            '/index.html', {'cmd:auth_state': {reply: auth}, 'cmd:ota_check': {reply: required, after: 1000}},
            {clock: true});
        await untilSent(page, 'ota_check');
        await page.clock.runFor(1050);
        assert.equal(await splashState(page), 'leaving');
        assert.equal(await page.locator('.modal-title').textContent(), 'Доступно обновление');
        assert.equal(await page.locator('.modal-x').count(), 0);
        assert.equal(await page.locator('#otaLater').count(), 0);
        if (auth) assert.equal(await page.locator('#ring.gated').count(), 1);
        else assert.equal(await page.locator('#loginBody').count(), 1);
        assert.deepEqual(problems, []);
        await close();
    }
});

test('a pending token at start signs in through the exchange behind the signing-in splash', async () => {
    const {page, problems, close} = await rig.open('/index.html', {
        'cmd:take_pending_deeplink': {replies: [{reply: 'tok'}, {reply: null}]},
        'cmd:deeplink_exchange': {hold: true},
        ...signedIn,
        'cmd:auth_state': {replies: [{reply: false}, {reply: true}]},
    }, {clock: true});
    await page.locator('#splash .splash-text').waitFor();
    assert.equal(await page.locator('#splash .splash-text').textContent(), 'Входим в аккаунт…');
    await screenshot(page, 'boot-signing-in-light');
    await release(page, 'cmd:deeplink_exchange', {reply: null});
    await page.locator('#ring').waitFor({state: 'attached'});
    const sent = (await sentCommands(page)).map((m) => m.cmd);
    assert.deepEqual(sent.slice(0, 5), ['take_pending_deeplink', 'take_pending_deeplink', 'auth_state', 'deeplink_exchange', 'auth_state']);
    assert.deepEqual((await sentCommands(page, 'deeplink_exchange'))[0].args, {token: 'tok'});
    assert.deepEqual(problems, []);
    await close();
});

test('a refused token shows the sign-in screen and its error for 4,500 ms', async () => {
    const {page, problems, close} = await rig.open('/index.html', {
        'cmd:take_pending_deeplink': {replies: [{reply: 'tok'}, {reply: null}]},
        'cmd:deeplink_exchange': {error: 'Неверный логин или пароль.'},
        ...signedOut,
    }, {clock: true});
    await page.locator('.error-toast').waitFor();
    assert.equal(await page.locator('.error-toast').textContent(), 'Неверный логин или пароль.');
    assert.equal(await page.locator('#loginBody').count(), 1);
    await screenshot(page, 'boot-error-toast-light');
    await page.clock.runFor(4400);
    assert.equal(await page.locator('.error-toast').count(), 1);
    await page.clock.runFor(200);
    assert.equal(await page.locator('.error-toast').count(), 0);
    // No update check on this path until the next start.
    assert.deepEqual(await sentCommands(page, 'ota_check'), []);
    assert.deepEqual(problems, []);
    await close();
});

test('deep links: two in quick succession make one exchange; an empty or null payload none', async () => {
    const {page, problems, close} =
        await rig.open('/index.html', {...signedOut, 'cmd:deeplink_exchange': {hold: true}}, {clock: true});
    await untilSent(page, 'ota_check');
    await page.clock.runFor(1500);
    await emitCoreEvent(page, 'deeplink:auth', '');
    await emitCoreEvent(page, 'deeplink:auth', null);
    assert.deepEqual(await sentCommands(page, 'deeplink_exchange'), []);
    await emitCoreEvent(page, 'deeplink:auth', 'one');
    await emitCoreEvent(page, 'deeplink:auth', 'two');
    await page.clock.runFor(10);
    assert.equal(await heldCount(page, 'cmd:deeplink_exchange'), 1);
    assert.deepEqual((await sentCommands(page, 'deeplink_exchange')).map((m) => m.args.token), ['one']);
    assert.deepEqual(problems, []);
    await close();
});

// Any web page can open a sign-in link. While someone is signed in, it replaces the session only
// when the user says so; declining (or closing the question) keeps the session and drops the link.
test('a sign-in link while signed in asks first, with the current login', async () => {
    const question = (login) => (login
        ? `Сейчас вы вошли как ${login}. Выйти из этого аккаунта и войти по ссылке?`
        : 'Вы уже вошли в аккаунт. Выйти из него и войти по ссылке?');
    // [what, the link came at start (else while the main screen stands), stored login, answer]
    const cases = [
        ['at start, declined', true, 'user@example.com', '.confirm-actions .secondary-cta'],
        ['at start, accepted', true, 'user@example.com', '.confirm-actions .btn-cta:not(.secondary-cta)'],
        ['on the main screen, declined', false, 'user@example.com', '.confirm-actions .secondary-cta'],
        ['on the main screen, closed', false, null, '.modal-x'],
        ['on the main screen, accepted', false, null, '.confirm-actions .btn-cta:not(.secondary-cta)'],
    ];
    for (const [what, atStart, login, answer] of cases) {
        const accepted = answer.includes(':not');
        const {page, problems, close} = await rig.open('/index.html', {
            ...signedIn,
            'cmd:get_login': {reply: login},
            'cmd:take_pending_deeplink': {replies: [{reply: atStart ? 'tok' : null}, {reply: null}]},
            'cmd:deeplink_exchange': {reply: null},
        }, {clock: true});
        if (!atStart) {
            await untilSent(page, 'ota_check');
            await page.clock.runFor(1500);
            await emitCoreEvent(page, 'deeplink:auth', 'tok');
        }
        await page.locator('.confirm-text').waitFor();
        // The session's own screen stands behind the question, the splash gone.
        await untilSent(page, 'ota_check');
        await page.clock.runFor(1500);
        assert.equal(await splashState(page), 'gone', what);
        assert.equal(await page.locator('#ring').count(), 1, what);
        assert.equal(await page.locator('.modal-title').textContent(), 'Вход по ссылке', what);
        assert.equal(await page.locator('.confirm-text').textContent(), question(login), what);
        assert.deepEqual(await sentCommands(page, 'deeplink_exchange'), [], `${what}: nothing before the answer`);
        if (!atStart && login) await screenshot(page, 'boot-deeplink-question-light');

        await page.locator(answer).click();
        await page.clock.runFor(10);
        if (accepted) {
            await untilSent(page, 'deeplink_exchange');
            assert.deepEqual((await sentCommands(page, 'deeplink_exchange')).map((m) => m.args), [{token: 'tok'}], what);
            // Signed in anew: the main screen is built again behind the splash.
            await untilSent(page, 'ota_check', 2);
            await page.clock.runFor(1500);
        } else {
            await page.clock.runFor(1500);
            assert.deepEqual(await sentCommands(page, 'deeplink_exchange'), [], what);
        }
        assert.equal(await page.locator('#ring').count(), 1, what);
        assert.equal(await page.locator('.modal-overlay').count(), 0, what);
        assert.equal(await splashState(page), 'gone', what);
        // The link is dropped either way: the core's pending copy was taken, and the next link asks
        // again.
        assert.equal((await sentCommands(page, 'take_pending_deeplink')).length, 2, what);
        await emitCoreEvent(page, 'deeplink:auth', 'again');
        await page.locator('.confirm-text').waitFor();
        assert.deepEqual(problems, [], what);
        await close();
    }
});

test('a sign-in link asks when the session cannot be told, and waits for the dialog that stands', async () => {
    // auth_state answers the boot, then fails for the link.
    const {page, problems, close} = await rig.open('/index.html', {
        ...signedIn,
        'cmd:auth_state': {replies: [{reply: true}, {error: 'core busy'}]},
        'cmd:deeplink_exchange': {reply: null},
    }, {clock: true});
    await untilSent(page, 'ota_check');
    await page.clock.runFor(1500);
    // The sign-out question stands; the link's question waits behind it, not over it.
    await page.locator('#logoutBtn').click();
    await emitCoreEvent(page, 'deeplink:auth', 'tok');
    await untilSent(page, 'auth_state', 2);
    await page.clock.runFor(10);
    assert.equal(await page.locator('.modal-overlay').count(), 1);
    assert.equal(await page.locator('.modal-title').textContent(), 'Выход');
    await page.keyboard.press('Escape');
    await page.clock.runFor(10);
    assert.equal(await page.locator('.modal-overlay').count(), 1);
    assert.equal(await page.locator('.modal-title').textContent(), 'Вход по ссылке');
    assert.equal(await page.locator('.confirm-text').textContent(),
                 'Не удалось проверить, вошли ли вы в аккаунт. Войти по ссылке? Текущий вход, если он есть, будет завершён.');
    assert.deepEqual(await sentCommands(page, 'deeplink_exchange'), [], 'nothing before the answer');
    assert.deepEqual(await sentCommands(page, 'logout'), [], 'Esc answered the sign-out question with its cancel');
    await page.locator('.confirm-actions .btn-cta:not(.secondary-cta)').click();
    await untilSent(page, 'deeplink_exchange');
    assert.deepEqual(problems, []);
    await close();
});

test('a sign-in link while a required update stands is dropped with a notice; an optional one makes it wait', async () => {
    for (const required of [true, false]) {
        const {page, problems, close} = await rig.open('/index.html', {
            ...signedIn,
            'cmd:ota_check': {reply: {...update, required}},
            'cmd:deeplink_exchange': {reply: null},
        }, {clock: true});
        await untilSent(page, 'ota_check');
        await page.clock.runFor(1500);
        await page.locator('.ota-card').waitFor();
        await emitCoreEvent(page, 'deeplink:auth', 'tok');
        await untilSent(page, 'take_pending_deeplink', 2);
        await page.clock.runFor(10);
        assert.equal(await page.locator('.modal-overlay').count(), 1, `required ${required}`);
        assert.equal(await page.locator('.modal-title').textContent(), 'Доступно обновление');
        if (required) {
            assert.equal(await page.locator('.error-toast').textContent(),
                         'Сначала установите обязательное обновление, затем войдите по ссылке снова.');
            await page.keyboard.press('Escape');
            assert.equal(await page.locator('.ota-card').count(), 1, 'Esc does not close a required update');
        } else {
            assert.equal(await page.locator('.error-toast').count(), 0);
            await page.locator('#otaLater').click();
            await page.clock.runFor(10);
            assert.equal(await page.locator('.modal-title').textContent(), 'Вход по ссылке');
        }
        assert.deepEqual(await sentCommands(page, 'deeplink_exchange'), []);
        assert.deepEqual(problems, [], `required ${required}`);
        await close();
    }
});

test('a stale boot run does not cover the screen of a newer one', async () => {
    const {page, problems, close} = await rig.open('/index.html', {
        // The deep link finds the user signed out (the logout), so it signs in at once.
        'cmd:auth_state': {replies: [{reply: true}, {hold: true}, {reply: false}, {reply: true}]},
        'cmd:ota_check': {reply: null},
    }, {clock: true});
    await untilSent(page, 'ota_check');
    await page.clock.runFor(1500);
    await page.locator('#logoutBtn').click();
    await page.locator('.confirm-actions .btn-cta:not(.secondary-cta)').click();
    await untilSent(page, 'auth_state', 2);
    assert.equal(await heldCount(page, 'cmd:auth_state'), 1);
    await emitCoreEvent(page, 'deeplink:auth', 'tok');
    await untilSent(page, 'ota_check', 2);
    await page.clock.runFor(1500);
    await page.locator('#ring').waitFor({state: 'attached'});
    await release(page, 'cmd:auth_state', {reply: false});
    await page.clock.runFor(1500);
    assert.equal(await page.locator('#ring').count(), 1);
    assert.equal(await page.locator('#loginBody').count(), 0);
    assert.equal(await splashState(page), 'gone');
    assert.deepEqual(problems, []);
    await close();
});

test('a confirmed logout shows the splash again for 700 ms, checks for updates again, then signs in', async () => {
    const {page, problems, close} = await rig.open('/index.html', {
        'cmd:auth_state': {replies: [{reply: true}, {reply: false}]},
        'cmd:ota_check': {reply: null},
    }, {clock: true});
    await untilSent(page, 'ota_check');
    await page.clock.runFor(1500);
    await page.locator('#logoutBtn').click();
    await page.locator('.confirm-actions .btn-cta:not(.secondary-cta)').click();
    await untilSent(page, 'ota_check', 2);
    await page.clock.runFor(100);
    assert.equal(await splashState(page), 'shown');
    await page.clock.runFor(550);
    assert.equal(await splashState(page), 'shown');
    await page.clock.runFor(100);
    assert.equal(await splashState(page), 'leaving');
    assert.equal(await page.locator('#loginBody').count(), 1);
    assert.equal((await sentCommands(page, 'ota_check')).length, 2);
    assert.equal((await sentCommands(page, 'logout')).length, 1);
    assert.deepEqual(problems, []);
    await close();
});

// The window has no system frame: every screen, the signed-out ones and the splash included, has a
// bar whose free area moves the window and the two buttons that minimise and close it.
test('every screen can move, minimise and close the window', async () => {
    const windowOps = async (page) => (await sentOps(page)).map((m) => m.op).filter((op) => op.startsWith('window_'));
    // The one pair of buttons shown, uncovered, at the window's top right; then a press on each
    // and on the bar's free area.
    const check = async (page, screen) => {
        const before = (await windowOps(page)).length;
        const minimize = page.locator('.win-btn.win-min:visible');
        const closeBtn = page.locator('.win-btn.win-close:visible');
        assert.equal(await minimize.count(), 1, screen);
        assert.equal(await closeBtn.count(), 1, screen);
        assert.equal(await minimize.getAttribute('title'), 'Свернуть', screen);
        assert.equal(await closeBtn.getAttribute('title'), 'Закрыть', screen);
        const {width} = page.viewportSize();
        for (const button of [minimize, closeBtn]) {
            const box = await button.boundingBox();
            assert.ok(box.y >= 0 && box.y + box.height <= 46 && box.x + box.width <= width && box.x > width - 120,
                `${screen}: ${JSON.stringify(box)}`);
            const onTop = await page.evaluate(({x, y}) => document.elementFromPoint(x, y)?.closest('.win-btn') !== null,
                {x: box.x + box.width / 2, y: box.y + box.height / 2});
            assert.ok(onTop, `${screen}: a window button is covered`);
        }
        await minimize.click();
        await closeBtn.click();
        const free = (await minimize.boundingBox()).x - 200;
        assert.ok(await page.evaluate(({x}) => document.elementFromPoint(x, 20)?.closest('.titlebar, .winbar') !== null, {x: free}),
            `${screen}: no bar to move the window by`);
        // A quick click on the free area moves nothing; a press held and drawn past the
        // desktop's drag threshold (8 px) does.
        await page.mouse.click(free, 20);
        await page.mouse.move(free, 20);
        await page.mouse.down();
        await page.mouse.move(free + 5, 20);
        assert.deepEqual((await windowOps(page)).slice(before), ['window_minimize', 'window_close'], `${screen}: within the threshold`);
        await page.mouse.move(free + 12, 24);
        await page.mouse.move(free + 30, 30);
        await page.mouse.up();
        assert.deepEqual((await windowOps(page)).slice(before), ['window_minimize', 'window_close', 'window_start_dragging'], screen);
    };

    const {page, problems, close} = await rig.open('/index.html', {...signedOut, 'cmd:auth_state': {hold: true}});
    await page.locator('#splash').waitFor();
    await check(page, 'splash');
    await release(page, 'cmd:auth_state', {reply: false});
    await page.locator('#splash').waitFor({state: 'detached'});
    await check(page, 'sign-in');
    await page.locator('#lnkSignup').click();
    await page.locator('#loginBody #pass').waitFor();
    await check(page, 'sign-up');
    await page.locator('#lnkBack').click();
    await page.locator('#lnkReset').click();
    await page.locator('#lnkBack:visible').waitFor();
    await check(page, 'reset');
    assert.deepEqual(problems, []);
    await close();

    const main = await rig.open('/index.html', signedIn);
    await main.page.locator('#splash').waitFor({state: 'detached'});
    await check(main.page, 'main screen');
    assert.deepEqual(main.problems, []);
    await main.close();
});

// Where the desktop can neither minimise the window nor take it into a tray, the shell says so and
// no screen offers "Свернуть"; the page draws what the shell said last, and "Закрыть" stays.
test('"Свернуть" is offered as the shell says, on every screen, and follows its newest word', async () => {
    const minimize = '.win-btn.win-min:visible';
    const asked = (page) => page.waitForFunction(() => window.__fakeBridge.held['op:window_can_minimize']?.length > 0);
    const {page, problems, close} = await rig.open('/index.html', {...signedIn, 'op:window_can_minimize': {hold: true}});
    await asked(page);
    assert.equal(await page.locator(minimize).count(), 1, 'offered until the shell answers');
    await release(page, 'op:window_can_minimize', {reply: false});
    await page.locator(minimize).waitFor({state: 'detached'});
    await page.locator('#splash').waitFor({state: 'detached'});
    assert.equal(await page.locator('#winMin').count(), 1);
    assert.equal(await page.locator(minimize).count(), 0, 'the main screen');
    assert.equal(await page.locator('.win-btn.win-close:visible').count(), 1);
    await emitCoreEvent(page, 'window:can-minimize', true);
    assert.equal(await page.locator(minimize).count(), 1);
    await emitCoreEvent(page, 'window:can-minimize', false);
    assert.equal(await page.locator(minimize).count(), 0);
    assert.deepEqual(problems, []);
    await close();

    // The shell's word that comes while its answer is on the way is the newer.
    const late = await rig.open('/index.html', {...signedOut, 'op:window_can_minimize': {hold: true}});
    await asked(late.page);
    await emitCoreEvent(late.page, 'window:can-minimize', false);
    await emitCoreEvent(late.page, 'window:can-minimize', true);
    await release(late.page, 'op:window_can_minimize', {reply: false});
    await settleReplies(late.page);
    await late.page.locator('#splash').waitFor({state: 'detached'});
    assert.equal(await late.page.locator(minimize).count(), 1, 'the sign-in screen');
    assert.deepEqual(late.problems, []);
    await late.close();
});

// After a sign-in the main screen is built under a new splash; nothing of it is drawn until the
// splash leaves, so its loading state never shows through a splash the web view draws late.
test('the screen being built under a splash is not drawn until the splash leaves', async () => {
    const drawn = (page) => page.evaluate(() => getComputedStyle(document.getElementById('app')).visibility);
    const {page, problems, close} = await rig.open('/index.html', {
        ...signedOut,
        'cmd:auth_state': {replies: [{reply: false}, {reply: true}]},
        'cmd:login': {reply: null},
        'cmd:ota_check': {replies: [{reply: null}, {hold: true}]},
    });
    await page.locator('#login').waitFor();
    await page.locator('#splash').waitFor({state: 'detached'});
    assert.equal(await drawn(page), 'visible');
    await page.fill('#login', 'demo@velka.example');
    await page.fill('#password', 'demo-pass');
    await page.click('#submit');
    await untilSent(page, 'ota_check', 2);
    await page.locator('#app .approot').waitFor({state: 'attached'});
    assert.equal(await splashState(page), 'shown');
    assert.equal(await drawn(page), 'hidden');
    await release(page, 'cmd:ota_check', {reply: null});
    await page.locator('#splash').waitFor({state: 'detached'});
    assert.equal(await drawn(page), 'visible');
    assert.deepEqual(problems, []);
    await close();
});

// The page's faults go to the log "app" through the core: the message and the place in the page's
// code, nothing of the page's data.
test('console errors and unhandled rejections reach the core\'s log_page_error, message and place only', async () => {
    const {page, close} = await rig.open('/index.html', {...signedOut, 'cmd:ota_check': {error: 'нет сети'}}, {clock: true});
    await untilSent(page, 'log_page_error');
    await page.evaluate(() => {
        Promise.reject(new RangeError('too deep'));
        Promise.reject({password: 'secret'});
        console.error('own words', {password: 'secret'});
        queueMicrotask(() => {
            throw new TypeError('x is null');
        });
    });
    await untilSent(page, 'log_page_error', 5);
    const logged = (await sentCommands(page, 'log_page_error')).map((m) => m.args);
    const place = /^http:\/\/127\.0\.0\.1:\d+\/assets\/[\w-]+\.js:\d+:\d+$/;
    assert.equal(logged[0].message, 'ota startup check failed');
    assert.match(logged[0].location, place, 'the place of the call in the built page');
    assert.deepEqual(logged.slice(1).map((args) => args.message).sort(),
                     ['RangeError: too deep', 'TypeError: x is null', 'object rejected', 'own words']);
    assert.ok(!JSON.stringify(logged).includes('secret'));
    await close();
});
