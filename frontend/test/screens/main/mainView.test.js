import assert from 'node:assert/strict';
import {test} from 'node:test';

import {accountScript, demoSubscription, kGiB} from '../../../testing/account.js';
import {emitCoreEvent, finishAnimations, pageRig, screenshot, sentCommands, sentOps, tunnelRecord, untilSent} from '../../../testing/harness.js';

const rig = pageRig({build: true});

const signedIn = {'cmd:auth_state': {reply: true}, 'cmd:ota_check': {reply: null}, ...accountScript()};

// The main screen of a signed-in page, its splash gone and its gate open.
async function openMain(script = {}, options = {}) {
    const opened = await rig.open('/index.html', {...signedIn, ...script}, {clock: true, ...options});
    await untilSent(opened.page, 'ota_check');
    await opened.page.clock.runFor(1400);
    await opened.page.locator('#ring:not(.gated)').waitFor();
    return opened;
}

const shown = (page, selector) => page.locator(selector).evaluate((e) => !e.hidden && e.checkVisibility());

test('with no view open the title bar shows the wordmark and the navigation', async () => {
    const {page, problems, close} = await openMain();
    const state = {};
    for (const id of ['tbBrand', 'tbNav', 'tbBack', 'tbTitle']) state[id] = await shown(page, `#${id}`);
    assert.deepEqual(state, {tbBrand: true, tbNav: true, tbBack: false, tbTitle: false});
    assert.equal(await page.locator('#tbAction').evaluate((e) => e.childElementCount), 0);
    await finishAnimations(page);
    await screenshot(page, 'main-skeleton-light');
    assert.deepEqual(problems, []);
    await close();
});

test('a view opens once: title, back, no wordmark or chips; a second press and presses while it loads do nothing', async () => {
    const {page, problems, close} = await openMain({'cmd:get_settings': {reply: {kill_switch: true, wg_mtu: null}}}, {storage: {dark: '1'}});
    await page.locator('#featChips .featchip').waitFor();
    await page.locator('#accountBtn').click();
    await page.clock.runFor(50);
    await page.locator('#tbTitle:not([hidden])').waitFor();
    assert.equal(await page.locator('#tbTitle').textContent(), 'Аккаунт');
    assert.equal(await shown(page, '#tbBack'), true);
    assert.equal(await shown(page, '#tbBrand'), false);
    assert.equal(await shown(page, '#featChips'), false);
    assert.equal(await page.locator('#viewContent .view-root').count(), 1);
    await page.evaluate(() => document.getElementById('accountBtn').click());
    assert.equal(await page.locator('#viewContent .view-root').count(), 1);
    await finishAnimations(page);
    await screenshot(page, 'main-view-open-dark');
    await page.locator('#tbBack').click();
    await page.locator('#tbBrand:not([hidden])').waitFor();
    assert.equal(await shown(page, '#featChips'), true);
    assert.equal(await page.locator('#viewContent .view-root').count(), 0);
    assert.deepEqual(problems, []);
    await close();
});

// The view host with views of the test's own: the page's sheet, the main screen driven directly.
async function openHost(views) {
    const opened = await rig.open('/styled.html', {}, {clock: true});
    await opened.page.evaluate(async (views) => {
        const {renderMainView, stopMainView} = await import('/src/screens/main/mainView.js');
        const log = window.__log = [];
        const kinds = {
            // Its veto keeps it open; records each ask.
            stubborn: (root, ctx) => {
                root.append('stubborn');
                ctx.setBeforeLeave(async () => {
                    log.push('veto asked');
                    return false;
                });
                ctx.registerCleanup(() => log.push('cleaned'));
                ctx.setHeaderAction(Object.assign(document.createElement('button'), {id: 'save', textContent: 'Save'}));
            },
            throws: () => {
                throw new Error('broken view');
            },
            slow: (root) => new Promise((resolve) => {
                window.__finishSlow = () => {
                    root.append('slow');
                    resolve();
                };
            }),
            plain: (root) => root.append('plain'),
        };
        const registry = Object.fromEntries(Object.entries(views).map(([id, [label, kind]]) => [
            id, {label, load: async () => kinds[kind]},
        ]));
        window.__stop = stopMainView;
        window.__screen = renderMainView(document.getElementById('app'), {
            toggleTheme: () => log.push('theme'),
            onLogout: () => log.push('logout'),
        }, {views: registry});
    }, views);
    return opened;
}

