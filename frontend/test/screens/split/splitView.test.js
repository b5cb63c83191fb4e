// The split tunnelling view inside the main screen, opened from the title bar's split button.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {finishAnimations, pageRig, screenshot, sentCommands, untilSent} from '../../../testing/harness.js';
import {openMainScreen} from '../../../testing/screens.js';

const rig = pageRig({build: true});

const lists = (apps = [], domains = [], ips = []) => ({apps, domains, ips});
const config = (mode, extra = {}) => JSON.stringify({mode, exclude: lists(), include: lists(), antifilter: lists(), ...extra});

async function openSplit(script = {}, options = {}) {
    const opened = await openMainScreen(rig, script, options);
    await opened.page.locator('#splitBtn').click();
    await opened.page.locator('.splitbody').waitFor();
    await untilSent(opened.page, 'save_split_config');
    await opened.page.clock.runFor(50);
    return opened;
}

const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('split_cfg')));
const saves = async (page) => (await sentCommands(page, 'save_split_config')).map((m) => m.args.json);
const entries = (page) => page.locator('.split-entry').allTextContents();
const saveShown = (page) => page.locator('.winsave').evaluate((b) => !b.hidden && b.isConnected);
const tabTexts = (page) => page.locator('.split-tab').allTextContents();

async function add(page, text) {
    await page.locator('.split-input').fill(text);
    await page.locator('.split-add').click();
}

test('first opening without settings stores them switched off and sends "off"', async () => {
    const {page, problems, close} = await openSplit();
    assert.equal(await page.evaluate(() => localStorage.getItem('split_cfg')),
                 '{"mode":"off","exclude":{"apps":[],"domains":[],"ips":[]},"include":{"apps":[],"domains":[],"ips":[]},"antifilter":{"apps":[],"domains":[],"ips":[]}}');
    assert.deepEqual(await saves(page), ['off']);
    assert.equal(await page.locator('.split-master-state').textContent(), 'Выкл');
    assert.equal(await page.locator('.pillsw').getAttribute('aria-checked'), 'false');
    assert.equal(await page.locator('.split-settings').isHidden(), true);
    assert.equal(await saveShown(page), false);
    assert.equal(await page.locator('#tbTitle').textContent(), 'Раздельное туннелирование');
    assert.deepEqual(problems, []);
    await close();
});

test('the master switch restores the mode last active, with its lists; no stored mode starts at "exclude"', async () => {
    const storage = {split_cfg: config('include', {include: lists(['a.exe']), exclude: lists(['b.exe'])})};
    const {page, problems, close} = await openSplit({}, {storage});
    assert.deepEqual(await entries(page), ['a.exe']);
    await page.locator('.pillsw').click();
    assert.equal(await page.locator('.split-master-state').textContent(), 'Выкл');
    assert.equal(await page.locator('.split-settings').isHidden(), true);
    assert.equal(await saveShown(page), true);
    await page.locator('.pillsw').click();
    assert.equal(await page.locator('.modebtn.on').textContent(), 'В VPN только выбранное');
    assert.deepEqual(await entries(page), ['a.exe']);
    assert.equal(await saveShown(page), false, 'back to what is stored');
    await close();

    const off = await openSplit({}, {storage: {split_cfg: config('off', {exclude: lists(['b.exe'])})}});
    await off.page.locator('.pillsw').click();
    assert.equal(await off.page.locator('.modebtn.on').textContent(), 'Всё в VPN, кроме выбранного');
    assert.equal(await off.page.locator('.mode-note').textContent(),
                 'Через VPN идёт ВСЁ, кроме добавленного ниже (приложения/домены/IP идут напрямую).');
    assert.deepEqual(await off.page.locator('.split-entry').allTextContents(), ['b.exe']);
    assert.deepEqual([...problems, ...off.problems], []);
    await off.close();
});

