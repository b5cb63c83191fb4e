import assert from 'node:assert/strict';
import {test} from 'node:test';

import {
    demoNodes, demoServices, demoSubscription, demoTariffs, inMs, kDay, openMainScreen, releaseData, setAccount, storageOf,
    shotsInBothThemes,
} from '../../../../testing/account.js';
import {finishAnimations, pageRig, sentCommands, sentMessages, untilSent} from '../../../../testing/harness.js';

const rig = pageRig({build: true});

const connected = {reply: {state: 'connected', error: null}};
const rows = (page) => page.locator('#locWrap .loc').evaluateAll((all) => all.map((row) => row.dataset.code));
const listText = (page) => page.locator('#locWrap').evaluate((e) => [...e.childNodes].map((c) => c.textContent));
const active = (page) => page.locator('#locWrap .loc.active').getAttribute('data-code');
const banner = (page) => page.locator('#banner').evaluate((e) => (e.hidden ? null : e.textContent));
const count = async (page, cmd) => (await sentCommands(page, cmd)).length;

test('names have the row to themselves before a check; a name too long for it ends in an ellipsis', async () => {
    const long = 'Нидерланды, Амстердам — резервный сервер для потокового видео';
    const nodes = {...demoNodes(), vless: [...demoNodes().vless, {code: 'nl-2', name: long, flag: '🇳🇱', count: 1}]};
    const {page, problems, close} = await openMainScreen(rig, {}, {account: {nodes}});
    const fits = await page.locator('#locWrap .loc .name-text').evaluateAll((all) => all.map((n) => [
        n.textContent, n.scrollWidth <= n.clientWidth, getComputedStyle(n).textOverflow]));
    assert.deepEqual(fits, [
        ['Германия', true, 'ellipsis'], ['Нидерланды', true, 'ellipsis'], ['Финляндия', true, 'ellipsis'], [long, false, 'ellipsis'],
    ]);
    // The name reaches almost to the star: no room is kept for test cells that are empty.
    const gap = await page.locator('.loc[data-code="nl-2"]').evaluate((row) =>
        row.querySelector('.star').getBoundingClientRect().left - row.querySelector('.name').getBoundingClientRect().right);
    assert.ok(gap < 20, String(gap));
    assert.deepEqual(problems, []);
    await close();
});

test('WireGuard: names cleaned, AWG first with its badge, the own node chosen without storing it', async () => {
    const {page, problems, close} = await openMainScreen(rig, {}, {storage: {sel_kind: 'wg'}});
    assert.deepEqual(await rows(page), ['wg-nl', 'wg-fi', 'wg-de']);
    assert.deepEqual(await page.locator('#locWrap .loc .name').evaluateAll((all) => all.map((n) => n.title)),
                     ['Amsterdam AWG', 'Helsinki', 'Berlin']);
    const badge = page.locator('.loc[data-code="wg-nl"] .name .awg-logo');
    assert.equal(await badge.count(), 1);
    assert.equal(await badge.getAttribute('aria-label'), 'AWG');
    assert.deepEqual(await page.locator('.loc[data-code="wg-nl"] .name').evaluate(
        (n) => [...n.children].map((c) => c.className.baseVal ?? c.className)), ['name-text', 'awg-badge awg-logo']);
    assert.equal(await page.locator('.loc[data-code="wg-nl"] .name-text').textContent(), 'Amsterdam ');
    assert.equal(await active(page), 'wg-de');
    assert.equal((await storageOf(page)).sel_server, undefined);
    // The WireGuard list is asked fresh; the ring shows the chosen node's flag.
    assert.deepEqual((await sentCommands(page, 'get_nodes')).at(-1).args, {prefer: 'wg', userServiceId: 12, fresh: true});
    assert.equal(await page.locator('#ringFlag img').getAttribute('data-flag'), 'de');
    assert.equal(await page.locator('#pingBtn').isVisible(), false);
    await shotsInBothThemes(page, 'locations-wg-awg');
    assert.deepEqual(problems, []);
    await close();
});

