import assert from 'node:assert/strict';
import {test} from 'node:test';

import {
    demoServices, demoSubscription, demoTariffs, inMs, kDay, kGiB, kHour, openMainScreen, setAccount, storageOf, shotsInBothThemes,
} from '../../../../testing/account.js';
import {pageRig, sentCommands, untilSent} from '../../../../testing/harness.js';

const rig = pageRig({build: true});

const count = async (page, cmd) => (await sentCommands(page, cmd)).length;
const visible = (page, selector) => page.locator(selector).evaluate((e) => !e.hidden && e.checkVisibility());
// The bar's two lines: subT1, and subT2's parts (the date and the end, then the line under it).
const bar = (page) => page.evaluate(() => {
    const subbar = document.getElementById('subbar');
    if (subbar.hidden) return null;
    const t2 = document.getElementById('subT2');
    const line = t2.querySelector('.sub-line')?.textContent;
    const head = [...t2.childNodes].filter((n) => !n.matches?.('br, .sub-line')).map((n) => n.textContent).join('');
    const button = document.getElementById('extendBtn');
    return {t1: document.getElementById('subT1').textContent, head, line, button: button.textContent,
            pulse: button.classList.contains('pulse')};
});
const pageDate = (page, ms) => page.evaluate((ms) => new Date(Date.now() + ms).toISOString().slice(0, 10).split('-').reverse().join('.'), ms);

// The vless service ending in ms, the balance and bonus, and one vless tariff of cost.
function account({endsIn, balance = 0, bonus = 0, cost = 200, tariffName = 'VLESS Стандарт'}) {
    return {
        subscription: demoSubscription({balance, bonus, expires_at: inMs(endsIn)}),
        services: demoServices(inMs(endsIn)),
        tariffs: [{id: 1, name: tariffName, descr: null, cost, period: 1, kind: 'vless', is_trial: false}],
    };
}

test('the subscription bar: 3 days left with 200 ₽ lacking; the end today or in N days; hidden beyond 5 days', async () => {
    // One notification for the card that takes the bar's place.
    const news = {items: [{id: 1, kind: 'news', title: 'Новость', body: 'Текст', created_at: ''}], last_id: 1, last_read_id: 0};
    const {page, problems, close} = await openMainScreen(rig, {'cmd:notifications': {reply: news}},
                                                        {account: account({endsIn: 3 * kDay})});
    await page.locator('#notifCard .notif-slide').waitFor({state: 'attached'});
    await setAccount(page, {});
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.clock.runFor(10);
    assert.deepEqual(await bar(page), {
        t1: 'Подписка активна',
        head: `до ${await pageDate(page, 3 * kDay)} · истекает через 3 дн`,
        line: 'Не хватает 200 ₽ — пополните баланс, подписка продлится автоматически',
        button: 'Пополнить 200 ₽',
        pulse: true,
    });
    assert.equal(await visible(page, '#notifCard'), false);
    await shotsInBothThemes(page, 'subbar-expiring');
    // [ends in, the end's words]
    for (const [endsIn, words] of [[23 * kHour, 'истекает сегодня'], [25 * kHour, 'истекает через 2 дн']]) {
        await setAccount(page, account({endsIn}));
        await page.evaluate(() => window.dispatchEvent(new Event('focus')));
        await page.locator(`#subT2:has-text("${words}")`).waitFor();
    }
    await setAccount(page, account({endsIn: 6 * kDay}));
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.locator('#subbar').waitFor({state: 'hidden'});
    assert.equal(await visible(page, '#notifCard'), true);
    assert.equal(await page.locator('#extendBtn.pulse').count(), 0);
    assert.deepEqual(problems, []);
    await close();
});

test('expired with enough money: the bar says so, and a press shows the prompt whose "Пополнить" opens the payment dialog', async () => {
    const {page, problems, close} = await openMainScreen(rig, {}, {account: account({endsIn: -kHour, balance: 500})});
    assert.deepEqual(await bar(page), {
        t1: 'Подписка истекла',
        head: `до ${await pageDate(page, -kHour)}`,
        line: 'На балансе достаточно средств — подписка продлится автоматически',
        button: 'Пополнить',
        pulse: true,
    });
    assert.equal(await page.locator('#ringLabel .ring-lock').count(), 1);
    await shotsInBothThemes(page, 'subbar-expired');
    await page.locator('#ring').click();
    assert.equal(await page.locator('.modal-title').textContent(), 'Подписка закончилась');
    assert.equal(await page.locator('.prompt-text').textContent(), 'На балансе достаточно средств — подписка продлится автоматически.');
    assert.deepEqual(await page.locator('.prompt-actions button').allTextContents(), ['Закрыть', 'Пополнить']);
    assert.equal(await count(page, 'vpn_connect'), 0);
    await shotsInBothThemes(page, 'prompt-expired');
    await page.locator('.prompt-actions button', {hasText: 'Пополнить'}).click();
    await page.locator('.modal-title:has-text("Пополнить баланс")').waitFor();
    assert.equal(await page.locator('.modal-card').count(), 1);
    assert.deepEqual(problems, []);
    await close();
});

