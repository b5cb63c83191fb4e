// The logs view inside the main screen (opened here from the account button, the logs view having
// no button of its own on the main screen).
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {finishAnimations, pageRig, rescript, screenshot, sentCommands, untilSent} from '../../../testing/harness.js';
import {openMainScreen} from '../../../testing/screens.js';

const rig = pageRig({build: true});

async function openLogs(script, options = {}) {
    const opened = await openMainScreen(rig, script, {...options, views: {account: 'logs'}});
    await opened.page.locator('#accountBtn').click();
    await opened.page.locator('#logBox').waitFor();
    await untilSent(opened.page, 'read_log');
    await opened.page.clock.runFor(50);
    return opened;
}

const tabs = (page) => page.locator('#logTabs').evaluate((strip) => [...strip.children].map((child) =>
    (child.classList.contains('on') ? `[${child.textContent}]` : child.textContent)));
const boxText = (page) => page.locator('#logBox').textContent();
const reads = async (page) => (await sentCommands(page, 'read_log')).map((m) => m.args.name);

test('tabs and texts: names, labels, the first chosen, empty and missing logs', async () => {
    // [list_logs step, read_log text, tabs, box text]
    const cases = [
        [{reply: ['app']}, '', ['[Приложение]'], 'Записей нет.'],
        [{reply: ['app']}, ' \n\t', ['[Приложение]'], 'Записей нет.'],
        [{reply: []}, 'never read', ['Логов пока нет.'], 'Записей нет.'],
        [{error: 'нет папки'}, 'never read', ['Логов пока нет.'], 'Записей нет.'],
        [{reply: ['app', 'other', 'service', 'singbox']}, '[t] app started\n', ['[Приложение]', 'other', 'Служба', 'sing-box'],
         '[t] app started\n'],
    ];
    const {page, problems, close} = await openMainScreen(rig, {}, {views: {account: 'logs'}});
    let listed = 0;
    let read = 0;
    for (const [list, text, expectedTabs, expectedBox] of cases) {
        await rescript(page, 'cmd:list_logs', list);
        await rescript(page, 'cmd:read_log', {reply: text});
        await page.locator('#accountBtn').click();
        await untilSent(page, 'list_logs', ++listed);
        await page.clock.runFor(10);
        await page.locator('#logTabs > *').first().waitFor();
        await page.clock.runFor(10);
        assert.deepEqual(await tabs(page), expectedTabs, JSON.stringify(list));
        assert.equal(await boxText(page), expectedBox, JSON.stringify(list));
        if (expectedTabs[0].startsWith('[')) read++;
        assert.equal((await reads(page)).length, read);
        assert.equal(await page.locator('#tbTitle').textContent(), 'Журнал');
        await page.locator('#tbBack').click();
        await page.locator('#logBox').waitFor({state: 'detached'});
    }
    assert.deepEqual(await reads(page), ['app', 'app', 'app']);
    assert.deepEqual(problems, []);
    await close();
});

test('a tab press reads its log; the tab already shown reads nothing', async () => {
    const {page, problems, close} = await openLogs({
        'cmd:list_logs': {reply: ['app', 'service', 'singbox']},
        'cmd:read_log': {fn: ({name}) => `log of ${name}`},
    });
    assert.equal(await boxText(page), 'log of app');
    await page.locator('.logtab', {hasText: 'Служба'}).click();
    await page.clock.runFor(10);
    assert.deepEqual(await tabs(page), ['Приложение', '[Служба]', 'sing-box']);
    assert.equal(await boxText(page), 'log of service');
    await page.locator('.logtab', {hasText: 'Служба'}).click();
    await page.clock.runFor(10);
    assert.deepEqual(await reads(page), ['app', 'service']);
    assert.deepEqual(problems, []);
    await close();
});

test('a growing log is followed only while the box is within 40 px of its end', async () => {
    const {page, problems, close} = await openLogs({
        'cmd:list_logs': {reply: ['app']},
        'cmd:read_log': {fn: () => {
            window.__lines = (window.__lines ?? 60) + 20;
            return Array.from({length: window.__lines}, (_, i) => `[2025-03-07 10:00:00.000] line ${i}`).join('\n');
        }},
    });
    const box = page.locator('#logBox');
    const gap = () => box.evaluate((b) => b.scrollHeight - b.scrollTop - b.clientHeight);
    assert.ok(await gap() < 2, 'scrolled to the end at opening');

    await page.clock.runFor(3000);
    assert.ok(await gap() < 2, 'follows while at the end');

    await box.evaluate((b) => (b.scrollTop = 100));
    await page.clock.runFor(3000);
    assert.equal(await box.evaluate((b) => b.scrollTop), 100, 'kept where the user reads');

    await box.evaluate((b) => (b.scrollTop = b.scrollHeight - b.clientHeight - 30));
    await page.clock.runFor(3000);
    assert.ok(await gap() < 2, 'back within 40 px: follows again');
    assert.equal((await reads(page)).length, 4);
    assert.deepEqual(problems, []);
    await close();
});

