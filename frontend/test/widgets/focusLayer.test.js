// Every dialog of the page and the tour's card, as a keyboard and a screen reader meet them: the
// focus goes in when it shows, Tab stays inside, nothing behind it acts, and the focus comes back
// to the control that opened it.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {pageRig, sentOps} from '../../testing/harness.js';
import {applyTestPalette} from '../../testing/screens.js';

const rig = pageRig({build: true});

const kBusyText = 'Один WireGuard-ключ работает только на одном устройстве за раз. Отключи VPN на «Ноутбук», чтобы подключиться здесь.';

// name: the dialog, opened by the page's own module (openers below)
// role, title, text: what a screen reader is told (text null: no description)
// first: the control that has the focus when it shows
// close: the keys that close it from its first control ('Escape', or Tab presses to a control and
//        Enter); null: it cannot be closed from here, and Esc leaves it standing
// coversBars: it stands over the window's bars too
const kDialogs = [
    {name: 'modal', role: 'dialog', title: 'Окно', text: null, first: 'Первая', close: ['Escape']},
    {name: 'question', role: 'alertdialog', title: 'Выход', text: 'Вы точно хотите выйти из профиля?', first: 'Отмена', close: ['Escape']},
    {name: 'long text', role: 'dialog', title: 'Новость', text: 'Длинный текст новости', first: 'Закрыть', close: ['Escape']},
    {name: 'payment', role: 'dialog', title: 'Пополнить баланс', text: null, first: '250 ₽', close: ['Escape']},
    {name: 'referral', role: 'dialog', title: 'Приглашайте друзей', text: /^Делитесь ссылкой с друзьями/, first: 'Копировать', close: ['Escape']},
    {name: 'top-up prompt', role: 'dialog', title: 'Пополнение баланса', text: null, first: 'Закрыть', close: ['Enter']},
    {
        name: 'expired prompt', role: 'dialog', title: 'Подписка закончилась', text: /^Пополните баланс на/, first: 'Закрыть',
        close: ['Escape'],
    },
    {name: 'bug report', role: 'dialog', title: 'Сообщить об ошибке', text: /^Расскажите, что пошло не так/, first: 'bugText', close: ['Escape']},
    {name: 'developer replies', role: 'dialog', title: 'Ответ разработчика', text: null, first: 'fbReply', close: ['Escape']},
    {name: 'update', role: 'dialog', title: 'Доступно обновление', text: 'Версия 0.2.33 (у вас 0.2.32)', first: 'Позже', close: ['Escape']},
    {
        name: 'required update', role: 'alertdialog', title: 'Доступно обновление',
        text: 'Это обязательное обновление — без него работа продолжится некорректно.', first: 'Обновить и перезапустить', close: null,
    },
    {
        name: 'WireGuard busy', role: 'alertdialog', title: 'Подключено на другом устройстве', text: kBusyText, first: 'Понятно',
        close: ['Escape'], coversBars: true,
    },
    {name: 'tour', role: 'dialog', title: 'Подключение', text: 'Кнопка подключения', first: 'Далее', close: ['Tab', 'Enter']},
];

