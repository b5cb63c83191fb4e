import assert from 'node:assert/strict';
import {test} from 'node:test';

import {finishAnimations, heldCount, pageRig, release, rescript, screenshot, sentCommands, settleReplies, untilSent} from '../../../testing/harness.js';
import {accountScript} from '../../../testing/account.js';
import {openMainScreen} from '../../../testing/screens.js';

const rig = pageRig({build: true});

const kServices = [
    {category: 'wg', name: '🇳🇱 WG · Нидерланды', user_service_id: 21, expire: '2025-04-01 10:00:00', status: 'Active'},
    {category: 'vless', name: 'VLESS Германия', user_service_id: 22, expire: null, status: 'active'},
    {category: 'tv', name: 'Телевизор', user_service_id: 23, expire: null, status: 'active'},
    {category: 'wg', name: 'WireGuard', user_service_id: 24, expire: '2025-05-02', status: 'suspended'},
];

const kAccount = {
    'cmd:get_subscription': {reply: {shm_user_id: 1234, balance: 100, bonus: 50}},
    'cmd:get_services': {reply: kServices},
    'cmd:get_login': {reply: 'user@example.com'},
    'cmd:get_branding': {reply: {news_channel_url: 'https://t.me/velka', support_url: null}},
    'cmd:get_settings': {reply: {kill_switch: false, wg_mtu: 1400, wg_keepalive: null}},
    'cmd:autostart_status': {reply: false},
    'cmd:app_version': {reply: '0.2.32'},
};

// The main screen with the account view open on its first tab.
async function openAccount(script = {}, options = {}) {
    const opened = await openMainScreen(rig, {...accountScript(), ...kAccount, ...script}, options);
    const {page} = opened;
    // The main screen asks first; its answers come first in the tests' reply lists.
    await untilSent(page, 'get_services');
    await page.locator('#accountBtn').click();
    await page.locator('.tabbody .acct-card').first().waitFor();
    await page.clock.runFor(20);
    return opened;
}

// A tab, with the answers to what it asks on drawing.
async function openTab(page, label) {
    await page.locator('.acct-tab', {hasText: label}).click();
    await page.locator('.acct-tab.on', {hasText: label}).waitFor();
    await settleReplies(page);
}

const cardOf = (page, caption) => page.locator('.acct-card', {has: page.locator(`.cap:text-is("${caption}")`)});
const toasts = (page) => page.locator('.toast-note').evaluateAll((notes) => notes.map((n) => [n.textContent, n.classList.contains('ok') ? 'ok' : 'error']));
const pills = (page) => page.locator('.pillsw').evaluateAll((ps) => ps.map((p) => p.classList.contains('on')));


async function shoot(page, name) {
    await finishAnimations(page);
    await screenshot(page, name);
}

// Only one view transition runs at a time, and a press of the back button during one is dropped:
// the view's data must not hold the transition, or a slow backend would make the button dead.
test('the back button leaves the view while its data still loads', async () => {
    const {page, problems, close} = await openMainScreen(rig, {...accountScript(), ...kAccount});
    await untilSent(page, 'get_services');
    await rescript(page, 'cmd:get_subscription', {hold: true});
    await page.locator('#accountBtn').click();
    await page.locator('.acct-loading').waitFor();
    while (await heldCount(page, 'cmd:get_subscription') === 0) await page.waitForTimeout(15);
    await page.locator('#tbBack').click();
    await page.locator('.view-root').waitFor({state: 'detached'});
    assert.equal(await page.locator('#shell').isVisible(), true);
    // The answer that comes after the view has gone draws nothing.
    await release(page, 'cmd:get_subscription', {reply: {shm_user_id: 1234, balance: 100, bonus: 50}});
    await page.clock.runFor(20);
    assert.equal(await page.locator('.acct-view').count(), 0);
    assert.deepEqual(problems, []);
    await close();
});

