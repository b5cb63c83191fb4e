// The account record on the main screen: subscription, services and tariffs, the balance and bonus
// chips, the subscription bar. Its behaviour arrives with its own change; until then the screen
// counts as loaded without a subscription.

import {setNotificationCardVisible} from '../notifications/notificationCard.js';

export function setupMoney(screen) {
    Object.assign(screen.state, {accountLoaded: false, accountLoadFailed: false});
}

// Loads the subscription, the services and the tariffs; its end chooses the kind and renders the
// segment, the service select and the main pane.
export async function loadAccountData(screen) {
    screen.state.accountLoaded = true;
    screen.renderMainPane();
}

// Decides the subscription bar's visibility (and that of the notifications card). Until the
// account record arrives the bar stays hidden, so the card may show its notifications.
export function renderSubscriptionBar(screen) {
    screen.el.subbar.hidden = true;
    setNotificationCardVisible(screen, true);
}

// What noSub shows before the first load, or after a failed one, with its retry.
export function renderAccountLoading() {}

// The offer for a kind the user holds no service of.
export function renderKindOffer() {}

export function openPaymentFromChip() {}

export function openReferralFromChip() {}
