import assert from 'node:assert/strict';
import {test} from 'node:test';

import {finishAnimations, pageRig, screenshot, sentCommands, sentOps, untilSent} from '../../../testing/harness.js';
import {accountScript, demoSubscription, releaseData} from '../../../testing/account.js';
import {applyTestPalette, openMainScreen, renderMainScreenAgain} from '../../../testing/screens.js';

const rig = pageRig({build: true});

// ---- the engine, over elements of the test's own ----

// Opens the page's sheet with buttons #a, #b, #c (#hidden exists but has no size) and runs the
// tour over steps, given as [sel, title, extra] where extra may say lazy or name an onEnter kept
// in window.__enter (the test resolves window.__release to end it). The tour's onDone and its
// onEnter calls are counted in window.__log.
async function runEngine(steps, {viewport = null} = {}) {
    const opened = await rig.open('/styled.html');
    const {page} = opened;
    if (viewport) await page.setViewportSize(viewport);
    await applyTestPalette(page, false);
    await page.evaluate(async (steps) => {
        const app = document.getElementById('app');
        app.style.cssText = 'display:flex;align-items:flex-start;gap:40px;padding:120px 60px;';
        window.__log = [];
        window.__clicks = 0;
        for (const id of ['a', 'b', 'c']) {
            const button = document.createElement('button');
            button.id = id;
            button.textContent = `Кнопка ${id}`;
            button.onclick = () => window.__clicks++;
            app.append(button);
        }
        const hidden = document.createElement('div');
        hidden.id = 'hidden';
        app.append(hidden);
        const {runOnboarding} = await import('/src/screens/onboarding/onboarding.js');
        runOnboarding(steps.map(([sel, title, extra = {}]) => ({
            sel,
            title,
            body: `Текст шага ${title}`,
            lazy: extra.lazy,
            onEnter: extra.onEnter ? () => {
                window.__log.push(`enter ${title}`);
                return new Promise((resolve) => {
                    window.__release = resolve;
                });
            } : undefined,
        })), () => window.__log.push('done'));
    }, steps);
    return opened;
}

const card = (page) => page.locator('.tour-card').evaluate((c) => ({
    count: c.querySelector('.tour-count').textContent,
    title: c.querySelector('.tour-title').textContent,
    next: c.querySelector('.tour-next').textContent,
    skip: c.querySelector('.tour-skip')?.textContent ?? null,
}));
const log = (page) => page.evaluate(() => window.__log);

test('the tour walks the visible steps with a counter, "Далее" and "Готово", and calls onDone once', async () => {
    const {page, problems, close} = await runEngine([['#a', '<b>A</b>'], ['#hidden', 'H'], ['#missing', 'M'], ['#b', 'B'], ['#c', 'C']]);
    assert.deepEqual(await card(page), {count: '1 / 3', title: '<b>A</b>', next: 'Далее', skip: 'Пропустить'});
    await page.locator('.tour-next').click();
    assert.deepEqual(await card(page), {count: '2 / 3', title: 'B', next: 'Далее', skip: 'Пропустить'});
    await page.locator('.tour-next').click();
    assert.deepEqual(await card(page), {count: '3 / 3', title: 'C', next: 'Готово', skip: null});
    await page.locator('.tour-next').click();
    assert.equal(await page.locator('.tour-layer').count(), 0);
    assert.deepEqual(await log(page), ['done']);
    assert.deepEqual(problems, []);
    await close();
});

test('while the tour runs, clicks on the dimmed page and on the highlighted control do nothing', async () => {
    const {page, problems, close} = await runEngine([['#a', 'A'], ['#b', 'B']]);
    for (const id of ['a', 'c']) {
        const box = await page.locator(`#${id}`).boundingBox();
        await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    }
    assert.equal(await page.evaluate(() => window.__clicks), 0);
    assert.deepEqual(await card(page).then((c) => c.count), '1 / 2');
    await page.locator('.tour-skip').click();
    assert.deepEqual(await log(page), ['done']);
    assert.deepEqual(problems, []);
    await close();
});

