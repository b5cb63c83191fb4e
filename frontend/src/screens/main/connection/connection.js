// The connection area's behaviour: the page's picture of the tunnel as one data state (the
// screen's field connState, topic "conn"), the ring's press and the flows behind it with what they
// make of each error, the reconnect after a drop, the session timer, the WireGuard country change,
// the busy overlay, and the banner of the service. The core watches the tunnel and tells the page
// ("tunnel:state", and its traffic: trafficRow.js); the page draws what it is told and runs one
// flow at a time. The ring itself is drawn by ring.js.
import {appCommands} from '../../../core/commands.js';
import {errorCodes, hasCode, kSingboxMissingText} from '../../../core/errorCodes.js';
import {readText, removeKey, storageKeys} from '../../../core/storage.js';
import {isUp, tunnelRecord} from '../../../core/tunnel.js';
import {hasServiceOfKind} from '../../../widgets/kinds.js';
import {whileShown} from '../../../widgets/motion.js';
import {sleep} from '../../../widgets/scope.js';
import {shouldPromptExpiring} from '../../money/moneyRules.js';
import {showExpiredPrompt, showExpiringPrompt} from '../../money/topup.js';
import {markSupportSeen} from '../../support/supportBadge.js';

import {beginFlow, endFlow, expiryOfSelection, flowOf} from './flow.js';
import {renderRingLabel, sessionTime, updateRingFlag} from './ring.js';
import {followTraffic, startTrafficRow, stopTrafficRow} from './trafficRow.js';
import {showWgBusy} from './wgBusy.js';

const kStates = ['idle', 'connecting', 'connected', 'disconnecting', 'error'];
const kOfflinePoolChange =
    'Нет связи с сервером — смена страны недоступна офлайн. Проверьте интернет и попробуйте ещё раз';
const kNoTraffic = 'Туннель поднят, но трафик не идёт — попробуйте другой сервер';
// The core's answer as one of the page's states; anything else is idle.
const stateName = (answer) => (kStates.includes(answer) ? answer : 'idle');

const signsOut = (error) => hasCode(error, errorCodes.sessionExpired) || hasCode(error, errorCodes.notAuthenticated);

export function setupConnection(screen) {
    flowOf(screen);
    const {scope, el, state} = screen;
    // The state applied again, with its effects (timers): the account changed after a payment.
    screen.applyConnState = () => setConnState(screen, state.connState);
    screen.disconnectFor = (options) => disconnectFor(screen, options);
    screen.reconnect = () => reconnectToSelected(screen);
    screen.changeWgPool = (code, previous) => changeWgPool(screen, code, previous);
    state.on(['conn', 'account', 'selection'], () => renderRingLabel(screen));
    state.on(['conn', 'selection', 'nodes'], () => updateRingFlag(screen));
    scope.on(el.ring, 'click', () => toggleConnection(screen));
    scope.on(el.serviceStart, 'click', () => startService(screen));
    // Shown or hidden, the flows hear the core: a drop while in the tray is reconnected too.
    scope.listen('tunnel:state', (payload) => takeTunnelState(screen, tunnelRecord(payload)));
    followTraffic(screen);
    scope.listen('tray:connect', () => toggleConnection(screen, 'connect'));
    scope.listen('tray:disconnect', () => toggleConnection(screen, 'disconnect'));
    scope.listen('tray:open-support', () => {
        markSupportSeen(screen);
        screen.openView('support');
    });
    scope.listen('tray:open-account', () => screen.openView('account'));
    scope.listen('wg:busy', (payload) => {
        showWgBusy(payload);
        setConnState(screen, 'idle');
    });
}

// The core's record once, at start; an event that came meanwhile is newer and wins.
export async function askTunnelOnce(screen) {
    let answer;
    try {
        answer = await appCommands.vpnStatus();
    } catch {
        return;
    }
    if (!screen.scope.disposed && flowOf(screen).tunnel === null) takeTunnelState(screen, tunnelRecord(answer));
}

// A sentence ends with its mark, so the next one can follow it.
const sentence = (text) => (/[.!?…]$/.test(text) ? text : `${text}.`);