test('modes keep their own lists; tabs count their entries', async () => {
    const storage = {split_cfg: config('exclude', {exclude: lists(['a.exe', 'b.exe'], ['x.ru']), antifilter: lists([], [], ['1.2.3.0/24'])})};
    const {page, problems, close} = await openSplit({}, {storage});
    assert.deepEqual(await tabTexts(page), ['Приложения2', 'Домены1', 'IP и подсети']);
    await page.locator('.split-tab', {hasText: 'Домены'}).click();
    assert.equal(await page.locator('.split-input').getAttribute('placeholder'), 'example.com');
    assert.deepEqual(await entries(page), ['x.ru']);
    await page.locator('.modebtn', {hasText: 'Только заблокированное в РФ'}).click();
    assert.deepEqual(await tabTexts(page), ['Приложения', 'Домены', 'IP и подсети1']);
    assert.equal(await page.locator('.split-tab.on').textContent(), 'Домены', 'the tab stays');
    assert.equal(await page.locator('.split-empty').textContent(), 'Пока ничего не добавлено.');
    await page.locator('.modebtn', {hasText: 'Всё в VPN, кроме выбранного'}).click();
    assert.deepEqual(await entries(page), ['x.ru']);
    assert.deepEqual(problems, []);
    await close();
});

test('adding and removing: checks, normal forms, duplicates, and the Save button following the difference', async () => {
    const storage = {split_cfg: config('exclude', {exclude: lists([], ['a.ru', 'b.ru', 'c.ru'])})};
    const {page, problems, close} = await openSplit({}, {storage});
    await page.locator('.split-tab', {hasText: 'Домены'}).click();

    await add(page, 'localhost');
    assert.equal(await page.locator('.split-err').textContent(), 'Укажите домен вида example.com');
    assert.equal(await page.locator('.split-input').inputValue(), 'localhost', 'the text stays');
    await add(page, '   ');
    assert.equal(await page.locator('.split-err').isHidden(), true, 'each attempt hides the error first');

    await page.locator('.split-input').fill(' Example.COM/path ');
    await page.locator('.split-input').press('Enter');
    assert.deepEqual(await entries(page), ['a.ru', 'b.ru', 'c.ru', 'example.com']);
    assert.equal(await page.locator('.split-input').inputValue(), '');
    assert.equal(await saveShown(page), true);
    await add(page, 'https://example.com/a');
    assert.deepEqual(await entries(page), ['a.ru', 'b.ru', 'c.ru', 'example.com'], 'a duplicate is dropped silently');
    assert.equal(await page.locator('.split-input').inputValue(), '');

    await page.locator('.split-row', {hasText: 'example.com'}).locator('.split-del').click();
    assert.equal(await saveShown(page), false, 'add and remove: nothing to save');

    await page.locator('.split-row', {hasText: 'b.ru'}).locator('.split-del').click();
    await add(page, 'b.ru');
    assert.deepEqual(await entries(page), ['a.ru', 'c.ru', 'b.ru']);
    assert.equal(await saveShown(page), true);
    assert.equal(await page.locator('.split-del').first().getAttribute('title'), 'Удалить');

    // Addresses and applications are stored as typed.
    await page.locator('.split-tab', {hasText: 'IP и подсети'}).click();
    await add(page, '10.0.0.0/33');
    assert.equal(await page.locator('.split-err').textContent(), 'Укажите IPv4 или подсеть — например, 1.2.3.4 или 1.2.3.0/24');
    await add(page, '010.000.000.001');
    await page.locator('.split-tab', {hasText: 'Приложения'}).click();
    assert.equal(await page.locator('.split-input').getAttribute('placeholder'), 'или впишите имя: firefox-esr');
    await add(page, '/usr/lib/firefox-esr/firefox-esr');
    assert.equal(await page.locator('.split-err').textContent(), 'Только имя программы, без пути — например, firefox-esr');
    await add(page, 'firefox-esr');
    await add(page, 'Chrome.EXE');
    assert.deepEqual(await entries(page), ['firefox-esr', 'Chrome.EXE']);
    assert.deepEqual(await tabTexts(page), ['Приложения2', 'Домены3', 'IP и подсети1']);

    await page.locator('.winsave').click();
    assert.deepEqual(await stored(page), {
        mode: 'exclude',
        exclude: lists(['firefox-esr', 'Chrome.EXE'], ['a.ru', 'c.ru', 'b.ru'], ['010.000.000.001']),
        include: lists(),
        antifilter: lists(),
    });
    assert.deepEqual(problems, []);
    await close();
});

