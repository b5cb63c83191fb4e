// The subscription on the main screen: the account record (account.js) and what shows it, the
// balance and bonus chips of the title bar, the subscription bar, the pane under the segment and
// the traffic card. Its intents for the other features: refreshAccount, paymentContext and
// renderMainPane on screen.
import {h} from '../../../widgets/dom.js';
import {formatBonus, formatRub} from '../../../widgets/format.js';
import {iconSvg} from '../../../widgets/icons.js';
import {openTopupDialog} from '../../money/topup.js';

import {isAccountLoaded, openPayment, openReferral, paymentContext, refreshAccount} from './account.js';
import {renderMainPane} from './mainPane.js';
import {shortfall} from './subscriptionBar.js';

export function setupSubscription(screen) {
    const {el, scope, state} = screen;
    screen.renderMainPane = () => renderMainPane(screen);
    screen.refreshAccount = () => refreshAccount(screen);
    screen.paymentContext = () => paymentContext(screen);
    state.on('account', () => renderMoneyChips(screen));
    // The pane follows the connection too: every change of state draws it again.
    state.on(['conn', 'account', 'selection', 'notices'], () => renderMainPane(screen));
    scope.on(el.extendBtn, 'click', () => openTopupDialog(shortfall(state), paymentContext(screen)));
    scope.on(el.balanceChip, 'click', () => {
        const balance = state.subscription?.balance;
        if (balance !== undefined && balance !== null) openPayment(screen, null, false);
    });
    scope.on(el.bonusChip, 'click', () => openReferral(screen));
}

// The balance and bonus chips, from the first full load on; hidden while a view is open.
function renderMoneyChips(screen) {
    const {el, state} = screen;
    const record = state.subscription;
    if (!record || !isAccountLoaded(screen)) return;
    const inView = !el.viewContent.hidden;
    if (record.balance !== null && record.balance !== undefined) {
        el.balanceChip.replaceChildren(iconSvg('wallet', 16), h('span', {class: 'tnum'}, formatRub(record.balance)), iconSvg('plus', 14));
        el.balanceChip.hidden = inView;
    }
    if (typeof record.bonus === 'number' && record.bonus > 0) {
        el.bonusChip.replaceChildren(formatBonus(record.bonus));
        el.bonusChip.hidden = inView;
    } else {
        el.bonusChip.hidden = true;
    }
}
