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
import {payPage} from './topup.js';

const positive = (value) => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0);

// account: the record the caller holds (may be null); onPaid(kind or none) after a payment, a
// trial or a promo code took effect; with kind and tariffsFirst the dialog opens on that kind's
// tariffs.
export function openPayment(account, onPaid, kind = null, tariffsFirst = false) {
    const scope = createScope();

    openModal('Пополнить баланс', (body, close) => {
        body.classList.add('pay-body');
        const title = body.parentElement.querySelector('.modal-title');
        const page = payPage(scope, account, () => dialog.succeed('✅ Оплата прошла — баланс обновлён', dialog.selected?.kind));
        const {note} = page;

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
                page.settle();
                note.say(text, 'success');
                onPaid?.(paidKind ?? undefined);
                scope.after(1900, close);
            },
            // A payment page to open in the browser (opened says so), watched from now on.
            pageOpened: (url, opened) => page.open(url, opened),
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
        body.append(topup.element, tariffs.element, ...page.elements);
        topup.render();
        appCommands.getLogin().then((login) => {
            if (!scope.disposed) tariffs.fillEmail(login);
        }, () => {});
        if (dialog.filter) dialog.showTariffs();
    }, () => scope.dispose());
}
