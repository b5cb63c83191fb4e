import assert from 'node:assert/strict';
import {test} from 'node:test';

import {
    demoServices, demoSubscription, demoTariffs, inMs, kDay, openMainScreen, setAccount, storageOf, shotsInBothThemes,
} from '../../../testing/account.js';
import {pageRig, release, sentCommands, untilSent} from '../../../testing/harness.js';

const rig = pageRig({build: true});

const count = async (page, cmd) => (await sentCommands(page, cmd)).length;
// The dialog's status line, or another line of its kind (the promo code's: '.promo-note').
const note = (page, line = '.pay-note') => page.locator(line).evaluate(
    (e) => (e.hidden ? null : {text: e.textContent, tone: e.classList.contains('is-danger') ? 'danger' : e.classList.contains('is-success') ? 'success' : 'muted'}));

// The payment dialog from the balance chip, on its top-up pane.
async function openDialog(page) {
    await page.locator('#balanceChip').click();
    await page.locator('.pay-body').waitFor();
}

async function openPayment(script = {}, subscription = {}, options = {}) {
    const opened = await openMainScreen(rig, script, {account: {subscription: demoSubscription(subscription), ...options.account},
                                                      storage: options.storage ?? {}});
    await openDialog(opened.page);
    return opened;
}

test('the top-up pane: quick amounts, an own amount rounded and capped, a payment page opened and watched', async () => {
    const {page, problems, close} = await openPayment({
        'cmd:payment_topup': {replies: [{reply: {pay_url: null, error: 'Отказ банка'}}, {error: 'x'.repeat(200)},
                                        {reply: {pay_url: null, error: null}}, {reply: {pay_url: 'https://pay.example/top', error: null}}]},
    }, {balance: 120.5, bonus: 30});
    assert.equal(await page.locator('.modal-title').textContent(), 'Пополнить баланс');
    assert.equal(await page.locator('.pay-balance').textContent(), '120,5 ₽');
    assert.equal(await page.locator('.pay-bonus').textContent(), 'Бонусы: 30 Б · 1 бонус = 1 ₽');
    assert.deepEqual(await page.locator('.topup-chip').allTextContents(), ['250 ₽', '500 ₽', '1\u00a0500 ₽', 'Своя сумма']);
    assert.equal(await page.locator('.topup-chip.on').textContent(), '500 ₽');
    const go = page.locator('.topup-go');
    assert.equal(await go.textContent(), 'Пополнить 500 ₽');
    await shotsInBothThemes(page, 'payment-topup');
    await page.locator('.topup-chip', {hasText: 'Своя сумма'}).click();
    const field = page.locator('.topup-own');
    assert.equal(await field.getAttribute('placeholder'), 'Сумма, ₽ (до 5000)');
    // [typed, button, disabled]
    const cases = [['5000', 'Пополнить 5\u00a0000 ₽', false], ['5001', 'Максимум 5\u00a0000 ₽', true], ['12.6', 'Пополнить 13 ₽', false],
                   ['', 'Пополнить', true], ['0.4', 'Пополнить', true]];
    for (const [typed, text, disabled] of cases) {
        await field.fill(typed);
        assert.equal(await go.textContent(), text, typed);
        assert.equal(await go.isDisabled(), disabled, typed);
    }
    await field.fill('5001');
    await go.evaluate((b) => b.click());
    assert.equal(await count(page, 'payment_topup'), 0);
    await field.fill('12.6');
    // A refusal, a failed command (140 characters), a reply without an address: each re-enables the button.
    for (const expected of [{text: 'Отказ банка', tone: 'danger'}, {text: 'x'.repeat(140), tone: 'danger'},
                            {text: 'Пополнение временно недоступно.', tone: 'danger'}]) {
        await go.click();
        await page.locator('.topup-go:not([disabled])').waitFor();
        assert.deepEqual(await note(page), expected);
    }
    assert.deepEqual((await sentCommands(page, 'payment_topup')).map((m) => m.args.amount), [13, 13, 13]);
    await go.click();
    await untilSent(page, 'open_external');
    await page.locator('.pay-note:has-text("Открыли пополнение")').waitFor();
    assert.deepEqual(await note(page), {text: 'Открыли пополнение на 13 ₽ в браузере. Баланс обновится после оплаты.', tone: 'muted'});
    assert.equal(await go.isDisabled(), true);
    assert.equal(await page.locator('.pay-check').isVisible(), true);
    // Closing the dialog stops the poll.
    await page.locator('.modal-x').click();
    const checks = await count(page, 'payments_history');
    await page.clock.runFor(20000);
    assert.equal(await count(page, 'payments_history'), checks);
    assert.deepEqual(problems, []);
    await close();
});

