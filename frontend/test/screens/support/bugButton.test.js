// The main screen's watch on support and developer replies, and the ladybird with its report form
// and thread, on the main screen and the sign-in screen.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {emitCoreEvent, finishAnimations, pageRig, release, rescript, screenshot, sentCommands, sentOps, untilSent} from '../../../testing/harness.js';
import {applyTestPalette, openMainScreen} from '../../../testing/screens.js';

const rig = pageRig({build: true});

const granted = {'op:notification_permission_granted': {reply: true}};
const openMain = (script = {}, options = {}) => openMainScreen(rig, {...granted, ...script}, options);

async function openSignIn(script = {}, {storage = null, dark = false} = {}) {
    const opened = await rig.open('/styled.html', script, {clock: true, storage});
    await applyTestPalette(opened.page, dark);
    await opened.page.evaluate(async () => {
        const {renderLoginView} = await import('/src/screens/signin/loginView.js');
        renderLoginView(document.getElementById('app'), () => {});
    });
    await opened.page.locator('#bugFab').waitFor();
    return opened;
}

const chimes = async (page) => (await page.evaluate(() => window.__fakeBridge.chimes.length)) / 2;
const notices = async (page) => (await sentOps(page)).filter((m) => m.op === 'notification_show').map((m) => m.args);
const marker = (page) => page.evaluate(() => localStorage.getItem('support_marker'));
const badgeShown = (page) => page.locator('#supportBadge').evaluate((b) => !b.hidden);
const operator = (createdAt) => ({role: 'operator', message: 'ответ', created_at: createdAt});

test('an old unseen operator reply: the badge at once and silently, the chime and notice with the core\'s first answer', async () => {
    const messages = [{role: 'user', message: 'вопрос', created_at: 't0'}, operator('t1'), operator('t2')];
    const {page, problems, close} = await openMain({
        'cmd:get_brand': {reply: {app_name: 'Velka Beta'}},
        'cmd:support_messages': {reply: messages},
    }, {storage: {support_marker: 't1|1'}});
    await untilSent(page, 'support_messages');
    await page.clock.runFor(10);
    assert.equal(await badgeShown(page), true);
    assert.equal(await chimes(page), 0);
    assert.deepEqual(await notices(page), []);
    assert.equal(await marker(page), 't1|1');

    // The page asks once; after that the core asks and tells.
    await page.clock.runFor(20000);
    assert.equal((await sentCommands(page, 'support_messages')).length, 1);
    await emitCoreEvent(page, 'support:messages', messages);
    assert.equal(await chimes(page), 1);
    assert.deepEqual(await notices(page), [{title: 'Поддержка Velka Beta', body: 'Оператор ответил вам'}]);
    assert.equal(await marker(page), 't2|2');
    await emitCoreEvent(page, 'support:messages', messages);
    assert.equal(await chimes(page), 1, 'announced once');

    // The support button marks what the polls saw as seen.
    await page.locator('#supportBtn').click();
    assert.equal(await badgeShown(page), false);
    assert.deepEqual(problems, []);
    await close();
});

test('the chat opened before the first poll answered: that poll stores its mark, silently', async () => {
    const {page, problems, close} = await openMain({'cmd:support_messages': {hold: true}}, {storage: {support_marker: 'old|1'}});
    await untilSent(page, 'support_messages');
    await page.locator('#supportBtn').click();
    await untilSent(page, 'support_messages', 2);
    await release(page, 'cmd:support_messages', {reply: [operator('t5')]});
    await page.clock.runFor(10);
    assert.equal(await marker(page), 't5|1');
    assert.equal(await badgeShown(page), false);
    await rescript(page, 'cmd:support_messages', {reply: [operator('t5')]});
    await release(page, 'cmd:support_messages', {reply: [operator('t5')]});
    await emitCoreEvent(page, 'support:messages', [operator('t5')]);
    assert.equal(await chimes(page), 0);
    assert.deepEqual(await notices(page), []);
    assert.deepEqual(problems, []);
    await close();
});

test('the chat opened from another view (not the support button) leaves the badge and the mark alone', async () => {
    const {page, problems, close} = await openMain({'cmd:support_messages': {reply: [operator('t9')]}},
                                                   {storage: {support_marker: 'old|1'}, views: {account: 'support'}});
    await untilSent(page, 'support_messages');
    await page.clock.runFor(10);
    assert.equal(await badgeShown(page), true);
    await page.locator('#accountBtn').click();
    await page.locator('#chat').waitFor();
    await page.clock.runFor(10);
    assert.equal(await marker(page), 'old|1');
    await page.locator('#tbBack').click();
    assert.equal(await badgeShown(page), true);
    assert.deepEqual(problems, []);
    await close();
});