test('nothing visible and nothing lazy: onDone at once and no layer', async () => {
    const {page, problems, close} = await runEngine([['#hidden', 'H'], ['#missing', 'M']]);
    assert.deepEqual(await log(page), ['done']);
    assert.equal(await page.locator('.tour-layer').count(), 0);
    assert.deepEqual(problems, []);
    await close();
});

test('a step whose element went away by its turn is passed: the tour ends without "Готово"', async () => {
    const {page, problems, close} = await runEngine([['#a', 'A'], ['#b', 'B'], ['#c', 'C']]);
    await page.locator('.tour-next').click();
    await page.evaluate(() => {
        document.getElementById('c').hidden = true;
    });
    assert.deepEqual(await card(page), {count: '2 / 3', title: 'B', next: 'Далее', skip: 'Пропустить'});
    await page.locator('.tour-next').click();
    assert.equal(await page.locator('.tour-layer').count(), 0);
    assert.deepEqual(await log(page), ['done']);
    assert.deepEqual(problems, []);
    await close();
});

// The counter counts the steps shown and those to come: one passed at its turn leaves both.
test('a step passed by its turn is not counted: "1 / 3", then "2 / 2" and "Готово"', async () => {
    const {page, problems, close} = await runEngine([['#a', 'A'], ['#b', 'B'], ['#c', 'C']]);
    assert.equal((await card(page)).count, '1 / 3');
    await page.evaluate(() => {
        document.getElementById('b').hidden = true;
    });
    await page.locator('.tour-next').click();
    assert.deepEqual(await card(page), {count: '2 / 2', title: 'C', next: 'Готово', skip: null});
    // A resize shows the same step again, counted the same.
    await page.setViewportSize({width: 900, height: 600});
    await page.locator('.tour-count:text-is("2 / 2")').waitFor();
    await page.locator('.tour-next').click();
    assert.deepEqual(await log(page), ['done']);
    assert.deepEqual(problems, []);
    await close();
});

test('"Пропустить" ends the tour while a step\'s onEnter runs; the late onEnter shows nothing', async () => {
    const {page, problems, close} = await runEngine([['#a', 'A'], ['#b', 'B', {onEnter: true}], ['#c', 'C']]);
    await page.locator('.tour-next').click();
    assert.deepEqual(await log(page), ['enter B']);
    assert.equal(await page.locator('.tour-next').isDisabled(), true);
    await page.locator('.tour-skip').click();
    await page.evaluate(() => window.__release());
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    assert.equal(await page.locator('.tour-layer').count(), 0);
    assert.deepEqual(await log(page), ['enter B', 'done']);
    assert.deepEqual(problems, []);
    await close();
});

// The card's box and the spotlight's, against the window.
const layout = (page) => page.evaluate(() => {
    const box = (e) => {
        const r = e.getBoundingClientRect();
        return {left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width};
    };
    return {card: box(document.querySelector('.tour-card')), spot: box(document.querySelector('.tour-spot')),
            target: box(document.querySelector('#a')), W: innerWidth, H: innerHeight};
});

test('the card goes below its control, 8 px inside the window, at most the window less 16 px wide; a resize places it again', async () => {
    const {page, problems, close} = await runEngine([['#a', 'A', {lazy: true, onEnter: true}], ['#b', 'B']], {viewport: {width: 880, height: 600}});
    await page.evaluate(() => window.__release());
    await page.locator('.tour-card .tour-title').waitFor();
    await finishAnimations(page);
    let at = await layout(page);
    assert.equal(at.card.width, 300);
    assert.equal(at.card.top, at.target.bottom + 12);
    assert.ok(at.card.left >= 8 && at.card.right <= at.W - 8, JSON.stringify(at));
    assert.deepEqual([at.spot.left, at.spot.top], [at.target.left - 8, at.target.top - 8]);

    // Narrower than the card: the card shrinks to the window less 16 px and keeps 8 px to the edges.
    await page.setViewportSize({width: 250, height: 600});
    await page.locator('.tour-card').evaluate((c) => new Promise((resolve) => requestAnimationFrame(resolve)));
    await finishAnimations(page);
    at = await layout(page);
    assert.equal(at.card.width, 234);
    assert.equal(at.card.left, 8);
    assert.deepEqual(await log(page), ['enter A'], 'onEnter is not repeated');
    assert.deepEqual(problems, []);
    await close();
});