test('"Авто" unticked: no reads until ticked again; leaving the view stops the timer', async () => {
    const {page, problems, close} = await openLogs({'cmd:list_logs': {reply: ['app']}, 'cmd:read_log': {reply: 'x'}});
    await page.clock.runFor(3000);
    assert.equal((await reads(page)).length, 2);
    await page.locator('#autoRef').uncheck();
    await page.clock.runFor(9000);
    assert.equal((await reads(page)).length, 2);
    await page.locator('#autoRef').check();
    await page.clock.runFor(3000);
    assert.equal((await reads(page)).length, 3);

    await page.locator('#tbBack').click();
    await page.locator('#logBox').waitFor({state: 'detached'});
    await page.clock.runFor(9000);
    assert.equal((await reads(page)).length, 3);

    // A new opening starts over: auto on, the first log.
    await page.locator('#accountBtn').click();
    await untilSent(page, 'read_log', 4);
    await page.clock.runFor(10);
    assert.equal(await page.locator('#autoRef').isChecked(), true);
    await page.clock.runFor(3000);
    assert.equal((await reads(page)).length, 5);
    assert.deepEqual(problems, []);
    await close();
});

test('a log deleted meanwhile keeps its tab until "Обновить" reloads the list', async () => {
    const {page, problems, close} = await openLogs({
        'cmd:list_logs': {reply: ['app', 'service']},
        'cmd:read_log': {fn: ({name}) => (window.__deleted ? (name === 'app' ? 'app again' : '') : `log of ${name}`)},
    });
    await page.locator('.logtab', {hasText: 'Служба'}).click();
    await page.clock.runFor(10);
    assert.equal(await boxText(page), 'log of service');
    await rescript(page, 'cmd:list_logs', {reply: ['app']});
    await page.evaluate(() => (window.__deleted = true));
    await page.clock.runFor(3000);
    assert.deepEqual(await tabs(page), ['Приложение', '[Служба]']);
    assert.equal(await boxText(page), 'Записей нет.');

    await page.locator('#refreshBtn').click();
    await untilSent(page, 'list_logs', 2);
    await page.clock.runFor(10);
    assert.deepEqual(await tabs(page), ['[Приложение]']);
    assert.equal(await boxText(page), 'app again');
    assert.deepEqual((await reads(page)).at(-1), 'app');
    assert.deepEqual(problems, []);
    await close();
});

test('"Открыть папку" asks the core; its failure shows nothing', async () => {
    const {page, problems, close} = await openLogs({'cmd:list_logs': {reply: ['app']}, 'cmd:open_logs_folder': {error: 'нет программы'}});
    await page.locator('#folderBtn').click();
    await untilSent(page, 'open_logs_folder');
    await page.clock.runFor(10);
    assert.equal(await page.locator('.logfoot').textContent(),
                 'Файлы старше суток удаляются, большие — автоматически обрезаются (~5 МБ). Полные файлы — в папке (кнопка «Открыть папку»).');
    assert.deepEqual(problems, []);
    await close();
});

const kSample = [
    '[2025-03-07 13:00:00.120] app started',
    '[2025-03-07 13:00:00.480] backend: using https://api.velka.example',
    '[2025-03-07 13:00:01.002] feedback: flushed 1 queued report(s)',
    '[2025-03-07 13:00:04.310] wg: session lock acquired',
    '[2025-03-07 13:00:04.900] [cache] refreshed 3 configurations',
].join('\n');

test('screenshots: the logs view, light and dark', async () => {
    for (const dark of [false, true]) {
        const {page, problems, close} = await openLogs({
            'cmd:list_logs': {reply: ['app', 'service', 'singbox']},
            'cmd:read_log': {reply: kSample},
        }, {dark});
        await finishAnimations(page);
        await screenshot(page, `logs-view-${dark ? 'dark' : 'light'}`);
        assert.deepEqual(problems, []);
        await close();
    }
});