const kThread = {
    has_unread: true,
    items: [
        {id: 1, message: 'Не работает <b>вход</b>', reply: 'Исправили в 0.2.33, <i>обновитесь</i>', replied_at: '2025-03-06T12:00:00Z', created_at: '2025-03-05T08:00:00Z'},
        {id: 2, message: 'А ещё медленно', reply: null, replied_at: null, created_at: '2025-03-07T08:00:00Z'},
    ],
};

test('an unread developer reply: the green dot, one chime and notice until it has been read', async () => {
    const {page, problems, close} = await openMain({'cmd:feedback_mine': {reply: kThread}});
    await untilSent(page, 'feedback_mine');
    await page.clock.runFor(10);
    assert.equal(await page.locator('#bugFab').evaluate((b) => b.classList.contains('unread')), true);
    assert.equal(await chimes(page), 1);
    assert.deepEqual(await notices(page), [{title: 'Velka VPN', body: 'Вам ответил разработчик — нажмите на божью коровку'}]);
    // The page asks once; after that the core asks and tells.
    await page.clock.runFor(60000);
    assert.equal((await sentCommands(page, 'feedback_mine')).length, 1);
    await emitCoreEvent(page, 'support:replies', kThread);
    assert.equal(await chimes(page), 1);

    await emitCoreEvent(page, 'support:replies', {...kThread, has_unread: false});
    assert.equal(await page.locator('#bugFab').evaluate((b) => b.classList.contains('unread')), false);
    await emitCoreEvent(page, 'support:replies', kThread);
    assert.equal(await chimes(page), 2, 'a new unread reply after reading is announced again');
    assert.deepEqual(problems, []);
    await close();
});

test('the ladybird on the main screen: the form without reports, the thread with them (and feedback_seen)', async () => {
    const {page, problems, close} = await openMain({'cmd:feedback_mine': {replies: [{reply: {has_unread: false, items: []}}]}});
    await untilSent(page, 'feedback_mine');
    await page.locator('#bugFab').click();
    await untilSent(page, 'feedback_mine', 2);
    await page.locator('.modal-title', {hasText: 'Сообщить об ошибке'}).waitFor();
    await page.locator('.modal-x').click();

    await rescript(page, 'cmd:feedback_mine', {reply: kThread});
    await page.locator('#bugFab').evaluate((b) => b.classList.add('unread'));
    await page.locator('#bugFab').click();
    await page.locator('.modal-title', {hasText: 'Ответ разработчика'}).waitFor();
    await untilSent(page, 'feedback_seen');
    assert.equal(await page.locator('#bugFab').evaluate((b) => b.classList.contains('unread')), false);
    const bubbles = await page.locator('#fbChat .bubble').evaluateAll((all) => all.map((b) => [
        b.classList.contains('me') ? 'me' : 'dev', b.querySelector('.bubble-label')?.textContent ?? '', b.querySelector('.bubble-text').textContent,
    ]));
    assert.deepEqual(bubbles, [
        ['me', '', 'Не работает <b>вход</b>'],
        ['dev', 'Разработчик', 'Исправили в 0.2.33, <i>обновитесь</i>'],
        ['me', '', 'А ещё медленно'],
    ]);
    assert.equal(await page.locator('#fbChat').evaluate((chat) => [...chat.childNodes].every((node) => node.classList?.contains('bubble'))), true);
    assert.equal(await page.locator('#fbReply').getAttribute('placeholder'), 'Продолжить переписку…');
    await finishAnimations(page);
    await screenshot(page, 'bug-thread-light');

    // Replies from the thread always carry the logs; the thread is read again after a send.
    await rescript(page, 'cmd:send_feedback', {replies: [{error: `Ошибка: ${'z'.repeat(200)}`}, {reply: 'sent'}]});
    await page.locator('#fbReply').fill('  спасибо  ');
    await page.locator('#fbReply').press('Enter');
    await page.locator('#fbNote:not([hidden])').waitFor();
    assert.equal(await page.locator('#fbNote').textContent(), `Не удалось отправить: Ошибка: ${'z'.repeat(132)}`);
    assert.equal(await page.locator('#fbReply').inputValue(), '  спасибо  ');
    const reads = (await sentCommands(page, 'feedback_mine')).length;
    await rescript(page, 'cmd:feedback_mine', {reply: {...kThread, items: [...kThread.items, {id: 3, message: 'спасибо', created_at: ''}]}});
    await page.locator('#fbSend').click();
    await untilSent(page, 'feedback_mine', reads + 1);
    await page.clock.runFor(10);
    assert.deepEqual((await sentCommands(page, 'send_feedback')).map((m) => m.args),
                     [{message: 'спасибо', attachLogs: true}, {message: 'спасибо', attachLogs: true}]);
    assert.equal(await page.locator('#fbNote').isHidden(), true);
    assert.equal(await page.locator('#fbReply').inputValue(), '');
    assert.equal(await page.locator('#fbChat .bubble').count(), 4);
    assert.deepEqual(problems, []);
    await close();
});

