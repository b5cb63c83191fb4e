// The connection area's behaviour: the page's picture of the tunnel as one data state (the
// screen's field connState, topic "conn"), the ring's press and the flows behind it with what they
// make of each error, the reconnect after a drop, the status poll, the session timer, the tray,
// the WireGuard country change and the busy overlay. The service's state decides every press: the
// page only polls it. The ring itself is drawn by ring.js.
import {appCommands} from '../../../core/commands.js';
import {errorHas, errorSignals} from '../../../core/errorSignals.js';
import {readText, removeKey, storageKeys, writeText} from '../../../core/storage.js';
import {hasServiceOfKind} from '../../../widgets/kinds.js';
import {sleep} from '../../../widgets/scope.js';
import {shouldPromptExpiring} from '../../money/moneyRules.js';
import {showExpiredPrompt, showExpiringPrompt} from '../../money/topup.js';
import {activeSplitJson} from '../../split/splitConfig.js';
import {markSupportSeen} from '../../support/supportBadge.js';

import {beginConnectionFlow, expiryOfSelection, flowOf, isUp, nodeFor} from './flow.js';
import {renderRingLabel, updateRingFlag} from './ring.js';
import {startTrafficPoll, stopTrafficPoll} from './trafficRow.js';
import {showWgBusy} from './wgBusy.js';

const kStates = ['idle', 'connecting', 'connected', 'disconnecting', 'error'];
const kOfflinePoolChange =
    'Нет связи с сервером — смена страны недоступна офлайн. Проверьте интернет и попробуйте ещё раз';
const kNoTraffic = 'Туннель поднят, но трафик не идёт — попробуйте другой сервер';
// The service's state (or the core's answer) as one of the page's states; anything else is idle.
const stateName = (answer) => (kStates.includes(answer) ? answer : 'idle');

export function setupConnection(screen) {
    flowOf(screen);
    const {scope, el, state} = screen;
    // The state applied again, with its effects (timers, tray): the account changed after a payment.
    screen.applyConnState = () => setConnState(screen, state.connState);
    screen.disconnectFor = (options) => disconnectFor(screen, options);
    screen.reconnect = () => reconnectToSelected(screen);
    screen.changeWgPool = (code, previous) => changeWgPool(screen, code, previous);
    state.on(['conn', 'account'], () => renderRingLabel(screen));
    state.on(['conn', 'selection', 'nodes'], () => updateRingFlag(screen));
    scope.on(el.ring, 'click', () => toggleConnection(screen));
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

function storedConnSince() {
    const stored = Number(readText(storageKeys.connectedSince));
    return Number.isFinite(stored) && stored > 0 && stored <= Date.now() ? stored : null;
}

function startSessionTimer(screen) {
    const flow = flowOf(screen);
    if (flow.stopSessionTimer) return;
    flow.stopSessionTimer = screen.scope.every(1000, () => {
        const timer = screen.el.ringLabel.querySelector('#ringTimer');
        if (timer && flow.connSince !== null) timer.textContent = screen.formatDuration(Date.now() - flow.connSince);
    });
}

function stopSessionTimer(flow) {
    flow.stopSessionTimer?.();
    flow.stopSessionTimer = null;
}

function setTray(screen, connected) {
    const {state} = screen;
    let args = [false, '', ''];
    if (connected) {
        const node = nodeFor(state, flowOf(screen).connectedServer || state.selectedServer);
        args = [true, node ? String(node.name ?? '') : '', node ? String(node.flag ?? '') : ''];
    }
    appCommands.traySetState(...args).catch(() => {});
}

// Applies a data state: the timer, the traffic row and the tray follow it, then the state is set
// and what shows it (the ring, its glow, the pane) draws.
export function setConnState(screen, next) {
    const {state} = screen;
    const flow = flowOf(screen);
    const previous = state.connState;
    if (next === 'connected') {
        screen.hideBanner();
        if (previous !== 'connected') screen.scope.after(1200, () => checkTunnelTraffic(screen));
        if (flow.connSince === null) {
            flow.connSince = storedConnSince() ?? Date.now();
            writeText(storageKeys.connectedSince, flow.connSince);
        }
        startSessionTimer(screen);
        startTrafficPoll(screen);
        setTray(screen, true);
    } else {
        flow.connSince = null;
        if (previous === 'connected') removeKey(storageKeys.connectedSince);
        if (next === 'error') flow.errorLabel = 'Не удалось';
        stopSessionTimer(flow);
        stopTrafficPoll(screen);
        setTray(screen, false);
    }
    state.set({connState: next});
}

// The error state of a failed command or reconnect, without the other effects of setConnState:
// the timer, the traffic row and the tray stopped when the connect began.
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
    return [code || 'auto', state.selectedKind ?? undefined, state.selectedServiceId ?? undefined, activeSplitJson() ?? undefined];
}