test('opening: name, subtitle, five tabs; the profile\'s links with and without a news channel', async () => {
    for (const [dark, branding] of [[false, kAccount['cmd:get_branding']], [true, {reply: {news_channel_url: null}}]]) {
        const {page, problems, close} = await openAccount({'cmd:get_branding': branding}, {dark});
        assert.equal(await page.locator('#acctName').textContent(), 'user@example.com');
        assert.equal(await page.locator('#acctSubtitle').textContent(), 'ID 1234 · Баланс: 100 ₽ · Бонусы: 50');
        assert.deepEqual(await page.locator('.acct-tab').allTextContents(), ['Профиль', 'Подписки', 'История', 'Экосистема', 'Настройки']);
        assert.equal(await page.locator('.acct-tab.on').textContent(), 'Профиль');
        assert.equal(await page.locator('.acct-ref').inputValue(), 'https://my.velka-vpn.example/register?ref=1234');
        const links = await cardOf(page, 'Ссылки').locator('.acct-links > .linkbtn').allTextContents();
        assert.deepEqual(links, dark ? ['Поддержка', 'Оставить отзыв'] : ['Поддержка', 'Новости — наш канал в Telegram', 'Оставить отзыв']);
        if (!dark) {
            await cardOf(page, 'Ссылки').locator('.linkbtn', {hasText: 'Новости'}).click();
            await untilSent(page, 'open_external');
            assert.deepEqual((await sentCommands(page, 'open_external'))[0].args, {url: 'https://t.me/velka'});
        }
        await shoot(page, `account-profile-${dark ? 'dark' : 'light'}`);
        await page.locator('.acct-links .linkbtn', {hasText: 'Поддержка'}).click();
        await page.locator('#tbTitle:text-is("Поддержка")').waitFor();
        assert.deepEqual(problems, []);
        await close();
    }
});

test('a failed load falls back part by part; the subtitle reads the balance as 0', async () => {
    const {page, problems, close} = await openAccount({
        'cmd:get_subscription': {error: 'Нет связи с сервером. Проверьте интернет.'},
        'cmd:get_services': {error: 'x'},
        'cmd:get_branding': {error: 'x'},
        'cmd:get_settings': {error: 'x'},
        'cmd:get_login': {reply: null},
    });
    assert.equal(await page.locator('#acctName').textContent(), 'Аккаунт');
    assert.equal(await page.locator('#acctSubtitle').textContent(), 'Баланс: 0 ₽');
    await openTab(page, 'Подписки');
    assert.equal(await page.locator('.tabbody').textContent(), 'Подписок нет.');
    assert.deepEqual(problems, []);
    await close();
});

test('feedback: the trimmed text with the logs box; thanks and an empty field; a failure shows its first 120 characters', async () => {
    const failure = 'Е'.repeat(150);
    const {page, problems, close} = await openAccount({'cmd:send_feedback': {replies: [{reply: 'queued'}, {error: failure}]}});
    await page.locator('.linkbtn', {hasText: 'Оставить отзыв'}).click();
    const text = page.locator('.fb-text');
    const send = page.locator('.fb-send');
    await text.fill('   ');
    await send.click();
    assert.deepEqual(await sentCommands(page, 'send_feedback'), []);
    await text.fill('  текст ');
    await page.locator('#fbLogs').check();
    await send.click();
    await page.locator('.fb-form .acct-note.ok').waitFor();
    assert.equal(await page.locator('.fb-form .acct-note').textContent(), 'Спасибо за отзыв!');
    // Where the user is looking: the thanks is in view, not below the fold.
    const thanks = await page.locator('.fb-form .acct-note').boundingBox();
    assert.ok(await page.evaluate(({x, y}) => document.elementFromPoint(x, y)?.classList.contains('acct-note'),
        {x: thanks.x + 5, y: thanks.y + thanks.height / 2}), `the thanks is out of view: ${JSON.stringify(thanks)}`);
    assert.equal(await text.inputValue(), '');
    assert.deepEqual((await sentCommands(page, 'send_feedback'))[0].args, {message: 'текст', attachLogs: true});
    await text.fill('ещё');
    await send.click();
    await page.locator('.fb-form .acct-note.err').waitFor();
    assert.equal(await page.locator('.fb-form .acct-note').textContent(), failure.slice(0, 120));
    assert.equal(await send.isEnabled(), true);
    assert.equal(await text.inputValue(), 'ещё');
    assert.deepEqual(problems, []);
    await close();
});