test('expiring: covered by the money, no prompt and no bar; no matching tariff, both', async () => {
    {
        const {page, problems, close} = await openMainScreen(rig, {'cmd:vpn_connect': {hold: true}},
                                                            {account: account({endsIn: 2 * kDay, balance: 500})});
        assert.equal(await bar(page), null);
        await page.locator('#ring').click();
        await untilSent(page, 'vpn_connect');
        assert.equal(await page.locator('.modal-card').count(), 0);
        assert.deepEqual(problems, []);
        await close();
    }
    const {page, problems, close} = await openMainScreen(rig, {'cmd:vpn_connect': {reply: 'connected'}, 'cmd:tunnel_ping': {reply: 5}},
                                                        {account: account({endsIn: 2 * kDay, tariffName: 'Другой', cost: 100}), storage: {}});
    // Only a tariff of another name and kind: the shortfall is unknown.
    await setAccount(page, {tariffs: [{id: 9, name: 'Другой', cost: 100, period: 1, kind: 'wg', is_trial: false}]});
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.locator('.sub-line:has-text("Пополните баланс — подписка продлится автоматически")').waitFor();
    assert.equal((await bar(page)).button, 'Пополнить');
    await page.locator('#ring').click();
    assert.equal(await page.locator('.modal-title').textContent(), 'Подписка заканчивается');
    assert.match(await page.locator('.prompt-text').textContent(),
                 /^У вас осталось (1 дн\. 23 ч\.|2 дн\. 0 ч\.)Пополните баланс — подписка продлится автоматически\.$/);
    assert.deepEqual(await page.locator('.prompt-actions button').allTextContents(), ['Продолжить', 'Пополнить']);
    await shotsInBothThemes(page, 'prompt-expiring');
    // "Продолжить" lets one connect through; the next press from idle prompts again.
    await page.locator('.prompt-actions button', {hasText: 'Продолжить'}).click();
    await untilSent(page, 'vpn_connect');
    await page.locator('#ringTimer').waitFor();
    await page.evaluate(() => {
        window.__fakeBridge.script['cmd:vpn_disconnect'] = {reply: 'idle'};
    });
    await page.locator('#ring').click();
    await untilSent(page, 'vpn_disconnect');
    await page.clock.runFor(500);
    await page.locator('#ringLabel:has-text("Подключиться")').waitFor();
    await page.locator('#ring').click();
    await page.locator('.modal-title:has-text("Подписка заканчивается")').waitFor();
    assert.equal(await count(page, 'vpn_connect'), 1);
    assert.deepEqual(problems, []);
    await close();
});

