// The main screen's top-up: the in-place widget that opens a payment page for a fixed amount and
// watches for the payment, the top-up button and dialog, and the two prompts before a connect.
import {appCommands} from '../../core/commands.js';
import {h} from '../../widgets/dom.js';
import {formatRub} from '../../widgets/format.js';
import {iconSvg} from '../../widgets/icons.js';
import {openModal} from '../../widgets/modal.js';
import {openAddress} from '../../widgets/openAddress.js';
import {createScope} from '../../widgets/scope.js';

import {formatTimeLeft} from './moneyRules.js';
import {createPaymentWatch} from './paymentWatch.js';

// A status line of a payment dialog: muted, danger or success.
export function statusNote() {
    const note = h('div', {class: 'muted-note pay-note', role: 'status', hidden: true});
    note.say = (text, tone = 'muted') => {
        note.replaceChildren(...(Array.isArray(text) ? text : [text]));
        note.classList.toggle('is-danger', tone === 'danger');
        note.classList.toggle('is-success', tone === 'success');
        note.hidden = false;
    };
    return note;
}

function checkLink() {
    return h('button', {class: 'linkbtn pay-check', type: 'button', hidden: true}, iconSvg('refresh', 16), 'Я оплатил — проверить');
}

// What a payment flow shows of a payment page and the watch behind it: the status line (note), the
// page's address while no browser opened it, and "Я оплатил — проверить". The address stays,
// selectable, while the status line tells of the checks; the payment seen (onFound) or the flow
// left (scope) takes it away. elements go into the flow's body in this order.
export function payPage(scope, account, onFound) {
    const note = statusNote();
    const address = h('div', {class: 'pay-address', hidden: true});
    const link = checkLink();
    const clearAddress = () => {
        address.hidden = true;
        address.replaceChildren();
    };
    const settle = () => {
        clearAddress();
        link.hidden = true;
    };
    const watch = createPaymentWatch(scope, account, {
        onFound: () => {
            settle();
            onFound();
        },
        onGiveUp: () => note.say('Если оплатили — нажмите «Я оплатил — проверить».'),
    });
    scope.on(link, 'click', async () => {
        note.say('Проверяем…');
        const hit = await watch.checkNow();
        if (!hit && !watch.found && !scope.disposed) note.say('Пока не вижу оплату. Подождите ~минуту и нажмите ещё раз.');
    });
    return {
        note,
        elements: [note, address, link],
        // A payment that took effect otherwise (a trial, the balance): nothing more to watch.
        settle,
        // Opens a payment page in the browser and watches for the payment. Only when the opener
        // reports success does the note say opened; otherwise the address is there to copy.
        async open(url, opened) {
            link.hidden = false;
            watch.startPoll();
            const shown = await openAddress(url, {
                what: 'адрес оплаты',
                show: (element) => {
                    note.hidden = true;
                    address.replaceChildren(element);
                    address.hidden = false;
                },
            });
            if (shown && !scope.disposed) {
                clearAddress();
                note.say(opened);
            }
        },
    };
}

// An error of a command as the dialogs show it: its first n characters.
export const errorText = (error, n = 140) => String(error).slice(0, n);

// Appends a status note and the check link to container; start(button) opens a payment page for
// amount and watches for the payment. context: {sub, onPaid, openTopupWindow}.
export function topupWidget(container, close, amount, context) {
    const scope = createScope();
    const page = payPage(scope, context.sub, () => {
        page.note.say('✅ Оплата прошла — баланс обновлён', 'success');
        context.onPaid?.();
        scope.after(1900, close);
    });
    const {note} = page;
    container.append(...page.elements);

    async function start(button) {
        if (button) button.disabled = true;
        note.say('Создаём счёт на оплату…');
        try {
            const reply = await appCommands.topupBalance(amount);
            if (scope.disposed) return;
            if (reply?.error || !reply?.pay_url) {
                note.say(reply?.error || 'Оплата временно недоступна.', 'danger');
                if (button) button.disabled = false;
                return;
            }
            await page.open(reply.pay_url, `Открыли оплату на ${formatRub(amount)} в браузере. Баланс обновится после оплаты.`);
        } catch (error) {
            if (scope.disposed) return;
            note.say(errorText(error), 'danger');
            if (button) button.disabled = false;
        }
    }

    return {start, cleanup: () => scope.dispose()};
}

// With a shortfall: a widget for exactly that amount and its button; else a button that opens the
// payment dialog instead.
export function topupButton(container, close, lackRub, context) {
    if (lackRub > 0) {
        const widget = topupWidget(container, close, lackRub, context);
        const btn = h('button', {class: 'btn-cta', type: 'button', onclick: () => widget.start(btn)},
                      `Пополнить ${formatRub(lackRub)}`);
        return {btn, cleanup: widget.cleanup};
    }
    const btn = h('button', {
        class: 'btn-cta',
        type: 'button',
        onclick: () => {
            close();
            context.openTopupWindow();
        },
    }, 'Пополнить');
    return {btn, cleanup: () => {}};
}

const secondary = (text, onclick) => h('button', {class: 'btn-cta secondary-cta', type: 'button', onclick}, text);

// The subscription bar's button: a dialog that opens the payment page for the shortfall at once.
export function openTopupDialog(lackRub, context) {
    if (!(lackRub > 0)) {
        context.openTopupWindow();
        return;
    }
    let widget = null;
    openModal('Пополнение баланса', (body, close) => {
        widget = topupWidget(body, close, lackRub, context);
        body.append(h('div', {class: 'prompt-actions'}, secondary('Закрыть', close)));
        widget.start();
    }, () => widget?.cleanup());
}

function prompt(title, text, leftButton, lackRub, context) {
    let cleanup = () => {};
    openModal(title, (body, close) => {
        const textElement = h('div', {class: 'prompt-text'}, text);
        body.append(textElement);
        const topup = topupButton(body, close, lackRub, context);
        cleanup = topup.cleanup;
        body.append(h('div', {class: 'prompt-actions'}, leftButton(close), topup.btn));
        return textElement;
    }, () => cleanup());
}

// Before a connect while 72 hours or less are left and money is missing.
export function showExpiringPrompt(msLeft, lackRub, context, continuation) {
    const line = lackRub > 0 ?
        ['До продления не хватает ', h('b', {}, formatRub(lackRub)), ' — пополните, и подписка продлится автоматически.'] :
        ['Пополните баланс — подписка продлится автоматически.'];
    // The time's own abbreviation point ends the sentence too ("2 дн. 23 ч.", not "ч..").
    const timeLeft = formatTimeLeft(msLeft);
    const text = ['У вас осталось ', h('b', {}, timeLeft), timeLeft.endsWith('.') ? '' : '.', h('br'), ...line];
    const left = continuation ?
        (close) => secondary('Продолжить', () => {
            close();
            continuation();
        }) :
        (close) => secondary('Закрыть', close);
    prompt('Подписка заканчивается', text, left, lackRub, context);
}

// Before a connect once the subscription has ended, and when the core says there is none.
export function showExpiredPrompt(lackRub, context) {
    let text;
    if (lackRub === null || lackRub === undefined) text = ['Пополните баланс, чтобы продолжить пользоваться VPN.'];
    else if (lackRub > 0) text = ['Пополните баланс на ', h('b', {}, formatRub(lackRub)), ', чтобы продолжить пользоваться VPN.'];
    else text = ['На балансе достаточно средств — подписка продлится автоматически.'];
    prompt('Подписка закончилась', text, (close) => secondary('Закрыть', close), lackRub, context);
}