test('subscriptions: groups by kind with counts, other kinds left out, titles without the kind word, status after the date', async () => {
    for (const dark of [false, true]) {
        const {page, problems, close} = await openAccount({}, {dark});
        await openTab(page, 'Подписки');
        assert.deepEqual(await page.locator('.subs-grp').allTextContents(), ['WireGuard · 2', 'VLESS · 1']);
        const rows = await page.locator('.subs-list .row-item').evaluateAll((rows) => rows.map((r) => [
            r.querySelector('.t1').textContent, r.querySelector('.t2')?.textContent ?? null]));
        assert.deepEqual(rows, [['Нидерланды', 'до 01.04.2025'], ['WireGuard', 'до 02.05.2025 · suspended'], ['Германия', null]]);
        await shoot(page, `account-subscriptions-${dark ? 'dark' : 'light'}`);
        assert.deepEqual(problems, []);
        await close();
    }
});

test('deleting a subscription: removed, still listed, refused with and without a text', async () => {
    const after = kServices.filter((s) => s.user_service_id !== 21);
    const long = 'Ошибка '.repeat(40);
    // [delete_service step, services afterwards, toast]
    const cases = [
        [{reply: null}, after, ['Подписка удалена', 'ok']],
        [{reply: null}, kServices, ['Запрос отправлен, но подписка пока активна. Если не исчезнет — напишите в поддержку.', 'error']],
        [{error: ''}, kServices, ['Не удалось удалить подписку', 'error']],
        [{error: long}, kServices, [long.slice(0, 160), 'error']],
    ];
    for (const [step, services, toast] of cases) {
        const {page, problems, close} = await openAccount({
            'cmd:delete_service': step,
            'cmd:get_services': {replies: [{reply: kServices}, {reply: kServices}, {reply: services}]},
        });
        await untilSent(page, 'get_services', 2);
        await openTab(page, 'Подписки');
        // The button's hint is the page's, and goes with the press: the system's stayed drawn over
        // the question.
        const remove = page.locator('.row-item[data-usid="21"] .acct-del');
        assert.equal(await remove.getAttribute('title'), null);
        await remove.hover();
        await page.clock.runFor(600);
        assert.equal(await page.locator('.page-tip').textContent(), 'Удалить подписку');
        await remove.click();
        assert.equal(await page.locator('.page-tip').count(), 0);
        assert.equal(await page.locator('.confirm-text').textContent(), 'Удалить эту подписку (WireGuard)? Действие необратимо.');
        await page.locator('.confirm-actions .btn-cta:text-is("Удалить")').click();
        await page.locator('.toast-note').waitFor();
        assert.deepEqual(await toasts(page), [toast]);
        assert.deepEqual((await sentCommands(page, 'delete_service'))[0].args, {userServiceId: 21});
        assert.equal(await page.locator('.row-item[data-usid="21"]').count(), services === after ? 0 : 1);
        if ('error' in step) assert.equal(await page.locator('.row-item[data-usid="21"] .acct-del').isEnabled(), true);
        await page.clock.runFor(toast[1] === 'ok' ? 2400 : 4200);
        assert.equal(await page.locator('.toast-note').count(), 0);
        assert.deepEqual(problems, []);
        await close();
    }
});