// What the service banner says of a record: its text, '' when all is well (sing-box missing, the
// service stopped or never started with the reason the core knows, the kill switch's block), and
// the codes of the faults it tells. With the service up the core's text of the state says the
// block and what to do, so that text is the block's sentence here.
export function serviceNotice(record) {
    const parts = [];
    const codes = new Set();
    if (record.singboxMissing) {
        const told = record.serviceError?.code === errorCodes.singboxMissing ? record.serviceError.message :
            record.code === errorCodes.singboxMissing ? record.error : null;
        parts.push(told ?? kSingboxMissingText);
        codes.add(errorCodes.singboxMissing);
    }
    // The core's reason is a whole message (what happened and what to do): it stands alone, since a
    // lead of ours would only say its first sentence again.
    const reason = record.serviceError?.code === errorCodes.singboxMissing ? null : record.serviceError?.message;
    if (record.service !== 'up') {
        if (record.service === 'gone') {
            parts.push(reason || 'Служба VPN остановилась. Перезапустите Velka VPN, чтобы запустить её снова.');
        } else {
            parts.push(reason || 'Служба VPN не запустилась. Перезапустите Velka VPN, чтобы запустить её.');
        }
        // Whatever else failed, nothing reaches a service that does not run.
        codes.add(errorCodes.serviceUnreachable);
        if (record.serviceError?.code) codes.add(record.serviceError.code);
    }
    if (record.block && record.service !== 'up') {
        parts.push('Kill-switch по-прежнему блокирует интернет: он снимется, когда служба снова заработает.');
        codes.add(errorCodes.killSwitchBlocking);
    } else if (record.block && !(record.code && codes.has(record.code))) {
        parts.push(record.error ?? 'Kill-switch блокирует интернет, пока VPN не подключится снова или не будет отключён.');
        codes.add(record.code ?? errorCodes.killSwitchBlocking);
    }
    return {text: parts.map(sentence).join(' '), codes};
}

// With the service up, the service banner tells the record's own error: the block's news, or
// sing-box missing.
const toldByServiceBanner = (record) =>
    record.block || (record.singboxMissing && record.code === errorCodes.singboxMissing);

// The stage's banner stands over the service's: a fault the service's banner tells already (the
// core tells a failed start of the service in both, in words of its own each time) is not said
// again above it.
function showErrorBanner(screen, text, code) {
    const record = flowOf(screen).tunnel;
    if (code && record && serviceNotice(record).codes.has(code)) screen.hideBanner();
    else screen.showDangerBanner(text, code ?? null);
}

// The service's banner, with the service's start offered while it does not run.
function drawServiceBanner(screen, record) {
    const {el} = screen;
    const {text, codes} = serviceNotice(record);
    if (el.serviceText.textContent !== text) el.serviceText.textContent = text;
    el.serviceBanner.hidden = text === '';
    el.serviceStart.hidden = record.service === 'up';
    if (codes.has(screen.bannerCode())) screen.hideBanner();
}

// "Запустить службу": the core starts the service (asking for the administrator's password). It
// tells the outcome in its record: the service up takes the banner away, a failed start becomes the
// banner's reason.
async function startService(screen) {
    const button = screen.el.serviceStart;
    if (button.disabled) return;
    button.disabled = true;
    button.textContent = 'Запуск службы…';
    try {
        await appCommands.startService();
    } catch {
        // Told by the record's reason.
    } finally {
        if (!screen.scope.disposed) {
            button.disabled = false;
            button.textContent = 'Запустить службу';
        }
    }
}

// What the core tells of the tunnel. A running flow decides the ring itself (its commands'
// answers are newer than what the watch saw meanwhile); between flows the ring shows the record,
// except that "connecting" is never adopted, and a drop while connected starts the reconnect.
// Where the tunnel goes and since when is the record's whatever the ring shows.
function takeTunnelState(screen, record) {
    const {state} = screen;
    const flow = flowOf(screen);
    const before = JSON.stringify(flow.tunnel?.connection ?? null);
    flow.tunnel = record;
    drawServiceBanner(screen, record);
    if (JSON.stringify(record.connection) !== before) {
        updateRingFlag(screen);
        renderRingLabel(screen);
    }
    if (record.service !== 'up') {
        // Nothing to reconnect through: a reconnect running ends, and the ring rests.
        if (flow.reconnecting) flow.latest.invalidate();
        flow.reconnecting = false;
        if (!state.connectBusy && !flow.poolChanging && state.connState !== 'idle') {
            screen.hideBanner();
            setConnState(screen, 'idle');
        }
        return;
    }
    if (state.connectBusy || flow.poolChanging || flow.reconnecting) return;
    if (record.state === state.connState || record.state === 'connecting') return;
    if (record.state === 'error' && state.connState === 'connected') {
        autoReconnect(screen);
        return;
    }
    setConnState(screen, record.state);
    if (record.state === 'error' && !toldByServiceBanner(record)) {
        showErrorBanner(screen, record.error ?? 'Соединение разорвано', record.code);
    }
}

