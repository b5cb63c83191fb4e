import assert from 'node:assert/strict';
import {test} from 'node:test';

import {emitCoreEvent, finishAnimations, heldCount, pageRig, release, screenshot, sentCommands, untilSent} from '../../../../testing/harness.js';
import {accountScript, demoSubscription, watchListDraws} from '../../../../testing/account.js';
import {openMainScreen, renderMainScreenAgain} from '../../../../testing/screens.js';

const rig = pageRig({build: true});

const kNodes = ['de', 'nl', 'fi', 'us', 'tr'].map((code) => ({code, name: `Локация ${code.toUpperCase()}`, flag: '', count: 1}));

// A VLESS user with five locations on a main screen whose clock stands still.
function account(extra = {}) {
    return {
        ...accountScript({
            subscription: demoSubscription({shm_user_id: 5, balance: 100}),
            services: [{category: 'vless', name: 'VLESS', user_service_id: 11, expire: null, status: 'active'}],
            nodes: {vless: kNodes},
        }),
        ...extra,
    };
}

async function openChecks(script = {}, options = {}) {
    const opened = await openMainScreen(rig, account(script), options);
    await untilSent(opened.page, 'vpn_status');
    if ((script['cmd:get_nodes']?.reply ?? kNodes).length > 0) await opened.page.locator('#locWrap .loc').first().waitFor();
    return opened;
}

// One animation frame of the page's clock: the list draws that events asked for.
const nextFrame = (page) => page.clock.runFor(20);

const row = (page, code) => page.locator(`#locWrap .loc[data-code="${code}"]`);

// A row's speed button shows under the pointer, so the pointer goes there first, as a user's does.
async function pressSpeed(page, code) {
    await row(page, code).hover();
    await row(page, code).locator('.spd').click();
}

// Each row's code, ping label and gauge slot, in list order.
const listState = (page) => page.locator('#locWrap .loc').evaluateAll((rows) => rows.map((r) => {
    const pg = r.querySelector('.pg');
    const slot = r.querySelector('.gslot')?.firstElementChild;
    return [r.dataset.code, pg.textContent, [...pg.classList].filter((c) => c !== 'pg' && c !== 'tnum').join(' '),
        slot ? [...slot.classList].filter((c) => c !== 'mask-icon').join(' ') : ''];
}));

const bannerOf = (page) => page.locator('#banner').evaluate((b) => (b.hidden ? null : {text: b.textContent, danger: b.classList.contains('danger')}));

// A check that pinged the given codes, ended.
async function pinged(page, pings) {
    await emitCoreEvent(page, 'speedtest:begin', Object.keys(pings).length);
    for (const [code, ms] of Object.entries(pings)) await emitCoreEvent(page, 'speedtest:ping', {code, ping_ms: ms, alive: ms >= 0});
    await emitCoreEvent(page, 'speedtest:done', null);
}

test('no Ping button where a press would check nothing: an empty list, no service, "wg"; it comes with the list', async () => {
    const wgService = {category: 'wg', name: 'WireGuard', user_service_id: 12, expire: null, status: 'active'};
    // [what, kind, script]
    const cases = [
        ['an empty list', 'vless', {'cmd:get_nodes': {reply: []}}],
        ['no service of the kind', 'vless', {'cmd:get_services': {reply: []}, 'cmd:get_nodes': {reply: []}}],
        ['WireGuard', 'wg', {'cmd:get_services': {reply: [wgService]}, 'cmd:get_nodes': {reply: kNodes}}],
    ];
    for (const [what, kind, script] of cases) {
        const {page, problems, close} = await openChecks(script, {storage: {sel_kind: kind}});
        await page.clock.runFor(50);
        assert.equal(await page.locator('#pingBtn').isVisible(), false, what);
        await page.locator('#pingBtn').evaluate((b) => b.click());
        await nextFrame(page);
        assert.deepEqual(await sentCommands(page, 'run_speedtest'), [], what);
        if (kind === 'wg') {
            assert.equal(await page.locator('#locWrap .loc').count(), kNodes.length);
            assert.equal(await page.locator('#locWrap .gslot').count(), 0);
        }
        assert.deepEqual(problems, [], what);
        await close();
    }
    const {page, problems, close} = await openMainScreen(rig, account({'cmd:get_nodes': {hold: true}}));
    await untilSent(page, 'get_nodes');
    assert.equal(await page.locator('#pingBtn').isVisible(), false, 'while the list loads');
    await release(page, 'cmd:get_nodes', {reply: kNodes});
    await page.locator('#pingBtn').waitFor();
    await page.locator('#pingBtn').click();
    await untilSent(page, 'run_speedtest');
    assert.deepEqual(problems, []);
    await close();
});