// ---- the first-run tour on the main screen ----

const kAwgPools = [
    {code: 'de', name: 'Германия', flag: '', count: 1},
    {code: 'nl-awg', name: 'Нидерланды AWG', flag: '', count: 1},
];

// A new account. services: the kinds it holds a service of (the WireGuard one a running trial
// unless wgTrial is false), wg the WireGuard pools; the tariffs offer every kind. With a Mobile
// service and a WireGuard trial no step's text is untrue of the account. The tour counts the steps
// visible when it starts: a new account starts on VLESS, so with a VLESS service the ring shows and
// the purchase button of the no-subscription panel does not (ten steps, the last "Профиль");
// without services it is the other way round.
function newAccount(id, {services = ['vless', 'wg', 'mobile'], wgTrial = true, wg = kAwgPools} = {}) {
    const name = (category) => (category === 'wg' && wgTrial ? 'Пробный WireGuard' : category);
    return accountScript({
        subscription: demoSubscription({shm_user_id: id, balance: 100}),
        services: services.map((category, i) => ({category, name: name(category), user_service_id: i + 2, expire: null, status: 'active'})),
        nodes: {vless: [{code: 'v-de', name: 'Германия', flag: '', count: 1}], wg, mobile: [{code: 'm-ru', name: 'Москва', flag: '', count: 1}]},
    });
}

async function openTour(script, {storage = {onb_pending: '1'}, dark = false} = {}) {
    const opened = await openMainScreen(rig, script, {storage, dark});
    await untilSent(opened.page, 'vpn_status');
    return opened;
}

// The kind the protocol segment shows chosen; the steps switch silently (no dialog).
const chosenKind = async (page) => {
    assert.equal(await page.locator('.modal-card').count(), 0);
    return page.locator('#segment .on').getAttribute('data-cat');
};

const next = (page) => page.locator('.tour-next').click();
const stored = (page, ...keys) => page.evaluate((keys) => keys.map((k) => localStorage.getItem(k)), keys);

test('a new account gets the tour once: its visible steps, wg_prep_until, skip at step 2 marks it done', async () => {
    for (const dark of [false, true]) {
        const {page, problems, close} = await openTour(newAccount(7), {dark});
        await page.locator('.tour-card').waitFor();
        assert.deepEqual(await card(page), {count: '1 / 10', title: 'Подключение', next: 'Далее', skip: 'Пропустить'});
        const [prepUntil, now] = await page.evaluate(() => [localStorage.getItem('wg_prep_until'), Date.now()]);
        assert.equal(prepUntil, String(now + 5000));
        await finishAnimations(page);
        await screenshot(page, `tour-step1-${dark ? 'dark' : 'light'}`);
        if (dark) {
            await close();
            continue;
        }
        await next(page);
        assert.deepEqual(await card(page).then((c) => [c.count, c.title]), ['2 / 10', 'Тариф Mobile']);
        assert.equal(await chosenKind(page), 'mobile');
        await page.locator('.tour-skip').click();
        assert.equal(await page.locator('.tour-layer').count(), 0);
        assert.deepEqual(await stored(page, 'onb_done:7', 'onb_pending'), ['1', null]);

        // The next main screen of this account: no tour.
        await renderMainScreenAgain(page);
        await untilSent(page, 'vpn_status', 2);
        // A tour due now would have asked for its module before vpn_status; let any such load end.
        await page.evaluate(() => import('/src/screens/onboarding/onboarding.js'));
        assert.equal(await page.locator('.tour-layer').count(), 0);
        assert.deepEqual(problems, []);
        await close();
    }
});