const viewRoots = (page) => page.locator('#viewContent .view-root').count();

test('a view whose veto says no stays for back, navigate and the title bar; teardown closes it anyway', async () => {
    const {page, problems, close} = await openHost({account: ['Аккаунт', 'stubborn'], split: ['Split', 'plain']});
    await page.locator('#accountBtn').click();
    await page.locator('#save').waitFor();
    await page.locator('#tbBack').click();
    await page.locator('#splitBtn').evaluate((b) => b.click());
    await page.clock.runFor(10);
    assert.equal(await page.locator('#tbTitle').textContent(), 'Аккаунт');
    assert.equal(await viewRoots(page), 1);
    assert.equal(await page.locator('#save').count(), 1);
    await page.evaluate(() => window.__stop());
    assert.deepEqual(await page.evaluate(() => window.__log), ['veto asked', 'veto asked', 'cleaned']);
    assert.deepEqual(problems, []);
    await close();
});

test('a view that throws: "view load failed", the empty view, and back still works', async () => {
    const {page, problems, close} = await openHost({account: ['Аккаунт', 'throws']});
    await page.locator('#accountBtn').click();
    await page.locator('#tbTitle:not([hidden])').waitFor();
    await page.clock.runFor(10);
    assert.equal(await viewRoots(page), 1);
    assert.equal(await page.locator('#viewContent .view-root').textContent(), '');
    assert.equal(problems.length, 1);
    assert.match(problems[0], /^console error: view load failed Error: broken view/);
    await page.locator('#tbBack').click();
    await page.locator('#tbBrand:not([hidden])').waitFor();
    assert.equal(await viewRoots(page), 0);
    await close();
});

test('any view button while a view loads does nothing', async () => {
    const {page, problems, close} = await openHost({account: ['Аккаунт', 'slow'], split: ['Split', 'plain']});
    await page.locator('#accountBtn').click();
    await page.locator('#tbTitle:not([hidden])').waitFor();
    await page.clock.runFor(10);
    await page.locator('#tbBack').click();
    await page.locator('#splitBtn').evaluate((b) => b.click());
    await page.evaluate(() => window.__finishSlow());
    await page.locator('.view-root:has-text("slow")').waitFor();
    assert.equal(await page.locator('#tbTitle').textContent(), 'Аккаунт');
    assert.equal(await viewRoots(page), 1);
    assert.deepEqual(problems, []);
    await close();
});

test('logout asks first; "Выйти" signs out', async () => {
    const {page, problems, close} = await openMain({'cmd:auth_state': {replies: [{reply: true}, {hold: true}]}});
    await page.locator('#logoutBtn').click();
    assert.equal(await page.locator('.modal-title').textContent(), 'Выход');
    assert.equal(await page.locator('.confirm-text').textContent(), 'Вы точно хотите выйти из профиля?');
    assert.deepEqual(await page.locator('.confirm-actions button').allTextContents(), ['Отмена', 'Выйти']);
    await finishAnimations(page);
    await screenshot(page, 'main-logout-dialog-light');
    const card = await page.locator('.modal-card').boundingBox();
    assert.equal(Math.round(card.width), 460);
    await page.locator('.confirm-actions button', {hasText: 'Отмена'}).click();
    assert.deepEqual(await sentCommands(page, 'logout'), []);
    await page.locator('#logoutBtn').click();
    await page.locator('.confirm-actions button', {hasText: 'Выйти'}).click();
    await untilSent(page, 'logout');
    assert.deepEqual(problems, []);
    await close();
});

