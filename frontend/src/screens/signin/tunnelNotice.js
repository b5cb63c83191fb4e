// Signed out, the tunnel stays as it was; the sign-in screen says so while it is up (or while the
// kill switch blocks the network) and offers to disconnect, since a desktop without a tray has no
// other way to.
import {appCommands} from '../../core/commands.js';
import {tunnelRecord} from '../../core/tunnel.js';
import {h} from '../../widgets/dom.js';

const kUp = 'VPN всё ещё подключён: вы вышли из аккаунта, но трафик по-прежнему идёт через VPN.';
const kBlocked = 'Kill switch блокирует интернет: VPN разорван, а вы вышли из аккаунта. Отключите VPN, чтобы открыть доступ в сеть.';

// The notice's element, hidden until the core says the tunnel is up; it lives as long as scope.
export function tunnelNotice(scope) {
    const text = h('span', {class: 'login-tunnel-text'});
    const button = h('button', {id: 'tunnelOff', class: 'btn-cta login-tunnel-off', type: 'button'}, 'Отключить');
    const error = h('div', {class: 'login-tunnel-err', role: 'alert', hidden: true});
    const notice = h('div', {id: 'tunnelNotice', class: 'login-tunnel', role: 'status', hidden: true},
                     h('div', {class: 'login-tunnel-row'}, text, button), error);
    let heard = false;
    const show = (record) => {
        const up = record.state === 'connected' || record.state === 'connecting';
        notice.hidden = !up && !record.block;
        text.textContent = up ? kUp : kBlocked;
    };
    scope.listen('tunnel:state', (payload) => {
        heard = true;
        show(tunnelRecord(payload));
    });
    // Once at start; an event that came meanwhile is newer.
    appCommands.vpnStatus().then((answer) => {
        if (!heard && !scope.disposed) show(tunnelRecord(answer));
    }, () => {});
    scope.on(button, 'click', async () => {
        button.disabled = true;
        button.textContent = 'Отключение…';
        error.hidden = true;
        try {
            const answer = await appCommands.vpnDisconnect();
            if (!scope.disposed && !heard) show(tunnelRecord({state: answer}));
        } catch (failure) {
            if (scope.disposed) return;
            error.textContent = String(failure);
            error.hidden = false;
        } finally {
            if (!scope.disposed) {
                button.disabled = false;
                button.textContent = 'Отключить';
            }
        }
    });
    return notice;
}