test('Ping while connected asks first; consent disconnects, shows idle and starts the check again', async () => {
    const {page, problems, close} = await openChecks({
        'cmd:vpn_status': {reply: {state: 'connected'}},
        'cmd:run_speedtest': {replies: [{fail: {code: 'vpn_connected', message: 'Отключите VPN, чтобы проверить серверы.'}}, {reply: 5}]},
        'cmd:vpn_disconnect': {reply: 'idle'},
    });
    await page.locator('#main[data-state="connected"]').waitFor();
    await page.locator('#pingBtn').click();
    await page.locator('.modal-card').waitFor();
    assert.equal(await page.locator('.modal-title').textContent(), 'Проверка серверов');
    assert.equal(await page.locator('.confirm-text').textContent(), 'Проверка отключит VPN на время. Продолжить?');
    await page.locator('.confirm-actions .btn-cta:not(.secondary-cta)').click();
    await untilSent(page, 'run_speedtest', 2);
    await page.locator('#main[data-state="idle"]').waitFor();
    const sent = (await sentCommands(page)).map((m) => m.cmd).filter((c) => ['run_speedtest', 'vpn_disconnect'].includes(c));
    assert.deepEqual(sent, ['run_speedtest', 'vpn_disconnect', 'run_speedtest']);
    assert.deepEqual((await sentCommands(page, 'run_speedtest')).map((m) => m.args),
                     Array(2).fill({prefer: 'vless', userServiceId: 11, full: false}));
    assert.deepEqual(problems, []);
    await close();
});

test('another refusal of the check shows the danger banner, not the core\'s text', async () => {
    const {page, problems, close} = await openChecks({'cmd:run_speedtest': {error: 'sing-box.exe не найден: C:\\x'}});
    await page.locator('#pingBtn').click();
    await page.locator('#banner:not([hidden])').waitFor();
    assert.deepEqual(await bannerOf(page), {text: 'Не удалось запустить проверку серверов', danger: true});
    assert.deepEqual(problems, []);
    await close();
});

test('a running check: "Стоп", the strip counts the pings, Ping stops it, the speed phase of 0 hides the strip', async () => {
    const {page, problems, close} = await openChecks({'cmd:run_speedtest': {hold: true}}, {dark: true});
    await page.locator('#pingBtn').click();
    await untilSent(page, 'run_speedtest');
    await emitCoreEvent(page, 'speedtest:begin', 12);
    const strip = () => page.locator('#testProg').evaluate((p) => (p.hidden ? null : [p.querySelector('#testProgTxt').textContent, p.querySelector('#testProgFill').style.width]));
    assert.equal(await page.locator('#pingBtnLabel').textContent(), 'Стоп');
    assert.deepEqual(await strip(), ['Пинг 0 / 12', '0%']);
    await nextFrame(page);
    assert.equal(await page.locator('#locWrap .gslot > *').count(), 0, 'queued rows offer nothing');

    for (let i = 0; i < 3; i++) await emitCoreEvent(page, 'speedtest:ping', {code: kNodes[i].code, ping_ms: 80 + i * 200, alive: true});
    assert.deepEqual(await strip(), ['Пинг 3 / 12', '25%']);
    await nextFrame(page);
    assert.equal(await page.locator('#locWrap .spd').count(), 0, 'no speed button while the check runs');
    await finishAnimations(page);
    await screenshot(page, 'checks-running-dark');

    await page.locator('#pingBtn').click();
    await untilSent(page, 'stop_speedtest');
    assert.equal(await page.locator('#pingBtnLabel').textContent(), 'Стоп');
    assert.equal((await sentCommands(page, 'run_speedtest')).length, 1);
    for (let i = 3; i < 12; i++) await emitCoreEvent(page, 'speedtest:ping', {code: `x${i}`, ping_ms: -1, alive: false});
    assert.deepEqual(await strip(), ['Пинг 12 / 12', '100%']);

    await emitCoreEvent(page, 'speedtest:speedphase', 0);
    assert.equal(await strip(), null);
    await emitCoreEvent(page, 'speedtest:done', null);
    assert.equal(await page.locator('#pingBtnLabel').textContent(), 'Ping');
    assert.equal(await page.locator('#pingBtn.run').count(), 0);
    await release(page, 'cmd:run_speedtest', {reply: 12});
    assert.deepEqual(problems, []);
    await close();
});