test('VLESS: the first node is chosen, the list cached; a cache under an hour is shown without asking', async () => {
    {
        const {page, problems, close} = await openMainScreen(rig);
        assert.equal(await active(page), 'de-1');
        assert.deepEqual((await sentCommands(page, 'get_nodes')).map((m) => m.args), [{prefer: 'vless', userServiceId: 11, fresh: false}]);
        const cache = JSON.parse((await storageOf(page)).nodes_cache_vless_11);
        assert.deepEqual(cache.nodes.map((n) => n.name), ['Германия', 'Нидерланды', 'Финляндия']);
        const now = await page.evaluate(() => Date.now());
        assert.ok(cache.ts <= now && cache.ts > now - 2000, `${cache.ts} ${now}`);
        assert.equal((await storageOf(page)).sel_server, undefined);
        assert.deepEqual(problems, []);
        await close();
    }
    const cached = (kind) => ({
        $in: -59 * 60000,
        format: JSON.stringify({ts: '@NOW', nodes: [{code: `${kind}-c`, name: 'Из кэша', flag: ''}]}).replace('"@NOW"', '@NOW'),
    });
    {
        const {page, problems, close} = await openMainScreen(rig, {}, {storage: {nodes_cache_vless_11: cached('vless')}});
        assert.deepEqual(await rows(page), ['vless-c']);
        assert.equal(await count(page, 'get_nodes'), 0);
        assert.deepEqual(problems, []);
        await close();
    }
    {
        const nodes = demoNodes();
        nodes.wg = {$hold: nodes.wg};
        const {page, problems, close} = await openMainScreen(rig, {}, {
            storage: {sel_kind: 'wg', nodes_cache_wg_12: cached('wg')}, account: {nodes}, waitFor: null,
        });
        await untilSent(page, 'get_nodes');
        assert.deepEqual(await rows(page), ['wg-c']);
        assert.deepEqual((await sentCommands(page, 'get_nodes'))[0].args, {prefer: 'wg', userServiceId: 12, fresh: true});
        await releaseData(page);
        await page.locator('.loc[data-code="wg-de"]').waitFor();
        assert.deepEqual(problems, []);
        await close();
    }
});

test('the kind after a load: a new account prefers VLESS and stores it; else the active kind, unstored', async () => {
    const subscription = demoSubscription({active_category: 'wg'});
    for (const [storage, kind, stored] of [[{onb_pending: '1'}, 'vless', 'vless'], [{}, 'wg', undefined],
                                           [{sel_kind: 'xray'}, 'wg', 'xray'], [{sel_kind: 'vless'}, 'vless', 'vless']]) {
        const {page, problems, close} = await openMainScreen(rig, {}, {account: {subscription}, storage});
        assert.equal(await page.locator('#segment .on').getAttribute('data-cat'), kind, JSON.stringify(storage));
        assert.equal((await storageOf(page)).sel_kind, stored, JSON.stringify(storage));
        assert.equal(await page.locator('#pingBtn').isVisible(), kind !== 'wg');
        assert.deepEqual(problems, []);
        await close();
    }
});

test('a damaged cache record counts as absent and the list loads', async () => {
    const damaged = ['{"ts":1,"nodes":[{"code":"x"}]}', '{"ts":1,"nodes":"x"}', 'not json', '[]'];
    for (const record of damaged) {
        const {page, problems, close} = await openMainScreen(rig, {}, {storage: {nodes_cache_vless_11: record}});
        assert.deepEqual(await rows(page), ['de-1', 'nl-1', 'fi-1'], record);
        assert.deepEqual(problems, []);
        await close();
    }
});

test('only the "auto" node: "Серверы загружаются…" through five retries, then the failure and "Повторить"', async () => {
    const nodes = {...demoNodes(), vless: [{code: 'auto', name: 'Авто', flag: '', count: 0}]};
    const {page, problems, close} = await openMainScreen(rig, {}, {account: {nodes}});
    assert.deepEqual(await listText(page), ['Серверы загружаются…']);
    await shotsInBothThemes(page, 'locations-loading');
    // The first answer came while the splash stood: the retries count from its time.
    const first = (await sentMessages(page, {times: true})).find((m) => m.cmd === 'get_nodes').at;
    for (let retry = 1; retry <= 5; retry++) {
        await page.clock.runFor(first + retry * 2500 - 10 - await page.evaluate(() => Date.now()));
        assert.equal(await count(page, 'get_nodes'), retry);
        await page.clock.runFor(10);
        await untilSent(page, 'get_nodes', retry + 1);
        assert.equal((await sentCommands(page, 'get_nodes')).at(-1).args.fresh, true);
    }
    await page.locator('.loc-empty:has-text("Не удалось загрузить локации.")').waitFor();
    assert.deepEqual(await listText(page), ['Не удалось загрузить локации.', 'Повторить']);
    await shotsInBothThemes(page, 'locations-failed');
    await page.clock.runFor(10000);
    assert.equal(await count(page, 'get_nodes'), 6);
    await setAccount(page, {nodes: demoNodes()});
    await page.locator('.loc-retry').click();
    await page.locator('.loc[data-code="de-1"]').waitFor();
    assert.deepEqual(problems, []);
    await close();
});