// Esc ends the tour wherever it stands, as "Пропустить" does: the tour is done for the account,
// and the focus goes back to where it was. A dialog over the tour takes Esc for itself.
test('Esc ends the tour as "Пропустить" does, at the first step and at the last; a dialog over it takes Esc first', async () => {
    const {page, problems, close} = await openTour(newAccount(15));
    await page.locator('.tour-card').waitFor();
    await page.evaluate(async () => {
        const {confirmDialog} = await import('/src/widgets/modal.js');
        confirmDialog('Выход', 'Точно?', () => {});
    });
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.modal-overlay').count(), 0);
    assert.deepEqual(await card(page).then((c) => [c.count, c.title]), ['1 / 10', 'Подключение']);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.tour-layer').count(), 0);
    assert.deepEqual(await stored(page, 'onb_done:15', 'onb_pending'), ['1', null]);
    assert.deepEqual(problems, []);
    await close();

    // The last step has no "Пропустить"; Esc ends the tour there too.
    const engine = await runEngine([['#a', 'A'], ['#b', 'B']]);
    await engine.page.locator('.tour-next').click();
    assert.deepEqual(await card(engine.page), {count: '2 / 2', title: 'B', next: 'Готово', skip: null});
    await engine.page.keyboard.press('Escape');
    assert.equal(await engine.page.locator('.tour-layer').count(), 0);
    assert.deepEqual(await log(engine.page), ['done']);
    assert.equal(await engine.page.evaluate(() => window.__clicks), 0);
    assert.deepEqual(engine.problems, []);
    await engine.close();
});

test('the tour\'s steps in order; without an AWG pool the wait ends after 3 s and the step is not counted', async () => {
    const {page, problems, close} = await openTour(newAccount(8, {wg: kAwgPools.slice(0, 1)}));
    await page.locator('.tour-card').waitFor();
    const titles = [(await card(page)).title];
    const kinds = [await chosenKind(page)];
    for (let i = 0; i < 4; i++) {
        await next(page);
        titles.push((await card(page)).title);
        kinds.push(await chosenKind(page));
    }
    assert.deepEqual(titles, ['Подключение', 'Тариф Mobile', 'Тариф VLESS', 'Тариф WireGuard', 'Страны WireGuard']);
    assert.deepEqual(kinds, ['vless', 'mobile', 'vless', 'wg', 'wg']);
    await next(page);
    await page.clock.runFor(2900);
    assert.equal((await card(page)).count, '5 / 10');
    await page.clock.runFor(100);
    await page.locator('.tour-count:text-is("6 / 9")').waitFor();
    assert.equal((await card(page)).title, 'Баланс и тарифы');
    for (const title of ['Маршрутизация', 'Поддержка']) {
        await next(page);
        assert.equal((await card(page)).title, title);
    }
    await next(page);
    assert.deepEqual(await card(page), {count: '9 / 9', title: 'Профиль', next: 'Готово', skip: null});
    await next(page);
    assert.deepEqual(await stored(page, 'onb_done:8', 'onb_pending'), ['1', null]);
    assert.deepEqual(problems, []);
    await close();
});

test('the AWG step; holding the shown kind\'s service, the purchase button is no step and the tour ends on "Профиль"', async () => {
    for (const dark of [false, true]) {
        const {page, problems, close} = await openTour(newAccount(9), {dark});
        await page.locator('.tour-card').waitFor();
        for (let i = 0; i < 5; i++) await next(page);
        await page.locator('.tour-count:text-is("6 / 10")').waitFor();
        assert.equal((await card(page)).title, 'WG и AWG');
        await finishAnimations(page);
        await screenshot(page, `tour-awg-${dark ? 'dark' : 'light'}`);
        for (let i = 0; i < 4; i++) await next(page);
        assert.deepEqual(await card(page).then((c) => [c.count, c.title, c.next]), ['10 / 10', 'Профиль', 'Готово']);
        await next(page);
        assert.equal(await page.locator('.tour-layer').count(), 0);
        assert.equal(await stored(page, 'onb_done:9').then(([v]) => v), '1');
        assert.deepEqual(problems, []);
        await close();
    }
});

