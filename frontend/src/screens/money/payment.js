// The payment dialog (the chunk `payment`): topping up the balance, buying a tariff, taking a
// trial and redeeming a promo code. Money moves in the browser: the dialog opens the payment page
// the backend names and then watches the account until the payment shows. Its two panes are
// modules of their own (paymentTopup.js, paymentTariffs.js) over the dialog's state kept here.
import {appCommands} from '../../core/commands.js';
import {kindLabel} from '../../widgets/format.js';
import {openModal} from '../../widgets/modal.js';
import {createScope} from '../../widgets/scope.js';

import {createTariffPane} from './paymentTariffs.js';
import {createTopupPane} from './paymentTopup.js';
import {createPaymentWatch} from './paymentWatch.js';
import {checkLink, openPayPage, statusNote} from './topup.js';

const positive = (value) => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0);

// account: the record the caller holds (may be null); onPaid(kind or none) after a payment, a
// trial or a promo code took effect; with kind and tariffsFirst the dialog opens on that kind's
// tariffs.
export function openPayment(account, onPaid, kind = null, tariffsFirst = false) {
    const scope = createScope();

    openModal('Пополнить баланс', (body, close) => {
        body.classList.add('pay-body');
        const title = body.parentElement.querySelector('.modal-title');
        const note = statusNote();
        const link = checkLink();
        const watch = createPaymentWatch(scope, account, {
            onFound: () => dialog.succeed('✅ Оплата прошла — баланс обновлён', dialog.selected?.kind),
            onGiveUp: () => note.say('Если оплатили — нажмите «Я оплатил — проверить».'),
        });
        scope.on(link, 'click', async () => {
            note.say('Проверяем…');
            const hit = await watch.checkNow();
            if (!hit && !watch.found && !scope.disposed) note.say('Пока не вижу оплату. Подождите ~минуту и нажмите ещё раз.');
        });

        // The dialog's state, which its panes share.
        const dialog = {
            scope,
            account,
            onPaid,
            note,
            balance: typeof account?.balance === 'number' && Number.isFinite(account.balance) ? account.balance : 0,
            bonus: positive(account?.bonus),
            // The tariff chosen: a payment found pays its kind.
            selected: null,
            // The one kind whose tariffs are shown, or none.
            filter: tariffsFirst && kind ? kind : null,
            succeeded: false,
            // A payment, a trial or a purchase from the balance took effect: said once, and the
            // dialog closes a moment later.
            succeed(text, paidKind) {
                if (dialog.succeeded || scope.disposed) return;
                dialog.succeeded = true;
                note.say(text, 'success');
                link.hidden = true;
                onPaid?.(paidKind ?? undefined);
                scope.after(1900, close);
            },
            // A payment page to open in the browser (opened says so), watched from now on.
            pageOpened(url, opened) {
                link.hidden = false;
                watch.startPoll();
                return openPayPage(note, url, opened);
            },
            showTariffs() {
                title.replaceChildren(dialog.filter ? `Тариф · ${kindLabel(dialog.filter)}` : 'Выбор тарифа');
                topup.element.hidden = true;
                tariffs.show();
            },
            showTopup() {
                title.replaceChildren('Пополнить баланс');
                tariffs.element.hidden = true;
                topup.element.hidden = false;
            },
        };

        const topup = createTopupPane(dialog);
        const tariffs = createTariffPane(dialog);
        body.append(topup.element, tariffs.element, note, link);
        topup.render();
        appCommands.getLogin().then((login) => {
            if (!scope.disposed) tariffs.fillEmail(login);
        }, () => {});
        if (dialog.filter) dialog.showTariffs();
    }, () => scope.dispose());
}
