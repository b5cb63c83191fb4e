// The payment dialog's top-up pane: the balance (and bonus), quick amounts or an own amount up to
// 5,000 ₽ opening a payment page, the way to the tariffs, and a promo code.
import {appCommands} from '../../core/commands.js';
import {errorCodes} from '../../core/errorCodes.js';
import {h} from '../../widgets/dom.js';
import {formatBonus, formatRub} from '../../widgets/format.js';
import {iconSvg} from '../../widgets/icons.js';

import {errorText, statusNote} from './topup.js';

const kQuickAmounts = [250, 500, 1500];
const kMaxTopup = 5000;

// {element, render()} over the dialog's state (payment.js); render draws the amount's button.
export function createTopupPane(dialog) {
    const {scope, note, balance, bonus} = dialog;
    let amount = 500;

    const field = h('input', {
        class: 'field topup-own', type: 'number', min: '1', max: String(kMaxTopup), inputmode: 'numeric',
        placeholder: `Сумма, ₽ (до ${kMaxTopup})`, hidden: true,
    });
    const topupBtn = h('button', {class: 'btn-cta topup-go', type: 'button'});
    const chips = [];
    const renderAmount = () => {
        topupBtn.replaceChildren(amount > kMaxTopup ? `Максимум ${formatRub(kMaxTopup)}` :
                                 amount > 0 ? `Пополнить ${formatRub(amount)}` : 'Пополнить');
        topupBtn.disabled = !(amount >= 1 && amount <= kMaxTopup);
    };
    const choose = (chip) => {
        for (const other of chips) other.classList.toggle('on', other === chip);
    };
    const amountFromField = () => {
        const value = Math.round(Number(field.value));
        amount = field.value.trim() === '' || !Number.isFinite(value) ? 0 : value;
        renderAmount();
    };
    for (const quick of kQuickAmounts) {
        const chip = h('button', {class: ['topup-chip', quick === 500 && 'on'], type: 'button'}, formatRub(quick));
        scope.on(chip, 'click', () => {
            amount = quick;
            choose(chip);
            field.hidden = true;
            renderAmount();
        });
        chips.push(chip);
    }
    const ownChip = h('button', {class: 'topup-chip', type: 'button'}, 'Своя сумма');
    scope.on(ownChip, 'click', () => {
        choose(ownChip);
        field.hidden = false;
        amountFromField();
        field.focus();
    });
    chips.push(ownChip);
    scope.on(field, 'input', amountFromField);
    scope.on(topupBtn, 'click', async () => {
        const asked = amount;
        if (!(asked >= 1)) return note.say('Выберите или введите сумму', 'danger');
        if (asked > kMaxTopup) return note.say(`Максимум ${formatRub(kMaxTopup)} за одно пополнение`, 'danger');
        topupBtn.disabled = true;
        note.say('Создаём ссылку на пополнение…');
        try {
            const reply = await appCommands.topupBalance(asked);
            if (scope.disposed) return;
            if (reply?.error) {
                note.say(String(reply.error), 'danger');
                topupBtn.disabled = false;
            } else if (reply?.pay_url) {
                dialog.pageOpened(reply.pay_url, `Открыли пополнение на ${formatRub(asked)} в браузере. Баланс обновится после оплаты.`);
            } else {
                note.say('Пополнение временно недоступно.', 'danger');
                topupBtn.disabled = false;
            }
        } catch (error) {
            if (scope.disposed) return;
            note.say(errorText(error), 'danger');
            topupBtn.disabled = false;
        }
    });

    const promoField = h('input', {class: 'field', type: 'text', placeholder: 'Промокод', autocomplete: 'off'});
    const promoBtn = h('button', {class: 'btn-cta secondary-cta', type: 'button'}, 'Активировать');
    const promoRow = h('div', {class: 'addrow', hidden: true}, promoField, promoBtn);
    // The code's answer stands under its row, in this pane, so it goes with the pane.
    const promoNote = statusNote();
    promoNote.classList.replace('pay-note', 'promo-note');
    const promoToggle = h('button', {class: 'link-toggle', type: 'button'}, 'У меня есть промокод');
    scope.on(promoToggle, 'click', () => {
        promoToggle.hidden = true;
        promoRow.hidden = false;
        promoField.focus();
    });
    // Enter in the field does what the button does (nothing while the button waits for an answer).
    scope.on(promoField, 'keydown', (event) => {
        if (event.key !== 'Enter' || event.isComposing) return;
        event.preventDefault();
        promoBtn.click();
    });
    scope.on(promoBtn, 'click', async () => {
        const code = promoField.value.trim();
        if (!code) return;
        promoBtn.disabled = true;
        promoNote.say('Активируем…');
        try {
            let reply = await appCommands.redeemPromo(code);
            if (reply?.ok !== true && reply?.error === errorCodes.promoNotFound) {
                const applied = await appCommands.applyPromo(code);
                reply = {ok: applied?.ok, message: applied?.message};
            }
            if (scope.disposed) return;
            const ok = reply?.ok === true;
            promoNote.say(reply?.message || reply?.hint || (ok ? 'Промокод активирован!' : 'Промокод недействителен'),
                     ok ? 'success' : 'danger');
            if (ok) {
                promoField.value = '';
                dialog.onPaid?.(undefined);
            }
        } catch (error) {
            if (!scope.disposed) promoNote.say(errorText(error, 120), 'danger');
        } finally {
            promoBtn.disabled = false;
        }
    });

    const bonusLine = bonus > 0 ? h('div', {class: 'muted-note pay-bonus', title: '1 бонус = 1 ₽'},
                                    'Бонусы: ', h('b', {}, formatBonus(bonus)), h('span', {class: 'dim'}, ' · 1 бонус = 1 ₽')) : null;
    const buyTariff = h('button', {class: 'btn-cta secondary-cta', type: 'button'}, 'Купить тариф');
    scope.on(buyTariff, 'click', () => {
        dialog.filter = null;
        dialog.showTariffs();
    });

    return {
        element: h('div', {class: 'pay-pane pay-topup'},
            h('div', {class: 'pay-balance'}, iconSvg('wallet', 26), h('span', {class: 'tnum'}, formatRub(balance))),
            bonusLine,
            h('div', {class: 'topup-quick'}, chips),
            field, topupBtn, buyTariff, promoToggle, promoRow, promoNote),
        render: renderAmount,
    };
}