test('the promo code: a code the backend does not know is applied instead; messages and hints', async () => {
    // [redeem step, apply step, note]
    const cases = [
        [{reply: {ok: false, message: '', error: 'promo_not_found', hint: null}}, {reply: {ok: true, message: 'Бонусы начислены', error: null, hint: null}},
         {text: 'Бонусы начислены', tone: 'success'}],
        [{reply: {ok: false, message: '', error: 'promo_not_found', hint: null}}, {reply: {ok: false, message: '', error: 'x', hint: 'подсказка'}},
         {text: 'Промокод недействителен', tone: 'danger'}],
        [{reply: {ok: false, message: '', error: 'promo_expired', hint: 'Срок действия истёк'}}, null,
         {text: 'Срок действия истёк', tone: 'danger'}],
        [{reply: {ok: true, message: '', error: null, hint: null}}, null, {text: 'Промокод активирован!', tone: 'success'}],
        [{error: 'П'.repeat(150)}, null, {text: 'П'.repeat(120), tone: 'danger'}],
    ];
    for (const [redeem, apply, expected] of cases) {
        const {page, problems, close} = await openPayment({'cmd:redeem_promo': redeem, ...(apply ? {'cmd:apply_promo': apply} : {})});
        await page.locator('.link-toggle').click();
        assert.equal(await page.locator('.link-toggle').isVisible(), false);
        await page.locator('.addrow .field').fill('  WELCOME  ');
        const loads = await count(page, 'get_subscription');
        await page.locator('.addrow button').click();
        await page.locator('.addrow button:not([disabled])').waitFor();
        await page.clock.runFor(10);
        assert.deepEqual(await note(page, '.promo-note'), expected, JSON.stringify(redeem));
        assert.deepEqual(await note(page), null, 'the dialog\'s own line says nothing of the code');
        assert.deepEqual((await sentCommands(page, 'redeem_promo'))[0].args, {code: 'WELCOME'});
        assert.deepEqual((await sentCommands(page, 'apply_promo')).map((m) => m.args), apply ? [{code: 'WELCOME'}] : []);
        const ok = expected.tone === 'success';
        assert.equal(await page.locator('.addrow .field').inputValue(), ok ? '' : '  WELCOME  ');
        // A code that took effect reloads the screen; the dialog stays.
        assert.equal(await count(page, 'get_subscription') > loads, ok);
        assert.equal(await page.locator('.modal-card').count(), 1);
        // The answer stays with the code's row: the tariff pane does not show it.
        await page.locator('.pay-topup .secondary-cta', {hasText: 'Купить тариф'}).click();
        await page.locator('.pay-tariffs:not([hidden])').waitFor();
        assert.equal(await page.locator('.promo-note').isVisible(), false);
        assert.equal(await page.locator('.pay-note:visible, .promo-note:visible').count(), 0);
        assert.deepEqual(problems, []);
        await close();
    }
});