test('F5, Ctrl+R and Meta+r refresh the data under a banner instead of reloading the page', async () => {
    for (const [key, fails] of [['F5', false], ['Control+r', true], ['Meta+r', false]]) {
        const {page, problems, close} = await openMain({'cmd:refresh_all': fails ? {error: 'нет сети', after: 300} : {reply: null, after: 300}});
        await page.evaluate(() => window.__marker = 'still here');
        await page.keyboard.press(key);
        await untilSent(page, 'refresh_all');
        assert.equal(await page.locator('#banner').textContent(), 'Обновляю данные…');
        assert.equal(await shown(page, '#banner'), true);
        await page.clock.runFor(300);
        await page.clock.runFor(790);
        assert.equal(await shown(page, '#banner'), true, key);
        await page.clock.runFor(20);
        assert.equal(await shown(page, '#banner'), false, key);
        assert.equal(await page.evaluate(() => window.__marker), 'still here');
        assert.deepEqual(problems, []);
        await close();
    }
});

test('feature chips: split modes with their counts, none for unreadable settings; the kill switch', async () => {
    const lists = (apps, domains, ips) => ({apps, domains, ips});
    const empty = lists([], [], []);
    // [split_cfg, chip texts]
    const cases = [
        [JSON.stringify({mode: 'exclude', exclude: lists(['a.exe', 'b.exe'], ['x.ru'], []), include: empty, antifilter: empty}),
         ['Split: исключения · 3']],
        [JSON.stringify({mode: 'include', exclude: empty, include: empty, antifilter: empty}), ['Split: только выбранные']],
        [JSON.stringify({mode: 'antifilter', exclude: empty, include: empty, antifilter: lists(['a.exe'], [], [])}),
         ['Split: обход для РФ']],
        ['{not json', []],
        [JSON.stringify({mode: 'off', exclude: lists(['a.exe'], [], []), include: empty, antifilter: empty}), []],
    ];
    for (const [config, chips] of cases) {
        const {page, problems, close} = await openMain({}, {storage: {split_cfg: config}});
        await untilSent(page, 'get_settings');
        await page.clock.runFor(10);
        assert.deepEqual(await page.locator('#featChips .featchip').allTextContents(), chips, config);
        assert.equal(await shown(page, '#featChips'), chips.length > 0);
        assert.deepEqual(problems, []);
        await close();
    }

    const {page, problems, close} = await openMain({'cmd:get_settings': {reply: {kill_switch: true, wg_mtu: null}}});
    await page.locator('.featchip.warn').waitFor();
    assert.equal(await page.locator('.featchip.warn').textContent(), 'Kill-switch');
    await page.evaluate(() => {
        window.__fakeBridge.script['cmd:get_settings'] = {reply: {kill_switch: false, wg_mtu: null}};
        window.dispatchEvent(new Event('focus'));
    });
    await page.locator('.featchip').waitFor({state: 'detached'});
    assert.equal(await shown(page, '#featChips'), false);
    await page.evaluate(() => {
        window.__fakeBridge.script['cmd:get_settings'] = {reply: {kill_switch: true, wg_mtu: null}};
        window.dispatchEvent(new Event('focus'));
    });
    await page.locator('.featchip.warn').click();
    await page.locator('#tbTitle:has-text("Аккаунт")').waitFor();
    assert.deepEqual(problems, []);
    await close();
});

test('back from a view the chips tell what the view changed', async () => {
    const {page, problems, close} = await openMain();
    await untilSent(page, 'get_settings');
    await page.locator('#accountBtn').click();
    // Drawn: its opening transition is over (a back press during one is dropped).
    await page.locator('.acct-tab').first().waitFor();
    // What the split and account views save: the split rules in storage, the kill switch in the core.
    const empty = {apps: [], domains: [], ips: []};
    await page.evaluate((split) => {
        localStorage.setItem('split_cfg', split);
        window.__fakeBridge.script['cmd:get_settings'] = {reply: {kill_switch: true, wg_mtu: null}};
    }, JSON.stringify({mode: 'exclude', exclude: {...empty, domains: ['example.com']}, include: empty, antifilter: empty}));
    await page.locator('#tbBack').click();
    await page.locator('.featchip.warn').waitFor();
    assert.deepEqual(await page.locator('#featChips .featchip').allTextContents(), ['Split: исключения · 1', 'Kill-switch']);
    assert.deepEqual(problems, []);
    await close();
});

