import assert from 'node:assert/strict';
import {test} from 'node:test';

import {emitCoreEvent, finishAnimations, pageRig, release, screenshot, sentCommands, untilSent} from '../../../testing/harness.js';

const rig = pageRig({build: true});

const offer = {version: '0.2.33', current: '0.2.32', notes: 'a\nb', required: false};

// A signed-out page whose update check at start answers update; the dialog up, the splash gone.
async function openDialog(update, script = {}, {dark = false} = {}) {
    const opened = await rig.open('/index.html', {
        'cmd:auth_state': {reply: false},
        'cmd:ota_check': {reply: update},
        ...script,
    }, {clock: true, storage: dark ? {dark: '1'} : null});
    await untilSent(opened.page, 'ota_check');
    await opened.page.clock.runFor(1400);
    await opened.page.locator('.ota-card').waitFor();
    await finishAnimations(opened.page);
    return opened;
}

const overlayCount = (page) => page.locator('.modal-overlay').count();

test('an offered update: version, notes on two lines, "Позже", install, "✕"; it closes three ways', async () => {
    for (const how of ['✕', 'Позже', 'outside']) {
        const {page, problems, close} = await openDialog(offer);
        assert.equal(await page.locator('.ota-ver').textContent(), 'Версия 0.2.33 (у вас 0.2.32)');
        assert.equal(await page.locator('.ota-notes').innerText(), 'a\nb');
        assert.equal(await page.locator('#otaLater').textContent(), 'Позже');
        assert.equal(await page.locator('#otaInstall').textContent(), 'Обновить и перезапустить');
        // The label stands on one line, at the smallest window too.
        for (const width of [1040, 880]) {
            await page.setViewportSize({width, height: width === 1040 ? 680 : 580});
            const lines = await page.locator('#otaInstall').evaluate((button) => {
                const range = document.createRange();
                range.selectNodeContents(button);
                return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
            });
            assert.equal(lines, 1, `at ${width}`);
        }
        assert.equal(await page.locator('.modal-x').textContent(), '✕');
        assert.equal(await page.evaluate(() => document.body.classList.contains('modal-open')), false);
        if (how === '✕') {
            await screenshot(page, 'ota-offered-light');
            await page.locator('.modal-x').click();
        } else if (how === 'Позже') {
            await page.locator('#otaLater').click();
        } else {
            // Below the window's bar, which stands above the veil.
            await page.mouse.click(5, 300);
        }
        assert.equal(await overlayCount(page), 0, how);
        assert.deepEqual(problems, []);
        await close();
    }
});

test('notes of blanks only give no notes box', async () => {
    const {page, problems, close} = await openDialog({...offer, notes: '  \n '});
    assert.equal(await page.locator('.ota-notes').count(), 0);
    assert.deepEqual(problems, []);
    await close();
});

test('a required update: the warning, no way out, and a connected tunnel is disconnected', async () => {
    const {page, problems, close} = await openDialog({...offer, required: true}, {
        'cmd:vpn_status': {reply: {state: 'connected'}},
    });
    assert.equal(await page.locator('.ota-required').textContent(),
                 'Это обязательное обновление — без него работа продолжится некорректно.');
    assert.equal(await page.locator('.modal-x').count(), 0);
    await page.mouse.click(5, 300);
    await page.mouse.click(5, 5);
    assert.equal(await overlayCount(page), 1);
    await untilSent(page, 'vpn_disconnect');
    await screenshot(page, 'ota-required-light');
    assert.deepEqual(problems, []);
    await close();
});