test('ping labels by class; after the check the list sorts by ping with the unreachable last', async () => {
    for (const dark of [false, true]) {
        const {page, problems, close} = await openChecks({}, {dark});
        await pinged(page, {de: 500, nl: -1, fi: 90, us: 300});
        assert.deepEqual(await listState(page), [
            ['fi', '90 мс', 'good', 'spd'],
            ['us', '300 мс', 'mid', 'spd'],
            ['de', '500 мс', 'bad', 'spd'],
            ['tr', '', '', ''],
            ['nl', '—', 'ms dead', ''],
        ]);
        assert.equal(await page.locator('#testProg').evaluate((p) => p.hidden), true);
        await finishAnimations(page);
        await screenshot(page, `checks-pings-${dark ? 'dark' : 'light'}`);
        assert.deepEqual(problems, []);
        await close();
    }
});

test('the speed phase of a full check: bars while testing, then gauges by level (their speed with its unit in the tooltip) and a cross', async () => {
    for (const dark of [false, true]) {
        const {page, problems, close} = await openChecks({}, {dark});
        await emitCoreEvent(page, 'speedtest:begin', 3);
        for (const [code, ms] of [['de', 40], ['nl', 120], ['fi', 60]]) await emitCoreEvent(page, 'speedtest:ping', {code, ping_ms: ms, alive: true});
        await emitCoreEvent(page, 'speedtest:speedphase', 3);
        assert.equal(await page.locator('#testProgTxt').textContent(), 'Скорость 0 / 3');
        await emitCoreEvent(page, 'speedtest:start', 'de');
        await nextFrame(page);
        assert.equal(await row(page, 'de').locator('.gslot > .bars.run').count(), 1);
        await emitCoreEvent(page, 'speedtest:result', {code: 'de', ping_ms: 41, mbps: 250, status: 'ok'});
        await emitCoreEvent(page, 'speedtest:result', {code: 'nl', ping_ms: 120, mbps: 35, status: 'ok'});
        await emitCoreEvent(page, 'speedtest:result', {code: 'fi', ping_ms: 60, mbps: 0.4, status: 'broken'});
        assert.equal(await page.locator('#testProgTxt').textContent(), 'Скорость 3 / 3');
        await emitCoreEvent(page, 'speedtest:done', null);
        const gauges = await page.locator('#locWrap .gslot > *').evaluateAll((slots) => slots.map((s) => [
            s.closest('.loc').dataset.code, [...s.classList].join(' '), s.querySelector('.gfill')?.getAttribute('stroke-dashoffset') ?? null,
            s.querySelector('.gval')?.textContent ?? null, s.dataset.spd ?? null, s.title]));
        assert.deepEqual(gauges, [
            ['de', 'gauge clk l4', '0.00', '250', '1', '250 Мбит/с\nЗамерить снова'],
            ['fi', 'gcross', null, null, '1', 'Нет связи — замерить снова'],
            ['nl', 'gauge clk l2', '38.88', '35', '1', '35 Мбит/с\nЗамерить снова'],
        ]);
        assert.equal(await row(page, 'de').locator('.pg').textContent(), '41 мс');
        await finishAnimations(page);
        await screenshot(page, `checks-gauges-${dark ? 'dark' : 'light'}`);
        assert.deepEqual(problems, []);
        await close();
    }
});