test('the window buttons and the drag from the title bar\'s free area', async () => {
    const {page, problems, close} = await openMain();
    // What the presses below send (the boot has asked whether the window can be minimised).
    const before = (await sentOps(page)).length;
    await page.locator('#winMin').click();
    await page.locator('#winClose').click();
    const bar = await page.locator('#titlebar').boundingBox();
    const brand = await page.locator('#tbBrand').boundingBox();
    const free = {x: brand.x + brand.width + 40, y: bar.y + bar.height / 2};
    // A quick click moves nothing; a press drawn past the drag threshold does, with the primary
    // button only.
    await page.mouse.click(free.x, free.y);
    for (const button of ['right', 'left']) {
        await page.mouse.move(free.x, free.y);
        await page.mouse.down({button});
        await page.mouse.move(free.x + 20, free.y + 5);
        await page.mouse.up({button});
    }
    await page.locator('#themeBtn').click();
    await page.locator('#winMin').click();
    const ops = (await sentOps(page)).slice(before).map((m) => m.op).filter((op) => op.startsWith('window_'));
    assert.deepEqual(ops, ['window_minimize', 'window_close', 'window_start_dragging', 'window_minimize']);
    assert.deepEqual(problems, []);
    await close();
});

test('start: brand, status and the feedback queue once; an error state shows its text as danger', async () => {
    const {page, problems, close} = await openMain({
        'cmd:vpn_status': {reply: tunnelRecord({state: 'error', error: 'sing-box упал'})},
    });
    await page.locator('#banner.danger').waitFor();
    assert.equal(await page.locator('#banner').textContent(), 'sing-box упал');
    assert.equal(await page.locator('#main').getAttribute('data-state'), 'error');
    const counts = {};
    for (const m of await sentCommands(page)) counts[m.cmd] = (counts[m.cmd] ?? 0) + 1;
    assert.deepEqual([counts.get_brand, counts.vpn_status, counts.flush_pending_feedback], [1, 1, 1]);
    const ops = (await sentOps(page)).map((m) => m.op);
    assert.ok(ops.includes('notification_permission_granted'), `${ops}`);
    assert.deepEqual(problems, []);
    await close();
});

test('after signing out and in three times only the newest screen hears keys, focus and events', async () => {
    const {page, problems, close} = await openMain({'cmd:auth_state': {reply: true}});
    for (let i = 0; i < 3; i++) {
        await page.locator('#logoutBtn').click();
        await page.locator('.confirm-actions button', {hasText: 'Выйти'}).click();
        await untilSent(page, 'ota_check', i + 2);
        await page.clock.runFor(1400);
        await page.locator('#ring:not(.gated)').waitFor();
    }
    const before = await sentCommands(page);
    const count = (list, cmd) => list.filter((m) => m.cmd === cmd).length;
    await page.keyboard.press('F5');
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.clock.runFor(10);
    const after = await sentCommands(page);
    assert.equal(count(after, 'refresh_all') - count(before, 'refresh_all'), 1);
    assert.equal(count(after, 'get_settings') - count(before, 'get_settings'), 1);
    assert.equal(await page.locator('.approot').count(), 1);
    assert.deepEqual(problems, []);
    await close();
});

test('layout: a 46 px title bar, nothing of it cut off at 880 × 580, the splash over everything', async () => {
    const {page, problems, close} = await openMain({'cmd:get_settings': {reply: {kill_switch: true, wg_mtu: null}}});
    await finishAnimations(page);
    assert.equal(Math.round((await page.locator('#titlebar').boundingBox()).height), 46);
    await page.setViewportSize({width: 880, height: 580});
    await finishAnimations(page);
    for (const id of ['tbBrand', 'balanceChip', 'splitBtn', 'supportBtn', 'accountBtn', 'themeBtn', 'logoutBtn', 'winMin', 'winClose']) {
        const visible = await page.locator(`#${id}`).isVisible();
        if (!visible) continue;
        const box = await page.locator(`#${id}`).boundingBox();
        assert.ok(box.x >= 0 && box.x + box.width <= 880, `${id} at ${box.x}+${box.width}`);
    }
    await screenshot(page, 'main-skeleton-880-light');
    const zIndex = await page.evaluate(() => {
        const splash = document.createElement('div');
        splash.className = 'splash';
        document.body.append(splash);
        const z = getComputedStyle(splash).zIndex;
        splash.remove();
        return z;
    });
    assert.equal(zIndex, '9999');
    assert.deepEqual(problems, []);
    await close();
});