// The timer's digits, and nothing else.
function drawTimer(screen) {
    const timer = screen.el.ringLabel.querySelector('#ringTimer');
    if (!timer) return;
    const text = sessionTime(screen);
    const digits = timer.firstChild;
    if (digits?.nodeType === Node.TEXT_NODE) {
        if (digits.data !== text) digits.data = text;
    } else {
        timer.textContent = text;
    }
}

function startSessionTimer(screen) {
    const flow = flowOf(screen);
    if (flow.stopSessionTimer) return;
    // Once a second while the window is seen, and at once when it is seen again.
    const tick = () => drawTimer(screen);
    flow.stopSessionTimer = whileShown(screen.scope, () => {
        tick();
        return screen.scope.every(1000, tick);
    });
}

function stopSessionTimer(flow) {
    flow.stopSessionTimer?.();
    flow.stopSessionTimer = null;
}

// Applies a data state: the timer and the traffic row follow it, then the state is set and what
// shows it (the ring, its glow, the pane) draws.
export function setConnState(screen, next) {
    const {state} = screen;
    const flow = flowOf(screen);
    const previous = state.connState;
    if (next === 'connected') {
        screen.hideBanner();
        if (previous !== 'connected') screen.scope.after(1200, () => checkTunnelTraffic(screen));
        startTrafficRow(screen);
        startSessionTimer(screen);
    } else {
        if (next === 'error') flow.errorLabel = 'Не удалось';
        stopSessionTimer(flow);
        stopTrafficRow(screen);
    }
    state.set({connState: next});
}

// The error state of a failed command or reconnect, without the other effects of setConnState:
// the timer and the traffic row stopped when the connect began.
function showCommandError(screen) {
    flowOf(screen).errorLabel = 'Ошибка';
    screen.state.set({connState: 'error'});
}

// Opens the gate: from now on the ring and the tray's connect and disconnect act.
export function releaseConnectGate(screen) {
    flowOf(screen).connectGate = true;
    screen.el.ring.classList.remove('gated');
}

function connectArgs(state, code) {
    return [code || 'auto', state.selectedKind ?? undefined, state.selectedServiceId ?? undefined];
}

// Invokes vpn_connect to code and applies its answer; a failure goes to handleConnectError.
// current() false drops the outcome.
async function connectTo(screen, code, current) {
    try {
        const answer = await appCommands.vpnConnect(...connectArgs(screen.state, code));
        if (current()) setConnState(screen, stateName(answer));
    } catch (error) {
        if (current()) handleConnectError(screen, error);
    }
}

// A running reconnect ends (a press or a tray action takes over).
function stopReconnect(flow) {
    if (!flow.reconnecting) return;
    flow.latest.invalidate();
    flow.reconnecting = false;
}

// A press on the ring (mode none), the tray's "connect" or "disconnect", or the same mode again
// after "Продолжить" of the expiring prompt. What the core last told of the tunnel decides it.
async function toggleConnection(screen, mode) {
    const {state} = screen;
    const flow = flowOf(screen);
    const skipPrompt = flow.skipExpiringPrompt;
    flow.skipExpiringPrompt = false;
    stopReconnect(flow);
    if (!flow.connectGate) return;
    // A tunnel up is taken down (or adopted) whatever the signed-in account offers.
    const tunnelUp = isUp(state.connState) || isUp(flow.tunnel?.state);
    if (mode !== 'disconnect' && !tunnelUp && state.selectedKind && !hasServiceOfKind(state.services, state.selectedKind)) {
        screen.renderMainPane();
        return;
    }
    if (flow.poolChanging && mode !== 'disconnect' && !isUp(state.connState)) {
        screen.showBanner('Меняем вашу страну…');
        return;
    }
    if (mode !== 'disconnect' && !isUp(state.connState) && state.connState !== 'disconnecting') {
        const expiry = expiryOfSelection(screen);
        if (expiry.kind === 'expired') {
            showExpiredPrompt(expiry.lackRub, screen.paymentContext());
            return;
        }
        if (shouldPromptExpiring(expiry) && !skipPrompt) {
            showExpiringPrompt(expiry.msLeft, expiry.lackRub, screen.paymentContext(), () => {
                flow.skipExpiringPrompt = true;
                toggleConnection(screen, mode);
            });
            return;
        }
    }
    if (state.connectBusy) return;
    state.set({connectBusy: true});
    // A country change running is dropped here: its late results change nothing.
    const current = beginFlow(screen);
    try {
        const reported = flow.tunnel?.state ?? 'idle';
        if (mode === 'disconnect' || (!mode && isUp(reported))) {
            setConnState(screen, 'disconnecting');
            const [answer] = await Promise.all([
                appCommands.vpnDisconnect().catch(() => 'idle'),
                sleep(screen.scope, 500),
            ]);
            if (!current()) return;
            screen.hideBanner();
            setConnState(screen, stateName(answer));
            return;
        }
        if (mode === 'connect' && isUp(reported)) {
            setConnState(screen, reported);
            return;
        }
        // The core opens the network (a standing block included) before it connects.
        flow.connectedServer = state.selectedServer;
        screen.hideBanner();
        setConnState(screen, 'connecting');
        if (state.selectedKind === 'wg') await waitWgPrep(screen);
        if (!current()) return;
        await connectTo(screen, flow.connectedServer, current);
    } finally {
        state.set({connectBusy: false});
        endFlow(screen, current);
    }
}

