// The maker's notifications on the main screen: the poll with its read mark and announcements (at
// start, on focus, and when the core tells that the last id moved), and the card. The backend is played by a function over a list kept in the page's storage.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {emitCoreEvent, finishAnimations, pageRig, screenshot, sentCommands, sentOps, untilSent} from '../../../../testing/harness.js';
import {openMainScreen} from '../../../../testing/screens.js';

const rig = pageRig({build: true});

const script = {
    'op:notification_permission_granted': {reply: true},
    'cmd:notifications': {fn: ({since}) => {
        const backend = JSON.parse(localStorage.getItem('test_backend') ?? '{"items":[],"last_id":0}');
        if (backend.fail) throw 'Нет связи с сервером. Проверьте интернет.';
        const answer = {items: backend.items.filter((item) => item.id > since), last_id: backend.last_id, last_read_id: 0};
        // window.__hold keeps the answer until window.__release().
        return window.__hold ? new Promise((resolve) => (window.__release = () => resolve(answer))) : answer;
    }},
};

const item = (id, extra = {}) => ({id, kind: 'news', title: `Новость ${id}`, body: `Текст ${id}`, created_at: '', ...extra});
const backend = (items, lastId = Math.max(0, ...items.map((i) => i.id)), extra = {}) => JSON.stringify({items, last_id: lastId, ...extra});
const setBackend = (page, text) => page.evaluate((text) => localStorage.setItem('test_backend', text), text);

// The main screen with its first notification poll answered.
async function openMain(storage, options = {}) {
    const opened = await openMainScreen(rig, script, {...options, storage});
    await untilSent(opened.page, 'notifications', 2);
    await opened.page.clock.runFor(10);
    return opened;
}

const cardShown = (page) => page.locator('#notifCard .notif-slide').first().waitFor();

const asked = async (page) => (await sentCommands(page, 'notifications')).map((m) => m.args.since);
const reads = async (page) => (await sentCommands(page, 'notifications_read')).map((m) => m.args.upTo);
const chimes = async (page) => (await page.evaluate(() => window.__fakeBridge.chimes.length)) / 2;
const notices = async (page) => (await sentOps(page)).filter((m) => m.op === 'notification_show').map((m) => m.args);
const mark = (page) => page.evaluate(() => localStorage.getItem('notif_last_id'));
const slides = (page) => page.locator('.notif-title').allTextContents();

test('first start with no mark: everything is taken in silently; the card still shows the newest', async () => {
    const {page, problems, close} = await openMain({test_backend: backend([item(5), item(7, {kind: 'promo'})], 7)});
    await cardShown(page);
    await untilSent(page, 'notifications_read');
    assert.deepEqual(await asked(page), [0, 0]);
    assert.equal(await mark(page), '7');
    assert.deepEqual(await reads(page), [7]);
    assert.equal(await chimes(page), 0);
    assert.deepEqual(await notices(page), []);
    assert.deepEqual(await slides(page), ['Новость 7', 'Новость 5']);
    assert.equal(await page.locator('#notifCard').isVisible(), true);
    assert.deepEqual(problems, []);
    await close();
});

test('with a mark, what came meanwhile is announced item by item; the mark and the backend follow', async () => {
    const {page, problems, close} = await openMain({
        test_backend: backend([item(6), item(8, {title: '', body: ''}), item(9, {kind: 'survey', title: 'Опрос'})], 7),
        notif_last_id: '7',
    });
    await untilSent(page, 'notifications', 3);
    await page.locator('.notif-title', {hasText: 'Velka VPN'}).waitFor();
    assert.deepEqual(await asked(page), [0, 7, 0], 'the card is loaded again after news');
    assert.equal(await chimes(page), 2);
    assert.deepEqual(await notices(page), [{title: 'Velka VPN', body: ''}, {title: 'Опрос', body: 'Текст 9'}]);
    assert.equal(await mark(page), '9');
    assert.deepEqual(await reads(page), [9]);
    assert.deepEqual(await slides(page), ['Velka VPN', 'Новость 6'], 'a survey is announced, never on the card');

    // The page asks nothing on its own: the core asks every 30 s and tells when the last id moved.
    await page.clock.runFor(30000);
    assert.deepEqual(await asked(page), [0, 7, 0]);
    await emitCoreEvent(page, 'notifications:last', {last_id: 9});
    await untilSent(page, 'notifications', 4);
    await page.clock.runFor(10);
    assert.deepEqual(await asked(page), [0, 7, 0, 9], 'a quiet answer does not reload the card');
    assert.equal(await chimes(page), 2);
    assert.deepEqual(problems, []);
    await close();
});