// A long error of the service, as a status poll can bring it: words of every length, no URL.
const kLongError = ('Не удалось поднять туннель: sing-box завершился с ошибкой при разборе конфигурации, ' +
    'проверьте настройки раздельного туннелирования и списки блокировок, затем подключитесь снова, ' +
    'а если ошибка повторяется, отправьте журнал в поддержку через кнопку отчёта о проблеме внизу окна ' +
    'или напишите нам в чат!!').slice(0, 300);

// The regions of the connection area never cover one another, at the window's start size and at
// its smallest, with no banner and with a long error: the title bar, the banner, the traffic card,
// the ring and the notifications card. The banner's words each stay on one line, uncovered.
test('layout: title bar, banner, traffic card, ring and notifications card never overlap', async () => {
    assert.equal(kLongError.length, 300);
    const notice = {id: 7, kind: 'news', title: 'Плановые работы', body: 'В ночь на субботу возможны короткие перерывы.', created_at: ''};
    for (const [width, height] of [[1040, 680], [880, 580]]) {
        // [error text, the kill switch's block stands, sing-box is missing]: the service's banner
        // stands above the other, or alone.
        const cases = [[null, false, false], [kLongError, false, false], ['sing-box остановился: код 1', true, false],
            [null, false, true]];
        for (const [error, block, missing] of cases) {
            const name = `${width}×${height}${error ? ' with a long error' : ''}${block ? ' and the block' : ''}` +
                `${missing ? ' with sing-box missing' : ''}`;
            const serviceBanner = block || missing;
            // With the block standing the service's banner says the state's text, and the stage's
            // banner does not say it again.
            const stageBanner = Boolean(error) && !block;
            const {page, problems, close} = await openMain({
                ...accountScript({subscription: demoSubscription({traffic_used_bytes: 12 * kGiB})}),
                'cmd:vpn_status': {reply: tunnelRecord({...(error ? {state: 'error', error, block} : {}), singbox_missing: missing})},
                'cmd:notifications': {reply: {items: [notice], last_id: 7, last_read_id: 7}},
            });
            await page.setViewportSize({width, height});
            await page.locator('#trafficCard:not([hidden])').waitFor();
            await page.locator('#notifCard .notif-slide').waitFor();
            if (stageBanner) await page.locator('#banner.danger:not([hidden])').waitFor();
            await page.clock.runFor(50);
            await finishAnimations(page);
            if (serviceBanner) await page.locator('#serviceBanner:not([hidden])').waitFor();
            await screenshot(page, `main-${missing ? 'no-singbox' : block ? 'block' : error ? 'long-error' : 'traffic'}-${width}`);
            const boxes = await page.evaluate(() => {
                const out = {};
                for (const id of ['titlebar', 'serviceBanner', 'banner', 'trafficCard', 'ring', 'notifCard']) {
                    const e = document.getElementById(id);
                    if (!e || e.hidden || !e.checkVisibility()) continue;
                    const r = e.getBoundingClientRect();
                    out[id] = {left: r.left, top: r.top, right: r.right, bottom: r.bottom};
                }
                return out;
            });
            assert.deepEqual(Object.keys(boxes).sort(), [
                ...(stageBanner ? ['banner'] : []), 'notifCard', 'ring', ...(serviceBanner ? ['serviceBanner'] : []), 'titlebar', 'trafficCard',
            ], name);
            const ids = Object.keys(boxes);
            for (const [i, a] of ids.entries()) {
                const box = boxes[a];
                assert.ok(box.left >= 0 && box.top >= 0 && box.right <= width && box.bottom <= height, `${name}: ${a} leaves the window: ${JSON.stringify(box)}`);
                for (const b of ids.slice(i + 1)) {
                    const other = boxes[b];
                    const apart = box.right <= other.left || other.right <= box.left || box.bottom <= other.top || other.bottom <= box.top;
                    assert.ok(apart, `${name}: ${a} ${JSON.stringify(box)} overlaps ${b} ${JSON.stringify(other)}`);
                }
            }
            if (error) {
                if (stageBanner) {
                    assert.equal(await page.locator('#banner').textContent(), error);
                    // Each word on one line, none cut, and the banner's own box shows all of its text.
                    const split = await page.locator('#banner').evaluate((banner) => {
                        const text = banner.firstChild;
                        const cut = [];
                        for (const match of text.data.matchAll(/\S+/g)) {
                            const range = document.createRange();
                            range.setStart(text, match.index);
                            range.setEnd(text, match.index + match[0].length);
                            if (range.getClientRects().length !== 1) cut.push(match[0]);
                        }
                        if (banner.scrollWidth > banner.clientWidth || banner.scrollHeight > banner.clientHeight) cut.push('(overflow)');
                        return cut;
                    });
                    assert.deepEqual(split, [], name);
                } else {
                    assert.ok((await page.locator('#serviceBanner').textContent()).includes(error), name);
                }
                // The ring's retry line keeps clear of the disc's edge.
                const ring = boxes.ring;
                for (const line of await page.locator('#ringLabel > *').all()) {
                    const box = await line.boundingBox();
                    assert.ok(box.x >= ring.left + 18 && box.x + box.width <= ring.right - 18,
                        `${name}: "${await line.textContent()}" reaches the ring's edge`);
                }
            }
            assert.deepEqual(problems, [], name);
            await close();
        }
    }
});

