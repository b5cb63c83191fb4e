// The payment dialog (the chunk `payment`): topping up the balance, buying a tariff, taking a
// trial and redeeming a promo code. Money moves in the browser: the dialog opens the payment page
// the backend names and then watches the account until the payment shows.
import {appCommands} from '../../core/commands.js';
import {errorHas, errorSignals} from '../../core/errorSignals.js';
import {readJson, storageKeys, writeJson} from '../../core/storage.js';
import {h} from '../../widgets/dom.js';
import {formatBonus, formatNumber, formatRub, kindLabel} from '../../widgets/format.js';
import {iconSvg} from '../../widgets/icons.js';
import {openModal} from '../../widgets/modal.js';
import {createScope} from '../../widgets/scope.js';

import {isTrialTariff} from './moneyRules.js';
import {createPaymentWatch} from './paymentWatch.js';
import {checkLink, errorText, statusNote} from './topup.js';

const kQuickAmounts = [250, 500, 1500];
const kMaxTopup = 5000;
const kKinds = ['wg', 'vless', 'mobile'];
const kPayLogLength = 50;

const positive = (value) => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0);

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

// account: the record the caller holds (may be null); onPaid(kind or none) after a payment, a
// trial or a promo code took effect; with kind and tariffsFirst the dialog opens on that kind's
// tariffs.
export function openPayment(account, onPaid, kind = null, tariffsFirst = false) {
    const scope = createScope();
    const balance = typeof account?.balance === 'number' && Number.isFinite(account.balance) ? account.balance : 0;
    const bonus = positive(account?.bonus);
    const dialog = {
        amount: 500,
        selected: null,
        filter: tariffsFirst && kind ? kind : null,
        lists: null,
        loading: null,
        trialBusy: false,
        succeeded: false,
    };

    openModal('Пополнить баланс', (body, close) => {
        body.classList.add('pay-body');
        const title = body.parentElement.querySelector('.modal-title');
        const note = statusNote();
        const link = checkLink();

        const succeed = (text, paidKind) => {
            if (dialog.succeeded || scope.disposed) return;
            dialog.succeeded = true;
            note.say(text, 'success');
            link.hidden = true;
            onPaid?.(paidKind ?? undefined);
            scope.after(1900, close);
        };
        const watch = createPaymentWatch(scope, account, {
            onFound: () => succeed('✅ Оплата прошла — баланс обновлён', dialog.selected?.kind),
            onGiveUp: () => note.say('Если оплатили — нажмите «Я оплатил — проверить».'),
        });
        scope.on(link, 'click', async () => {
            note.say('Проверяем…');
            const hit = await watch.checkNow();
            if (!hit && !watch.found && !scope.disposed) note.say('Пока не вижу оплату. Подождите ~минуту и нажмите ещё раз.');
        });
        const pageOpened = (text) => {
            note.say(text);
            link.hidden = false;
            watch.startPoll();
        };

        // --- The top-up pane ---
        const field = h('input', {
            class: 'field topup-own', type: 'number', min: '1', max: String(kMaxTopup), inputmode: 'numeric',
            placeholder: `Сумма, ₽ (до ${kMaxTopup})`, hidden: true,
        });
        const topupBtn = h('button', {class: 'btn-cta topup-go', type: 'button'});
        const chips = [];
        const renderAmount = () => {
            const amount = dialog.amount;
            topupBtn.replaceChildren(amount > kMaxTopup ? `Максимум ${formatRub(kMaxTopup)}` :
                                     amount > 0 ? `Пополнить ${formatRub(amount)}` : 'Пополнить');
            topupBtn.disabled = !(amount >= 1 && amount <= kMaxTopup);
        };
        const choose = (chip) => {
            for (const other of chips) other.classList.toggle('on', other === chip);
        };
        const amountFromField = () => {
            const value = Math.round(Number(field.value));
            dialog.amount = field.value.trim() === '' || !Number.isFinite(value) ? 0 : value;
            renderAmount();
        };
        for (const amount of kQuickAmounts) {
            const chip = h('button', {class: ['topup-chip', amount === 500 && 'on'], type: 'button'}, formatRub(amount));
            scope.on(chip, 'click', () => {
                dialog.amount = amount;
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
            const amount = dialog.amount;
            if (!(amount >= 1)) return note.say('Выберите или введите сумму', 'danger');
            if (amount > kMaxTopup) return note.say(`Максимум ${formatRub(kMaxTopup)} за одно пополнение`, 'danger');
            topupBtn.disabled = true;
            note.say('Создаём ссылку на пополнение…');
            try {
                const reply = await appCommands.topupBalance(amount);
                if (scope.disposed) return;
                if (reply?.error) {
                    note.say(String(reply.error), 'danger');
                    topupBtn.disabled = false;
                } else if (reply?.pay_url) {
                    appCommands.openExternal(reply.pay_url).catch(() => {});
                    pageOpened(`Открыли пополнение на ${formatRub(amount)} в браузере. Баланс обновится после оплаты.`);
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
        const promoToggle = h('button', {class: 'link-toggle', type: 'button'}, 'У меня есть промокод');
        scope.on(promoToggle, 'click', () => {
            promoToggle.hidden = true;
            promoRow.hidden = false;
            promoField.focus();
        });
        scope.on(promoBtn, 'click', async () => {
            const code = promoField.value.trim();
            if (!code) return;
            promoBtn.disabled = true;
            note.say('Активируем…');
            try {
                let reply = await appCommands.redeemPromo(code);
                if (reply?.ok !== true && reply?.error === 'promo_not_found') {
                    const applied = await appCommands.applyPromo(code);
                    reply = {ok: applied?.ok, message: applied?.message};
                }
                if (scope.disposed) return;
                const ok = reply?.ok === true;
                note.say(reply?.message || reply?.hint || (ok ? 'Промокод активирован!' : 'Промокод недействителен'),
                         ok ? 'success' : 'danger');
                if (ok) {
                    promoField.value = '';
                    onPaid?.(undefined);
                }
            } catch (error) {
                if (!scope.disposed) note.say(errorText(error, 120), 'danger');
            } finally {
                promoBtn.disabled = false;
            }
        });

        const bonusLine = bonus > 0 ? h('div', {class: 'muted-note pay-bonus', title: '1 бонус = 1 ₽'},
                                        'Бонусы: ', h('b', {}, formatBonus(bonus)), h('span', {class: 'dim'}, ' · 1 бонус = 1 ₽')) : null;
        const buyTariff = h('button', {class: 'btn-cta secondary-cta', type: 'button'}, 'Купить тариф');
        scope.on(buyTariff, 'click', () => {
            dialog.filter = null;
            showTariffPane();
        });
        const topupPane = h('div', {class: 'pay-pane pay-topup'},
            h('div', {class: 'pay-balance'}, iconSvg('wallet', 26), h('span', {class: 'tnum'}, formatRub(balance))),
            bonusLine,
            h('div', {class: 'topup-quick'}, chips),
            field, topupBtn, buyTariff, promoToggle, promoRow);

        // --- The tariff pane ---
        const back = h('button', {class: 'back-link', type: 'button'}, '← Назад');
        scope.on(back, 'click', () => showTopupPane());
        const list = h('div', {class: 'pay-list'});
        const listNote = h('div', {class: 'muted-note pay-list-note'}, 'Загрузка тарифов…');
        const email = h('input', {class: 'field pay-email', type: 'email', placeholder: 'Email для чека', autocomplete: 'email'});
        const summary = h('div', {class: 'pay-summary muted-note', hidden: true});
        const payBtn = h('button', {class: 'btn-cta pay-go', type: 'button', disabled: true}, 'Оплатить с баланса');
        const tariffPane = h('div', {class: 'pay-pane pay-tariffs', hidden: true},
            h('div', {class: 'pay-head'},
              h('div', {class: 'balance-line'}, 'Баланс ', h('b', {}, formatRub(balance)),
                bonus > 0 ? [' · ', h('b', {}, formatBonus(bonus)), ' бонусов'] : null),
              back),
            list, listNote, email, summary, payBtn);

        const select = (tariff, element) => {
            dialog.selected = tariff;
            for (const entry of list.querySelectorAll('.tariff, .list-trial')) entry.classList.toggle('on', entry === element);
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
            if (dialog.trialBusy || dialog.succeeded) return;
            dialog.trialBusy = true;
            note.say('Активируем пробный период…');
            try {
                const reply = await appCommands.startTrial(tariff.kind ?? undefined);
                if (scope.disposed) return;
                if (reply?.error) {
                    note.say(String(reply.error), 'danger');
                } else {
                    markTrialUsed(account, tariff.kind);
                    succeed('✅ Пробный период активирован', tariff.kind);
                }
            } catch (error) {
                if (errorHas(error, errorSignals.alreadyUsed)) markTrialUsed(account, tariff.kind);
                if (!scope.disposed) note.say(errorText(error), 'danger');
            } finally {
                dialog.trialBusy = false;
            }
        };

        const buildList = () => {
            const {tariffs, services} = dialog.lists;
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
            dialog.lists = {tariffs: rows(tariffs.reply), services: rows(services)};
        };

        async function showTariffPane() {
            title.replaceChildren(dialog.filter ? `Тариф · ${kindLabel(dialog.filter)}` : 'Выбор тарифа');
            topupPane.hidden = true;
            tariffPane.hidden = false;
            if (!dialog.lists) {
                dialog.loading ??= loadLists().finally(() => {
                    dialog.loading = null;
                });
                await dialog.loading;
                if (!dialog.lists || tariffPane.hidden || scope.disposed) return;
            }
            buildList();
        }
        function showTopupPane() {
            title.replaceChildren('Пополнить баланс');
            tariffPane.hidden = true;
            topupPane.hidden = false;
        }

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
                    succeed('✅ Оплачено с баланса — тариф активирован', tariff.kind);
                } else if (reply?.pay_url) {
                    appCommands.openExternal(reply.pay_url).catch(() => {});
                    logPayment(tariff);
                    pageOpened(reply.shortfall !== null && reply.shortfall !== undefined ?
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

        body.append(topupPane, tariffPane, note, link);
        renderAmount();
        appCommands.getLogin().then((login) => {
            if (!scope.disposed && typeof login === 'string' && login.includes('@') && email.value === '') email.value = login;
        }, () => {});
        if (dialog.filter) showTariffPane();
    }, () => scope.dispose());
}
