// The payment dialog's tariff pane: the tariffs by kind (of one kind when the dialog was opened for
// it), a trial for a kind not yet held, the summary of what a purchase charges from bonuses and
// balance, and the purchase, which pays from the balance or opens a payment page.
import {appCommands} from '../../core/commands.js';
import {readJson, storageKeys, writeJson} from '../../core/storage.js';
import {h} from '../../widgets/dom.js';
import {formatBonus, formatNumber, formatRub, kindLabel} from '../../widgets/format.js';

import {isTrialTariff} from './moneyRules.js';
import {errorText} from './topup.js';

const kKinds = ['wg', 'vless', 'mobile'];
const kPayLogLength = 50;

function readKindList(key) {
    const stored = readJson(key);
    return Array.isArray(stored) ? stored.filter((kind) => typeof kind === 'string') : [];
}

// The kinds whose trial was taken on this machine, per account.
function markTrialUsed(account, kind) {
    if (!kind) return;
    const key = storageKeys.trialUsed(account?.shm_user_id ?? undefined);
    const kinds = readKindList(key);
    if (!kinds.includes(kind)) kinds.push(kind);
    writeJson(key, kinds);
}

// A purchase that opened a payment page, newest first, for the payment history's amounts.
function logPayment(tariff) {
    const stored = readJson(storageKeys.paymentLog);
    const entries = Array.isArray(stored) ? stored.filter((entry) => entry && typeof entry === 'object') : [];
    entries.unshift({ts: Date.now(), amount: tariff.cost, name: tariff.name});
    writeJson(storageKeys.paymentLog, entries.slice(0, kPayLogLength));
}

