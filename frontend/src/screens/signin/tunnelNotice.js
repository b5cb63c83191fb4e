// Signed out, the tunnel stays as it was; the sign-in screen says so while it is up (or while the
// kill switch blocks the network), with where it goes and for how long as the core tells it, and
// offers to disconnect, since a desktop without a tray has no other way to.
import {appCommands} from '../../core/commands.js';
import {tunnelRecord} from '../../core/tunnel.js';
import {h} from '../../widgets/dom.js';
import {flagElement, flagFromEmoji} from '../../widgets/flags.js';
import {cleanLocationName, formatDuration} from '../../widgets/format.js';
import {whileShown} from '../../widgets/motion.js';

const kUp = 'VPN всё ещё подключён: вы вышли из аккаунта, но трафик по-прежнему идёт через VPN.';
const kBlocked = 'Kill switch блокирует интернет: VPN разорван, а вы вышли из аккаунта. Отключите VPN, чтобы открыть доступ в сеть.';

// The notice's element, hidden until the core says the tunnel is up; it lives as long as scope.
export function tunnelNotice(scope) {
    const text = h('span', {class: 'login-tunnel-text'});
    const button = h('button', {id: 'tunnelOff', class: 'btn-cta login-tunnel-off', type: 'button'}, 'Отключить');
    // Where the tunnel goes (when the core knows) and the time since it began.
    const place = h('span', {class: 'login-tunnel-place'});
    const timer = h('span', {id: 'tunnelTimer', class: 'login-tunnel-timer tnum'});
    const where = h('div', {class: 'login-tunnel-where', hidden: true}, place, timer);
    const error = h('div', {class: 'login-tunnel-err', role: 'alert', hidden: true});
    const notice = h('div', {id: 'tunnelNotice', class: 'login-tunnel', role: 'status', hidden: true},
                     h('div', {class: 'login-tunnel-row'}, text, button), where, error);
    let heard = false;
    let since = null;
    let stopTimer = null;
    const drawTimer = () => {
        const digits = formatDuration(since === null ? 0 : Math.max(0, Date.now() - since));
        if (timer.textContent !== digits) timer.textContent = digits;
    };
    const show = (record) => {
        const up = record.state === 'connected' || record.state === 'connecting';
        notice.hidden = !up && !record.block;
        text.textContent = up ? kUp : kBlocked;
        const connection = up ? record.connection : null;
        where.hidden = connection === null;
        since = connection?.since ?? null;
        const name = connection ? cleanLocationName(connection.name) : '';
        const iso = flagFromEmoji(connection?.flag);
        place.replaceChildren(...(iso ? [flagElement(iso)] : []), ...(name ? [h('span', {}, name)] : []));
        drawTimer();
        if (connection && !stopTimer) {
            stopTimer = whileShown(scope, () => {
                drawTimer();
                return scope.every(1000, drawTimer);
            });
        } else if (!connection && stopTimer) {
            stopTimer();
            stopTimer = null;
        }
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