test('the prompt\'s top-up: a refusal re-enables the button; a payment page is opened and watched until it shows', async () => {
    const {page, problems, close} = await openMainScreen(rig, {
        'cmd:payment_topup': {replies: [{reply: {pay_url: null, error: 'Платёжная система недоступна'}},
                                        {reply: {pay_url: 'https://pay.example/t/1', error: null}}]},
    }, {account: account({endsIn: 2 * kDay, balance: 0, cost: 200})});
    // A fixed end, so that only the balance moves.
    const ends = await page.evaluate(() => new Date(Date.now() + 2 * 86400000).toISOString());
    await setAccount(page, {subscription: demoSubscription({balance: 0, expires_at: ends})});
    await page.locator('#ring').click();
    const topup = page.locator('.prompt-actions button', {hasText: 'Пополнить 200 ₽'});
    await topup.click();
    await page.locator('.pay-note.is-danger').waitFor();
    assert.equal(await page.locator('.pay-note').textContent(), 'Платёжная система недоступна');
    assert.equal(await topup.isDisabled(), false);
    assert.deepEqual((await sentCommands(page, 'payment_topup'))[0].args, {amount: 200});
    await topup.click();
    await untilSent(page, 'open_external');
    assert.deepEqual((await sentCommands(page, 'open_external'))[0].args, {url: 'https://pay.example/t/1'});
    await page.locator('.pay-note:has-text("Открыли оплату")').waitFor();
    assert.equal(await page.locator('.pay-note').textContent(), 'Открыли оплату на 200 ₽ в браузере. Баланс обновится после оплаты.');
    assert.equal(await page.locator('.pay-check').textContent(), 'Я оплатил — проверить');
    assert.equal(await topup.isDisabled(), true);
    // A balance rise of 0.009 ₽ is no payment; 0.01 ₽ is.
    await setAccount(page, {subscription: demoSubscription({balance: 0.009, expires_at: ends})});
    await page.clock.runFor(4000);
    await page.clock.runFor(10);
    assert.equal(await page.locator('.pay-note.is-success').count(), 0);
    await setAccount(page, {subscription: demoSubscription({balance: 0.01, expires_at: ends})});
    await page.clock.runFor(4000);
    await page.locator('.pay-note.is-success').waitFor();
    assert.equal(await page.locator('.pay-note').textContent(), '✅ Оплата прошла — баланс обновлён');
    assert.equal(await visible(page, '.pay-check'), false);
    const fresh = (await sentCommands(page, 'get_services')).filter((m) => m.args.fresh).length;
    assert.ok(fresh >= 1);
    await page.clock.runFor(1890);
    assert.equal(await page.locator('.modal-card').count(), 1);
    await page.clock.runFor(10);
    assert.equal(await page.locator('.modal-card').count(), 0);
    assert.deepEqual(problems, []);
    await close();
});

test('the bar\'s button opens the top-up dialog at once; 45 checks without a payment ask to check by hand', async () => {
    const {page, problems, close} = await openMainScreen(rig, {
        'cmd:payment_topup': {reply: {pay_url: 'https://pay.example/t/2', error: null}},
        'cmd:payments_history': {reply: [{id: 1, amount: 100}]},
    }, {account: account({endsIn: 2 * kDay, balance: 0, cost: 150})});
    const ends = await page.evaluate(() => new Date(Date.now() + 2 * 86400000).toISOString());
    await setAccount(page, {subscription: demoSubscription({balance: 0, expires_at: ends})});
    await page.locator('#extendBtn').click();
    assert.equal(await page.locator('.modal-title').textContent(), 'Пополнение баланса');
    await untilSent(page, 'payment_topup');
    await page.locator('.pay-note:has-text("Открыли оплату на 150 ₽")').waitFor();
    await shotsInBothThemes(page, 'topup-dialog');
    // A new payment row of 0 ₽ is no payment.
    await page.evaluate(() => {
        window.__fakeBridge.script['cmd:payments_history'] = {reply: [{id: 1, amount: 100}, {id: 2, amount: 0}]};
    });
    const checks = async () => (await sentCommands(page, 'payments_history')).length;
    const before = await checks();
    await page.clock.runFor(45 * 4000 - 10);
    assert.equal(await checks() - before, 44);
    await page.clock.runFor(10);
    await page.locator('.pay-note:has-text("Если оплатили")').waitFor();
    assert.equal(await page.locator('.pay-note').textContent(), 'Если оплатили — нажмите «Я оплатил — проверить».');
    await page.clock.runFor(20000);
    assert.equal(await checks() - before, 45);
    await page.locator('.pay-check').click();
    await page.locator('.pay-note:has-text("Пока не вижу оплату")').waitFor();
    assert.equal(await page.locator('.pay-note').textContent(), 'Пока не вижу оплату. Подождите ~минуту и нажмите ещё раз.');
    await page.locator('.prompt-actions button', {hasText: 'Закрыть'}).click();
    assert.equal(await page.locator('.modal-card').count(), 0);
    assert.deepEqual(problems, []);
    await close();
});