test('history: the bound cards, and amounts from pay_log for payments without one', async () => {
    const moscow = (time) => String(Date.parse(`2025-03-01T${time}+03:00`));
    const payLog = JSON.stringify([
        {ts: Number(moscow('12:15:00')), amount: 990, name: 'Год'},
        {ts: Number(moscow('12:10:00')), amount: 300, name: 'Месяц'},
    ]);
    for (const dark of [false, true]) {
        const {page, problems, close} = await openAccount({
            'cmd:autopay_list': {replies: [{reply: [{paysystem: 'card', name: 'Visa •• 4242', active: true}, {paysystem: 'card', name: 'Mir', active: true}]}, {reply: []}]},
            'cmd:payments_history': {reply: [
                {id: 1, amount: 0, date: '2025-03-01 12:00:00', status: 'paid', description: 'Оплата <b>тарифа</b>'},
                {id: 2, amount: 0, date: '2025-03-01 12:00:00', status: null, description: null},
                {id: 3, amount: 1500, date: '2025-02-20 09:00:00', status: 'paid', description: null},
            ]},
        }, {dark, storage: {pay_log: payLog}});
        await openTab(page, 'История');
        await page.locator('.autopay-note:text-is("Привязана карта: Visa •• 4242 · карт: 2.")').waitFor();
        await page.locator('.acct-pay').first().waitFor();
        const rows = await page.locator('.acct-pay').evaluateAll((rows) => rows.map((r) => [...r.children].map((c) => c.textContent)));
        assert.deepEqual(rows, [
            ['300 ₽', '01.03.2025 · оплачен', 'Оплата <b>тарифа</b>'],
            ['Платёж', '01.03.2025'],
            ['1\u00a0500 ₽', '20.02.2025 · оплачен'],
        ]);
        await shoot(page, `account-history-${dark ? 'dark' : 'light'}`);
        if (!dark) {
            await page.locator('.linkbtn', {hasText: 'Отвязать карту'}).click();
            assert.equal(await page.locator('.confirm-text').textContent(), 'Отвязать автоплатёж (привязанную карту)?');
            await page.locator('.confirm-actions .btn-cta:text-is("Отвязать")').click();
            await page.locator('.autopay-note:text-is("Привязанных карт нет.")').waitFor();
            assert.equal(await page.locator('.linkbtn', {hasText: 'Отвязать карту'}).isHidden(), true);
            assert.equal((await sentCommands(page, 'autopay_cancel')).length, 1);
        }
        assert.deepEqual(problems, []);
        await close();
    }
});

test('history failures: no cards; the history\'s error in the danger colour, cut to 160 characters', async () => {
    const long = 'ж'.repeat(200);
    const {page, problems, close} = await openAccount({
        'cmd:autopay_list': {error: 'x'},
        'cmd:payments_history': {error: long},
    });
    await openTab(page, 'История');
    await page.locator('.autopay-note:text-is("Привязанных карт нет.")').waitFor();
    await page.locator('.acct-history .acct-note.err').waitFor();
    assert.equal(await page.locator('.acct-history').textContent(), long.slice(0, 160));
    assert.equal(await page.locator('.linkbtn', {hasText: 'Отвязать карту'}).isHidden(), true);
    assert.deepEqual(problems, []);
    await close();
});

test('TV pairing: the code is formatted as typed, "Связать" needs eight digits, success and failure', async () => {
    const long = 'т'.repeat(200);
    const {page, problems, close} = await openAccount({'cmd:tv_pair_confirm': {replies: [{error: long}, {reply: 'tv-1'}]}}, {dark: true});
    await openTab(page, 'Экосистема');
    await page.locator('.tv-open').click();
    const field = page.locator('.tv-code');
    const pair = page.locator('.tv-pair');
    // [typed, shown, enabled]
    for (const [typed, shown, enabled] of [['1234 5678', '1234-5678', true], ['1234567', '1234-567', false], ['123456789', '1234-5678', true]]) {
        await field.fill(typed);
        assert.deepEqual([await field.inputValue(), await pair.isEnabled()], [shown, enabled], typed);
    }
    await shoot(page, 'account-tv-dark');
    await field.press('Enter');
    await page.locator('.tv-form .acct-note.err').waitFor();
    assert.equal(await page.locator('.tv-form .acct-note').textContent(), long.slice(0, 180));
    assert.equal(await pair.isEnabled(), true);
    await pair.click();
    await page.locator('.tv-form .acct-note.ok').waitFor();
    assert.equal(await page.locator('.tv-form .acct-note').textContent(), '✅ ТВ привязан. Перезапусти приложение на телевизоре.');
    assert.deepEqual([await field.inputValue(), await pair.isEnabled()], ['', false]);
    assert.deepEqual((await sentCommands(page, 'tv_pair_confirm')).map((m) => m.args.code), ['1234-5678', '1234-5678']);
    assert.deepEqual(problems, []);
    await close();
});

const kQr = '<svg xmlns="http://www.w3.org/2000/svg" width="232" height="232" viewBox="0 0 29 29"><rect width="29" height="29" fill="#ffffff"/><path d="M4 4h7v7H4zM18 4h7v7h-7zM4 18h7v7H4zM14 14h2v2h-2z" fill="#0b0b0c"/></svg>';