test('Save stores, hands the split text to the core and says "Сохранено ✓" for 1,400 ms', async () => {
    const {page, problems, close} = await openSplit({}, {storage: {split_cfg: config('off')}});
    await page.locator('.pillsw').click();
    await add(page, 'chrome.exe');
    await page.locator('.split-tab', {hasText: 'Домены'}).click();
    await add(page, 'example.com');
    await page.locator('.winsave').click();
    const text = '{"mode":"exclude","apps":["chrome.exe"],"domains":["example.com"],"ips":[]}';
    assert.deepEqual(await saves(page), ['off', text]);
    // What every connect of the main screen sends as splitJson.
    assert.equal(await page.evaluate(async () => (await import('/src/screens/split/splitConfig.js')).activeSplitJson()), text);
    assert.equal(await page.locator('.winsave').textContent(), 'Сохранено ✓');
    await page.clock.runFor(1390);
    assert.equal(await saveShown(page), true);
    await page.clock.runFor(20);
    assert.equal(await saveShown(page), false);

    // An edit during the note shows "Сохранить" at once.
    await page.locator('.winsave').evaluate((b) => b.click());
    await add(page, 'example.org');
    assert.equal(await page.locator('.winsave').textContent(), 'Сохранить');
    assert.deepEqual(problems, []);
    await close();
});

test('leaving with unsaved edits: "✕" stays, "Не сохранять" leaves as stored, "Сохранить" stores and leaves', async () => {
    const storage = {split_cfg: config('exclude')};
    for (const choice of ['✕', 'Не сохранять', 'Сохранить']) {
        const {page, problems, close} = await openSplit({}, {storage});
        await add(page, 'chrome.exe');
        await page.locator('#tbBack').click();
        await page.locator('.modal-title', {hasText: 'Сохранить изменения?'}).waitFor();
        assert.equal(await page.locator('.modal-body .confirm-text').textContent(),
                     'Вы изменили настройки раздельного туннелирования. Сохранить перед закрытием?');
        if (choice === '✕') {
            await finishAnimations(page);
            await screenshot(page, 'split-leave-dialog-light');
            await page.locator('.modal-x').click();
        } else {
            await page.locator('.confirm-actions button', {hasText: choice}).click();
        }
        await page.clock.runFor(20);
        const left = await page.locator('.splitbody').count() === 0;
        assert.equal(left, choice !== '✕', choice);
        const apps = (await stored(page)).exclude.apps;
        assert.deepEqual(apps, choice === 'Сохранить' ? ['chrome.exe'] : [], choice);
        if (!left) assert.deepEqual(await entries(page), ['chrome.exe']);
        assert.deepEqual(problems, []);
        await close();
    }
});

const process = (name, path = null, icon = null) => ({name, path, icon});
const kPng = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYPj/HwADAgH/qGZ1GQAAAABJRU5ErkJggg==';