// Invokes vpn_connect to code and applies its answer; a failure goes to handleConnectError.
// stillCurrent() false drops the outcome.
async function connectTo(screen, code, stillCurrent = () => true) {
    try {
        const answer = await appCommands.vpnConnect(...connectArgs(screen.state, code));
        if (!screen.scope.disposed && stillCurrent()) setConnState(screen, stateName(answer));
    } catch (error) {
        if (!screen.scope.disposed && stillCurrent()) handleConnectError(screen, error);
    }
}

function forgetConnSince(flow) {
    flow.connSince = null;
    removeKey(storageKeys.connectedSince);
}

// A press on the ring (mode none), the tray's "connect" or "disconnect", or the same mode again
// after "Продолжить" of the expiring prompt.
async function toggleConnection(screen, mode) {
    const {state} = screen;
    const flow = flowOf(screen);
    const skipPrompt = flow.skipExpiringPrompt;
    flow.skipExpiringPrompt = false;
    if (flow.reconnecting) {
        flow.reconnectGeneration++;
        flow.reconnecting = false;
    }
    if (!flow.connectGate) return;
    if (mode !== 'disconnect' && state.selectedKind && !hasServiceOfKind(state.services, state.selectedKind)) {
        screen.renderMainPane();
        return;
    }
    if (flow.poolChanging) {
        if (mode !== 'disconnect' && !isUp(state.connState)) {
            screen.showBanner('Меняем вашу страну…');
            return;
        }
        abandonPoolChange(screen);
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
    beginConnectionFlow(screen);
    try {
        let reported = 'idle';
        try {
            reported = stateName((await appCommands.vpnStatus())?.state);
        } catch {
            // The service's state is unknown: count it as idle.
        }
        if (screen.scope.disposed) return;
        if (mode === 'disconnect' || (!mode && isUp(reported))) {
            setConnState(screen, 'disconnecting');
            const [answer] = await Promise.all([
                appCommands.vpnDisconnect().catch(() => 'idle'),
                sleep(screen.scope, 500),
            ]);
            if (screen.scope.disposed) return;
            screen.hideBanner();
            setConnState(screen, stateName(answer));
            return;
        }
        if (mode === 'connect' && isUp(reported)) {
            setConnState(screen, reported);
            return;
        }
        // Lifts the service's kill switch before a new start.
        if (reported === 'error') await appCommands.vpnDisconnect().catch(() => {});
        if (screen.scope.disposed) return;
        forgetConnSince(flow);
        flow.connectedServer = state.selectedServer;
        screen.hideBanner();
        setConnState(screen, 'connecting');
        if (state.selectedKind === 'wg') await waitWgPrep(screen);
        await connectTo(screen, flow.connectedServer);
    } finally {
        state.set({connectBusy: false});
    }
}

// What an error of vpn_connect becomes: sign-out, the busy overlay's idle, an offline country
// change, a missing subscription, or the error state with the text.
function handleConnectError(screen, error) {
    const {state} = screen;
    let text = String(error);
    if (errorHas(text, errorSignals.sessionExpired) || errorHas(text, errorSignals.notAuthenticated)) {
        screen.callbacks.onLogout();
        return;
    }
    if (errorHas(text, errorSignals.wgBusy)) return;
    if (errorHas(text, errorSignals.offlinePoolChange)) {
        setConnState(screen, 'idle');
        screen.showDangerBanner(kOfflinePoolChange);
        return;
    }
    if (errorHas(text, errorSignals.noSubscription)) {
        setConnState(screen, 'idle');
        const expiry = expiryOfSelection(screen);
        const lack = expiry.kind === 'expired' || expiry.kind === 'expiring' ? expiry.lackRub : null;
        showExpiredPrompt(lack, screen.paymentContext());
        return;
    }
    if (state.selectedKind === 'wg' && !errorHas(text, errorSignals.chooseAnother)) {
        text += ' (закройте другой WireGuard-клиент, если запущен)';
    }
    showCommandError(screen);
    screen.showDangerBanner(text);
}

// One tick of the status poll (every 3,000 ms while the screen lives). An answer counts only when
// no flow began after it was asked and no newer tick's answer was applied: an "idle" asked before
// a press must not turn the ring back while the connect runs.
export async function pollStatus(screen) {
    const {state} = screen;
    const flow = flowOf(screen);
    const running = () => state.connectBusy || flow.reconnecting || flow.poolChanging;
    if (running()) return;
    const tick = ++flow.statusTick;
    const epoch = flow.flowEpoch;
    let status;
    try {
        status = await appCommands.vpnStatus();
    } catch {
        return;
    }
    if (screen.scope.disposed || epoch !== flow.flowEpoch || tick < flow.statusApplied || running()) return;
    const reported = status?.state;
    if (reported === state.connState || !['connected', 'idle', 'error'].includes(reported)) return;
    flow.statusApplied = tick;
    if (reported === 'error' && state.connState === 'connected') {
        autoReconnect(screen);
        return;
    }
    setConnState(screen, reported);
    if (reported === 'error') {
        const text = typeof status.error === 'string' && status.error !== '' ? status.error : 'Соединение разорвано';
        screen.showDangerBanner(text);
    }
}

// After a drop: up to three tries, pausing 2, 4 and 6 s after failed ones.
async function autoReconnect(screen) {
    const {state} = screen;
    const flow = flowOf(screen);
    if (flow.reconnecting) return;
    flow.reconnecting = true;
    const generation = ++flow.reconnectGeneration;
    beginConnectionFlow(screen);
    const current = () => !screen.scope.disposed && flow.reconnectGeneration === generation;
    for (let attempt = 1; attempt <= 3; attempt++) {
        if (!current()) return;
        setConnState(screen, 'connecting');
        screen.showBanner(`Соединение разорвано — переподключение… ${attempt}/3`);
        flow.connectedServer = state.selectedServer;
        await appCommands.vpnDisconnect().catch(() => {});
        if (!current()) return;
        let answer;
        try {
            answer = await appCommands.vpnConnect(...connectArgs(state, flow.connectedServer));
        } catch (error) {
            if (!current()) return;
            if (errorHas(error, errorSignals.sessionExpired) || errorHas(error, errorSignals.notAuthenticated)) {
                flow.reconnecting = false;
                screen.callbacks.onLogout();
                return;
            }
            if (errorHas(error, errorSignals.wgBusy)) {
                flow.reconnecting = false;
                setConnState(screen, 'idle');
                return;
            }
            answer = 'error';
        }
        if (!current()) return;
        if (answer === 'connected') {
            setConnState(screen, 'connected');
            screen.hideBanner();
            flow.reconnecting = false;
            return;
        }
        await sleep(screen.scope, attempt * 2000);
    }
    if (!current()) return;
    showCommandError(screen);
    screen.hideBanner();
    screen.showDangerBanner('Не удалось переподключиться автоматически');
    screen.playChime();
    screen.notifyDesktop(state.appName, 'VPN-соединение разорвано');
    flow.reconnecting = false;
}

// Disconnects and connects again to the selected location (a double press on a row).
async function reconnectToSelected(screen) {
    const {state} = screen;
    const flow = flowOf(screen);
    if (state.connectBusy) return;
    state.set({connectBusy: true});
    beginConnectionFlow(screen);
    try {
        await appCommands.vpnDisconnect().catch(() => {});
        if (screen.scope.disposed) return;
        forgetConnSince(flow);
        flow.connectedServer = state.selectedServer;
        screen.hideBanner();
        setConnState(screen, 'connecting');
        await connectTo(screen, flow.connectedServer);
    } finally {
        state.set({connectBusy: false});
    }
}

// Moves the user's WireGuard session to code, which the press of a WireGuard location that is not
// the user's own selected in place of previous. A tunnel up (or one a change still running took
// down) comes back after the change; a failed change selects the location before it (previous, or
// the fallback of a change still running). Only the newest change may act on its results.
async function changeWgPool(screen, code, previous) {
    const {state} = screen;
    const flow = flowOf(screen);
    const fallback = flow.poolChanging ? flow.poolFallback : previous;
    const wasConnected = isUp(state.connState) || (flow.poolChanging && flow.poolWasConnected);
    const generation = ++flow.poolGeneration;
    flow.poolWasConnected = wasConnected;
    flow.poolFallback = fallback;
    flow.reconnectGeneration++;
    flow.reconnecting = false;
    flow.poolChanging = true;
    beginConnectionFlow(screen);
    const current = () => !screen.scope.disposed && flow.poolGeneration === generation;

    if (wasConnected) {
        setConnState(screen, 'disconnecting');
        await appCommands.vpnDisconnect().catch(() => {});
        if (!current()) return;
        forgetConnSince(flow);
        setConnState(screen, 'idle');
    }
    screen.showBanner('Меняем вашу страну…');
    renderRingLabel(screen);
    let failure = null;
    try {
        await appCommands.wgChangePool(code, state.selectedServiceId ?? undefined);
    } catch (error) {
        failure = String(error);
    }
    if (!current()) return;
    screen.hideBanner();
    if (failure !== null) {
        const busy = errorHas(failure, errorSignals.wgBusy);
        if (code === state.selectedServer) {
            screen.selectLocation(fallback);
            renderRingLabel(screen);
        }
        if (errorHas(failure, errorSignals.offlinePoolChange)) screen.showDangerBanner(kOfflinePoolChange);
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
    flow.poolChanging = false;
    setConnState(screen, state.connState);
}

// Takes the tunnel down for another feature's change (a switch of kind, a server check): a
// country change in progress is dropped, the service disconnects and the ring rests. With whenUp,
// only a tunnel the page sees up or coming up is disconnected. False when the screen went away.
async function disconnectFor(screen, {whenUp = false} = {}) {
    abandonPoolChange(screen);
    if (whenUp && !isUp(screen.state.connState)) return true;
    beginConnectionFlow(screen);
    await appCommands.vpnDisconnect().catch(() => {});
    if (screen.scope.disposed) return false;
    setConnState(screen, 'idle');
    return true;
}

// Drops a country change in progress, if one runs: its late results change nothing.
function abandonPoolChange(screen) {
    const flow = flowOf(screen);
    if (!flow.poolChanging) return;
    flow.poolGeneration++;
    flow.poolChanging = false;
    flow.poolWasConnected = false;
    setConnState(screen, screen.state.connState);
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

// 1,200 ms after each entry into "connected": is traffic flowing through the tunnel?
async function checkTunnelTraffic(screen) {
    const {state} = screen;
    const check = ++flowOf(screen).tunnelCheck;
    let result = -1;
    try {
        const answer = await appCommands.tunnelPing();
        if (typeof answer === 'number') result = answer;
    } catch {
        // Counts as no traffic.
    }
    if (screen.scope.disposed || check !== flowOf(screen).tunnelCheck || state.connState !== 'connected' || result >= 0) return;
    screen.showBanner(kNoTraffic);
    screen.scope.after(7000, () => {
        if (state.connState === 'connected' && screen.el.banner.textContent === kNoTraffic) screen.hideBanner();
    });
}