// Enter in the code's field does what "Активировать" does: an empty field asks nothing, a code
// is redeemed once, and Enter again while the answer is awaited asks nothing more.
test('Enter in the promo code\'s field activates the code as the button does', async () => {
    const {page, problems, close} = await openPayment({'cmd:redeem_promo': {hold: true}});
    await page.locator('.link-toggle').click();
    const field = page.locator('.addrow .field');
    assert.equal(await field.evaluate((f) => f === document.activeElement), true);
    await page.keyboard.press('Enter');
    assert.equal(await count(page, 'redeem_promo'), 0);
    await page.keyboard.type('WELCOME');
    await page.keyboard.press('Enter');
    await untilSent(page, 'redeem_promo');
    await page.waitForFunction(() => window.__fakeBridge.held['cmd:redeem_promo']?.length > 0);
    assert.equal(await page.locator('.addrow button').isDisabled(), true);
    await page.keyboard.press('Enter');
    await release(page, 'cmd:redeem_promo', {reply: {ok: true, message: 'Бонусы начислены', error: null, hint: null}});
    await page.locator('.addrow button:not([disabled])').waitFor();
    assert.deepEqual((await sentCommands(page, 'redeem_promo')).map((m) => m.args), [{code: 'WELCOME'}]);
    assert.deepEqual(await note(page, '.promo-note'), {text: 'Бонусы начислены', tone: 'success'});
    assert.equal(await page.locator('.modal-card').count(), 1, 'Enter acts in the field, not on the dialog');
    assert.deepEqual(problems, []);
    await close();
});

test('the tariff pane: kinds with labels, trials only for kinds not held, the summary of what is charged', async () => {
    const tariffs = [
        ...demoTariffs(),
        {id: 6, name: 'Пробный WG', descr: null, cost: 10, period: 0.5, kind: 'wg', is_trial: false},
        {id: 7, name: 'VLESS Год', descr: null, cost: 300, period: 12, kind: 'vless', is_trial: false},
        {id: 8, name: 'Другое', descr: null, cost: 50, period: 1, kind: 'xray', is_trial: false},
    ];
    const services = demoServices().filter((service) => service.category === 'vless');
    const {page, problems, close} = await openPayment({'cmd:get_login': {reply: 'me@example.com'}}, {balance: 100, bonus: 50},
                                                      {account: {tariffs, services}, storage: {'trial_used:4242': '["mobile"]'}});
    await page.locator('button', {hasText: 'Купить тариф'}).click();
    await page.locator('.pay-list .tariff').first().waitFor();
    assert.equal(await page.locator('.modal-title').textContent(), 'Выбор тарифа');
    assert.equal(await page.locator('.balance-line').textContent(), 'Баланс 100 ₽ · 50 Б бонусов');
    assert.deepEqual(await page.locator('.pay-list > *').allTextContents(), [
        'WireGuard', 'Пробный период — 10 ₽', 'WireGuard Стандарт249 ₽',
        'VLESS', 'VLESS Стандарт199 ₽', 'VLESS Год300 ₽',
        'Mobile', 'Mobile Стандарт299 ₽',
    ]);
    assert.equal(await page.locator('.pay-email').inputValue(), 'me@example.com');
    assert.equal(await page.locator('.pay-go').isDisabled(), true);
    await page.locator('.tariff[data-id="7"]').click();
    assert.equal(await page.locator('.pay-summary').textContent(),
                 'VLESS Год · VLESS — 300 ₽Спишется: 50 Б бонусами + 100 ₽ с баланса, доплата 150 ₽');
    assert.equal(await page.locator('.pay-go').textContent(), 'Доплатить 150 ₽ и оплатить');
    assert.equal(await page.locator('.tariff.on').count(), 1);
    await page.locator('.list-trial').click();
    assert.equal(await page.locator('.pay-summary').textContent(), 'Пробный WG · WireGuard — 10 ₽Спишется: 10 Б бонусами');
    assert.equal(await page.locator('.pay-go').textContent(), 'Оплатить');
    await shotsInBothThemes(page, 'payment-tariffs-trial');
    await page.locator('.tariff[data-id="7"]').click();
    await shotsInBothThemes(page, 'payment-tariffs-selected');
    // Back and forth: the selection is cleared with every rebuild; the lists load once.
    await page.locator('.back-link').click();
    assert.equal(await page.locator('.modal-title').textContent(), 'Пополнить баланс');
    await page.locator('button', {hasText: 'Купить тариф'}).click();
    assert.equal(await page.locator('.pay-summary').isVisible(), false);
    assert.equal(await page.locator('.pay-go').textContent(), 'Оплатить');
    assert.equal(await count(page, 'get_tariffs'), 2);
    assert.deepEqual(problems, []);
    await close();

    // With 400 ₽ and no bonus the balance pays it all.
    const rich = await openPayment({}, {balance: 400, bonus: 0}, {account: {tariffs}});
    await rich.page.locator('button', {hasText: 'Купить тариф'}).click();
    await rich.page.locator('.tariff[data-id="7"]').click();
    assert.equal(await rich.page.locator('.pay-summary-line').textContent(), 'Спишется: 300 ₽ с баланса');
    assert.equal(await rich.page.locator('.pay-go').textContent(), 'Оплатить');
    await rich.close();
});