test('a kind without a service: a locked segment button and the no-subscription text', async () => {
    const {page, problems, close} = await openMainScreen(rig);
    assert.deepEqual(await page.locator('#segment button').evaluateAll(
        (all) => all.map((b) => [b.dataset.cat, b.textContent, b.className])),
    [['wg', 'WireGuard', 'kind-btn'], ['vless', 'VLESS', 'kind-btn on'], ['mobile', 'Mobile', 'kind-btn locked']]);
    await page.locator('#segment [data-cat="mobile"]').click();
    assert.deepEqual(await listText(page), ['Нет подписки — оформите её, чтобы выбрать локацию.']);
    assert.equal((await storageOf(page)).sel_kind, 'mobile');
    assert.equal(await page.locator('.modal-card').count(), 0);
    await shotsInBothThemes(page, 'locations-no-subscription');
    assert.deepEqual(problems, []);
    await close();
});

test('search by name or code; favourites per account; unreadable favourites are none', async () => {
    const {page, problems, close} = await openMainScreen(rig);
    await page.locator('#searchInput').fill('DE');
    assert.deepEqual(await rows(page), ['de-1']);
    await page.locator('#searchInput').fill('финл');
    assert.deepEqual(await rows(page), ['fi-1']);
    await shotsInBothThemes(page, 'locations-search');
    // Nothing found is said, and no check is offered over it.
    await page.locator('#searchInput').fill('zz');
    assert.deepEqual(await listText(page), ['Ничего не найдено.']);
    assert.equal(await page.locator('#pingBtn').isVisible(), false);
    await shotsInBothThemes(page, 'locations-search-none');
    await page.locator('#searchInput').fill('');
    assert.equal(await page.locator('#pingBtn').isVisible(), true);
    await page.locator('.loc[data-code="nl-1"]').hover();
    await page.locator('.loc[data-code="nl-1"] .star').click();
    assert.deepEqual(await page.locator('.loc-section').allTextContents(), ['Избранное', 'Все локации']);
    assert.deepEqual(await rows(page), ['nl-1', 'de-1', 'fi-1']);
    assert.equal((await storageOf(page))['favs:4242'], '["nl-1"]');
    assert.equal(await active(page), 'de-1');
    await shotsInBothThemes(page, 'locations-favourites');
    await page.locator('.loc[data-code="nl-1"] .star').click();
    assert.equal(await page.locator('.loc-section').count(), 0);
    assert.deepEqual(problems, []);
    await close();

    const broken = await openMainScreen(rig, {}, {storage: {'favs:4242': '{not json'}});
    assert.equal(await broken.page.locator('.loc-section').count(), 0);
    assert.deepEqual(await rows(broken.page), ['de-1', 'nl-1', 'fi-1']);
    assert.deepEqual(broken.problems, []);
    await broken.close();
});

// A row holds its own press and, beside it, the star: a keyboard reaches both.
test('from the keyboard: Enter on a row chooses it; its star, named with its state, makes it a favourite and keeps the focus', async () => {
    const {page, problems, close} = await openMainScreen(rig);
    const focused = () => page.evaluate(() => {
        const element = document.activeElement;
        return [element.closest('.loc')?.dataset.code ?? null, element.className];
    });
    await page.locator('.loc[data-code="fi-1"] .loc-pick').focus();
    await page.keyboard.press('Enter');
    assert.equal(await active(page), 'fi-1');
    await page.keyboard.press('Tab');
    assert.deepEqual(await focused(), ['fi-1', 'star mask-icon']);
    const star = page.locator('.loc[data-code="fi-1"] .star');
    // The star fades in with the focus: its resting look is read.
    await finishAnimations(page);
    assert.deepEqual(await star.evaluate((s) => [s.tagName, s.getAttribute('aria-label'), s.getAttribute('aria-pressed'),
        getComputedStyle(s).opacity]), ['BUTTON', 'Избранное', 'false', '1']);
    await page.keyboard.press('Enter');
    assert.deepEqual(await rows(page), ['fi-1', 'de-1', 'nl-1']);
    assert.equal(await star.getAttribute('aria-pressed'), 'true');
    assert.deepEqual(await focused(), ['fi-1', 'star mask-icon on']);
    await page.keyboard.press('Shift+Tab');
    assert.deepEqual(await focused(), ['fi-1', 'loc-pick']);
    assert.deepEqual(problems, []);
    await close();
});