test('the account load: "Загрузка…" through three retries, then the failure pane; "Повторить" loads again', async () => {
    const failing = {subscription: {$error: 'Нет связи с сервером. Проверьте интернет.'}};
    const {page, problems, close} = await openMainScreen(rig, {}, {account: failing, waitFor: null});
    await untilSent(page, 'ota_check');
    await page.clock.runFor(1400);
    const loading = async () => page.locator('#noSub').textContent();
    while (await count(page, 'get_subscription') < 2) await page.clock.runFor(100);
    assert.equal(await loading(), 'Загрузка…');
    assert.equal(await visible(page, '#hero'), false);
    while (await count(page, 'get_subscription') < 4) await page.clock.runFor(100);
    await page.locator('#noSub:has-text("Не удалось загрузить данные. Проверьте соединение.")').waitFor();
    assert.deepEqual(await page.locator('#noSub > *').allTextContents(),
                     ['Не удалось загрузить данные. Проверьте соединение.', 'Повторить']);
    await shotsInBothThemes(page, 'account-load-failed');
    await page.clock.runFor(5000);
    assert.equal(await count(page, 'get_subscription'), 4);
    await setAccount(page, {subscription: demoSubscription()});
    await page.locator('#noSub button').click();
    await page.locator('#hero').waitFor();
    assert.equal(await visible(page, '#noSub'), false);
    assert.deepEqual(problems, []);
    await close();
});

test('the chips: a balance of 0 shows, a bonus of 0 hides, a balance of null never shows; presses open the dialogs', async () => {
    // [balance, bonus, balance chip, bonus chip]
    const cases = [[0, 0, '0 ₽', null], [1234.5, 50, '1\u00a0234,5 ₽', '50 Б'], [null, 7, null, '7 Б']];
    for (const [balance, bonus, balanceText, bonusText] of cases) {
        const {page, problems, close} = await openMainScreen(rig, {'cmd:qr_svg': {error: 'нет'}},
                                                            {account: {subscription: demoSubscription({balance, bonus})}});
        assert.equal(await visible(page, '#balanceChip') ? await page.locator('#balanceChip').textContent() : null, balanceText);
        assert.equal(await visible(page, '#bonusChip') ? await page.locator('#bonusChip').textContent() : null, bonusText);
        if (balanceText) {
            await page.locator('#balanceChip').click();
            await page.locator('.modal-title:has-text("Пополнить баланс")').waitFor();
            await page.locator('.modal-x').click();
        }
        if (bonusText) {
            await page.locator('#bonusChip').click();
            await page.locator('.modal-title:has-text("Приглашайте друзей")').waitFor();
            await page.locator('.modal-x').click();
        }
        assert.deepEqual(problems, []);
        await close();
    }
});

test('a kind without a service: its offer with the three sentences and a purchase on its tariffs', async () => {
    const offers = {
        mobile: ['Mobile', 'Это VLESS в режиме «белого списка»: через VPN идут только нужные сайты, остальное — напрямую. ' +
            'Создан для мобильного интернета (SIM-карта оператора), где обычные настройки часто не проходят. ' +
            'Берите, если на мобильном другие протоколы работают нестабильно.'],
        wg: ['WireGuard', 'Самый быстрый протокол с минимальным пингом — работает по UDP. ' +
            'Лучший выбор для онлайн-игр, видеозвонков и всего, где важны скорость отклика и стабильность связи. ' +
            'Минус: его проще обнаружить и заблокировать в сетях со строгой фильтрацией.'],
        vless: ['VLESS', 'Самый универсальный протокол: больше всего стран и локаций. ' +
            'Отличная маскировка — трафик похож на обычный сайт, поэтому надёжно обходит блокировки. ' +
            'Работает по TCP — задержка чуть выше и для игр подходит хуже, зато проходит там, где остальное не работает.'],
    };
    for (const [kind, [label, sentences]] of Object.entries(offers)) {
        // Only a service of another kind.
        const other = kind === 'vless' ? 'wg' : 'vless';
        const services = demoServices().filter((service) => service.category === other);
        const {page, problems, close} = await openMainScreen(rig, {}, {
            account: {services, tariffs: demoTariffs()}, storage: {sel_kind: kind}, waitFor: '#noSub .nosub-offer',
        });
        assert.deepEqual(await page.locator('.nosub-offer > div').allTextContents(),
                         ['', label, sentences, `У вас пока нет подписки ${label} — оформите, чтобы пользоваться.`]);
        assert.equal(await page.locator('#nosubBuy').textContent(), `Оформить ${label}`);
        assert.equal(await visible(page, '#hero'), false);
        assert.equal(await visible(page, '#subbar'), false);
        await shotsInBothThemes(page, `nosub-${kind}`);
        // The ring is hidden; the tray's connect asks for nothing.
        if (kind === 'mobile') {
            await page.evaluate(() => window.__velka_emit('tray:connect'));
            await page.clock.runFor(10);
            assert.equal(await count(page, 'vpn_status'), 1);
            await page.locator('#nosubBuy').click();
            await page.locator('.modal-title:has-text("Тариф · Mobile")').waitFor();
            await page.locator('.pay-list .list-trial').waitFor();
            assert.deepEqual(await page.locator('.pay-list > *').allTextContents(), ['Получить пробный период', 'Mobile Стандарт299 ₽']);
        }
        assert.deepEqual(problems, []);
        await close();
    }
});