test('the report form: an empty text, queued while signed out, sent and closed after 2,000 ms, a failure', async () => {
    const {page, problems, close} = await openSignIn({'cmd:send_feedback': {replies: [{reply: 'queued', after: 50}, {error: 'x'.repeat(300)}, {reply: 'sent'}]}});
    await page.locator('#bugFab').click();
    await page.locator('#bugText').waitFor();
    assert.equal(await page.locator('#bugText').evaluate((t) => t === document.activeElement), true);
    assert.equal(await page.locator('#bugLogs').isChecked(), true);
    await page.locator('#bugSend').click();
    assert.equal(await page.locator('#bugNote').textContent(), 'Опишите проблему хотя бы в двух словах');
    assert.deepEqual(await sentCommands(page, 'send_feedback'), []);
    await finishAnimations(page);
    await screenshot(page, 'bug-form-light');

    await page.locator('#bugText').fill('  не проходит регистрация  ');
    await page.locator('#bugLogs').uncheck();
    await page.locator('#bugSend').click();
    await untilSent(page, 'send_feedback');
    assert.equal(await page.locator('#bugSend').textContent(), 'Отправляем…');
    assert.equal(await page.locator('#bugSend').isDisabled(), true);
    await page.clock.runFor(60);
    assert.equal(await page.locator('.bug-done-title').textContent(), 'Отчёт сохранён');
    assert.equal(await page.locator('.bug-done-text').textContent(), 'Отправится автоматически после входа в аккаунт.');
    assert.deepEqual((await sentCommands(page, 'send_feedback'))[0].args, {message: 'не проходит регистрация', attachLogs: false});
    assert.equal((await sentCommands(page, 'feedback_mine')).length, 0, 'the sign-in screen always opens the form');
    await page.clock.runFor(1900);
    assert.equal(await page.locator('.modal-overlay').count(), 1);
    await page.clock.runFor(200);
    assert.equal(await page.locator('.modal-overlay').count(), 0);

    await page.locator('#bugFab').click();
    await page.locator('#bugText').fill('второй');
    await page.locator('#bugSend').click();
    await page.locator('#bugNote:not([hidden])').waitFor();
    assert.equal(await page.locator('#bugNote').textContent(), `Не удалось отправить: ${'x'.repeat(140)}`);
    assert.equal(await page.locator('#bugSend').textContent(), 'Отправить');
    assert.equal(await page.locator('#bugSend').isDisabled(), false);
    await page.locator('#bugSend').click();
    await page.locator('.bug-done').waitFor();
    assert.equal(await page.locator('.bug-done-title').textContent(), 'Отчёт отправлен');
    assert.equal(await page.locator('.bug-done-text').textContent(), 'Спасибо! Если понадобится, разработчик ответит прямо в приложении.');
    await finishAnimations(page);
    await screenshot(page, 'bug-form-done-light');
    assert.deepEqual(problems, []);
    await close();
});

const fabBox = (page) => page.locator('#bugFab').evaluate((b) => ({left: parseFloat(b.style.left), top: parseFloat(b.style.top)}));