test('without services the tour starts at the kinds and ends on the purchase button of the WireGuard panel', async () => {
    for (const dark of [false, true]) {
        const {page, problems, close} = await openTour(newAccount(11, {services: []}), {dark});
        await page.locator('.tour-card').waitFor();
        // No Mobile service and no trial: the kinds' steps start at VLESS, the list's step switches
        // to WireGuard itself; its list is empty without a WireGuard service, so no AWG step.
        assert.deepEqual(await card(page).then((c) => [c.count, c.title]), ['1 / 7', 'Тариф VLESS']);
        await next(page);
        assert.deepEqual(await card(page).then((c) => [c.count, c.title]), ['2 / 7', 'Страны WireGuard']);
        assert.equal(await chosenKind(page), 'wg');
        await next(page);
        assert.deepEqual(await card(page).then((c) => [c.count, c.title]), ['3 / 7', 'Баланс и тарифы']);
        for (let i = 0; i < 4; i++) await next(page);
        assert.deepEqual(await card(page), {count: '7 / 7', title: 'Оформите первую подписку', next: 'Готово', skip: null});
        assert.equal(await page.locator('#nosubBuy').textContent(), 'Оформить WireGuard');
        await finishAnimations(page);
        await screenshot(page, `tour-last-${dark ? 'dark' : 'light'}`);
        await next(page);
        assert.deepEqual(await stored(page, 'onb_done:11', 'onb_pending'), ['1', null]);
        assert.deepEqual(problems, []);
        await close();
    }
});

// The tour keeps the Parts' texts but tells no account what is untrue of it: the WireGuard tab's
// step (a running trial) only with a WireGuard trial, the Mobile tab's step only with a Mobile
// service; and it ends on the kind the user was on.
test('the tour\'s steps for a paid and a trial account, and the kind it ends on', async () => {
    // [account, titles of the steps]
    const cases = [
        ['paid, VLESS and WireGuard', newAccount(20, {services: ['vless', 'wg'], wgTrial: false}),
         ['Подключение', 'Тариф VLESS', 'Страны WireGuard', 'WG и AWG', 'Баланс и тарифы', 'Маршрутизация', 'Поддержка', 'Профиль']],
        ['a WireGuard trial', newAccount(21, {services: ['wg']}),
         // The purchase button stood at the start (VLESS, no service) but not on WireGuard, where the
         // steps left the screen: the tour ends at "Профиль".
         ['Тариф VLESS', 'Тариф WireGuard', 'Страны WireGuard', 'WG и AWG', 'Баланс и тарифы', 'Маршрутизация', 'Поддержка', 'Профиль']],
        ['Mobile and a WireGuard trial', newAccount(22, {services: ['mobile', 'wg']}),
         ['Тариф Mobile', 'Тариф VLESS', 'Тариф WireGuard', 'Страны WireGuard', 'WG и AWG', 'Баланс и тарифы', 'Маршрутизация', 'Поддержка',
          'Профиль']],
    ];
    for (const [what, account, titles] of cases) {
        const {page, problems, close} = await openTour(account);
        await page.locator('.tour-card').waitFor();
        const seen = [];
        while (await page.locator('.tour-layer').count() > 0) {
            const {title} = await card(page);
            seen.push(title);
            await next(page);
            // The AWG step waits for its mark up to 3 s.
            await page.clock.runFor(3000);
            await page.waitForFunction((title) => document.querySelector('.tour-layer') === null ||
                document.querySelector('.tour-title')?.textContent !== title, title);
        }
        assert.deepEqual(seen, titles, what);
        assert.equal(await page.locator('.tour-layer').count(), 0, what);
        await page.clock.runFor(100);
        // A new account starts on VLESS.
        assert.equal(await chosenKind(page), 'vless', `${what}: ends on the kind the user was on`);
        assert.deepEqual(problems, [], what);
        await close();
    }
});