test('after a check the automatic choice takes the fastest "ok" location and sel_server stays unwritten', async () => {
    const {page, problems, close} = await openChecks();
    const chosen = () => page.locator('#locWrap .loc.active').evaluateAll((rows) => rows.map((r) => r.dataset.code));
    assert.deepEqual(await chosen(), ['de']);
    await emitCoreEvent(page, 'speedtest:begin', 2);
    await emitCoreEvent(page, 'speedtest:result', {code: 'nl', ping_ms: 50, mbps: 80, status: 'ok'});
    await emitCoreEvent(page, 'speedtest:result', {code: 'us', ping_ms: 150, mbps: 120, status: 'ok'});
    await nextFrame(page);
    assert.deepEqual(await chosen(), ['de'], 'not while the check runs');
    await emitCoreEvent(page, 'speedtest:done', null);
    assert.deepEqual(await chosen(), ['us']);
    assert.equal(await page.evaluate(() => localStorage.getItem('sel_server')), null);
    assert.deepEqual(problems, []);
    await close();
});

// The speed button and a measured gauge are buttons of the row: a keyboard reaches them, and
// the focus stays in the row while the measurement runs.
test('from the keyboard: Tab reaches a row\'s speed button, Enter measures, and the focus stays in the row', async () => {
    const {page, problems, close} = await openChecks({'cmd:speedtest_one': {hold: true}});
    await pinged(page, {de: 40, nl: 60});
    await nextFrame(page);
    const focused = () => page.evaluate(() => [document.activeElement.closest('.loc')?.dataset.code ?? null,
        document.activeElement.className, document.activeElement.getAttribute('aria-label')]);
    await row(page, 'de').locator('.loc-pick').focus();
    await page.keyboard.press('Tab');
    assert.deepEqual(await focused(), ['de', 'spd mask-icon', 'Замерить скорость']);
    assert.equal(await row(page, 'de').locator('.spd').isVisible(), true);
    await page.keyboard.press('Enter');
    await untilSent(page, 'speedtest_one');
    await nextFrame(page);
    assert.equal(await row(page, 'de').locator('.gslot > .gauge.measuring').count(), 1);
    assert.deepEqual(await focused(), ['de', 'loc-pick', null]);
    assert.deepEqual(problems, []);
    await close();
});

test('the speed button refuses without a ping, while connected, and while another location is measured', async () => {
    const {page, problems, close} = await openChecks({'cmd:speedtest_one': {hold: true}});
    await pinged(page, {de: 40, nl: 60});

    // Without a ping of the current check (a single press reaches it by its data-spd element).
    await page.evaluate(() => {
        const slot = document.querySelector('.loc[data-code="fi"] .gslot');
        slot.append(Object.assign(document.createElement('span'), {className: 'spd'}));
        slot.lastChild.dataset.spd = '1';
        slot.lastChild.click();
        slot.lastChild.remove();
    });
    assert.deepEqual(await bannerOf(page), {text: 'Сначала проверьте пинг (кнопка Ping)', danger: false});
    await page.clock.runFor(2400);
    assert.notEqual(await bannerOf(page), null);
    await page.clock.runFor(200);
    assert.equal(await bannerOf(page), null);

    await pressSpeed(page, 'de');
    await untilSent(page, 'speedtest_one');
    await nextFrame(page);
    assert.equal(await row(page, 'de').locator('.gslot > .gauge.measuring').count(), 1);
    assert.deepEqual(await row(page, 'nl').locator('.spd').evaluate((s) => [s.classList.contains('wait'), s.title]),
                     [true, 'Дождитесь окончания текущего замера']);
    await finishAnimations(page);
    await screenshot(page, 'checks-measuring-light');
    await pressSpeed(page, 'nl');
    assert.deepEqual(await bannerOf(page), {text: 'Дождитесь окончания текущего замера', danger: false});
    await row(page, 'de').locator('.gslot > .gauge').click();
    assert.equal((await sentCommands(page, 'speedtest_one')).length, 1);
    await release(page, 'cmd:speedtest_one', {error: 'boom'});
    assert.equal(await heldCount(page, 'cmd:speedtest_one'), 0);
    assert.deepEqual(problems, []);
    await close();
});