test('installing: buttons off, "Подготовка…", progress with and without a total, then installing', async () => {
    const {page, problems, close} = await openDialog(offer, {'cmd:ota_install': {hold: true}}, {dark: true});
    await page.locator('#otaInstall').click();
    assert.equal(await page.locator('#otaInstall').isDisabled(), true);
    assert.equal(await page.locator('#otaLater').isDisabled(), true);
    assert.equal(await page.locator('#otaLabel').textContent(), 'Подготовка…');
    const fillWidth = () => page.locator('#otaFill').evaluate((e) => e.style.width);
    await emitCoreEvent(page, 'ota://progress', {downloaded: 52428800, total: 104857600});
    assert.equal(await fillWidth(), '50%');
    assert.equal(await page.locator('#otaLabel').textContent(), '50% · 50.0 из 100.0 МБ');
    await finishAnimations(page);
    await screenshot(page, 'ota-installing-dark');
    await page.locator('#otaLater').click({force: true});
    assert.equal(await overlayCount(page), 1, '"Позже" does nothing while installing');
    await emitCoreEvent(page, 'ota://installing', null);
    assert.equal(await fillWidth(), '100%');
    assert.equal(await page.locator('#otaLabel').textContent(), 'Установка… приложение перезапустится.');
    assert.deepEqual(problems, []);
    await close();

    const second = await openDialog(offer, {'cmd:ota_install': {hold: true}});
    await second.page.locator('#otaInstall').click();
    await emitCoreEvent(second.page, 'ota://progress', {downloaded: 5242880, total: null});
    assert.equal(await second.page.locator('#otaFill').evaluate((e) => e.style.width), '');
    assert.equal(await second.page.locator('#otaLabel').textContent(), '5.0 МБ');
    assert.deepEqual(second.problems, []);
    await second.close();
});

test('a failed install shows the first 160 characters and stops listening to progress', async () => {
    const long = 'ошибка '.repeat(30).slice(0, 200);
    const {page, problems, close} = await openDialog(offer, {'cmd:ota_install': {error: long}});
    await page.locator('#otaInstall').click();
    await page.locator('#otaMsg.failed').waitFor();
    assert.equal(await page.locator('#otaMsg').textContent(), `Не удалось обновить: ${long.slice(0, 160)}`);
    assert.equal(await page.locator('#otaInstall').isDisabled(), false);
    assert.equal(await page.locator('#otaLater').isDisabled(), false);
    await emitCoreEvent(page, 'ota://progress', {downloaded: 1, total: 2});
    assert.equal(await page.locator('#otaMsg').textContent(), `Не удалось обновить: ${long.slice(0, 160)}`);
    assert.deepEqual(problems, []);
    await close();
});

test('a required update that fails three times offers the escape line once; it opens the download page', async () => {
    // [backend_origin step, page opened]
    const cases = [
        [{reply: 'https://b.velka.example'}, 'https://b.velka.example/updates/'],
        [{error: 'нет'}, 'https://api.velka-vpn.example/updates/'],
    ];
    for (const [origin, opened] of cases) {
        const {page, problems, close} = await openDialog({...offer, required: true}, {
            'cmd:ota_install': {error: 'обновление недоступно'},
            'cmd:backend_origin': origin,
        });
        for (let i = 1; i <= 4; i++) {
            await page.locator('#otaInstall').click();
            await untilSent(page, 'ota_install', i);
            await page.locator('#otaInstall:not([disabled])').waitFor();
            assert.equal(await page.locator('.ota-escape').count(), i >= 3 ? 1 : 0, `after ${i}`);
        }
        assert.equal(await page.locator('.ota-escape').textContent(),
                     'Не удаётся обновиться автоматически. Позже · скачать вручную');
        await screenshot(page, 'ota-failed-escape-light');
        await page.locator('#otaManual').click();
        await untilSent(page, 'open_external');
        assert.deepEqual((await sentCommands(page, 'open_external'))[0].args, {url: opened});
        await page.locator('#otaDismiss').click();
        assert.equal(await overlayCount(page), 0);
        assert.deepEqual(problems, []);
        await close();
    }
});

// checkForUpdate is the account view's; here it is called on the page's own ota module.
async function checkForUpdate(page, silent) {
    return page.evaluate(async (silent) => {
        const {checkForUpdate} = await import(`/src/screens/ota/ota.js`);
        return checkForUpdate(silent);
    }, silent);
}