// Opens the page's sheet with a button #opener (which opens the dialog named name, counting its
// presses in window.__presses) and, after it, the bar with the window's own buttons.
async function openWithOpener(name) {
    const opened = await rig.open('/styled.html', {
        'cmd:get_tariffs': {reply: []},
        'cmd:qr_svg': {reply: ''},
        'cmd:ota_install': {hold: true},
    });
    await applyTestPalette(opened.page);
    await opened.page.evaluate(async (name) => {
        const {h} = await import('/src/widgets/dom.js');
        const {openModal, confirmDialog, showTextModal} = await import('/src/widgets/modal.js');
        const {windowBar} = await import('/src/widgets/windowBar.js');
        const context = {sub: {balance: 0}, onPaid() {}, openTopupWindow() {}};
        const openers = {
            'modal': () => openModal('Окно', (body) => body.append(
                h('input', {class: 'field', 'aria-label': 'Поле'}),
                h('button', {type: 'button'}, 'Первая'),
                h('button', {type: 'button', disabled: true}, 'Недоступная'),
                h('button', {type: 'button', hidden: true}, 'Скрытая'),
                h('button', {type: 'button'}, 'Вторая'))),
            'question': () => confirmDialog('Выход', 'Вы точно хотите выйти из профиля?', () => {}, 'Выйти', 'Отмена'),
            'long text': () => showTextModal('Новость', 'Длинный текст новости'),
            'payment': async () => (await import('/src/screens/money/payment.js')).openPayment({balance: 100}, () => {}),
            'referral': async () => (await import('/src/screens/money/referral.js')).openReferral({shm_user_id: 7}),
            'top-up prompt': async () => (await import('/src/screens/money/topup.js')).openTopupDialog(150, context),
            'expired prompt': async () => (await import('/src/screens/money/topup.js')).showExpiredPrompt(150, context),
            'bug report': async () => (await import('/src/screens/support/bugReport.js')).openBugReport(),
            'developer replies': async () => (await import('/src/screens/support/bugReport.js')).openDeveloperReplies(
                {items: [{message: 'Не подключается', reply: 'Исправили', created_at: '', replied_at: ''}]}),
            'update': async () => (await import('/src/screens/ota/ota.js')).openUpdateDialog(
                {version: '0.2.33', current: '0.2.32', notes: 'Исправления', required: false}),
            'required update': async () => (await import('/src/screens/ota/ota.js')).openUpdateDialog(
                {version: '0.2.33', current: '0.2.32', notes: '', required: true}),
            'WireGuard busy': async () => (await import('/src/screens/main/connection/wgBusy.js')).showWgBusy({holderLabel: 'Ноутбук'}),
            'tour': async () => (await import('/src/screens/onboarding/onboarding.js')).runOnboarding(
                [{sel: '#opener', title: 'Подключение', body: 'Кнопка подключения'}, {sel: '#opener', title: 'Ещё', body: 'Шаг'}],
                () => {}),
        };
        window.__presses = 0;
        const opener = h('button', {
            id: 'opener', type: 'button',
            onclick: () => {
                window.__presses++;
                openers[name]();
            },
        }, 'Открыть');
        const app = document.getElementById('app');
        app.style.paddingTop = '120px';
        app.append(opener, windowBar());
    }, name);
    return opened;
}

// What has the focus: a control's text, else its id, else its name; or 'body'.
const focused = (page) => page.evaluate(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return 'body';
    return element.innerText.trim() || element.id || element.getAttribute('aria-label');
});

// The dialog on screen: its role, modality, title and text as named by its attributes, and
// whether the focus is inside it.
const dialogInfo = (page) => page.evaluate(() => {
    const card = [...document.querySelectorAll('[role="dialog"], [role="alertdialog"]')].find((c) => !c.closest('[inert]'));
    if (!card) return null;
    const text = (attribute) => {
        const id = card.getAttribute(attribute);
        return id ? document.getElementById(id)?.textContent.replace(/\s+/g, ' ').trim() ?? 'missing' : null;
    };
    return {
        role: card.getAttribute('role'),
        modal: card.getAttribute('aria-modal'),
        title: text('aria-labelledby'),
        text: text('aria-describedby'),
        focusInside: card.contains(document.activeElement),
    };
});