// Enter pressed again while the sign-out question stood reached the title bar's button behind it,
// and a second question followed the first.
test('the sign-out question from the keyboard: it takes the focus on "Отмена", asks once, and gives the focus back', async () => {
    const {page, problems, close} = await openMain({'cmd:auth_state': {replies: [{reply: true}, {hold: true}]}});
    const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.textContent);
    const asked = [];
    await page.exposeFunction('__asked', (title) => asked.push(title));
    await page.evaluate(() => new MutationObserver((records) => {
        for (const record of records) {
            for (const node of record.addedNodes) if (node.classList?.contains('modal-overlay')) window.__asked(node.querySelector('.modal-title').textContent);
        }
    }).observe(document.body, {childList: true}));
    await page.locator('#logoutBtn').focus();
    await page.keyboard.press('Enter');
    await page.locator('.modal-card').waitFor();
    assert.deepEqual(await page.locator('.modal-card').evaluate((c) => [c.getAttribute('role'), c.getAttribute('aria-modal'),
        document.getElementById(c.getAttribute('aria-labelledby')).textContent,
        document.getElementById(c.getAttribute('aria-describedby')).textContent]),
    ['alertdialog', 'true', 'Выход', 'Вы точно хотите выйти из профиля?']);
    assert.equal(await focused(), 'Отмена');
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('.modal-overlay').count(), 0);
    assert.equal(await focused(), 'logoutBtn');
    // Asked again and confirmed from the keyboard.
    await page.keyboard.press('Enter');
    await page.locator('.modal-card').waitFor();
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'Выйти');
    await page.keyboard.press('Enter');
    await untilSent(page, 'logout');
    assert.deepEqual(asked, ['Выход', 'Выход']);
    assert.equal(await page.locator('.modal-overlay').count(), 0);
    assert.deepEqual(problems, []);
    await close();
});