test('tariffs that fail to load say so and load again on the next showing; an empty list says none', async () => {
    const {page, problems, close} = await openPayment({'cmd:get_tariffs': {replies: [{reply: demoTariffs()}, {error: 'нет'}, {reply: []}]}});
    await page.locator('button', {hasText: 'Купить тариф'}).click();
    await page.locator('.pay-list-note:has-text("Не удалось загрузить тарифы")').waitFor();
    assert.equal(await page.locator('.pay-list-note.is-danger').count(), 1);
    await page.locator('.back-link').click();
    await page.locator('button', {hasText: 'Купить тариф'}).click();
    await page.locator('.pay-list .muted-note:has-text("Тарифы недоступны")').waitFor();
    assert.equal(await count(page, 'get_tariffs'), 3);
    assert.deepEqual(problems, []);
    await close();
});

test('a purchase: checks, refusal, a payment page logged in pay_log (at most 50, newest first)', async () => {
    const old = Array.from({length: 50}, (_, i) => ({ts: 1000 - i, amount: i, name: `old ${i}`}));
    const {page, problems, close} = await openPayment({
        'cmd:create_payment': {replies: [
            {reply: {pay_url: null, paid_from_balance: false, shortfall: null, status: null, error: 'Тариф недоступен'}},
            {reply: {pay_url: null, paid_from_balance: false, shortfall: null, status: null, error: null}},
            {reply: {pay_url: 'https://pay.example/p', paid_from_balance: false, shortfall: 101, status: 'new', error: null}},
        ]},
    }, {balance: 100, bonus: 0}, {storage: {pay_log: JSON.stringify(old)}});
    await page.locator('button', {hasText: 'Купить тариф'}).click();
    await page.locator('.tariff[data-id="1"]').click();
    await page.locator('.pay-email').fill('  ');
    await page.locator('.pay-go').click();
    assert.deepEqual(await note(page), {text: 'Укажите email для чека', tone: 'danger'});
    assert.equal(await count(page, 'create_payment'), 0);
    await page.locator('.pay-email').fill(' buyer@example.com ');
    for (const expected of [{text: 'Тариф недоступен', tone: 'danger'}, {text: 'Оплата временно недоступна.', tone: 'danger'}]) {
        await page.locator('.pay-go').click();
        await page.locator('.pay-go:not([disabled])').waitFor();
        assert.deepEqual(await note(page), expected);
    }
    await page.locator('.pay-go').click();
    await untilSent(page, 'open_external');
    await page.locator('.pay-note:has-text("Не хватает на балансе")').waitFor();
    assert.deepEqual(await note(page), {text: 'Не хватает на балансе — открыли пополнение на 101 ₽. Окно обновится после оплаты.', tone: 'muted'});
    assert.deepEqual((await sentCommands(page, 'create_payment'))[0].args, {serviceId: 1, email: 'buyer@example.com', paySystem: 'sbp'});
    assert.equal(await page.locator('.pay-go').isDisabled(), true);
    const log = JSON.parse((await storageOf(page)).pay_log);
    assert.equal(log.length, 50);
    assert.deepEqual({...log[0], ts: typeof log[0].ts}, {ts: 'number', amount: 199, name: 'VLESS Стандарт'});
    assert.equal(log[1].name, 'old 0');
    assert.equal(log[49].name, 'old 48');
    assert.deepEqual(problems, []);
    await close();
});

