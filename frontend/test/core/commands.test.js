import assert from 'node:assert/strict';
import {test} from 'node:test';

import {pageRig, sentMessages} from '../../testing/harness.js';

const U = '<undefined>';  // stands for an argument the caller leaves undefined

// [method, arguments passed, command sent, arguments object sent (keys in order)]
const calls = [
    ['getBrand', [], 'get_brand', {}],
    ['getBrand', ['stray'], 'get_brand', {}],
    ['authState', [], 'auth_state', {}],
    ['login', ['a@b.ru', 'pw', true], 'login', {login: 'a@b.ru', password: 'pw', remember: true}],
    ['getRemembered', [], 'get_remembered', {}],
    ['deeplinkExchange', ['tok'], 'deeplink_exchange', {token: 'tok'}],
    ['takePendingDeeplink', [], 'take_pending_deeplink', {}],
    ['logout', [], 'logout', {}],
    ['getSubscription', [], 'get_subscription', {fresh: false}],
    [
        'getSubscription', [true, 'wg', 7], 'get_subscription',
        {fresh: true, prefer: 'wg', userServiceId: 7}
    ],
    ['getSubscription', [U, U, 7], 'get_subscription', {fresh: false, userServiceId: 7}],
    ['getNodes', ['vless'], 'get_nodes', {prefer: 'vless', fresh: false}],
    ['getNodes', ['wg', 12, true], 'get_nodes', {prefer: 'wg', userServiceId: 12, fresh: true}],
    ['getKinds', [], 'get_kinds', {}],
    ['getServices', [], 'get_services', {fresh: false}],
    ['getServices', [true], 'get_services', {fresh: true}],
    [
        'openExternal', ['https://velka.example/pay'], 'open_external',
        {url: 'https://velka.example/pay'}
    ],
    ['tgSubscribers', ['https://t.me/s/velka'], 'tg_subscribers', {url: 'https://t.me/s/velka'}],
    ['pingNodes', ['wg'], 'ping_nodes', {prefer: 'wg'}],
    ['tunnelPing', [], 'tunnel_ping', {}],
    ['runSpeedtest', ['vless'], 'run_speedtest', {prefer: 'vless', full: true}],
    [
        'runSpeedtest', ['wg', 3, false], 'run_speedtest',
        {prefer: 'wg', userServiceId: 3, full: false}
    ],
    ['stopSpeedtest', [], 'stop_speedtest', {}],
    [
        'speedtestOne', ['de', 'wg', 5], 'speedtest_one',
        {code: 'de', prefer: 'wg', userServiceId: 5}
    ],
    ['vpnConnect', [], 'vpn_connect', {serverCode: 'auto'}],
    [
        'vpnConnect',
        // A fourth argument (the split text it once carried) is not sent: the core reads split.json.
        [null, 'wg', 5, '{"mode":"exclude"}'],
        'vpn_connect',
        {serverCode: 'auto', prefer: 'wg', userServiceId: 5},
    ],
    ['vpnConnect', ['nl', 'vless'], 'vpn_connect', {serverCode: 'nl', prefer: 'vless'}],
    ['vpnDisconnect', [], 'vpn_disconnect', {}],
    ['wgChangePool', ['fi', 9], 'wg_change_pool', {serverCode: 'fi', userServiceId: 9}],
    ['wgChangePool', ['fi'], 'wg_change_pool', {serverCode: 'fi'}],
    ['vpnStatus', [], 'vpn_status', {}],
    ['startService', [], 'start_service', {}],
    ['vpnTraffic', [], 'vpn_traffic', {}],
    ['appVersion', [], 'app_version', {}],
    ['getLogin', [], 'get_login', {}],
    ['getTariffs', [], 'get_tariffs', {}],
    [
        'createPayment', [4, 'a@b.ru', 'sbp'], 'create_payment',
        {serviceId: 4, email: 'a@b.ru', paySystem: 'sbp'}
    ],
    ['topupBalance', [500], 'payment_topup', {amount: 500}],
    ['startTrial', [], 'start_trial', {}],
    ['startTrial', ['wg'], 'start_trial', {prefer: 'wg'}],
    ['paymentsHistory', [], 'payments_history', {}],
    ['applyPromo', ['SPRING'], 'apply_promo', {code: 'SPRING'}],
    ['redeemPromo', ['SPRING'], 'redeem_promo', {code: 'SPRING'}],
    ['autopayList', [], 'autopay_list', {}],
    ['autopayCancel', [], 'autopay_cancel', {}],
    ['deleteService', [11], 'delete_service', {userServiceId: 11}],
    ['getBranding', [], 'get_branding', {}],
    ['checkUpdate', [], 'check_update', {}],
    ['tvPairConfirm', ['ABCD-EFGH'], 'tv_pair_confirm', {code: 'ABCD-EFGH'}],
    ['qrSvg', ['hello'], 'qr_svg', {text: 'hello'}],
    ['accountSignOut', [], 'account_sign_out', {}],
    ['passwordResetRequest', ['a@b.ru'], 'password_reset_request', {email: 'a@b.ru'}],
    [
        'passwordResetConfirm',
        ['a@b.ru', '123456', 'pw'],
        'password_reset_confirm',
        {email: 'a@b.ru', code: '123456', password: 'pw'},
    ],
    ['sendFeedback', ['text'], 'send_feedback', {message: 'text', attachLogs: false}],
    ['sendFeedback', ['text', true], 'send_feedback', {message: 'text', attachLogs: true}],
    ['flushPendingFeedback', [], 'flush_pending_feedback', {}],
    ['feedbackMine', [], 'feedback_mine', {}],
    ['feedbackSeen', [], 'feedback_seen', {}],
    ['signUp', ['a@b.ru', 'pw'], 'sign_up', {email: 'a@b.ru', password: 'pw'}],
    [
        'signUp', ['a@b.ru', 'pw', 12345678], 'sign_up',
        {email: 'a@b.ru', password: 'pw', referrerId: 12345678}
    ],
    [
        'signUpConfirm', ['a@b.ru', '1234', 'pw'], 'sign_up_confirm',
        {email: 'a@b.ru', code: '1234', password: 'pw'}
    ],
    [
        'signUpConfirm',
        ['a@b.ru', '1234', 'pw', 42],
        'sign_up_confirm',
        {email: 'a@b.ru', code: '1234', password: 'pw', referrerId: 42},
    ],
    ['listProcesses', [], 'list_processes', {}],
    ['updateBlocklistSource', ['itdog'], 'update_blocklist_source', {source: 'itdog'}],
    ['blocklistSourceStatus', ['af-ip'], 'blocklist_source_status', {source: 'af-ip'}],
    ['getBlocklistSources', [], 'get_blocklist_sources', {}],
    [
        'setBlocklistSources',
        [{mode: 'x', itdog: true, antifilterIp: false, extra: 1, antifilterCommunity: true}],
        'set_blocklist_sources',
        {itdog: true, antifilterIp: false, antifilterCommunity: true},
    ],
    ['listLogs', [], 'list_logs', {}],
    ['readLog', ['app'], 'read_log', {name: 'app'}],
    ['logPageError', ['TypeError: x', 'velka://app/assets/index.js:1:2'], 'log_page_error', {message: 'TypeError: x', location: 'velka://app/assets/index.js:1:2'}],
    ['openLogsFolder', [], 'open_logs_folder', {}],
    ['supportTicket', [], 'support_ticket', {}],
    ['supportMessages', [], 'support_messages', {}],
    ['supportSend', ['hi'], 'support_send', {message: 'hi', attachLogs: false}],
    ['supportSend', ['hi', true], 'support_send', {message: 'hi', attachLogs: true}],
    ['supportRate', [5], 'support_rate', {rating: 5}],
    ['saveSplitConfig', ['off'], 'save_split_config', {json: 'off'}],
    ['loadSplitConfig', [], 'load_split_config', {}],
    ['autostartStatus', [], 'autostart_status', {}],
    ['installAutostart', [], 'install_autostart', {}],
    ['uninstallAutostart', [], 'uninstall_autostart', {}],
    ['appAutostartStatus', [], 'app_autostart_status', {}],
    ['appAutostartSet', [true], 'app_autostart_set', {enable: true}],
    ['getSettings', [], 'get_settings', {}],
    [
        'saveSettings', [true, null, null], 'save_settings',
        {killSwitch: true, wgMtu: null, wgKeepalive: null}
    ],
    [
        'saveSettings', [false, 1280, 25], 'save_settings',
        {killSwitch: false, wgMtu: 1280, wgKeepalive: 25}
    ],
    ['refreshAll', [], 'refresh_all', {}],
    ['otaCheck', [], 'ota_check', {}],
    ['otaInstall', [], 'ota_install', {}],
    ['backendOrigin', [], 'backend_origin', {}],
    ['notifications', [0], 'notifications', {since: 0}],
    ['notificationsRead', [17], 'notifications_read', {upTo: 17}],
];

const rig = pageRig();

test(
    'every appCommands method sends its command with the argument object the core expects',
    async () => {
        const {page, problems, close} = await rig.open('/blank.html');
        const methods = await page.evaluate(
            async ({calls, U}) => {
                const {appCommands} = await import('/src/core/commands.js');
                for (const [method, args] of calls) {
                    await appCommands[method](
                        ...args.map((value) => (value === U ? undefined : value)));
                }
                return Object.keys(appCommands);
            },
            {calls, U},
        );
        const sent = await sentMessages(page);
        assert.deepEqual(
            sent.map(({cmd, args}) => [cmd, Object.entries(args)]),
            calls.map(([, , command, args]) => [command, Object.entries(args)]),
        );
        // The object declares exactly the methods of the command table, in its order.
        assert.deepEqual(methods, [...new Set(calls.map(([method]) => method))]);
        assert.deepEqual(problems, []);
        await close();
    });