test('connected over VLESS: another row asks to disconnect first; a double press within 350 ms reconnects there', async () => {
    // [gap between the presses, reconnects]
    for (const [gap, reconnects] of [[300, true], [400, false]]) {
        const {page, problems, close} = await openMainScreen(rig, {
            'cmd:vpn_status': connected,
            'cmd:vpn_disconnect': {reply: 'idle'},
            'cmd:vpn_connect': {reply: 'connected'},
            'cmd:tunnel_ping': {reply: 5},
        });
        await page.locator('#ringTimer').waitFor();
        await page.locator('.loc[data-code="nl-1"]').click();
        assert.equal(await banner(page), 'Сначала отключитесь, чтобы сменить локацию');
        assert.equal(await active(page), 'de-1');
        await page.clock.runFor(gap);
        await page.locator('.loc[data-code="nl-1"]').click();
        if (reconnects) {
            await untilSent(page, 'vpn_connect');
            assert.equal((await sentCommands(page, 'vpn_connect'))[0].args.serverCode, 'nl-1');
            // The core's connect takes the running tunnel down itself.
            assert.equal(await count(page, 'vpn_disconnect'), 0);
            assert.equal(await active(page), 'nl-1');
            assert.equal((await storageOf(page)).sel_server, 'nl-1');
        } else {
            assert.equal(await banner(page), 'Сначала отключитесь, чтобы сменить локацию');
            await page.clock.runFor(2990);
            assert.equal(await banner(page), 'Сначала отключитесь, чтобы сменить локацию');
            await page.clock.runFor(10);
            assert.equal(await banner(page), null);
            assert.equal(await count(page, 'vpn_connect'), 0);
            assert.equal(await active(page), 'de-1');
        }
        assert.deepEqual(problems, []);
        await close();
    }
});

test('switching the protocol while connected asks first; declining changes nothing, consenting switches', async () => {
    const {page, problems, close} = await openMainScreen(rig, {
        'cmd:vpn_status': connected,
        'cmd:vpn_disconnect': {reply: 'idle'},
        'cmd:tunnel_ping': {reply: 5},
    }, {storage: {sel_server: 'nl-1'}});
    await page.locator('#ringTimer').waitFor();
    await page.locator('#segment [data-cat="wg"]').click();
    assert.equal(await page.locator('.modal-title').textContent(), 'Смена протокола');
    assert.equal(await page.locator('.confirm-text').textContent(),
                 'Переключить протокол на WireGuard? Текущее VPN-соединение будет отключено.');
    await page.locator('.confirm-actions button', {hasText: 'Отмена'}).click();
    assert.equal(await count(page, 'vpn_disconnect'), 0);
    assert.equal(await page.locator('#segment .on').getAttribute('data-cat'), 'vless');
    assert.equal(await page.locator('#ringTimer').count(), 1);
    assert.equal((await storageOf(page)).sel_kind, undefined);

    await page.locator('#segment [data-cat="wg"]').click();
    await page.locator('.confirm-actions button', {hasText: 'Да'}).click();
    await page.locator('#segment [data-cat="wg"].on').waitFor();
    await page.locator('.loc[data-code="wg-de"]').waitFor();
    assert.equal(await count(page, 'vpn_disconnect'), 1);
    assert.equal(await page.locator('#main').getAttribute('data-state'), 'idle');
    const stored = await storageOf(page);
    assert.deepEqual([stored.sel_kind, stored.sel_usid, stored.sel_server], ['wg', '12', undefined]);
    assert.deepEqual((await sentCommands(page, 'get_subscription')).at(-1).args, {fresh: false, prefer: 'wg', userServiceId: 12});
    assert.equal(await active(page), 'wg-de');
    assert.deepEqual(problems, []);
    await close();
});

