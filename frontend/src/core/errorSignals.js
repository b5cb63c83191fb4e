// Error strings of the core that screens act on, found by substring. Every other error string is
// shown to the user unchanged.

export const errorSignals = Object.freeze({
    sessionExpired: {texts: ['session_expired']},
    notAuthenticated: {texts: ['not_authenticated']},
    wgBusy: {texts: ['wg_busy']},
    offlinePoolChange: {texts: ['offline_pool_change']},
    noSubscription: {texts: ['нет активной подписки', 'no_subscription'], ignoreCase: true},
    // Its absence in a WireGuard connect error adds the hint about other WireGuard clients.
    chooseAnother: {texts: ['выберите другую']},
    vpnConnected: {texts: ['vpn_connected']},
    alreadyUsed: {texts: ['уже', 'already'], ignoreCase: true},
    promoNotFound: {texts: ['promo_not_found']},
});

// True when the error (or reply field) carries one of the signal's texts.
export function errorHas(error, signal) {
    if (error === undefined || error === null) return false;
    const text = String(error);
    const haystack = signal.ignoreCase ? text.toLowerCase() : text;
    return signal.texts.some(
        (needle) => haystack.includes(signal.ignoreCase ? needle.toLowerCase() : needle));
}