test('the Android QR: without a link, a failed look-up, and the code with its buttons, loaded once per view', async () => {
    // [check_update step, what the reveal area reads]
    const cases = [
        [{reply: {version_code: 0, version: '', url: '', changelog: null, required: false}}, 'Ссылка недоступна.'],
        [{error: 'Нет связи с сервером. Проверьте интернет.'}, 'Не удалось получить ссылку.'],
    ];
    for (const [step, text] of cases) {
        const {page, problems, close} = await openAccount({'cmd:check_update': step});
        await openTab(page, 'Экосистема');
        await page.locator('.qr-open').click();
        await page.locator(`.qr-reveal :text-is("${text}")`).waitFor();
        assert.deepEqual(await sentCommands(page, 'qr_svg'), []);
        assert.deepEqual(problems, []);
        await close();
    }

    for (const dark of [false, true]) {
        const url = 'https://example.com/app.apk';
        const {page, problems, close} = await openAccount({
            'cmd:check_update': {reply: {version_code: 45, version: '1.2.3', url, changelog: null, required: false}},
            'cmd:qr_svg': {reply: kQr},
        }, {dark});
        await openTab(page, 'Экосистема');
        await page.locator('.qr-open').click();
        await page.locator('.qr-box img.qr-img').waitFor();
        assert.equal(await page.locator('.qr-box svg').count(), 0, 'the SVG is an image, not mark-up');
        assert.match(await page.locator('.qr-img').getAttribute('src'), /^data:image\/svg\+xml;charset=utf-8,%3Csvg/);
        assert.ok(await page.locator('.qr-img').evaluate((img) => img.decode().then(() => img.naturalWidth)) > 0);
        assert.deepEqual(await page.locator('.qr-actions .linkbtn').allTextContents(), ['Открыть', 'Скопировать']);
        assert.equal(await page.locator('.qr-reveal > .acct-line').textContent(), 'Наведи телефон · v1.2.3');
        assert.deepEqual((await sentCommands(page, 'qr_svg'))[0].args, {text: url});
        // The iOS card stays under the TV card, whole, beside the grown Android card.
        const ios = page.locator('.acct-card', {hasText: 'iOS-приложение'});
        const [tvBox, iosBox] = [await page.locator('.acct-card', {hasText: 'Связать с ТВ'}).boundingBox(), await ios.boundingBox()];
        assert.ok(iosBox.x === tvBox.x && iosBox.y > tvBox.y && iosBox.y + iosBox.height <= 680, JSON.stringify(iosBox));
        await shoot(page, `account-android-${dark ? 'dark' : 'light'}`);
        if (!dark) {
            await page.locator('.qr-actions .linkbtn', {hasText: 'Открыть'}).click();
            await untilSent(page, 'open_external');
            assert.deepEqual((await sentCommands(page, 'open_external'))[0].args, {url});
            await page.locator('.qr-actions .linkbtn', {hasText: 'Скопировать'}).click();
            // Copying throws or succeeds by the browser's rules; either way the link is handed on.
            const labels = () => page.locator('.qr-actions .linkbtn').allTextContents();
            const copied = (await labels()).filter((label) => label === 'Скопировано').length;
            const opened = (await sentCommands(page, 'open_external')).length;
            assert.ok(copied === 1 || opened === 2, `${copied} ${opened}`);
            await page.clock.runFor(1500);
            assert.deepEqual(await labels(), ['Открыть', 'Скопировать']);
            // Another visit to the tab shows the same code without asking again.
            await openTab(page, 'Профиль');
            await openTab(page, 'Экосистема');
            await page.locator('.qr-open').click();
            await page.locator('.qr-box img.qr-img').waitFor();
            assert.equal((await sentCommands(page, 'check_update')).length, 1);
            assert.equal((await sentCommands(page, 'qr_svg')).length, 1);
        }
        assert.deepEqual(problems, []);
        await close();
    }
});