// A new account holds no service; the WireGuard tab's trial gives it one. That is a switch to a kind
// with a service: the list it brings is chosen from (the own node), unstored, and the ring's press
// connects there, whatever another account of this machine chose before.
test('a trial\'s start chooses from the list it brings, on a fresh machine and after another account\'s choice', async () => {
    const trialService = {category: 'wg', name: 'WireGuard Пробный', user_service_id: 31, expire: inMs(30 * kDay), status: 'ACTIVE'};
    const account = {
        subscription: demoSubscription({active_category: null, shm_user_id: 5151}),
        services: [],
        tariffs: [...demoTariffs(), {id: 6, name: 'Пробный WireGuard', descr: null, cost: 0, period: 0.1, kind: 'wg', is_trial: true}],
    };
    // The storage another account left: none, a VLESS location, a WireGuard location.
    for (const storage of [{}, {sel_kind: 'vless', sel_usid: '11', sel_server: 'nl-1'}, {sel_kind: 'wg', sel_usid: '12', sel_server: 'wg-nl'}]) {
        const what = JSON.stringify(storage);
        const {page, problems, close} = await openMainScreen(rig, {
            'cmd:start_trial': {fn: () => {
                window.__fakeBridge.script['data:account'].reply.services = [window.__trialService];
                return {ok: true};
            }},
            'cmd:vpn_connect': {reply: 'connected'},
            'cmd:tunnel_ping': {reply: 5},
        }, {account, storage, waitFor: '#nosubBuy'});
        await page.evaluate((service) => {
            window.__trialService = service;
        }, trialService);
        await page.locator('#segment [data-cat="wg"]').click();
        await page.locator('#nosubBuy').click();
        await page.locator('.list-trial').click();
        // The list and its choice come in one draw.
        await page.locator('.loc[data-code="wg-de"]').waitFor();
        assert.equal(await active(page), 'wg-de', what);
        assert.equal((await storageOf(page)).sel_server, undefined, what);
        // The dialog closes a moment after saying the trial took effect.
        await page.clock.runFor(2000);
        await page.locator('.modal-overlay').waitFor({state: 'detached'});
        await page.locator('#ring').click();
        await untilSent(page, 'vpn_connect');
        assert.deepEqual((await sentCommands(page, 'vpn_connect'))[0].args, {serverCode: 'wg-de', prefer: 'wg', userServiceId: 31}, what);
        assert.deepEqual(problems, []);
        await close();
    }
});

test('an answer for a kind the user has left is dropped; a switch shows the cached list at once', async () => {
    const nodes = demoNodes();
    nodes.vless = {$hold: nodes.vless};
    nodes.wg = {$hold: nodes.wg};
    const cache = {nodes_cache_wg_12: JSON.stringify({ts: 1, nodes: [{code: 'wg-c', name: 'Из кэша', flag: ''}]})};
    const {page, problems, close} = await openMainScreen(rig, {}, {account: {nodes}, storage: cache, waitFor: null});
    await untilSent(page, 'get_nodes');
    await page.locator('#segment [data-cat="wg"]').click();
    await page.locator('.confirm-actions button', {hasText: 'Да'}).click();
    await untilSent(page, 'get_nodes', 2);
    // Drawn from the cache before get_nodes answers.
    assert.deepEqual(await rows(page), ['wg-c']);
    await releaseData(page);
    await page.clock.runFor(10);
    assert.deepEqual(await rows(page), ['wg-c']);
    await releaseData(page);
    await page.locator('.loc[data-code="wg-de"]').waitFor();
    assert.equal((await storageOf(page)).nodes_cache_vless_11, undefined);
    assert.deepEqual(problems, []);
    await close();
});

test('the service select: several services of a kind with their end; a choice reloads list and record', async () => {
    const services = [
        {category: 'vless', name: 'VLESS 🇩🇪 Германия', user_service_id: 21, expire: inMs(3 * kDay), status: 'ACTIVE'},
        {category: 'vless', name: 'vless Запасная', user_service_id: 22, expire: inMs(-2 * kDay), status: 'EXPIRED'},
        ...demoServices(),
    ];
    const {page, problems, close} = await openMainScreen(rig, {}, {account: {services}});
    const date = await page.evaluate(() => new Date(Date.now() + 3 * 86400000).toISOString().slice(0, 10).split('-').reverse().join('.'));
    const past = await page.evaluate(() => new Date(Date.now() - 2 * 86400000).toISOString().slice(0, 10).split('-').reverse().join('.'));
    assert.deepEqual(await page.locator('.svc-select option').allTextContents(),
                     [`Германия · до ${date} · 3 дн`, `Запасная · до ${past} · истекла`, `Стандарт · до ${await page.evaluate(
                         () => new Date(Date.now() + 30 * 86400000).toISOString().slice(0, 10).split('-').reverse().join('.'))} · 30 дн`]);
    assert.equal(await page.locator('.svc-select').inputValue(), '21');
    assert.equal((await storageOf(page)).sel_usid, '21');
    await shotsInBothThemes(page, 'service-select');
    await page.locator('.svc-select').selectOption('22');
    await untilSent(page, 'get_nodes', 2);
    assert.deepEqual((await sentCommands(page, 'get_nodes')).at(-1).args, {prefer: 'vless', userServiceId: 22, fresh: false});
    assert.deepEqual((await sentCommands(page, 'get_subscription')).at(-1).args, {fresh: false, prefer: 'vless', userServiceId: 22});
    assert.equal((await storageOf(page)).sel_usid, '22');
    assert.deepEqual(problems, []);
    await close();

    // One service: no select, and it is the selected one.
    const single = await openMainScreen(rig, {}, {storage: {sel_usid: '99'}});
    assert.equal(await single.page.locator('#serviceSel').evaluate((e) => e.hidden), true);
    assert.equal((await storageOf(single.page)).sel_usid, '11');
    await single.close();
});