test('the traffic card: the month\'s VLESS traffic; Mobile against its limit by level', async () => {
    const mobileServices = [{category: 'mobile', name: 'Mobile', user_service_id: 31, expire: inMs(30 * kDay), status: 'ACTIVE'}];
    // [kind, used, limit, caption, level, fill]
    const cases = [
        ['vless', 5 * kGiB, null, 'за месяц 5.0 ГБ', null, null],
        ['vless', 5 * kGiB, 0, 'за месяц 5.0 ГБ', null, null],
        ['mobile', 9.5 * kGiB, 10 * kGiB, '9.5 ГБ / 10 ГБ', 'lvl-crit', 95],
        ['mobile', 7 * kGiB, 10 * kGiB, '7.0 ГБ / 10 ГБ', 'lvl-warn', 70],
        ['mobile', 1 * kGiB, 10 * kGiB, '1.0 ГБ / 10 ГБ', 'lvl-ok', 10],
        ['mobile', 12 * kGiB, 10 * kGiB, '12 ГБ / 10 ГБ', 'lvl-crit', 100],
        ['vless', 5 * kGiB, 10 * kGiB, null, null, null],
        ['mobile', 5 * kGiB, null, null, null, null],
    ];
    for (const [kind, used, limit, caption, level, fill] of cases) {
        const label = `${kind} ${used} ${limit}`;
        const {page, problems, close} = await openMainScreen(rig, {}, {
            account: {
                subscription: demoSubscription({traffic_used_bytes: used, traffic_limit_bytes: limit, active_category: kind}),
                services: [...demoServices(), ...mobileServices],
            },
            storage: {sel_kind: kind},
        });
        await page.clock.runFor(50);
        const card = page.locator('#trafficCard');
        assert.equal(await visible(page, '#trafficCard'), caption !== null, label);
        if (caption) {
            assert.equal(await card.locator('.tc-cap').textContent(), caption, label);
            assert.equal(await card.getAttribute('title'), kind === 'vless' ? `Трафик за месяц: ${caption.slice(9)}` : `Трафик: ${caption}`);
            assert.equal(await visible(page, '#trafficCard .tc-bar'), level !== null, label);
            if (level) {
                assert.ok(await card.evaluate((e, level) => e.classList.contains(level), level), label);
                assert.equal(await card.locator('.tc-fill').evaluate((e) => e.style.height), `${fill}%`, label);
            }
            const [cardBox, selectBox] = [await card.boundingBox(), await page.locator('#main').boundingBox()];
            assert.ok(cardBox.x + cardBox.width <= selectBox.x + selectBox.width - 10, label);
            if (used === 9.5 * kGiB || kind === 'vless') await shotsInBothThemes(page, `traffic-card-${kind}`);
        }
        assert.deepEqual(problems, []);
        await close();
    }
});

test('after a payment the screen reloads fresh and switches to the paid kind it holds', async () => {
    const {page, problems, close} = await openMainScreen(rig, {
        'cmd:create_payment': {reply: {pay_url: null, paid_from_balance: true, shortfall: null, status: 'paid', error: null}},
        'cmd:get_login': {reply: 'user@example.com'},
    }, {account: {subscription: demoSubscription({balance: 1000})}});
    await page.locator('#balanceChip').click();
    await page.locator('button', {hasText: 'Купить тариф'}).click();
    await page.locator('.tariff[data-id="2"]').click();
    await page.locator('.pay-go').click();
    await page.locator('.pay-note.is-success').waitFor();
    assert.equal(await page.locator('.pay-note').textContent(), '✅ Оплачено с баланса — тариф активирован');
    await untilSent(page, 'get_nodes', 2);
    await page.locator('#segment [data-cat="wg"].on').waitFor();
    assert.equal((await storageOf(page)).sel_kind, 'wg');
    assert.ok((await sentCommands(page, 'get_subscription')).some((m) => m.args.fresh === true));
    await page.clock.runFor(1900);
    assert.equal(await page.locator('.modal-card').count(), 0);
    assert.deepEqual(problems, []);
    await close();
});