// What an error of vpn_connect becomes: sign-out, the busy overlay's idle, an offline country
// change, a missing subscription, or the error state with the core's text.
function handleConnectError(screen, error) {
    if (signsOut(error)) {
        screen.callbacks.onLogout();
        return;
    }
    // The "wg:busy" event shows the overlay.
    if (hasCode(error, errorCodes.wgBusy)) {
        setConnState(screen, 'idle');
        return;
    }
    if (hasCode(error, errorCodes.offlinePoolChange)) {
        setConnState(screen, 'idle');
        screen.showDangerBanner(kOfflinePoolChange);
        return;
    }
    if (hasCode(error, errorCodes.noSubscription)) {
        setConnState(screen, 'idle');
        const expiry = expiryOfSelection(screen);
        const lack = expiry.kind === 'expired' || expiry.kind === 'expiring' ? expiry.lackRub : null;
        showExpiredPrompt(lack, screen.paymentContext());
        return;
    }
    showCommandError(screen);
    showErrorBanner(screen, String(error), error?.code);
}

// After a drop: up to three tries, pausing 2, 4 and 6 s after failed ones.
async function autoReconnect(screen) {
    const {state} = screen;
    const flow = flowOf(screen);
    if (flow.reconnecting) return;
    const current = beginFlow(screen, {reconnecting: true});
    for (let attempt = 1; attempt <= 3; attempt++) {
        if (!current()) return;
        setConnState(screen, 'connecting');
        screen.showBanner(`Соединение разорвано — переподключение… ${attempt}/3`);
        flow.connectedServer = state.selectedServer;
        let answer;
        try {
            answer = await appCommands.vpnConnect(...connectArgs(state, flow.connectedServer));
        } catch (error) {
            if (!current()) return;
            if (signsOut(error)) {
                endFlow(screen, current);
                screen.callbacks.onLogout();
                return;
            }
            if (hasCode(error, errorCodes.wgBusy)) {
                endFlow(screen, current);
                setConnState(screen, 'idle');
                return;
            }
            answer = 'error';
        }
        if (!current()) return;
        if (answer === 'connected') {
            endFlow(screen, current);
            setConnState(screen, 'connected');
            screen.hideBanner();
            return;
        }
        await sleep(screen.scope, attempt * 2000);
    }
    if (!current()) return;
    endFlow(screen, current);
    showCommandError(screen);
    screen.hideBanner();
    screen.showDangerBanner('Не удалось переподключиться автоматически');
    screen.playChime();
    screen.notifyDesktop(state.appName, 'VPN-соединение разорвано');
}

// Connects again to the selected location (a double press on a row); the core takes the tunnel
// down first.
async function reconnectToSelected(screen) {
    const {state} = screen;
    const flow = flowOf(screen);
    if (state.connectBusy) return;
    state.set({connectBusy: true});
    const current = beginFlow(screen);
    try {
        flow.connectedServer = state.selectedServer;
        screen.hideBanner();
        setConnState(screen, 'connecting');
        await connectTo(screen, flow.connectedServer, current);
    } finally {
        state.set({connectBusy: false});
        endFlow(screen, current);
    }
}