test('settings: MTU and keepalive are read, held to their range and saved; bad text puts the value back', async () => {
    const {page, problems, close} = await openAccount();
    await openTab(page, 'Настройки');
    const mtu = page.locator('[data-setting="wg_mtu"]');
    const keepalive = page.locator('[data-setting="wg_keepalive"]');
    assert.deepEqual([await mtu.inputValue(), await keepalive.inputValue()], ['1400', '']);
    assert.deepEqual([await mtu.getAttribute('placeholder'), await keepalive.getAttribute('placeholder')], ['1408', '25']);
    const saves = async () => (await sentCommands(page, 'save_settings')).map((m) => m.args);
    // [field, typed, shown after, saves so far]
    const steps = [
        [mtu, '1500', '1420', [{killSwitch: false, wgMtu: 1420, wgKeepalive: null}]],
        [mtu, '.5', '1420', [{killSwitch: false, wgMtu: 1420, wgKeepalive: null}]],
        [keepalive, '5', '15', [{killSwitch: false, wgMtu: 1420, wgKeepalive: null}, {killSwitch: false, wgMtu: 1420, wgKeepalive: 15}]],
        [mtu, '', '', [{killSwitch: false, wgMtu: 1420, wgKeepalive: null}, {killSwitch: false, wgMtu: 1420, wgKeepalive: 15},
                       {killSwitch: false, wgMtu: null, wgKeepalive: 15}]],
    ];
    for (const [field, typed, shown, expected] of steps) {
        await field.fill(typed);
        await field.blur();
        await settleReplies(page);
        assert.equal(await field.inputValue(), shown, typed);
        assert.deepEqual(await saves(), expected, typed);
    }
    assert.deepEqual(problems, []);
    await close();
});

test('settings: a change that fails switches back and says why; start at login then follows what the system reports', async () => {
    for (const dark of [false, true]) {
        const {page, problems, close} = await openAccount({
            'cmd:save_settings': {replies: [{fail: {code: null, message: 'Не удалось сохранить настройки: диск полон.'}}, {reply: null}]},
            'cmd:autostart_status': {replies: [{reply: false}, {reply: true}]},
            'cmd:install_autostart': {replies: [{fail: {code: null, message: 'Запрос прав администратора отклонён.'}}, {reply: null}, {reply: null}]},
            'cmd:app_autostart_set': {replies: [{fail: {code: null, message: 'Не удалось записать ярлык автозапуска.'}}, {reply: null}]},
        }, {dark});
        await openTab(page, 'Настройки');
        await untilSent(page, 'autostart_status');
        const [autostart, kill] = [page.locator('.pillsw').nth(0), page.locator('.pillsw').nth(1)];
        assert.deepEqual(await pills(page), [false, false]);
        await shoot(page, `account-settings-${dark ? 'dark' : 'light'}`);
        if (dark) {
            await close();
            continue;
        }
        const lastToast = async () => {
            await page.locator('.toast-note').first().waitFor();
            return (await toasts(page)).at(-1);
        };
        await kill.click();
        await untilSent(page, 'save_settings');
        await page.clock.runFor(1);
        assert.deepEqual(await pills(page), [false, false]);
        assert.deepEqual(await lastToast(), ['Не удалось сохранить настройки: диск полон.', 'error']);
        await kill.click();
        await untilSent(page, 'save_settings', 2);
        await page.locator('.pillsw.on').waitFor();
        assert.deepEqual(await pills(page), [false, true]);
        assert.deepEqual((await sentCommands(page, 'save_settings'))[1].args, {killSwitch: true, wgMtu: 1400, wgKeepalive: null});

        // Turned on, the administrator prompt refused: back off, with the core's reason.
        await autostart.click();
        await untilSent(page, 'install_autostart');
        await settleReplies(page);
        assert.deepEqual(await pills(page), [false, true]);
        assert.deepEqual(await lastToast(), ['Запрос прав администратора отклонён.', 'error']);
        assert.deepEqual(await sentCommands(page, 'app_autostart_set'), []);
        // Turned on, the service's start registered but the client's own refused: the service's
        // is taken back, and the switch is off again.
        await autostart.click();
        await untilSent(page, 'uninstall_autostart');
        await settleReplies(page);
        assert.deepEqual(await pills(page), [false, true]);
        assert.deepEqual(await lastToast(), ['Не удалось записать ярлык автозапуска.', 'error']);
        // Turned on and allowed: the client's own start, 2 s, then the system's answer.
        await autostart.click();
        await untilSent(page, 'app_autostart_set', 2);
        await settleReplies(page);
        assert.equal(await autostart.isDisabled(), true);
        await autostart.click({force: true});
        await page.clock.runFor(1999);
        assert.equal((await sentCommands(page, 'autostart_status')).length, 1);
        await page.clock.runFor(1);
        await untilSent(page, 'autostart_status', 2);
        await page.locator('.pillsw.on >> nth=1').waitFor();
        assert.deepEqual(await pills(page), [true, true]);
        assert.deepEqual((await sentCommands(page, 'app_autostart_set')).map((m) => m.args), [{enable: true}, {enable: true}]);
        assert.equal((await sentCommands(page, 'install_autostart')).length, 3);
        assert.deepEqual(problems, []);
        await close();
    }
});