test('the speed button while connected asks to disconnect and hides that banner after 3 s', async () => {
    const {page, problems, close} = await openChecks({'cmd:vpn_status': {reply: {state: 'connected'}}});
    await page.locator('#main[data-state="connected"]').waitFor();
    await pinged(page, {de: 40});
    await pressSpeed(page, 'de');
    assert.deepEqual(await bannerOf(page), {text: 'Сначала отключитесь, чтобы замерить скорость', danger: false});
    await page.clock.runFor(3100);
    assert.equal(await bannerOf(page), null);
    assert.deepEqual(await sentCommands(page, 'speedtest_one'), []);
    assert.deepEqual(problems, []);
    await close();
});

test('a single measurement: 0.6 shows the cross with a 30-minute cooldown; 250 counts up to a full arc, 35 is l2', async () => {
    const {page, problems, close} = await openChecks({'cmd:speedtest_one': {replies: [{reply: 0.6}, {reply: 250}, {reply: 35}]}});
    await pinged(page, {de: 40, nl: 60, fi: 70});

    await pressSpeed(page, 'de');
    await page.locator('#locWrap .loc[data-code="de"] .gcross').waitFor();
    assert.equal(await row(page, 'de').locator('.gcross').getAttribute('title'), 'Нет связи — замерить снова');
    const stamp = await page.evaluate(() => [localStorage.getItem('sptest_spd_de'), String(Date.now())]);
    assert.equal(stamp[0], stamp[1]);
    await row(page, 'de').locator('.gcross').click();
    assert.deepEqual(await bannerOf(page), {text: 'Скорость этого сервера можно замерить через 30 мин', danger: false});
    assert.equal((await sentCommands(page, 'speedtest_one')).length, 1);
    await finishAnimations(page);
    await screenshot(page, 'checks-cooldown-light');
    await page.clock.runFor(3000);
    assert.equal(await bannerOf(page), null);

    await pressSpeed(page, 'nl');
    await row(page, 'nl').locator('.gslot > .gauge:not(.measuring)').waitFor();
    const draws = await watchListDraws(page);
    // The count-up (1,100 ms) writes into its row alone, frame by frame; the draw at its end gives
    // the other rows back their speed buttons.
    await page.clock.runFor(500);
    const midway = await row(page, 'nl').locator('.gauge').evaluate((g) => Number(g.querySelector('.gval').textContent));
    assert.ok(midway > 0 && midway < 250, `${midway}`);
    await page.clock.runFor(550);
    assert.deepEqual((await draws()).rows, ['nl']);
    assert.equal(await row(page, 'fi').locator('.spd.wait').count(), 1);
    await page.clock.runFor(150);
    assert.equal(await row(page, 'fi').locator('.spd:not(.wait)').count(), 1);
    assert.deepEqual(await row(page, 'nl').locator('.gslot > .gauge').evaluate((g) => [
        g.className, g.querySelector('.gfill').getAttribute('stroke-dashoffset'), g.querySelector('.gval').textContent]),
        ['gauge clk l4', '0.00', '250']);
    assert.deepEqual(await sentCommands(page, 'speedtest_one').then((s) => s[1].args), {code: 'nl', prefer: 'vless', userServiceId: 11});

    await pressSpeed(page, 'fi');
    await row(page, 'fi').locator('.gslot > .gauge:not(.measuring)').waitFor();
    await page.clock.runFor(1200);
    assert.equal(await row(page, 'fi').locator('.gslot > .gauge').getAttribute('class'), 'gauge clk l2');
    assert.deepEqual(problems, []);
    await close();
});

