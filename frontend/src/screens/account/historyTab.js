// The history tab: the bound card of the autopayment and the payment history, whose missing
// amounts come from the payments this machine started (pay_log).
import {appCommands} from '../../core/commands.js';
import {readJson, storageKeys} from '../../core/storage.js';
import {h} from '../../widgets/dom.js';
import {formatDate, formatRub} from '../../widgets/format.js';
import {confirmDialog} from '../../widgets/modal.js';

import {card, errorText, linkButton} from './accountParts.js';
import {autopayNote, paymentAmounts, paymentStatusText} from './accountText.js';

function autopayCard({scope}) {
    const note = h('div', {class: 'muted-note acct-line autopay-note'}, 'Загрузка…');
    const unbind = linkButton(null, 'Отвязать карту', null, {danger: true});
    unbind.hidden = true;
    const show = (cards) => {
        note.textContent = autopayNote(cards);
        unbind.hidden = !(Array.isArray(cards) && cards.length > 0);
    };
    appCommands.autopayList().then(show, () => show([]));
    scope.on(unbind, 'click', () => confirmDialog('Отвязать карту', 'Отвязать автоплатёж (привязанную карту)?', async () => {
        unbind.disabled = true;
        try {
            await appCommands.autopayCancel();
            show(await appCommands.autopayList());
        } catch (error) {
            note.textContent = errorText(error, 120);
        } finally {
            unbind.disabled = false;
        }
    }, 'Отвязать', 'Отмена'));
    return card('Способ оплаты', note, unbind);
}

function paymentRow(payment, amount) {
    const second = [payment.date ? formatDate(payment.date) : '', paymentStatusText(payment.status)].filter(Boolean).join(' · ');
    return h('div', {class: 'row-item acct-pay'},
             h('div', {class: 't1'}, amount === null ? 'Платёж' : formatRub(amount)),
             second ? h('div', {class: 't2'}, second) : null,
             payment.description ? h('div', {class: 't2 t3'}, String(payment.description)) : null);
}

function historyCard() {
    const content = h('div', {class: 'acct-history'}, h('div', {class: 'muted-note acct-line'}, 'Загрузка…'));
    appCommands.paymentsHistory().then((payments) => {
        const list = Array.isArray(payments) ? payments : [];
        if (list.length === 0) {
            content.replaceChildren(h('div', {class: 'muted-note acct-line'}, 'Платежей нет.'));
            return;
        }
        const amounts = paymentAmounts(list, readJson(storageKeys.paymentLog));
        content.replaceChildren(h('div', {class: 'acct-scroll'}, list.map((payment, i) => paymentRow(payment, amounts[i]))));
    }, (error) => {
        content.replaceChildren(h('div', {class: 'acct-note err'}, errorText(error, 160)));
    });
    return card('История платежей', content);
}

export function renderHistoryTab(view) {
    view.body.append(autopayCard(view), historyCard());
}