test('no tour for a user who only signed in, nor without an account id (which leaves it due and writes nothing)', async () => {
    // [storage, account id]
    const cases = [[{}, 7], [{onb_pending: '1'}, null], [{onb_pending: '1', 'onb_done:7': 'yes'}, 7]];
    for (const [storage, id] of cases) {
        const {page, problems, close} = await openTour(newAccount(id), {storage});
        await page.locator('#locWrap .loc').first().waitFor();
        await page.clock.runFor(100);
        assert.equal(await page.locator('.tour-layer').count(), 0, JSON.stringify(storage));
        assert.deepEqual(await stored(page, 'wg_prep_until', 'onb_pending'), [null, storage.onb_pending ?? null]);
        assert.deepEqual(problems, []);
        await close();
    }
});

test('a screen torn down during the tour takes the tour with it; the tour stays due for the next screen', async () => {
    const {page, problems, close} = await openTour(newAccount(10));
    await page.locator('.tour-card').waitFor();
    await renderMainScreenAgain(page);
    await untilSent(page, 'vpn_status', 2);
    await page.locator('.tour-card').waitFor();
    assert.equal(await page.locator('.tour-layer').count(), 1);
    assert.equal((await card(page)).count, '1 / 10');
    assert.deepEqual(await stored(page, 'onb_done:10', 'onb_pending'), [null, '1']);
    assert.equal((await sentCommands(page, 'get_subscription')).length, 2);
    assert.deepEqual(problems, []);
    await close();
});

// The main screen of new account id with its tour due, its first subscription load held (the
// tour starts once releaseData answers it).
async function openTourHeld(id) {
    const script = newAccount(id);
    const account = script['data:account'].reply;
    account.subscription = {$hold: account.subscription};
    const opened = await openMainScreen(rig, script, {storage: {onb_pending: '1'}});
    await untilSent(opened.page, 'get_subscription');
    return opened;
}

// After a sign-up the update dialog may open with the first main screen: the tour, which dims the
// window and takes every click, waits until no dialog stands, and a dialog stands above it.
test('the tour waits until no dialog stands, and never covers the update dialog', async () => {
    const {page, problems, close} = await openTourHeld(12);
    await page.evaluate(async () => {
        const {openModal} = await import('/src/widgets/modal.js');
        openModal('Доступно обновление', (body) => body.append('Версия 0.2.33'));
    });
    await releaseData(page);
    await untilSent(page, 'vpn_status');
    // A tour due now has its module by the time the test has it too.
    await page.evaluate(() => import('/src/screens/onboarding/onboarding.js'));
    await page.clock.runFor(100);
    assert.equal(await page.locator('.tour-layer').count(), 0);
    assert.deepEqual(await stored(page, 'wg_prep_until'), [null]);
    await page.locator('.modal-x').click();
    await page.locator('.tour-card').waitFor();
    assert.deepEqual(await card(page).then((c) => [c.count, c.title]), ['1 / 10', 'Подключение']);

    // A dialog that opens while the tour stands is drawn above its layer.
    await page.evaluate(async () => {
        const ota = await import('/src/screens/ota/ota.js');
        ota.openUpdateDialog({version: '0.2.33', current: '0.2.32', notes: '', required: false});
    });
    const later = await page.locator('#otaLater').boundingBox();
    assert.equal(await page.evaluate(({x, y}) => document.elementFromPoint(x, y)?.id, {x: later.x + later.width / 2, y: later.y + later.height / 2}), 'otaLater');
    assert.deepEqual(problems, []);
    await close();
});

