// The codes a failed command of the core may carry beside its text (bridge.js reads them); screens
// act on these, never on the words of a message. The list is the core's, closed: a code is added
// here when the core starts to send it.
export {hasCode} from './bridge.js';

export const errorCodes = Object.freeze({
    wgBusy: 'wg_busy',
    offlinePoolChange: 'offline_pool_change',
    vpnConnected: 'vpn_connected',
    notAuthenticated: 'not_authenticated',
    sessionExpired: 'session_expired',
    noSubscription: 'no_subscription',
    serviceUnreachable: 'service_unreachable',
    systemdMissing: 'systemd_missing',
    singboxMissing: 'singbox_missing',
    singboxFailed: 'singbox_failed',
    killSwitchBlocking: 'kill_switch_blocking',
    serviceInUse: 'service_in_use',
    // Not a failure's code but the backend's word in the `error` field of redeem_promo's reply,
    // which the core passes on as it came.
    promoNotFound: 'promo_not_found',
});

// What the main screen says when the platform found no sing-box and the core sent no text of its
// own with that news.
export const kSingboxMissingText =
    'Не найден sing-box — программа, через которую работает VPN. Установите пакет sing-box и подключитесь снова.';