test('the process picker: listed names left out, search per keystroke, a pick with its icon', async () => {
    const storage = {split_cfg: config('exclude', {exclude: lists(['chrome.exe'])})};
    const {page, problems, close} = await openSplit({
        'cmd:list_processes': {reply: [
            process('chrome.exe', 'C:\\Program Files\\Google\\chrome.exe', kPng),
            process('Chrome.exe'),
            process('Telegram.exe', 'C:\\Users\\u\\AppData\\Telegram.exe', kPng),
            process('evil.exe', null, 'https://tracker.example/i.png'),
        ]},
    }, {storage});
    await page.locator('.split-pick').click();
    assert.equal(await page.locator('.picker-search').evaluate((f) => f === document.activeElement), true);
    await untilSent(page, 'list_processes');
    await page.clock.runFor(10);
    assert.deepEqual(await page.locator('.picker-row:not([hidden]) .proc-name').allTextContents(), ['Chrome.exe', 'Telegram.exe', 'evil.exe']);
    assert.equal(await page.locator('.picker-row', {hasText: 'evil.exe'}).locator('img').count(), 0, 'only an encoded PNG is an image');

    await page.locator('.picker-search').pressSequentially('APPDATA');
    assert.deepEqual(await page.locator('.picker-row:not([hidden]) .proc-name').allTextContents(), ['Telegram.exe']);
    await page.locator('.picker-search').fill('zzz');
    assert.equal(await page.locator('.picker-none').textContent(), 'Нет подходящих процессов');
    assert.equal(await page.locator('.picker-none').isVisible(), true);
    await page.locator('.picker-search').fill('');

    await page.locator('.picker-row', {hasText: 'Telegram.exe'}).click();
    assert.equal(await page.locator('.picker-row.picked .proc-name').textContent(), '✓ Telegram.exe');
    await page.locator('.picker-row', {hasText: 'evil.exe'}).click();
    await page.clock.runFor(279);
    assert.equal(await page.locator('.picker').isVisible(), true);
    await page.clock.runFor(10);
    assert.equal(await page.locator('.picker').isHidden(), true);
    assert.deepEqual(await entries(page), ['chrome.exe', 'Telegram.exe', 'evil.exe']);
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('split_app_icons'))), {'Telegram.exe': kPng});
    assert.deepEqual(await page.locator('.split-row img').evaluateAll((images) => images.map((i) => i.getAttribute('src'))), [kPng]);

    // The answer stays for this drawing of the panel; a new drawing asks again.
    await page.locator('.split-pick').click();
    await page.clock.runFor(10);
    assert.deepEqual(await page.locator('.picker-row .proc-name').allTextContents(), ['Chrome.exe']);
    assert.equal((await sentCommands(page, 'list_processes')).length, 1);
    await page.locator('.split-tab', {hasText: 'Домены'}).click();
    await page.locator('.split-tab', {hasText: 'Приложения'}).click();
    await page.locator('.split-pick').click();
    await untilSent(page, 'list_processes', 2);
    assert.deepEqual(problems, []);
    await close();
});

test('a failed process list offers nothing; a stored icon shows for its exact name only', async () => {
    const storage = {
        split_cfg: config('include', {include: lists(['Telegram.exe', 'telegram.exe', 'x.exe'])}),
        split_app_icons: JSON.stringify({'Telegram.exe': kPng, 'x.exe': 'javascript:alert(1)'}),
    };
    const {page, problems, close} = await openSplit({'cmd:list_processes': {error: 'нет доступа'}}, {storage});
    assert.deepEqual(await page.locator('.split-row').evaluateAll((rows) => rows.map((row) => row.querySelector('img')?.getAttribute('src') ?? 'globe')),
                     [kPng, 'globe', 'globe']);
    await page.locator('.split-pick').click();
    await untilSent(page, 'list_processes');
    await page.clock.runFor(10);
    // The refusal reaches the page through the bridge: on a loaded machine after the clock's run.
    await page.locator('.picker-none', {hasText: 'Нет подходящих процессов'}).waitFor();
    assert.equal(await page.locator('.picker-none').textContent(), 'Нет подходящих процессов');
    assert.deepEqual(problems, []);
    await close();
});