test('trials: taken is marked; refused in the reply or by a failed command is shown and not marked', async () => {
    const services = demoServices().filter((service) => service.category === 'wg');
    // [start_trial step, marked, note]
    const cases = [
        [{reply: {state: 'active', error: null}}, true, {text: '✅ Пробный период активирован', tone: 'success'}],
        [{reply: {state: null, error: 'Пробный период недоступен'}}, false, {text: 'Пробный период недоступен', tone: 'danger'}],
        // The page reads no words: a refusal, whatever it says, marks nothing.
        [{fail: {code: null, message: 'Пробный период уже использован'}}, false, {text: 'Пробный период уже использован', tone: 'danger'}],
        [{error: 'Нет связи с сервером. Проверьте интернет.'}, false, {text: 'Нет связи с сервером. Проверьте интернет.', tone: 'danger'}],
    ];
    for (const [step, marked, expected] of cases) {
        const {page, problems, close} = await openPayment({'cmd:start_trial': {...step, after: 50}}, {shm_user_id: null},
                                                          {account: {services}, storage: {sel_kind: 'wg'}});
        await page.locator('button', {hasText: 'Купить тариф'}).click();
        // wg is held: the trials offered are those of vless and mobile.
        await page.locator('.list-trial').first().waitFor();
        assert.deepEqual(await page.locator('.list-trial').allTextContents(), ['Получить пробный период', 'Получить пробный период']);
        // A second press while the first runs does nothing.
        await page.locator('.list-trial').first().click();
        await page.locator('.list-trial').first().click();
        assert.deepEqual(await note(page), {text: 'Активируем пробный период…', tone: 'muted'});
        await page.clock.runFor(50);
        await page.locator(`.pay-note.is-${expected.tone}`).waitFor();
        assert.deepEqual(await note(page), expected);
        assert.deepEqual((await sentCommands(page, 'start_trial')).map((m) => m.args), [{prefer: 'vless'}]);
        assert.equal((await storageOf(page))['trial_used:anon'], marked ? '["vless"]' : undefined);
        if (expected.tone === 'success') {
            await page.clock.runFor(1900);
            assert.equal(await page.locator('.modal-card').count(), 0);
        }
        assert.deepEqual(problems, []);
        await close();
    }
});

test('the invitation dialog: the link, its QR code as an image, and the copy button', async () => {
    const qr = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><script>window.__ran = 1</script><rect width="10" height="10"/></svg>';
    // [account id, qr_svg step, link end, qr]
    const cases = [[4242, {reply: qr}, 'ref=4242', 'image'], [null, {error: 'слишком длинно'}, 'ref=', 'QR недоступен'], [7, {reply: ''}, 'ref=7', 'QR недоступен'],
        [9007199254740991, {reply: ''}, 'ref=9007199254740991', 'QR недоступен']];
    for (const [id, step, end, shown] of cases) {
        const {page, problems, close} = await openMainScreen(rig, {'cmd:qr_svg': step},
                                                            {account: {subscription: demoSubscription({bonus: 5, shm_user_id: id})}});
        await page.locator('#bonusChip').click();
        await page.locator('.ref-body').waitFor();
        assert.equal(await page.locator('.modal-title').textContent(), 'Приглашайте друзей');
        const link = await page.locator('.ref-link').inputValue();
        assert.equal(link, `https://my.velka-vpn.example/register?${end}`);
        // Where the link does not fit, its end with the user's id is what the field shows.
        await page.clock.runFor(50);
        assert.ok(await page.locator('.ref-link').evaluate((f) => f.scrollLeft + f.clientWidth >= f.scrollWidth - 1), `${id}: the id is hidden`);
        assert.deepEqual((await sentCommands(page, 'qr_svg'))[0].args, {text: link});
        if (shown === 'image') {
            await page.locator('.ref-qr img').waitFor();
            assert.match(await page.locator('.ref-qr img').getAttribute('src'), /^data:image\/svg\+xml;charset=utf-8,/);
            assert.equal(await page.locator('.ref-qr svg, .ref-qr script').count(), 0);
            assert.equal(await page.evaluate(() => window.__ran), undefined);
            await shotsInBothThemes(page, 'referral');
        } else {
            await page.locator(`.ref-qr:has-text("${shown}")`).waitFor();
        }
        const copy = page.locator('.ref-copy');
        const label = copy.locator('.copy-label:not(.copy-off)');
        const fieldWidth = () => page.locator('.ref-link').evaluate((f) => f.getBoundingClientRect().width);
        const widthBefore = await fieldWidth();
        await copy.click();
        assert.equal(await label.textContent(), 'Скопировано ✓');
        assert.equal(await fieldWidth(), widthBefore, 'the longer label does not shrink the field');
        assert.equal(await copy.isDisabled(), true);
        await page.clock.runFor(1490);
        assert.equal(await copy.isDisabled(), true);
        await page.clock.runFor(10);
        assert.equal(await label.textContent(), 'Копировать');
        assert.equal(await copy.isDisabled(), false);
        assert.deepEqual(problems, []);
        await close();
    }
});

