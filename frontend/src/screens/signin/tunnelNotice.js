// Signed out, the tunnel stays as it was; the sign-in screen says so while it is up (or while the
// kill switch blocks the network), with where it goes and for how long as the core tells it, and
// offers what can end it, since a desktop without a tray has no other way to: a disconnect, or
// where the service stopped (a disconnect cannot reach it) its start, after which the disconnect
// is offered.
import {appCommands} from '../../core/commands.js';
import {isUp, tunnelRecord} from '../../core/tunnel.js';
import {h} from '../../widgets/dom.js';
import {flagElement, flagFromEmoji} from '../../widgets/flags.js';
import {formatDuration} from '../../widgets/format.js';
import {whileShown} from '../../widgets/motion.js';

// A disconnect answers the state it left, which stands in for the core's news where none came.
const disconnect = {label: 'Отключить', busy: 'Отключение…', run: () => appCommands.vpnDisconnect(), answersState: true};

// What the notice says of a record, and what its button does.
const kOffers = {
    up: {text: 'VPN всё ещё подключён: вы вышли из аккаунта, но трафик по-прежнему идёт через VPN.', ...disconnect},
    blocked: {
        text: 'Kill-switch блокирует интернет: VPN разорван, а вы вышли из аккаунта. Отключите VPN, чтобы открыть доступ в сеть.',
        ...disconnect,
    },
    stopped: {
        text: 'Служба VPN остановилась, а Kill-switch по-прежнему блокирует интернет. Запустите службу, чтобы затем отключить VPN и открыть доступ в сеть.',
        label: 'Запустить службу',
        busy: 'Запуск службы…',
        run: () => appCommands.startService(),
    },
};

function offerFor(record) {
    if (isUp(record.state)) return kOffers.up;
    if (!record.block) return null;
    return record.service === 'up' ? kOffers.blocked : kOffers.stopped;
}

// The notice's element, hidden until the core says the tunnel is up; it lives as long as scope.
export function tunnelNotice(scope) {
    const text = h('span', {class: 'login-tunnel-text'});
    const button = h('button', {id: 'tunnelOff', class: 'btn-cta login-tunnel-off', type: 'button'});
    // Where the tunnel goes (when the core knows) and the time since it began.
    const place = h('span', {class: 'login-tunnel-place'});
    const timer = h('span', {id: 'tunnelTimer', class: 'login-tunnel-timer tnum'});
    const where = h('div', {class: 'login-tunnel-where', hidden: true}, place, timer);
    const error = h('div', {class: 'login-tunnel-err', role: 'alert', hidden: true});
    const notice = h('div', {id: 'tunnelNotice', class: 'login-tunnel', role: 'status', hidden: true},
                     h('div', {class: 'login-tunnel-row'}, text, button), where, error);
    let heard = false;
    let offer = null;
    let busy = false;
    let since = null;
    let stopTimer = null;
    const drawTimer = () => {
        const digits = formatDuration(since === null ? 0 : Math.max(0, Date.now() - since));
        if (timer.textContent !== digits) timer.textContent = digits;
    };
    const drawPlace = (record) => {
        const connection = isUp(record.state) ? record.connection : null;
        where.hidden = connection === null;
        since = connection?.since ?? null;
        // "Авто" where the core names no location.
        const iso = flagFromEmoji(connection?.flag);
        place.replaceChildren(...(iso ? [flagElement(iso)] : []), ...(connection ? [h('span', {}, connection.name || 'Авто')] : []));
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
    const show = (record) => {
        drawPlace(record);
        const next = offerFor(record);
        notice.hidden = next === null;
        if (next === offer) return;
        // Another offer, or none: what went wrong with the last one no longer applies.
        offer = next;
        if (offer === null) return;
        error.hidden = true;
        text.textContent = offer.text;
        if (!busy) button.textContent = offer.label;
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
        if (!offer) return;
        const pressed = offer;
        busy = true;
        button.disabled = true;
        button.textContent = pressed.busy;
        error.hidden = true;
        try {
            const answer = await pressed.run();
            if (!scope.disposed && !heard && pressed.answersState) show(tunnelRecord({state: answer}));
        } catch (failure) {
            if (scope.disposed) return;
            error.textContent = String(failure);
            error.hidden = false;
        } finally {
            busy = false;
            if (!scope.disposed) {
                button.disabled = false;
                button.textContent = (offer ?? pressed).label;
            }
        }
    });
    return notice;
}