test('the custom rule-set link: needs Save, warns when it fails the check, stays stored but is not sent', async () => {
    // [typed link, warning shown, stored antifilterUrl, split text]
    const base = '{"mode":"antifilter","apps":[],"domains":[],"ips":[]';
    const cases = [
        ['', false, undefined, `${base}}`],
        ['  https://x.example/r.srs ', false, 'https://x.example/r.srs', `${base},"antifilter_url":"https://x.example/r.srs"}`],
        ['ftp://x', true, 'ftp://x', `${base}}`],
    ];
    for (const [link, warned, kept, text] of cases) {
        const {page, problems, close} = await openSplit({}, {storage: {split_cfg: config('antifilter', {antifilterUrl: 'https://old.example/o.srs'})}});
        const field = page.locator('.src-link');
        assert.equal(await field.inputValue(), 'https://old.example/o.srs');
        await field.fill(link);
        await field.dispatchEvent('change');
        assert.equal(await page.locator('.src-warn').isVisible(), warned, link);
        if (warned) {
            assert.equal(await page.locator('.src-warn').textContent(),
                         'Нужна ссылка на готовый .srs (https://…). Невалидная ссылка применяться не будет.');
        }
        assert.equal((await saves(page)).length, 1, 'the link needs Save');
        await page.locator('.winsave').click();
        assert.equal((await stored(page)).antifilterUrl, kept, link);
        assert.equal((await saves(page)).at(-1), text, link);
        assert.deepEqual(problems, []);
        await close();
    }
});

test('sources: defaults while the core cannot tell, switches sent at once, status texts, updates', async () => {
    const {page, problems, close} = await openSplit({
        'cmd:get_blocklist_sources': {error: 'нет файла'},
        'cmd:blocklist_source_status': {fn: ({source}) => {
            if (source === 'itdog') return null;
            if (source === 'af-ip') return {updated_ms: Date.UTC(2025, 2, 7, 12, 0, 0), ip_count: 12345, domain_count: 0};
            throw 'нет доступа';
        }},
        'cmd:update_blocklist_source': {replies: [{error: `HTTP 503 ${'x'.repeat(91)}`}, {reply: {updated_ms: Date.UTC(2025, 2, 7, 12, 0, 0), ip_count: 0, domain_count: 4021}, after: 100}]},
    }, {storage: {split_cfg: config('antifilter')}});
    await page.locator('.src-row').first().waitFor();
    await page.clock.runFor(10);
    assert.equal(await page.locator('.src-card .cap').textContent(), 'Источники списка обхода');
    assert.deepEqual(await page.locator('.src-label').allTextContents(), [
        'ITdog — заблокированное и замедленное (рекомендуется)', 'Antifilter — IP-адреса реестра РФ', 'Antifilter community — домены',
    ]);
    assert.deepEqual(await page.locator('.src-row input[type=checkbox]').evaluateAll((boxes) => boxes.map((b) => b.checked)), [true, true, false]);
    const statuses = await page.locator('.src-status').allTextContents();
    assert.equal(statuses[0], 'Список не загружен — обновите или загрузится при подключении.');
    assert.match(statuses[1], /^Обновлено 07\.03\.2025, \d\d:\d\d:\d\d · 12\u00a0345 IP-сетей$/);
    assert.equal(statuses[2], 'Статус недоступен.');
    assert.equal(await page.locator('.src-note').textContent(), 'Источники применяются при следующем подключении.');

    await page.locator('.src-row input[type=checkbox]').nth(2).check();
    await untilSent(page, 'set_blocklist_sources');
    assert.deepEqual((await sentCommands(page, 'set_blocklist_sources'))[0].args, {itdog: true, antifilterIp: true, antifilterCommunity: true});
    assert.equal(await page.locator('.winsave').isHidden(), true, 'switches need no Save');

    const itdog = page.locator('.src-row[data-source=itdog]');
    await itdog.locator('.src-update').click();
    await page.clock.runFor(10);
    // The refusal reaches the page through the bridge: on a loaded machine after the clock's run.
    await itdog.locator('.src-status.danger').waitFor();
    assert.equal(await itdog.locator('.src-status').textContent(), `Ошибка: HTTP 503 ${'x'.repeat(71)}`);
    await itdog.locator('.src-update').click();
    assert.equal(await itdog.locator('.src-status').textContent(), 'Обновление…');
    assert.equal(await itdog.locator('.src-update').isDisabled(), true);
    await page.clock.runFor(110);
    await itdog.locator('.src-status', {hasText: /^Обновлено/}).waitFor();
    assert.match(await itdog.locator('.src-status').textContent(), /^Обновлено 07\.03\.2025, .* · 4\u00a0021 домен$/, '21 takes the singular');
    assert.equal(await itdog.locator('.src-update').isDisabled(), false);
    assert.deepEqual((await sentCommands(page, 'update_blocklist_source')).map((m) => m.args.source), ['itdog', 'itdog']);
    assert.deepEqual(problems, []);
    await close();
});