test('dragging: under 6 px is a press; a drop snaps to the nearer side and is remembered; a resize snaps again', async () => {
    const {page, problems, close} = await openSignIn();
    // Default: the right edge, 0.65 of the height (1040 × 680: bounds 992 and 632).
    assert.deepEqual(await fabBox(page), {left: 992, top: 10 + 0.65 * 622});
    const start = await fabBox(page);
    const centre = {x: start.left + 19, y: start.top + 19};

    await page.mouse.move(centre.x, centre.y);
    await page.mouse.down();
    await page.mouse.move(centre.x - 3, centre.y + 4);
    await page.mouse.up();
    await page.locator('.modal-title', {hasText: 'Сообщить об ошибке'}).waitFor();
    await page.locator('.modal-x').click();

    await page.mouse.move(centre.x, centre.y);
    await page.mouse.down();
    await page.mouse.move(700, 300, {steps: 4});
    assert.equal(await page.locator('#bugFab').evaluate((b) => b.classList.contains('dragging')), true);
    await page.mouse.move(520 - 19 - 1, 200, {steps: 4});
    await page.mouse.up();
    // The glide to the edge runs in real time.
    await finishAnimations(page);
    assert.equal(await page.locator('.modal-overlay').count(), 0, 'a drag is no press');
    const dropped = await fabBox(page);
    assert.equal(dropped.left, 10, 'just left of the middle: the left edge');
    const position = await page.evaluate(() => JSON.parse(localStorage.getItem('bug_fab_pos')));
    assert.equal(position.x, 0);
    assert.ok(Math.abs(position.y - (dropped.top - 10) / 622) < 1e-4, JSON.stringify([position, dropped]));

    await page.setViewportSize({width: 900, height: 500});
    await page.mouse.move(10 + 19, dropped.top + 19);
    await page.mouse.down();
    await page.mouse.move(460, dropped.top - 40, {steps: 4});
    await page.mouse.up();
    const onRight = await fabBox(page);
    assert.equal(onRight.left, 852, 'right of the middle: the right edge');
    await page.setViewportSize({width: 700, height: 300});
    // The window's resize event reaches the page after the new size: wait for it to be handled.
    await page.waitForFunction((left) => parseFloat(document.getElementById('bugFab').style.left) !== left,
                               onRight.left, {polling: 10, timeout: 2000}).catch(() => {});
    assert.deepEqual(await fabBox(page), {left: 652, top: Math.min(onRight.top, 252)});
    assert.deepEqual(problems, []);
    await close();

    // A restart puts it on the same side at the same relative height.
    const storage = {bug_fab_pos: JSON.stringify({x: 0, y: 0.25})};
    const again = await openSignIn({}, {storage});
    assert.deepEqual(await fabBox(again.page), {left: 10, top: 10 + 0.25 * 622});
    await again.close();
    for (const bad of ['{"x":"1","y":0}', 'not json', '{"x":5,"y":-3}']) {
        const other = await openSignIn({}, {storage: {bug_fab_pos: bad}});
        const expected = bad.startsWith('{"x":5') ? {left: 992, top: 10} : {left: 992, top: 10 + 0.65 * 622};
        assert.deepEqual(await fabBox(other.page), expected, bad);
        await other.close();
    }
});