test('settings: start at login turned off removes both starts, then shows what the system reports', async () => {
    const {page, problems, close} = await openAccount({
        'cmd:autostart_status': {replies: [{reply: true}, {reply: false}]},
        'cmd:uninstall_autostart': {replies: [{fail: {code: null, message: 'Запрос прав администратора отклонён.'}}, {reply: null}]},
    });
    await openTab(page, 'Настройки');
    await untilSent(page, 'autostart_status');
    const autostart = page.locator('.pillsw').nth(0);
    await page.locator('.pillsw.on').first().waitFor();
    assert.deepEqual(await pills(page), [true, false]);

    // Turned off, the administrator prompt refused: back on, with the reason; the client's own
    // start is left alone.
    await autostart.click();
    await untilSent(page, 'uninstall_autostart');
    await settleReplies(page);
    assert.deepEqual(await pills(page), [true, false]);
    await page.locator('.toast-note').first().waitFor();
    assert.deepEqual((await toasts(page)).at(-1), ['Запрос прав администратора отклонён.', 'error']);
    assert.deepEqual(await sentCommands(page, 'app_autostart_set'), []);
    assert.equal(await autostart.isDisabled(), false);

    // Turned off and allowed: the client's own start goes too, 1 s, then the system's answer.
    await autostart.click();
    await untilSent(page, 'app_autostart_set');
    assert.deepEqual((await sentCommands(page, 'app_autostart_set')).map((m) => m.args), [{enable: false}]);
    await settleReplies(page);
    assert.equal(await autostart.isDisabled(), true);
    await page.clock.runFor(999);
    assert.equal((await sentCommands(page, 'autostart_status')).length, 1);
    await page.clock.runFor(1);
    await untilSent(page, 'autostart_status', 2);
    await page.locator('.pillsw.on').waitFor({state: 'detached'});
    assert.deepEqual(await pills(page), [false, false]);
    assert.equal(await autostart.isDisabled(), false);
    assert.equal((await sentCommands(page, 'uninstall_autostart')).length, 2);
    assert.deepEqual(await sentCommands(page, 'install_autostart'), []);
    assert.deepEqual(problems, []);
    await close();
});

test('settings: "Обновить данные" drops the list caches and refreshes in place; the version; the update check', async () => {
    const {page, problems, close} = await openAccount({
        'cmd:get_subscription': {replies: [{reply: {shm_user_id: 1234, balance: 100, bonus: 50}}, {reply: {shm_user_id: 1234, balance: 100, bonus: 50}},
                                           {reply: {shm_user_id: 1234, balance: 600, bonus: 0}}]},
        'cmd:refresh_all': {hold: true},
        'cmd:ota_check': {hold: true},
    }, {storage: {nodes_cache_vless_22: '{"ts":1,"nodes":[]}', nodes_cache_wg_auto: '{}', sel_kind: 'vless'}});
    await openTab(page, 'Настройки');
    assert.equal(await page.locator('.acct-line', {hasText: 'Версия приложения'}).textContent(), 'Версия приложения: 0.2.32');
    const mtu = page.locator('[data-setting="wg_mtu"]');
    await mtu.fill('1300');
    await page.locator('.acct-refresh').click();
    assert.equal(await page.locator('.acct-refresh-note').textContent(), 'Обновление…');
    assert.deepEqual(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('nodes_cache_'))), []);
    await untilSent(page, 'refresh_all');
    await release(page, 'cmd:refresh_all', {reply: null});
    await page.locator('.acct-refresh-note:text-is("Обновлено ✓")').waitFor();
    assert.equal(await page.locator('#acctSubtitle').textContent(), 'ID 1234 · Баланс: 600 ₽');
    assert.equal(await mtu.inputValue(), '1300', 'the tab is not drawn again');
    assert.equal(await page.locator('.acct-refresh').isEnabled(), true);
    await page.clock.runFor(2000);
    assert.equal(await page.locator('.acct-refresh-note').isHidden(), true);

    const check = page.locator('.linkbtn', {hasText: /Проверить обновления|Проверка…/});
    await check.click();
    await untilSent(page, 'ota_check');
    assert.deepEqual([await check.textContent(), await check.isDisabled()], ['Проверка…', true]);
    await release(page, 'cmd:ota_check', {reply: null});
    await page.locator('.toast-note:text-is("У вас последняя версия.")').waitFor();
    assert.deepEqual([await check.textContent(), await check.isDisabled()], ['Проверить обновления', false]);
    await page.clock.runFor(2200);
    assert.equal(await page.locator('.toast-note').count(), 0);

    await page.locator('.linkbtn', {hasText: 'Журнал / Логи'}).click();
    await page.locator('#tbTitle:text-is("Журнал")').waitFor();
    assert.deepEqual(problems, []);
    await close();
});