test('the sources card shows only in the "antifilter" mode and takes the core\'s switches', async () => {
    const {page, problems, close} = await openSplit({'cmd:get_blocklist_sources': {reply: {itdog: false, antifilterIp: true, antifilterCommunity: true}}},
                                                    {storage: {split_cfg: config('exclude')}});
    assert.equal(await page.locator('.src-card').count(), 0);
    assert.equal((await sentCommands(page, 'get_blocklist_sources')).length, 0);
    await page.locator('.modebtn', {hasText: 'Только заблокированное в РФ'}).click();
    await page.locator('.src-row').first().waitFor();
    assert.deepEqual(await page.locator('.src-row input[type=checkbox]').evaluateAll((boxes) => boxes.map((b) => b.checked)), [false, true, true]);
    assert.equal(await page.locator('.mode-note').textContent(),
                 'Через VPN идёт заблокированное и замедленное в РФ (источники ниже) И всё, что вы добавите. Остальное напрямую.');
    assert.deepEqual(problems, []);
    await close();
});

test('screenshots: each mode with lists, the picker and the sources card, light and dark', async () => {
    const storage = {
        split_cfg: JSON.stringify({
            mode: 'exclude',
            exclude: lists(['chrome.exe', 'Telegram.exe'], ['youtube.com'], ['10.0.0.0/8']),
            include: lists([], ['example.com', 'intranet.example.org'], []),
            antifilter: lists([], ['chatgpt.com'], []),
        }),
        split_app_icons: JSON.stringify({'chrome.exe': kPng}),
    };
    const script = {
        'cmd:list_processes': {reply: [process('Discord.exe', 'C:\\Users\\u\\AppData\\Local\\Discord\\Discord.exe'), process('steam.exe', 'C:\\Program Files\\Steam\\steam.exe', kPng)]},
        'cmd:get_blocklist_sources': {reply: {itdog: true, antifilterIp: true, antifilterCommunity: false}},
        'cmd:blocklist_source_status': {reply: {updated_ms: Date.UTC(2025, 2, 7, 9, 30, 0), ip_count: 18234, domain_count: 1204}},
    };
    for (const dark of [false, true]) {
        const theme = dark ? 'dark' : 'light';
        const {page, problems, close} = await openSplit(script, {storage, dark});
        await page.locator('.split-pick').click();
        await untilSent(page, 'list_processes');
        await page.clock.runFor(10);
        await finishAnimations(page);
        await screenshot(page, `split-exclude-picker-${theme}`);
        await page.locator('.modebtn', {hasText: 'В VPN только выбранное'}).click();
        await page.locator('.split-tab', {hasText: 'Домены'}).click();
        await finishAnimations(page);
        await screenshot(page, `split-include-${theme}`);
        await page.locator('.modebtn', {hasText: 'Только заблокированное в РФ'}).click();
        await page.locator('.src-row').first().waitFor();
        await page.clock.runFor(10);
        await page.locator('.view-root').evaluate((root) => (root.scrollTop = root.scrollHeight));
        await finishAnimations(page);
        await screenshot(page, `split-antifilter-sources-${theme}`);
        await page.locator('.pillsw').click();
        await finishAnimations(page);
        await screenshot(page, `split-off-${theme}`);
        if (dark) {
            await page.locator('#tbBack').click();
            await page.locator('.modal-title').waitFor();
            await finishAnimations(page);
            await screenshot(page, 'split-leave-dialog-dark');
        }
        assert.deepEqual(problems, []);
        await close();
    }
});