// Moves the user's WireGuard session to code, which the press of a WireGuard location that is not
// the user's own selected in place of previous. A tunnel up (or one a change still running took
// down) comes back after the change; a failed change selects the location before it (previous, or
// the fallback of a change still running). Only the newest flow may act on its results.
async function changeWgPool(screen, code, previous) {
    const {state} = screen;
    const flow = flowOf(screen);
    const fallback = flow.poolChanging ? flow.poolFallback : previous;
    const wasConnected = isUp(state.connState) || (flow.poolChanging && flow.poolWasConnected);
    const current = beginFlow(screen, {poolChanging: true});
    flow.poolWasConnected = wasConnected;
    flow.poolFallback = fallback;

    if (wasConnected) {
        setConnState(screen, 'disconnecting');
        await appCommands.vpnDisconnect().catch(() => {});
        if (!current()) return;
        setConnState(screen, 'idle');
    }
    screen.showBanner('Меняем вашу страну…');
    renderRingLabel(screen);
    let failure = null;
    try {
        await appCommands.wgChangePool(code, state.selectedServiceId ?? undefined);
    } catch (error) {
        failure = error;
    }
    if (!current()) return;
    screen.hideBanner();
    if (failure !== null) {
        const busy = hasCode(failure, errorCodes.wgBusy);
        if (code === state.selectedServer) {
            screen.selectLocation(fallback);
            renderRingLabel(screen);
        }
        if (hasCode(failure, errorCodes.offlinePoolChange)) screen.showDangerBanner(kOfflinePoolChange);
        else if (!busy) screen.showDangerBanner('Не удалось сменить страну — попробуйте ещё раз');
        if (wasConnected && !busy) {
            flow.connectedServer = fallback;
            setConnState(screen, 'connecting');
            await connectTo(screen, fallback, current);
        }
    } else if (wasConnected) {
        await waitWgPrep(screen);
        if (!current()) return;
        flow.connectedServer = code;
        setConnState(screen, 'connecting');
        await connectTo(screen, code, current);
    }
    if (!current()) return;
    endFlow(screen, current);
    setConnState(screen, state.connState);
}

// Takes the tunnel down for another feature's change (a switch of kind, a server check): a flow
// running (a country change, a reconnect) is dropped, the service disconnects and the ring rests.
// With whenUp, only a tunnel the page sees up or coming up is disconnected. False when the screen
// went away.
async function disconnectFor(screen, {whenUp = false} = {}) {
    const {state} = screen;
    const changing = flowOf(screen).poolChanging;
    const current = beginFlow(screen);
    if (whenUp && !isUp(state.connState)) {
        endFlow(screen, current);
        // The ring leaves "Смена страны…".
        if (changing) setConnState(screen, state.connState);
        return true;
    }
    await appCommands.vpnDisconnect().catch(() => {});
    if (screen.scope.disposed) return false;
    endFlow(screen, current);
    setConnState(screen, 'idle');
    return true;
}

// A WireGuard connect waits for the server the tour prepared. The mark is only ever now + 5,000
// ms, so one that is not a number or lies further ahead is damaged and counts as absent.
async function waitWgPrep(screen) {
    const until = Number(readText(storageKeys.wgPrepareUntil) ?? 0);
    const now = Date.now();
    if (!Number.isFinite(until) || until <= now || until - now > 5000) {
        removeKey(storageKeys.wgPrepareUntil);
        return;
    }
    for (let left = until - Date.now(); left > 0; left = until - Date.now()) {
        screen.showBanner(`Готовим сервер… ${Math.ceil(left / 1000)} с`);
        await sleep(screen.scope, 1000);
    }
    screen.hideBanner();
    removeKey(storageKeys.wgPrepareUntil);
}

// 1,200 ms after each entry into "connected": is traffic flowing through the tunnel? Only the
// newest check shows its banner.
async function checkTunnelTraffic(screen) {
    const {state} = screen;
    const newest = flowOf(screen).tunnelCheck.begin();
    let result = -1;
    try {
        const answer = await appCommands.tunnelPing();
        if (typeof answer === 'number') result = answer;
    } catch {
        // Counts as no traffic.
    }
    if (screen.scope.disposed || !newest() || state.connState !== 'connected' || result >= 0) return;
    screen.showBanner(kNoTraffic);
    screen.scope.after(7000, () => {
        if (state.connState === 'connected' && screen.el.banner.textContent === kNoTraffic) screen.hideBanner();
    });
}