test('a check asked for by the user: the latest version, a failure, and a second check while the dialog is open', async () => {
    const {page, problems, close} = await rig.open('/styled.html', {
        'cmd:ota_check': {replies: [{reply: null}, {error: 'нет сети'}, {reply: offer}, {reply: offer}]},
    }, {clock: true});
    const checking = checkForUpdate(page, false);
    await page.locator('.toast-note').waitFor();
    assert.equal(await checking, false);
    assert.equal(await page.locator('.toast-note').textContent(), 'У вас последняя версия.');
    await page.clock.runFor(2150);
    assert.equal(await page.locator('.toast-note').count(), 1);
    await page.clock.runFor(100);
    assert.equal(await page.locator('.toast-note').count(), 0);

    assert.equal(await checkForUpdate(page, false), false);
    assert.equal(await page.locator('.toast-note').textContent(), 'Не удалось проверить обновления.');
    await page.clock.runFor(2550);
    assert.equal(await page.locator('.toast-note').count(), 1);
    await page.clock.runFor(100);
    assert.equal(await page.locator('.toast-note').count(), 0);

    assert.equal(await checkForUpdate(page, true), true);
    assert.equal(await checkForUpdate(page, true), true);
    assert.equal((await sentCommands(page, 'ota_check')).length, 4);
    assert.equal(await overlayCount(page), 1);
    assert.equal(problems.length, 1);
    assert.match(problems[0], /^console error: ota check failed нет сети/);
    await close();
});

// "Позже" holds for the client's run: the next start of the screens (a sign-in here) checks again
// but opens no dialog for that version, while a required update opens its dialog again and keeps
// the connect gate closed.
test('an update put off is not offered again in this run; a required one is', async () => {
    const required = {...offer, required: true};
    // [update, how the dialog is left]
    const cases = [[offer, '#otaLater'], [offer, 'Escape'], [required, '#otaDismiss']];
    for (const [update, how] of cases) {
        const what = `${update.required ? 'required' : 'optional'}, ${how}`;
        const {page, problems, close} = await rig.open('/index.html', {
            'cmd:auth_state': {replies: [{reply: false}, {reply: false}, {reply: true}]},
            'cmd:ota_check': {reply: update},
            'cmd:ota_install': {error: 'нет'},
            'cmd:deeplink_exchange': {reply: null},
        }, {clock: true});
        await untilSent(page, 'ota_check');
        await page.clock.runFor(1400);
        await page.locator('.ota-card').waitFor();
        if (update.required) {
            for (let i = 0; i < 3; i++) {
                await page.locator('#otaInstall').click();
                await page.locator('#otaInstall:not([disabled])').waitFor();
            }
        }
        if (how === 'Escape') await page.keyboard.press('Escape');
        else await page.locator(how).click();
        assert.equal(await overlayCount(page), 0, what);
        // A sign-in link while signed out: the main screen is built, the update check runs again.
        await emitCoreEvent(page, 'deeplink:auth', 'tok');
        await untilSent(page, 'ota_check', 2);
        await page.clock.runFor(1400);
        await page.locator('#ring').waitFor({state: 'attached'});
        assert.equal(await overlayCount(page), update.required ? 1 : 0, what);
        assert.equal(await page.locator('#ring.gated').count(), update.required ? 1 : 0, what);
        assert.deepEqual(problems.filter((p) => !/ota/.test(p)), [], what);
        await close();
    }
});

test('a check the user asks for shows the dialog for a version put off', async () => {
    const {page, problems, close} = await rig.open('/styled.html', {'cmd:ota_check': {reply: offer}}, {clock: true});
    assert.equal(await checkForUpdate(page, true), true);
    await page.locator('#otaLater').click();
    // [silent, dialogs shown after]
    const seen = [];
    for (const silent of [true, false]) seen.push([await checkForUpdate(page, silent), await overlayCount(page)]);
    assert.deepEqual(seen, [[true, 0], [true, 1]]);
    assert.deepEqual(problems, []);
    await close();
});