// "Открыли … в браузере" only when the system's opener reported success; otherwise the address,
// whole, to copy, and the payment is watched all the same. The address stays while the status line
// tells of the checks (by hand, and the watch giving up) and goes once the payment shows.
test('a payment page the browser could not open: its address to copy, kept until the payment shows', async () => {
    // [flow, the way to its payment page]
    const cases = [
        ['the dialog\'s top-up', async (page) => {
            await openDialog(page);
            await page.locator('.topup-go').click();
        }],
        ['the dialog\'s tariff', async (page) => {
            await openDialog(page);
            await page.locator('button', {hasText: 'Купить тариф'}).click();
            await page.locator('.tariff[data-id="1"]').click();
            await page.locator('.pay-email').fill('buyer@example.com');
            await page.locator('.pay-go').click();
        }],
        ['the subscription bar\'s top-up', (page) => page.locator('#extendBtn').click()],
    ];
    const address = (page) => page.locator('.pay-address').evaluate((slot) => (slot.hidden ? null : {
        text: slot.querySelector('.address-copy > div').textContent,
        url: slot.querySelector('.address-field').value,
        readOnly: slot.querySelector('.address-field').readOnly,
    }));
    const shown = {text: 'Не удалось открыть браузер. Скопируйте адрес оплаты и откройте его сами:', url: 'https://pay.example/top', readOnly: true};
    for (const [flow, toPage] of cases) {
        const {page, problems, close} = await openMainScreen(rig, {
            'cmd:payment_topup': {reply: {pay_url: 'https://pay.example/top', error: null}},
            'cmd:create_payment': {reply: {pay_url: 'https://pay.example/top', paid_from_balance: false, shortfall: null, status: 'new', error: null}},
            'cmd:open_external': {error: 'xdg-open: no method available for opening'},
        }, {account: {subscription: demoSubscription({balance: 0, bonus: 0, expires_at: inMs(2 * kDay)}), services: demoServices(inMs(2 * kDay))}});
        // A fixed end, so that only the balance moves.
        const ends = await page.evaluate(() => new Date(Date.now() + 2 * 86400000).toISOString());
        await setAccount(page, {subscription: demoSubscription({balance: 0, bonus: 0, expires_at: ends})});
        await toPage(page);
        await page.locator('.pay-address:not([hidden])').waitFor();
        assert.deepEqual(await address(page), shown, flow);
        assert.equal(await page.locator('.pay-note').isVisible(), false, `${flow}: the address says it all`);
        assert.equal(await page.locator('.pay-check').isVisible(), true, flow);
        await page.locator('.pay-check').click();
        await page.locator('.pay-note:has-text("Пока не вижу оплату")').waitFor();
        assert.deepEqual(await address(page), shown, `${flow}: after a check by hand`);
        await page.clock.runFor(45 * 4000);
        await page.locator('.pay-note:has-text("Если оплатили")').waitFor();
        assert.deepEqual(await address(page), shown, `${flow}: after the watch gave up`);
        await setAccount(page, {subscription: demoSubscription({balance: 500, bonus: 0, expires_at: ends})});
        await page.locator('.pay-check').click();
        await page.locator('.pay-note.is-success').waitFor();
        assert.equal(await address(page), null, `${flow}: the payment seen`);
        assert.deepEqual(problems, [], flow);
        await close();
    }
});