test('the version when the core cannot say', async () => {
    const {page, problems, close} = await openAccount({'cmd:app_version': {error: 'x'}});
    await openTab(page, 'Настройки');
    await page.locator('.acct-line:text-is("Версия приложения: неизвестна.")').waitFor();
    assert.deepEqual(problems, []);
    await close();
});

test('"Пополнить" opens the payment dialog; a promo code that took effect reloads the account and the tab', async () => {
    const {page, problems, close} = await openAccount({
        'cmd:get_subscription': {replies: [{reply: {shm_user_id: 1234, balance: 100, bonus: 50}}, {reply: {shm_user_id: 1234, balance: 100, bonus: 50}},
                                           {reply: {shm_user_id: 1234, balance: 350, bonus: 50}}]},
        'cmd:redeem_promo': {reply: {ok: true, message: 'Бонусы начислены', error: null, hint: null}},
    });
    await openTab(page, 'Подписки');
    await page.locator('#acctTopup').click();
    assert.equal(await page.locator('.modal-title').textContent(), 'Пополнить баланс');
    const servicesBefore = (await sentCommands(page, 'get_services')).length;
    await page.locator('.link-toggle').click();
    await page.locator('.addrow .field').fill('WELCOME');
    await page.locator('.addrow button').click();
    await page.locator('#acctSubtitle:text-is("ID 1234 · Баланс: 350 ₽ · Бонусы: 50")').waitFor();
    assert.equal((await sentCommands(page, 'get_services')).length, servicesBefore + 1);
    assert.equal(await page.locator('.acct-tab.on').textContent(), 'Подписки');
    assert.deepEqual(problems, []);
    await close();
});

// ---- through the whole page ----

const signedIn = {...accountScript(), 'cmd:auth_state': {replies: [{reply: true}, {reply: false}]}, 'cmd:ota_check': {reply: null}};

test('"Выйти" confirmed signs the account out, then the page shows the sign-in screen', async () => {
    const {page, problems, close} = await rig.open('/index.html', {...signedIn}, {clock: true});
    await untilSent(page, 'ota_check');
    await page.clock.runFor(1400);
    await page.locator('#ring:not(.gated)').waitFor();
    await page.locator('#accountBtn').click();
    await page.locator('.linkbtn', {hasText: 'Выйти'}).click();
    assert.equal(await page.locator('.modal-title').textContent(), 'Выход');
    assert.equal(await page.locator('.confirm-text').textContent(), 'Вы точно хотите выйти из профиля?');
    await page.locator('.confirm-actions .btn-cta:text-is("Выйти")').click();
    await untilSent(page, 'logout');
    const order = (await sentCommands(page)).map((m) => m.cmd).filter((c) => c === 'account_sign_out' || c === 'logout');
    assert.deepEqual(order, ['account_sign_out', 'logout']);
    await untilSent(page, 'ota_check', 2);
    await page.clock.runFor(1400);
    await page.locator('text=Войдите в аккаунт').waitFor();
    assert.deepEqual(problems, []);
    await close();
});