test('every dialog and the tour: focus inside, Tab goes round its controls, nothing behind acts, the focus comes back', async () => {
    for (const row of kDialogs) {
        const {page, problems, close} = await openWithOpener(row.name);
        const what = row.name;
        // The keyboard reaches the opener and presses it.
        await page.keyboard.press('Tab');
        assert.equal(await focused(page), 'Открыть', what);
        await page.keyboard.press('Enter');
        await page.locator('[aria-modal="true"]').waitFor();
        await page.waitForFunction(() => document.activeElement !== document.body && document.activeElement.id !== 'opener');

        const info = await dialogInfo(page);
        const {text, ...named} = info;
        assert.deepEqual(named, {role: row.role, modal: 'true', title: row.title, focusInside: true}, what);
        if (row.text instanceof RegExp) assert.match(text, row.text, what);
        else assert.equal(text, row.text, what);
        assert.equal(await focused(page), row.first, what);

        // Tab and Shift+Tab go round the dialog's usable controls, and only those.
        const controls = await page.evaluate(() => {
            const card = document.activeElement.closest('[aria-modal="true"]');
            return [...card.querySelectorAll('button, input, textarea, a[href]')]
                .filter((c) => !c.disabled && c.getClientRects().length > 0)
                .map((c) => c.innerText.trim() || c.id || c.getAttribute('aria-label'));
        });
        const round = [];
        for (let i = 0; i < controls.length; i++) {
            await page.keyboard.press('Tab');
            round.push(await focused(page));
        }
        assert.deepEqual([...round].sort(), [...controls].sort(), `${what}: Tab visits every control once`);
        assert.equal(round.at(-1), row.first, `${what}: and comes round`);
        await page.keyboard.press('Shift+Tab');
        assert.equal(await focused(page), round.at(-2) ?? row.first, `${what}: Shift+Tab goes back`);
        await page.keyboard.press('Tab');

        // The opener under the veil: inert, so neither a click nor a key reaches it. A click on the
        // veil closes most dialogs, and the focus is back on the opener, which opens it again.
        assert.equal(await page.locator('#opener').evaluate((o) => o.closest('[inert]') !== null), true, what);
        const box = await page.locator('#opener').boundingBox();
        await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
        assert.equal(await page.evaluate(() => window.__presses), 1, what);
        let presses = 1;
        if (await dialogInfo(page) === null) {
            assert.equal(await focused(page), 'Открыть', `${what}: the focus is back after a click on the veil`);
            await page.keyboard.press('Enter');
            presses++;
            await page.locator('[aria-modal="true"]').waitFor();
            await page.waitForFunction(() => document.activeElement.closest('[aria-modal="true"]') !== null);
        }
        assert.equal(await focused(page), row.first, what);
        // The window's buttons stay in use, and the focus goes back into the dialog.
        if (!row.coversBars) {
            await page.locator('.win-min').click();
            assert.deepEqual((await sentOps(page)).map((m) => m.op).filter((op) => op.startsWith('window_')), ['window_minimize'], what);
            assert.equal(await focused(page), row.first, `${what}: after the window's button, the focus is back where it was`);
        }

        if (row.close === null) {
            await page.keyboard.press('Escape');
            assert.equal((await dialogInfo(page))?.focusInside, true, `${what}: Esc leaves it`);
        } else {
            for (const key of row.close) await page.keyboard.press(key);
            await page.locator('[aria-modal="true"]').waitFor({state: 'detached'});
            assert.equal(await focused(page), 'Открыть', `${what}: the focus is back`);
            assert.equal(await page.locator('#opener').evaluate((o) => o.closest('[inert]') === null), true, what);
            assert.equal(await page.evaluate(() => window.__presses), presses, what);
        }
        assert.deepEqual(problems, [], what);
        await close();
    }
});

// A screen built while a dialog stands (the boot's next screen under an update dialog), a notice
// or the ladybird: all of it waits under the veil, and comes alive when the dialog goes. A dialog
// over the tour gives the focus back into the tour's card; the tour ending under a dialog gives
// it, when that dialog goes, to where it was before the tour.
test('what comes behind a standing dialog is inert too; dialogs over the tour give the focus back through it', async () => {
    const {page, problems, close} = await openWithOpener('modal');
    const states = () => page.evaluate(() => ['#screen', '#notice', '#opener'].map((s) => document.querySelector(s)?.closest('[inert]') !== null));
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await page.locator('.modal-card').waitFor();
    await page.evaluate(() => {
        const app = document.getElementById('app');
        const screen = Object.assign(document.createElement('div'), {id: 'screen'});
        screen.append(Object.assign(document.createElement('button'), {textContent: 'Войти'}));
        app.replaceChildren(app.firstChild, screen, ...[...app.children].slice(1));
        document.body.append(Object.assign(document.createElement('div'), {id: 'notice'}));
    });
    await page.waitForFunction(() => document.getElementById('screen').closest('[inert]') !== null);
    assert.deepEqual(await states(), [true, true, true]);
    await page.keyboard.press('Escape');
    assert.deepEqual(await states(), [false, false, false]);
    assert.equal(await focused(page), 'Открыть');

    const order = await page.evaluate(async () => {
        const {runOnboarding} = await import('/src/screens/onboarding/onboarding.js');
        const {confirmDialog} = await import('/src/widgets/modal.js');
        const {createScope} = await import('/src/widgets/scope.js');
        const seen = [];
        const now = () => document.activeElement.textContent;
        // The tour's lifetime: its end takes the tour away.
        const lifetime = createScope();
        runOnboarding([{sel: '#opener', title: 'Шаг', body: 'Текст'}, {sel: '#opener', title: 'Ещё', body: 'Текст'}], () => {}, lifetime);
        seen.push(now());
        const closeQuestion = confirmDialog('Выход', 'Точно?', () => {});
        seen.push(now());
        closeQuestion();
        seen.push(now());
        confirmDialog('Выход', 'Точно?', () => {});
        lifetime.dispose();
        seen.push(now());
        document.querySelector('.modal-x').click();
        seen.push(now());
        return seen;
    });
    assert.deepEqual(order, ['Далее', 'Отмена', 'Далее', 'Отмена', 'Открыть']);
    assert.deepEqual(problems, []);
    await close();
});