// One dialog at a time: while one stands the ladybird lies under its veil with the rest of the page.
// The ladybird rests 10 px from either edge of the window; the screens keep its column free, so it
// covers no edge of their content: the no-subscription card, the logs' box with its scroll bar, and
// the sign-in screen with its scroll bar (it scrolls at the smallest size while the tunnel's notice
// shows).
test('the ladybird covers no content: the no-subscription card, the logs\' box, the sign-in screen; either side, the smallest window too', async () => {
    const logs = Array.from({length: 300}, (_, i) => `[t] строка ${i} длинного журнала, которая идёт почти во всю ширину окна и дальше`).join('\n');
    const tunnelUp = {
        state: 'connected', error: null, code: null, block: false, service: 'up', service_error: null, singbox_missing: false,
        connection: {kind: 'vless', server: 'de-1', name: 'Германия', flag: '🇩🇪', since: 1},
    };
    const main = (storage) => openMain({
        'cmd:get_services': {reply: []},
        'cmd:list_logs': {reply: ['app']},
        'cmd:read_log': {reply: logs},
    }, {storage, views: {account: 'logs'}});
    const signIn = (storage) => openSignIn({'cmd:vpn_status': {reply: tunnelUp}}, {storage});
    // [what, the screen, the content's selector, the way to it]
    const screens = [
        ['the no-subscription card', main, '.nosub-offer', async () => {}],
        ['the logs\' box', main, '#logBox', async (page) => {
            await page.locator('#accountBtn').click();
            await page.locator('#logBox').waitFor();
            await untilSent(page, 'read_log');
            await page.clock.runFor(50);
        }],
        ['the sign-in screen', signIn, '.login-wrap', async (page, size) => {
            await page.locator('#tunnelNotice:not([hidden])').waitFor();
            if (size.height === 580) {
                const scrolls = await page.locator('.login-wrap').evaluate((e) => e.scrollHeight > e.clientHeight);
                assert.ok(scrolls, 'the sign-in screen scrolls at the smallest size');
            }
        }],
    ];
    for (const [what, open, selector, reach] of screens) {
        for (const size of [{width: 880, height: 580}, {width: 1040, height: 680}]) {
            for (const x of [1, 0]) {
                const {page, problems, close} = await open({bug_fab_pos: JSON.stringify({x, y: 0.65})});
                await page.setViewportSize(size);
                await reach(page, size);
                const content = page.locator(selector);
                await content.waitFor();
                await finishAnimations(page);
                const [box, bug] = [await content.boundingBox(), await page.locator('#bugFab').boundingBox()];
                const apart = box.x + box.width <= bug.x || bug.x + bug.width <= box.x ||
                    box.y + box.height <= bug.y || bug.y + bug.height <= box.y;
                assert.ok(apart, `${what}, ${size.width}×${size.height}, ${x ? 'right' : 'left'}: ${JSON.stringify([box, bug])}`);
                assert.deepEqual(problems, []);
                await close();
            }
        }
    }
});

// The system's tooltip of a title is cut where the ladybird meets the window's edge: the page
// draws the hint inside the window instead, on either side, and a press takes it away.
test('the ladybird\'s hint stands inside the window on either side, and goes with a press', async () => {
    for (const dark of [false, true]) {
        for (const x of [1, 0]) {
            const {page, problems, close} = await openMain({}, {dark, storage: {bug_fab_pos: JSON.stringify({x, y: 0.65})}});
            for (const [width, height] of [[880, 580], [1040, 680]]) {
                const name = `${width}×${height} ${x ? 'right' : 'left'} ${dark ? 'dark' : 'light'}`;
                await page.setViewportSize({width, height});
                await page.mouse.move(5, 5);
                assert.equal(await page.locator('#bugFab').getAttribute('title'), null, name);
                await page.locator('#bugFab').hover();
                await page.clock.runFor(600);
                const tip = page.locator('.page-tip');
                assert.equal(await tip.textContent(), 'Сообщить об ошибке', name);
                const box = await tip.boundingBox();
                assert.ok(box.x >= 8 && box.y >= 8 && box.x + box.width <= width - 8 && box.y + box.height <= height - 8,
                          `${name}: ${JSON.stringify(box)}`);
                if (width === 880 && x === 1) await screenshot(page, `bug-tip-880-${dark ? 'dark' : 'light'}`);
                await page.mouse.down();
                assert.equal(await tip.count(), 0, name);
                await page.mouse.up();
                // The press opened the report form; Esc closes it.
                await page.locator('.modal-overlay').waitFor();
                await page.keyboard.press('Escape');
                await page.clock.runFor(500);
                await page.locator('.modal-overlay').waitFor({state: 'detached'});
            }
            assert.deepEqual(problems, []);
            await close();
        }
    }
});

test('a modal open: the ladybird waits under its veil, outside the application root', async () => {
    const {page, problems, close} = await openMain();
    const {left, top} = await fabBox(page);
    const hit = () => page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('#bugFab, .modal-overlay')?.className ?? null,
                                    [left + 19, top + 19]);
    assert.equal(await hit(), 'bugfab');
    await page.locator('#logoutBtn').click();
    await page.locator('.modal-overlay').waitFor();
    assert.equal(await hit(), 'modal-overlay');
    assert.equal(await page.locator('#bugFab').evaluate((b) => b.closest('#app')), null, 'outside the application root');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.modal-overlay').count(), 0);
    assert.equal(await hit(), 'bugfab');
    assert.equal(await page.locator('#bugFab').evaluate((b) => getComputedStyle(b).zIndex), '900');
    assert.deepEqual(problems, []);
    await close();
});