// The window can be moved, minimised and closed whatever stands over the page: the title bar's
// free area and window buttons stand above the tour's layer and every dialog's veil; its other
// buttons wait.
test('the title bar stays above the tour and a dialog: the window buttons and the move work, the rest waits', async () => {
    const {page, problems, close} = await openTour(newAccount(13));
    await page.locator('.tour-card').waitFor();
    await finishAnimations(page);
    const windowOps = async () => (await sentOps(page)).map((m) => m.op).filter((op) => op.startsWith('window_'));
    const centre = async (selector) => {
        const box = await page.locator(selector).boundingBox();
        return {x: box.x + box.width / 2, y: box.y + box.height / 2};
    };
    const topmost = ({x, y}) => page.evaluate(({x, y}) => {
        const hit = document.elementFromPoint(x, y);
        return hit?.closest('button')?.id || hit?.className || null;
    }, {x, y});
    const check = async (what) => {
        const before = (await windowOps()).length;
        assert.equal(await topmost(await centre('#winMin')), 'winMin', what);
        assert.equal(await topmost(await centre('#winClose')), 'winClose', what);
        await page.mouse.click(...Object.values(await centre('#winMin')));
        await page.mouse.click(...Object.values(await centre('#winClose')));
        // A press drawn across the free area moves the window.
        const brand = await centre('#tbBrand');
        await page.mouse.move(brand.x + 80, brand.y);
        await page.mouse.down();
        await page.mouse.move(brand.x + 120, brand.y + 4);
        await page.mouse.up();
        // The account button lies under the title bar's layer but does nothing.
        await page.mouse.click(...Object.values(await centre('#accountBtn')));
        await page.clock.runFor(100);
        assert.deepEqual((await windowOps()).slice(before), ['window_minimize', 'window_close', 'window_start_dragging'], what);
        assert.equal(await page.locator('#tbTitle:visible').count(), 0, `${what}: no view opened`);
    };
    await check('the tour');
    await page.evaluate(async () => {
        const {confirmDialog} = await import('/src/widgets/modal.js');
        confirmDialog('Выход', 'Точно?', () => {});
    });
    await finishAnimations(page);
    await screenshot(page, 'titlebar-above-dialog-and-tour-light');
    await check('a dialog over the tour');
    assert.equal(await page.locator('.modal-overlay').count(), 1);
    assert.deepEqual(problems, []);
    await close();
});

// The keyboard's focus was on "Свернуть" when the tour began: Enter went on minimising the window
// behind the dimmed page. The card takes the focus, Tab stays in it, a dialog over the tour takes
// it and gives it back to the card, and the end of the tour gives it back to "Свернуть".
test('the tour\'s card takes the focus: Enter and Tab act in the card, never behind it; the focus comes back', async () => {
    const {page, problems, close} = await openTourHeld(14);
    await page.locator('#winMin').focus();
    await releaseData(page);
    await page.locator('.tour-card').waitFor();
    const focused = () => page.evaluate(() => {
        const element = document.activeElement;
        return element.id || element.className;
    });
    const cardInfo = () => page.locator('.tour-card').evaluate((c) => ({
        role: c.getAttribute('role'),
        modal: c.getAttribute('aria-modal'),
        title: document.getElementById(c.getAttribute('aria-labelledby'))?.textContent,
        text: document.getElementById(c.getAttribute('aria-describedby'))?.textContent,
    }));
    assert.equal(await focused(), 'btn-cta tour-next');
    assert.deepEqual(await cardInfo(), {
        role: 'dialog', modal: 'true', title: 'Подключение',
        text: 'Кнопка подключения: нажмите, чтобы включить VPN. Здесь же статус и таймер сессии.',
    });

    await page.keyboard.press('Enter');
    assert.deepEqual(await card(page).then((c) => [c.count, c.title]), ['2 / 10', 'Тариф Mobile']);
    assert.equal((await cardInfo()).title, 'Тариф Mobile');
    assert.equal(await focused(), 'btn-cta tour-next', 'the new step\'s "Далее"');
    const round = [];
    for (const key of ['Tab', 'Tab', 'Shift+Tab', 'Shift+Tab']) {
        await page.keyboard.press(key);
        round.push(await focused());
    }
    assert.deepEqual(round, ['tour-skip', 'btn-cta tour-next', 'tour-skip', 'btn-cta tour-next']);

    // A dialog over the tour takes the focus and gives it back to the card.
    await page.evaluate(async () => {
        const {confirmDialog} = await import('/src/widgets/modal.js');
        confirmDialog('Выход', 'Точно?', () => {});
    });
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Отмена');
    await page.keyboard.press('Escape');
    assert.equal(await focused(), 'btn-cta tour-next');

    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('.tour-layer').count(), 0);
    assert.equal(await focused(), 'winMin');
    assert.deepEqual((await sentOps(page)).map((m) => m.op).filter((op) => op.startsWith('window_')), []);
    assert.deepEqual(problems, []);
    await close();
});