test('a failed first poll leaves the first answer to come: still silent with the mark at 0', async () => {
    const {page, problems, close} = await openMain({test_backend: backend([item(3)], 3, {fail: true})});
    assert.equal(await mark(page), null);
    await setBackend(page, backend([item(3)], 3));
    await emitCoreEvent(page, 'notifications:last', {last_id: 3});
    await untilSent(page, 'notifications_read');
    assert.equal(await mark(page), '3');
    assert.deepEqual(await reads(page), [3]);
    assert.equal(await chimes(page), 0);
    assert.deepEqual(problems, []);
    await close();
});

test('a first answer without notifications: the next ones are announced', async () => {
    const {page, problems, close} = await openMain({test_backend: backend([], 0)});
    assert.equal(await mark(page), null);
    assert.deepEqual(await reads(page), []);
    await setBackend(page, backend([item(1, {kind: 'News', title: '<i>x</i>'})], 1));
    await emitCoreEvent(page, 'notifications:last', {last_id: 1});
    await untilSent(page, 'notifications', 4);
    await cardShown(page);
    assert.equal(await chimes(page), 1);
    assert.deepEqual(await notices(page), [{title: '<i>x</i>', body: 'Текст 1'}]);
    assert.equal(await mark(page), '1');
    assert.deepEqual(await slides(page), ['<i>x</i>'], 'the kind News counts as news; the title is text');
    assert.equal(await page.locator('.notif-title i').count(), 0);
    assert.deepEqual(problems, []);
    await close();
});

test('focus and the page showing again poll too, but never two polls at once', async () => {
    const {page, problems, close} = await openMain({test_backend: backend([item(2)], 2), notif_last_id: '2'});
    const before = (await asked(page)).length;
    await page.evaluate(() => {
        window.__hold = true;
        window.dispatchEvent(new Event('focus'));
        document.dispatchEvent(new Event('visibilitychange'));
        window.dispatchEvent(new Event('focus'));
    });
    assert.equal((await asked(page)).length, before + 1);
    await page.evaluate(() => {
        window.__hold = false;
        window.__release();
    });
    // Once that poll has ended, a focus polls again.
    for (let tries = 0; (await asked(page)).length < before + 2; tries++) {
        assert.ok(tries < 200, 'a poll after the first ended');
        await page.evaluate(() => window.dispatchEvent(new Event('focus')));
        await new Promise((resolve) => setTimeout(resolve, 15));
    }
    assert.deepEqual(problems, []);
    await close();
});

test('the card: arrows and dots only with several, wrap-around, newest four of the card kinds', async () => {
    const items = [item(1), item(2, {kind: ''}), item(3, {kind: 'INFO'}), item(4, {kind: 'broadcast'}), item(5, {kind: 'announcement'}),
                   item(6, {kind: 'promo'}), item(7, {kind: 'survey'})];
    const {page, problems, close} = await openMain({test_backend: backend(items), notif_last_id: '7'});
    await cardShown(page);
    assert.deepEqual(await slides(page), ['Новость 6', 'Новость 5', 'Новость 4', 'Новость 3']);
    assert.equal(await page.locator('.notif-dot').count(), 4);
    const current = () => page.locator('.notif-dot').evaluateAll((dots) => dots.findIndex((d) => d.classList.contains('on')));
    const shift = () => page.locator('#notifTrack').evaluate((t) => t.style.transform);
    assert.equal(await current(), 0);
    await page.locator('#notifPrev').click();
    assert.equal(await current(), 3, '"‹" on the first shows the last');
    assert.equal(await shift(), 'translateX(-300%)');
    await page.locator('#notifNext').click();
    assert.equal(await current(), 0, '"›" on the last shows the first');
    await page.locator('.notif-dot').nth(2).click();
    assert.equal(await shift(), 'translateX(-200%)');
    assert.deepEqual(problems, []);
    await close();

    const single = await openMain({test_backend: backend([item(1)]), notif_last_id: '1'});
    await cardShown(single.page);
    assert.deepEqual(await single.page.locator('.notif-nav').evaluateAll((navs) => navs.map((n) => getComputedStyle(n).visibility)), ['hidden', 'hidden']);
    assert.equal(await single.page.locator('.notif-dots').count(), 0);
    assert.deepEqual(single.problems, []);
    await single.close();
});

test('"Читать полностью" only past 90 characters; it shows the whole text as text', async () => {
    const body90 = 'а'.repeat(90);
    const body91 = `${'б'.repeat(85)} <b>x</b>`;
    const {page, problems, close} = await openMain({test_backend: backend([item(1, {body: body90}), item(2, {body: body91, title: ''})]), notif_last_id: '2'});
    await cardShown(page);
    assert.equal(await page.locator('#notifExpand').isVisible(), true, 'the newest has 91');
    await page.locator('#notifExpand').click();
    await page.locator('.text-modal').waitFor();
    assert.equal(await page.locator('.modal-title').textContent(), 'Velka VPN');
    assert.equal(await page.locator('.text-modal').textContent(), body91);
    assert.equal(await page.locator('.text-modal b').count(), 0);
    await page.locator('.text-modal-close').click();
    await page.locator('#notifNext').click();
    assert.equal(await page.locator('#notifExpand').isHidden(), true);
    assert.deepEqual(problems, []);
    await close();
});