test('one ladybird at a time: the main screen\'s replaces the sign-in screen\'s, and leaves with its screen', async () => {
    const {page, problems, close} = await openSignIn();
    await page.evaluate(async () => {
        const {renderMainView, stopMainView} = await import('/src/screens/main/mainView.js');
        const {stopLoginView} = await import('/src/screens/signin/loginView.js');
        renderMainView(document.getElementById('app'), {toggleTheme() {}, onLogout() {}});
        stopLoginView();
        window.__stopMain = stopMainView;
    });
    assert.equal(await page.locator('#bugFab').count(), 1);
    await page.evaluate(() => window.__stopMain());
    assert.equal(await page.locator('#bugFab').count(), 0);
    assert.deepEqual(problems, []);
    await close();
});

// A running CSS animation keeps the web view drawing frames for as long as it runs, so the rock is
// posed by a timer and no endless animation runs.
test('the ladybird rocks by a timer: three poses a second after it is seen and every 16 s, nothing running between, none while hidden or with less motion', async () => {
    const {page, problems, close} = await openSignIn();
    const pose = () => page.locator('#bugFab').evaluate((b) => b.dataset.pose ?? 'rest');
    const endless = () => page.evaluate(() => document.getAnimations().filter((a) => a.effect?.getTiming().iterations === Infinity).length);
    // [time moved by, the pose then]
    const steps = [
        [900, 'rest'], [100, 'left'], [500, 'upright'], [500, 'right'], [500, 'rest'],
        [14400, 'rest'], [100, 'left'], [1500, 'rest'],
    ];
    for (const [by, expected] of steps) {
        await page.clock.runFor(by);
        assert.equal(await pose(), expected, `${by}`);
        assert.equal(await endless(), 0, `${by}`);
    }
    // Poses the page sets from now on.
    await page.locator('#bugFab').evaluate((b) => {
        window.__poses = [];
        new MutationObserver(() => window.__poses.push(b.dataset.pose ?? 'rest')).observe(b, {attributeFilter: ['data-pose']});
    });
    const poses = () => page.evaluate(() => window.__poses.splice(0));
    await emitCoreEvent(page, 'window:visibility', 'hidden');
    await page.clock.runFor(40000);
    assert.deepEqual(await poses(), []);
    // Seen again: the first rock a second later.
    await emitCoreEvent(page, 'window:visibility', 'visible');
    await page.clock.runFor(2600);
    assert.deepEqual(await poses(), ['left', 'upright', 'right', 'rest']);

    await page.emulateMedia({reducedMotion: 'reduce'});
    await page.evaluate(async () => {
        const {renderLoginView, stopLoginView} = await import('/src/screens/signin/loginView.js');
        stopLoginView();
        renderLoginView(document.getElementById('app'), () => {});
    });
    await page.locator('#bugFab').evaluate((b) => {
        window.__poses = [];
        new MutationObserver(() => window.__poses.push(b.dataset.pose ?? 'rest')).observe(b, {attributeFilter: ['data-pose']});
    });
    await page.clock.runFor(40000);
    assert.deepEqual(await poses(), []);
    assert.deepEqual(problems, []);
    await close();
});

test('screenshots: the ladybird on both screens, light and dark', async () => {
    for (const dark of [false, true]) {
        const theme = dark ? 'dark' : 'light';
        const signIn = await openSignIn({'cmd:send_feedback': {reply: 'sent'}}, {dark});
        await finishAnimations(signIn.page);
        await screenshot(signIn.page, `bug-ladybird-signin-${theme}`);
        if (dark) {
            await signIn.page.locator('#bugFab').click();
            await signIn.page.locator('#bugText').fill('После обновления не открывается окно входа');
            await finishAnimations(signIn.page);
            await screenshot(signIn.page, 'bug-form-dark');
            await signIn.page.locator('#bugSend').click();
            await signIn.page.locator('.bug-done').waitFor();
            await finishAnimations(signIn.page);
            await screenshot(signIn.page, 'bug-form-done-dark');
        }
        await signIn.close();
        const main = await openMain({'cmd:feedback_mine': {reply: kThread}}, {dark});
        await main.page.locator('#bugFab.unread').waitFor();
        await finishAnimations(main.page);
        await screenshot(main.page, `bug-ladybird-main-${theme}`);
        if (dark) {
            await main.page.locator('#bugFab').click();
            await main.page.locator('#fbChat').waitFor();
            await finishAnimations(main.page);
            await screenshot(main.page, 'bug-thread-dark');
        }
        assert.deepEqual([...signIn.problems, ...main.problems], []);
        await main.close();
    }
});