// {element, show(), fillEmail(login)} over the dialog's state (payment.js): show() shows the pane
// with its lists, loaded on the first showing (and again after a failed load).
export function createTariffPane(dialog) {
    const {scope, note, account, balance, bonus} = dialog;
    // The tariffs and services once loaded, the load running, and whether a trial is being taken.
    const pane = {lists: null, loading: null, trialBusy: false};

    const back = h('button', {class: 'back-link', type: 'button'}, '← Назад');
    scope.on(back, 'click', () => dialog.showTopup());
    const list = h('div', {class: 'pay-list'});
    const listNote = h('div', {class: 'muted-note pay-list-note'}, 'Загрузка тарифов…');
    const email = h('input', {class: 'field pay-email', type: 'email', placeholder: 'Email для чека', autocomplete: 'email'});
    const summary = h('div', {class: 'pay-summary muted-note', hidden: true});
    const payBtn = h('button', {class: 'btn-cta pay-go', type: 'button', disabled: true}, 'Оплатить с баланса');
    const element = h('div', {class: 'pay-pane pay-tariffs', hidden: true},
        h('div', {class: 'pay-head'},
          h('div', {class: 'balance-line'}, 'Баланс ', h('b', {}, formatRub(balance)),
            bonus > 0 ? [' · ', h('b', {}, formatBonus(bonus)), ' бонусов'] : null),
          back),
        list, listNote, email, summary, payBtn);

    const select = (tariff, entry) => {
        dialog.selected = tariff;
        for (const other of list.querySelectorAll('.tariff, .list-trial')) other.classList.toggle('on', other === entry);
        const cost = Number(tariff.cost) || 0;
        const bonusUsed = Math.min(bonus, cost);
        const fromBalance = Math.max(0, Math.min(balance, cost - bonusUsed));
        const toPay = Math.max(0, Math.round((cost - bonusUsed - fromBalance) * 100) / 100);
        const parts = [];
        if (bonusUsed > 0) parts.push(`${formatNumber(bonusUsed)} Б бонусами`);
        if (fromBalance > 0) parts.push(`${formatRub(fromBalance)} с баланса`);
        let line = '';
        if (parts.length) line = `Спишется: ${parts.join(' + ')}${toPay > 0 ? `, доплата ${formatRub(toPay)}` : ''}`;
        else if (toPay > 0) line = `К оплате ${formatRub(toPay)}`;
        summary.replaceChildren(String(tariff.name ?? ''), tariff.kind ? ` · ${kindLabel(tariff.kind)}` : '', ' — ',
                                h('b', {}, formatRub(cost)), h('br'), h('span', {class: 'pay-summary-line'}, line));
        summary.hidden = false;
        payBtn.disabled = false;
        payBtn.replaceChildren(toPay > 0 ? `Доплатить ${formatRub(toPay)} и оплатить` : 'Оплатить');
    };

    const startTrial = async (tariff) => {
        if (pane.trialBusy || dialog.succeeded) return;
        pane.trialBusy = true;
        note.say('Активируем пробный период…');
        try {
            const reply = await appCommands.startTrial(tariff.kind ?? undefined);
            if (scope.disposed) return;
            if (reply?.error) {
                note.say(String(reply.error), 'danger');
            } else {
                markTrialUsed(account, tariff.kind);
                dialog.succeed('✅ Пробный период активирован', tariff.kind);
            }
        } catch (error) {
            if (!scope.disposed) note.say(errorText(error), 'danger');
        } finally {
            pane.trialBusy = false;
        }
    };

    const buildList = () => {
        const {tariffs, services} = pane.lists;
        listNote.hidden = true;
        dialog.selected = null;
        summary.hidden = true;
        payBtn.disabled = true;
        payBtn.replaceChildren('Оплатить');
        const held = new Set([
            ...services.map((service) => service?.category).filter(Boolean),
            ...readKindList(storageKeys.trialUsed(account?.shm_user_id ?? undefined)),
        ]);
        const kinds = kKinds.filter((candidate) => !dialog.filter || candidate === dialog.filter);
        const entries = [];
        for (const shown of kinds) {
            const paid = tariffs.filter((tariff) => tariff.kind === shown && !isTrialTariff(tariff));
            const trial = held.has(shown) ? null : tariffs.find((tariff) => tariff.kind === shown && isTrialTariff(tariff));
            if (!paid.length && !trial) continue;
            if (kinds.length !== 1) entries.push(h('div', {class: 'pay-seclabel'}, kindLabel(shown)));
            if (trial) {
                const entry = h('button', {class: 'trial-cta list-trial', type: 'button'},
                                trial.is_trial === true ? 'Получить пробный период' : `Пробный период — ${formatRub(trial.cost)}`);
                scope.on(entry, 'click', () => (trial.is_trial === true ? startTrial(trial) : select(trial, entry)));
                entries.push(entry);
            }
            for (const tariff of paid) {
                const card = h('button', {class: 'tariff', type: 'button', 'data-id': String(tariff.id)},
                               h('span', {class: 'tariff-name'}, String(tariff.name ?? '')),
                               h('span', {class: 'tariff-cost'}, formatRub(tariff.cost)));
                scope.on(card, 'click', () => select(tariff, card));
                entries.push(card);
            }
        }
        list.replaceChildren(...entries);
        if (!entries.length) list.replaceChildren(h('div', {class: 'muted-note'}, 'Тарифы недоступны'));
    };

    const loadLists = async () => {
        listNote.replaceChildren('Загрузка тарифов…');
        listNote.classList.remove('is-danger');
        listNote.hidden = false;
        list.replaceChildren();
        const [tariffs, services] = await Promise.all([
            appCommands.getTariffs().then((reply) => ({reply}), (error) => ({error})),
            appCommands.getServices().catch(() => []),
        ]);
        if (scope.disposed) return;
        if ('error' in tariffs) {
            listNote.replaceChildren('Не удалось загрузить тарифы');
            listNote.classList.add('is-danger');
            return;
        }
        const rows = (value) => (Array.isArray(value) ? value.filter((row) => row && typeof row === 'object') : []);
        pane.lists = {tariffs: rows(tariffs.reply), services: rows(services)};
    };

    scope.on(payBtn, 'click', async () => {
        const tariff = dialog.selected;
        if (!tariff) return note.say('Выберите тариф', 'danger');
        const address = email.value.trim();
        if (!address) return note.say('Укажите email для чека', 'danger');
        payBtn.disabled = true;
        note.say('Оформляем…');
        try {
            const reply = await appCommands.createPayment(tariff.id, address, 'sbp');
            if (scope.disposed) return;
            if (reply?.error) {
                note.say(String(reply.error), 'danger');
                payBtn.disabled = false;
            } else if (reply?.paid_from_balance === true) {
                dialog.succeed('✅ Оплачено с баланса — тариф активирован', tariff.kind);
            } else if (reply?.pay_url) {
                logPayment(tariff);
                dialog.pageOpened(reply.pay_url, reply.shortfall !== null && reply.shortfall !== undefined ?
                    `Не хватает на балансе — открыли пополнение на ${formatRub(reply.shortfall)}. Окно обновится после оплаты.` :
                    'Открыли оплату в браузере. Окно обновится после оплаты.');
            } else {
                note.say('Оплата временно недоступна.', 'danger');
                payBtn.disabled = false;
            }
        } catch (error) {
            if (scope.disposed) return;
            note.say(errorText(error), 'danger');
            payBtn.disabled = false;
        }
    });

    return {
        element,
        async show() {
            element.hidden = false;
            if (!pane.lists) {
                pane.loading ??= loadLists().finally(() => {
                    pane.loading = null;
                });
                await pane.loading;
                if (!pane.lists || element.hidden || scope.disposed) return;
            }
            buildList();
        },
        // The account's login as the receipt's address, unless one was typed already.
        fillEmail(login) {
            if (typeof login === 'string' && login.includes('@') && email.value === '') email.value = login;
        },
    };
}
