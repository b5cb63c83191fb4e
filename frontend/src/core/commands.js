// `appCommands`: the page's one wrapper of the core's commands. Each method only assembles the
// argument object and invokes the command; it keeps no state and catches nothing.
import {post} from './bridge.js';

// Invokes one command of the core; resolves with its reply, rejects with a CommandError
// (bridge.js).
export function invoke(command, args = {}) { return post({cmd: command, args}); }

// Keys whose value is undefined are left out: the core reads an absent key as not given.
function defined(args) {
    return Object.fromEntries(Object.entries(args).filter(([, value]) => value !== undefined));
}

// [method, command, argument keys in order, defaults for arguments the caller leaves out]
// or [method, command, function building the arguments] where a key needs more than a default.
const commandTable = [
    ['getBrand', 'get_brand'],
    ['authState', 'auth_state'],
    ['login', 'login', ['login', 'password', 'remember']],
    ['getRemembered', 'get_remembered'],
    ['deeplinkExchange', 'deeplink_exchange', ['token']],
    ['takePendingDeeplink', 'take_pending_deeplink'],
    ['logout', 'logout'],
    ['getSubscription', 'get_subscription', ['fresh', 'prefer', 'userServiceId'], {fresh: false}],
    ['getNodes', 'get_nodes', ['prefer', 'userServiceId', 'fresh'], {fresh: false}],
    ['getKinds', 'get_kinds'],
    ['getServices', 'get_services', ['fresh'], {fresh: false}],
    ['openExternal', 'open_external', ['url']],
    ['tgSubscribers', 'tg_subscribers', ['url']],
    ['pingNodes', 'ping_nodes', ['prefer', 'userServiceId']],
    ['tunnelPing', 'tunnel_ping'],
    ['runSpeedtest', 'run_speedtest', ['prefer', 'userServiceId', 'full'], {full: true}],
    ['stopSpeedtest', 'stop_speedtest'],
    ['speedtestOne', 'speedtest_one', ['code', 'prefer', 'userServiceId']],
    // The core reads the split rules from the saved split.json itself.
    ['vpnConnect', 'vpn_connect', (serverCode, prefer, userServiceId) => ({serverCode: serverCode ?? 'auto', prefer, userServiceId})],
    ['vpnDisconnect', 'vpn_disconnect'],
    ['wgChangePool', 'wg_change_pool', ['serverCode', 'userServiceId']],
    ['vpnStatus', 'vpn_status'],
    ['startService', 'start_service'],
    ['vpnTraffic', 'vpn_traffic'],
    ['appVersion', 'app_version'],
    ['getLogin', 'get_login'],
    ['getTariffs', 'get_tariffs'],
    ['createPayment', 'create_payment', ['serviceId', 'email', 'paySystem']],
    ['topupBalance', 'payment_topup', ['amount']],
    ['startTrial', 'start_trial', ['prefer']],
    ['paymentsHistory', 'payments_history'],
    ['applyPromo', 'apply_promo', ['code']],
    ['redeemPromo', 'redeem_promo', ['code']],
    ['autopayList', 'autopay_list'],
    ['autopayCancel', 'autopay_cancel'],
    ['deleteService', 'delete_service', ['userServiceId']],
    ['getBranding', 'get_branding'],
    ['checkUpdate', 'check_update'],
    ['tvPairConfirm', 'tv_pair_confirm', ['code']],
    ['qrSvg', 'qr_svg', ['text']],
    ['accountSignOut', 'account_sign_out'],
    ['passwordResetRequest', 'password_reset_request', ['email']],
    ['passwordResetConfirm', 'password_reset_confirm', ['email', 'code', 'password']],
    ['sendFeedback', 'send_feedback', ['message', 'attachLogs'], {attachLogs: false}],
    ['flushPendingFeedback', 'flush_pending_feedback'],
    ['feedbackMine', 'feedback_mine'],
    ['feedbackSeen', 'feedback_seen'],
    ['signUp', 'sign_up', ['email', 'password', 'referrerId']],
    ['signUpConfirm', 'sign_up_confirm', ['email', 'code', 'password', 'referrerId']],
    ['listProcesses', 'list_processes'],
    ['updateBlocklistSource', 'update_blocklist_source', ['source']],
    ['blocklistSourceStatus', 'blocklist_source_status', ['source']],
    ['getBlocklistSources', 'get_blocklist_sources'],
    [
        'setBlocklistSources',
        'set_blocklist_sources',
        (sources) => ({
            itdog: sources?.itdog,
            antifilterIp: sources?.antifilterIp,
            antifilterCommunity: sources?.antifilterCommunity,
        }),
    ],
    ['listLogs', 'list_logs'],
    ['readLog', 'read_log', ['name']],
    ['logPageError', 'log_page_error', ['message', 'location']],
    ['openLogsFolder', 'open_logs_folder'],
    ['supportTicket', 'support_ticket'],
    ['supportMessages', 'support_messages'],
    ['supportSend', 'support_send', ['message', 'attachLogs'], {attachLogs: false}],
    ['supportRate', 'support_rate', ['rating']],
    ['saveSplitConfig', 'save_split_config', ['json']],
    ['loadSplitConfig', 'load_split_config'],
    ['autostartStatus', 'autostart_status'],
    ['installAutostart', 'install_autostart'],
    ['uninstallAutostart', 'uninstall_autostart'],
    ['appAutostartStatus', 'app_autostart_status'],
    ['appAutostartSet', 'app_autostart_set', ['enable']],
    ['getSettings', 'get_settings'],
    ['saveSettings', 'save_settings', ['killSwitch', 'wgMtu', 'wgKeepalive']],
    ['refreshAll', 'refresh_all'],
    ['otaCheck', 'ota_check'],
    ['otaInstall', 'ota_install'],
    ['backendOrigin', 'backend_origin'],
    ['notifications', 'notifications', ['since']],
    ['notificationsRead', 'notifications_read', ['upTo']],
];

function argumentBuilder(shape = [], defaults = {}) {
    if (typeof shape === 'function') return shape;
    return (...values) => Object.fromEntries(
               shape.map((key, i) => [key, values[i] === undefined ? defaults[key] : values[i]]));
}

function commandMethod([, command, shape, defaults]) {
    const build = argumentBuilder(shape, defaults);
    return (...values) => invoke(command, defined(build(...values)));
}

export const appCommands = Object.freeze(
    Object.fromEntries(commandTable.map((entry) => [entry[0], commandMethod(entry)])));