test('the width handle: a drag far left stores 240; a stored width outside 240-560 is ignored', async () => {
    {
        const {page, problems, close} = await openMainScreen(rig);
        const handle = await page.locator('#sideResizer').boundingBox();
        await page.mouse.move(handle.x + 3, handle.y + 100);
        await page.mouse.down();
        assert.equal(await page.evaluate(() => document.body.classList.contains('resizing-x')), true);
        await page.mouse.move(400, 200);
        assert.equal(Math.round((await page.locator('#side').boundingBox()).width), 400);
        await page.mouse.move(5, 200);
        await page.mouse.up();
        assert.equal(Math.round((await page.locator('#side').boundingBox()).width), 240);
        assert.equal((await storageOf(page)).side_w, '240');
        assert.equal(await page.evaluate(() => document.body.classList.contains('resizing-x')), false);
        assert.deepEqual(problems, []);
        await close();
    }
    for (const [stored, width] of [['900', 320], ['450', 450], ['abc', 320]]) {
        const {page, close} = await openMainScreen(rig, {}, {storage: {side_w: stored}});
        assert.equal(Math.round((await page.locator('#side').boundingBox()).width), width, stored);
        await close();
    }
});

test('the news channel: its count from the branding or from the channel, a press opens it', async () => {
    const url = 'https://t.me/velka_news';
    // [branding, tg_subscribers answer, shown, count]
    const cases = [
        [{news_channel_url: url, tg_subscribers: '12 345'}, null, true, '12 345'],
        [{news_channel_url: url, tg_subscribers: null}, {reply: '987'}, true, '987'],
        [{news_channel_url: url, tg_subscribers: null}, {error: 'нет'}, true, null],
        [{news_channel_url: '', tg_subscribers: '5'}, null, false, null],
        [null, null, false, null],
    ];
    for (const [branding, subscribers, shown, expected] of cases) {
        const {page, problems, close} = await openMainScreen(rig, {
            'cmd:get_branding': branding ? {reply: branding} : {error: 'Нет связи с сервером. Проверьте интернет.'},
            ...(subscribers ? {'cmd:tg_subscribers': subscribers} : {}),
        });
        await page.clock.runFor(10);
        const button = page.locator('#tgChannelBtn');
        assert.equal(await button.isVisible(), shown, JSON.stringify(branding));
        if (shown) {
            assert.equal(await button.locator('.tgchan-t').textContent(), 'Наш Telegram-канал');
            const badge = page.locator('#tgChannelCount');
            assert.equal(await badge.isVisible() ? await badge.textContent() : null, expected);
            await button.click();
            await untilSent(page, 'open_external');
            assert.deepEqual((await sentCommands(page, 'open_external'))[0].args, {url});
            if (expected === '12 345') await shotsInBothThemes(page, 'locations-news-channel');
        }
        assert.deepEqual(problems, []);
        await close();
    }
});

test('the hourly refresh asks the core again; the account record reloads on focus', async () => {
    const {page, problems, close} = await openMainScreen(rig);
    assert.equal(await count(page, 'get_nodes'), 1);
    await page.clock.fastForward(3600000);
    await untilSent(page, 'get_nodes', 2);
    await setAccount(page, {subscription: demoSubscription({balance: 10})});
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.locator('#balanceChip:has-text("10 ₽")').waitFor();
    assert.deepEqual(problems, []);
    await close();
});