test('failed measurements: the two danger banners and no cooldown; a stamp in the future does not block', async () => {
    const {page, problems, close} = await openChecks({
        'cmd:speedtest_one': {replies: [{fail: {code: 'vpn_connected', message: 'Отключите VPN, чтобы замерить скорость.'}}, {error: 'сервер не найден в подписке'}, {reply: 90}]},
    }, {storage: {sptest_spd_fi: {$in: 3600001}}});
    const future = await page.evaluate(() => localStorage.getItem('sptest_spd_fi'));
    assert.ok(Number(future) > await page.evaluate(() => Date.now() + 1800000));
    await pinged(page, {de: 40, fi: 70});
    // [code, banner]
    for (const text of ['Отключите VPN, чтобы замерить скорость', 'Не удалось замерить скорость — попробуйте позже']) {
        await pressSpeed(page, 'de');
        await page.locator(`#banner.danger:text-is("${text}")`).waitFor();
        await nextFrame(page);
        assert.equal(await row(page, 'de').locator('.spd').count(), 1);
    }
    assert.equal(await page.evaluate(() => localStorage.getItem('sptest_spd_de')), null);
    await page.clock.runFor(5000);
    assert.notEqual(await bannerOf(page), null, 'the danger banner stays');

    await pressSpeed(page, 'fi');
    await row(page, 'fi').locator('.gslot > .gauge:not(.measuring)').waitFor();
    await page.clock.runFor(1200);
    assert.equal(await row(page, 'fi').locator('.gslot > .gauge').getAttribute('class'), 'gauge clk l3');
    assert.notEqual(await page.evaluate(() => localStorage.getItem('sptest_spd_fi')), future);
    assert.deepEqual(problems, []);
    await close();
});

test('a burst of 500 pings draws the list once on the next frame', async () => {
    const nodes = Array.from({length: 500}, (_, i) => ({code: `n${i}`, name: `Локация ${i}`, flag: '', count: 1}));
    const {page, problems, close} = await openChecks({'cmd:get_nodes': {reply: nodes}});
    const draws = await watchListDraws(page);
    await page.evaluate(() => {
        window.__velka_emit('speedtest:begin', 500);
        for (let i = 0; i < 500; i++) window.__velka_emit('speedtest:ping', {code: `n${i}`, ping_ms: (i * 37) % 700, alive: true});
    });
    assert.equal((await draws()).count, 0);
    await nextFrame(page);
    assert.equal((await draws()).count, 1);
    await nextFrame(page);
    const drawn = await draws();
    assert.equal(drawn.count, 1);
    assert.equal(drawn.rows.length, 500);
    assert.equal(await row(page, 'n499').locator('.pg').textContent(), `${(499 * 37) % 700} мс`);
    assert.equal(await page.locator('#testProgTxt').textContent(), 'Пинг 500 / 500');
    assert.deepEqual(problems, []);
    await close();
});

test('the events end with the screen: a new screen hears each event once', async () => {
    const {page, problems, close} = await openChecks();
    await renderMainScreenAgain(page);
    await untilSent(page, 'vpn_status', 2);
    await page.locator('#locWrap .loc').first().waitFor();
    const draws = await watchListDraws(page);
    await emitCoreEvent(page, 'speedtest:begin', 5);
    await emitCoreEvent(page, 'speedtest:ping', {code: 'de', ping_ms: 40, alive: true});
    await nextFrame(page);
    assert.deepEqual(await draws(), {count: 1, rows: ['de']});
    assert.equal(await page.locator('#pingBtnLabel').count(), 1);
    assert.deepEqual(problems, []);
    await close();
});

test('after a check, the speed button that shows only under the pointer takes no room from a long name', async () => {
    const nodes = [{code: 'nl', name: 'Нидерланды', flag: '', count: 1}, {code: 'de', name: 'Германия', flag: '', count: 1}];
    const {page, problems, close} = await openChecks({'cmd:get_nodes': {reply: nodes}});
    await page.setViewportSize({width: 880, height: 580});
    await pinged(page, {nl: 48, de: 1200});
    await nextFrame(page);
    const nameWhole = () => row(page, 'nl').locator('.name-text').evaluate((n) => n.scrollWidth <= n.clientWidth);
    assert.equal(await row(page, 'nl').locator('.pg').textContent(), '48 мс');
    assert.equal(await row(page, 'nl').locator('.gslot').isVisible(), false);
    assert.equal(await nameWhole(), true, 'the name is cut');
    // Under the pointer the button is there to press.
    await row(page, 'nl').hover();
    assert.equal(await row(page, 'nl').locator('.spd').isVisible(), true);
    assert.deepEqual(problems, []);
    await close();
});