// Each control the keyboard reaches, as '#id' or 'row code, class'.
// The contrast of a computed colour ("rgb(…)" or "color(srgb …)") against a ground given as #RRGGBB.
function contrast(colour, ground) {
    const srgb = colour.startsWith('color(srgb')
        ? colour.slice(11, -1).split(' ').map(Number)
        : colour.match(/[\d.]+/g).slice(0, 3).map((v) => Number(v) / 255);
    const luminance = (rgb) => rgb.map((c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4))
        .reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
    const ground01 = [1, 3, 5].map((i) => parseInt(ground.slice(i, i + 2), 16) / 255);
    const [a, b] = [luminance(srgb), luminance(ground01)].sort((x, y) => y - x);
    return (a + 0.05) / (b + 0.05);
}
const controlName = (e) => (e.id ? `#${e.id}` : `${e.closest('[data-code]')?.dataset.code ?? ''} ${e.classList[0]}`.trim());

// Walks the page with Tab from its start until the focus comes round: each control with the colour
// of the ring it shows (a text field's is its border; a location's is its row's), or null.
async function tabWalk(page) {
    await page.evaluate(() => document.activeElement?.blur());
    const walk = [];
    for (let i = 0; i < 120; i++) {
        await page.keyboard.press('Tab');
        const step = await page.evaluate(`(() => {
            const e = document.activeElement;
            // Past the last control the focus leaves the page before it comes round.
            if (e === document.body) return null;
            const name = (${controlName})(e);
            if (e.classList.contains('field')) return [name, getComputedStyle(e).borderTopColor];
            const s = getComputedStyle(e.classList.contains('loc-pick') ? e.parentElement : e);
            return [name, s.outlineStyle === 'solid' && parseFloat(s.outlineWidth) >= 2 ? s.outlineColor : null];
        })()`);
        if (step === null) continue;
        if (walk.length > 0 && step[0] === walk[0][0]) break;
        walk.push(step);
    }
    return walk;
}

test('every action of the main screen is reached with Tab and shows a ring that stands out 3:1 from the ground, in both themes; a click shows none', async () => {
    const {page, problems, close} = await openMain({
        ...accountScript({subscription: demoSubscription({bonus: 40})}),
        'cmd:get_settings': {reply: {kill_switch: true, wg_mtu: null}},
    });
    await untilSent(page, 'get_settings');
    // A check's pings give each row its speed button.
    await emitCoreEvent(page, 'speedtest:begin', 3);
    for (const code of ['de-1', 'nl-1', 'fi-1']) await emitCoreEvent(page, 'speedtest:ping', {code, ping_ms: 40, alive: true});
    await emitCoreEvent(page, 'speedtest:done', null);
    await page.clock.runFor(50);
    await page.locator('#featChips .featchip').waitFor();
    const actions = await page.evaluate(`[...document.querySelectorAll('button, input, select, textarea, a[href]')]
        .filter((e) => !e.disabled && e.checkVisibility())
        .map(${controlName})`);
    for (const theme of ['light', 'dark']) {
        const walk = await tabWalk(page);
        const names = walk.map(([name]) => name);
        for (const name of ['#balanceChip', '#bonusChip', '#logoutBtn', '#winMin', '#searchInput', 'de-1 loc-pick', 'de-1 spd', 'de-1 star',
            '#ring', 'featchip', '#bugFab']) {
            assert.ok(names.includes(name), `${theme}: ${name} in ${names}`);
        }
        for (const name of actions) assert.ok(names.includes(name), `${theme}: the action ${name} is reached`);
        const ground = await page.evaluate(() => document.documentElement.style.getPropertyValue('--c-background'));
        assert.deepEqual(walk.filter(([, ring]) => ring === null || contrast(ring, ground) < 3), [],
                         `${theme}: every control shows a ring that stands out from the ground ${ground}`);
        await page.locator('.loc[data-code="nl-1"] .star').focus();
        await finishAnimations(page);
        await screenshot(page, `main-focus-ring-${theme}`);
        // A click moves the focus without a ring.
        await page.locator('#themeBtn').click();
        assert.deepEqual(await page.locator('#themeBtn').evaluate((e) => [e === document.activeElement, e.matches(':focus-visible'),
            getComputedStyle(e).outlineStyle]), [true, false, 'none']);
        assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--c-background')),
                     theme === 'light' ? '#0E0F12' : '#F1F1F3');
    }
    assert.deepEqual(problems, []);
    await close();
});