test('the card\'s visibility: allowed by the subscription bar and holding a notification', async () => {
    const {page, problems, close} = await rig.open('/styled.html', {}, {clock: true});
    const seen = await page.evaluate(async () => {
        const {renderNotificationCard} = await import('/src/screens/main/notifications/notificationCard.js');
        const {setNotificationCardVisible} = await import('/src/screens/main/subscription/subscriptionBar.js');
        const notifCard = document.createElement('div');
        document.body.append(notifCard);
        const screen = {el: {notifCard}, state: {appName: 'Velka VPN'}};
        const seen = [];
        for (const [cards, allowed] of [[3, false], [3, true], [0, true]]) {
            setNotificationCardVisible(screen, false);
            screen.state.notifCards = Array.from({length: cards}, (_, i) => ({id: i, kind: 'news', title: 't', body: ''}));
            renderNotificationCard(screen);
            setNotificationCardVisible(screen, allowed);
            seen.push(!notifCard.hidden);
        }
        return seen;
    });
    assert.deepEqual(seen, [false, true, false]);
    assert.deepEqual(problems, []);
    await close();
});

test('screenshots: the card with arrows and dots, and its text dialog, light and dark', async () => {
    const items = [
        item(11, {kind: 'promo', title: 'Скидка 30% на годовую подписку', body: 'До конца недели годовая подписка WireGuard и VLESS дешевле на 30%. Оформите в разделе «Аккаунт» — скидка применится автоматически при оплате.'}),
        item(10, {title: 'Новые локации', body: 'Добавили серверы в Стамбуле и Белграде.'}),
        item(9, {kind: 'info', title: 'Плановые работы', body: 'В ночь на субботу возможны короткие перерывы.'}),
    ];
    for (const dark of [false, true]) {
        const {page, problems, close} = await openMain({test_backend: backend(items), notif_last_id: '11'}, {dark});
        await cardShown(page);
        await finishAnimations(page);
        await screenshot(page, `notifications-card-${dark ? 'dark' : 'light'}`);
        await page.locator('#notifExpand').click();
        await page.locator('.text-modal').waitFor();
        await finishAnimations(page);
        await screenshot(page, `notifications-text-modal-${dark ? 'dark' : 'light'}`);
        assert.deepEqual(problems, []);
        await close();
    }
});

// Last in the file: its megabytes would slow the tests after it in the same browser.
// Notifications are outside text, drawn as text: a megabyte of deeply nested mark-up makes no
// element, and the card, its text dialog and the desktop notice all take it whole.
test('notifications up to 1 MB, deeply nested, are drawn as text without a crash', async () => {
    const kMegabyte = 1 << 20;
    const title = `${'<b>'.repeat(kMegabyte / 8)}t${'</b>'.repeat(kMegabyte / 8)}`;
    const body = `${'<div><ul><li>'.repeat(kMegabyte / 13)}x`;
    const {page, problems, close} = await openMain({
        test_backend: backend([item(1, {title, body: 'b'}), item(2, {title: 'T', body})]),
        notif_last_id: '0',
    });
    await cardShown(page);
    assert.deepEqual(await page.locator('#notifCard .notif-slide').evaluateAll((slides) => slides.map((s) => [
        s.querySelector('.notif-title').textContent.length, s.querySelector('.notif-body').textContent.length,
        s.querySelectorAll('.notif-title *, .notif-body *').length])), [[1, body.length, 0], [title.length, 1, 0]]);
    await page.locator('#notifExpand').click();
    await page.locator('.text-modal').waitFor();
    assert.equal(await page.locator('.text-modal').evaluate((m) => m.textContent.length), body.length);
    assert.equal(await page.locator('.text-modal li').count(), 0);
    await page.locator('.text-modal-close').click();

    // Announced with the desktop notice, whole.
    await setBackend(page, backend([item(1, {title, body: 'b'}), item(2, {title: 'T', body}), item(3, {title, body})]));
    await page.evaluate(() => localStorage.setItem('notif_last_id', '2'));
    await emitCoreEvent(page, 'notifications:last', {last_id: 3});
    await untilSent(page, 'notifications_read', 2);
    const shown = (await notices(page)).map((n) => [n.title.length, n.body.length]);
    assert.deepEqual(shown, [[title.length, body.length]]);
    assert.deepEqual(problems, []);
    await close();
});
