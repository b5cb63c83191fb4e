// Every web address the page hands to the system's browser: where no browser opens, the address is
// shown whole, to copy, with a sentence that says so.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {pageRig, sentCommands, settleReplies, untilSent} from '../../testing/harness.js';
import {openMainScreen} from '../../testing/account.js';

const rig = pageRig({build: true});

const kNoBrowser = {'cmd:open_external': {error: 'xdg-open: no method available for opening \'https://x\''}};

// The main screen's account view on tab, from the title bar.
async function accountTab(page, tab) {
    await page.locator('#accountBtn').click();
    await page.locator('.tabbody .acct-card').first().waitFor();
    await page.locator('.acct-tab', {hasText: tab}).click();
    await page.locator('.acct-tab.on', {hasText: tab}).waitFor();
    await settleReplies(page);
}

// A required update whose install failed three times, so its escape line stands.
async function failedUpdate(page) {
    for (let i = 1; i <= 3; i++) {
        await page.locator('#otaInstall').click();
        await untilSent(page, 'ota_install', i);
        await page.locator('#otaInstall:not([disabled])').waitFor();
    }
}

test('a link no browser opens: its address to copy, in a dialog or in the update dialog itself', async () => {
    // [place, its script, the way to the link and its press, the address, where it is shown]
    const cases = [
        ['the news channel button', {'cmd:get_branding': {reply: {news_channel_url: 'https://t.me/velka_news', tg_subscribers: '5'}}},
         async (page) => page.locator('#tgChannelBtn:visible').click(),
         'https://t.me/velka_news', 'dialog'],
        ['a link in a support reply', {'cmd:support_messages': {reply: [{role: 'operator', message: 'см. https://e.example/a', created_at: ''}]}},
         async (page) => {
             await page.locator('#supportBtn').click();
             await page.locator('#chat a').click();
         },
         'https://e.example/a', 'dialog'],
        ['the account view\'s news link', {'cmd:get_branding': {reply: {news_channel_url: 'https://t.me/velka'}}},
         async (page) => {
             await accountTab(page, 'Профиль');
             await page.locator('.acct-links .linkbtn', {hasText: 'Новости'}).click();
         },
         'https://t.me/velka', 'dialog'],
        ['the Android app\'s "Открыть"', {
            'cmd:check_update': {reply: {version_code: 45, version: '1.2.3', url: 'https://example.com/app.apk', changelog: null, required: false}},
            'cmd:qr_svg': {error: 'нет'},
        },
         async (page) => {
             await accountTab(page, 'Экосистема');
             await page.locator('.qr-open').click();
             await page.locator('.qr-actions .linkbtn', {hasText: 'Открыть'}).click();
         },
         'https://example.com/app.apk', 'dialog'],
        ['the update\'s manual download', {
            'cmd:ota_check': {reply: {version: '0.2.33', current: '0.2.32', notes: '', required: true}},
            'cmd:ota_install': {error: 'обновление недоступно'},
            'cmd:backend_origin': {reply: 'https://b.velka.example'},
        },
         async (page) => {
             await failedUpdate(page);
             await page.locator('#otaManual').click();
         },
         'https://b.velka.example/updates/', '.ota-card'],
    ];
    for (const [place, script, press, url, shown] of cases) {
        const {page, problems, close} = await openMainScreen(rig, {...kNoBrowser, ...script},
                                                             shown === 'dialog' ? {} : {waitFor: shown});
        await press(page);
        await untilSent(page, 'open_external');
        assert.deepEqual((await sentCommands(page, 'open_external')).map((m) => m.args), [{url}], place);
        const within = page.locator(shown === 'dialog' ? '.modal-card' : shown);
        const block = within.locator('.address-copy');
        await block.waitFor();
        assert.equal(await block.locator('div').textContent(),
                     'Не удалось открыть браузер. Скопируйте адрес и откройте его сами:', place);
        const field = block.locator('.address-field');
        assert.deepEqual(await field.evaluate((f) => [f.value, f.readOnly, getComputedStyle(f).userSelect]), [url, true, 'text'], place);
        await field.focus();
        assert.equal(await field.evaluate((f) => f.value.slice(f.selectionStart, f.selectionEnd)), url, `${place}: selected to copy`);
        if (shown === 'dialog') {
            assert.equal(await within.locator('.modal-title').textContent(), 'Ссылка', place);
            await within.locator('button', {hasText: 'Закрыть'}).click();
            await within.waitFor({state: 'detached'});
        }
        assert.deepEqual(problems, [], place);
        await close();
    }
});
