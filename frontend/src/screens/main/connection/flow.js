// The connection's own fields on a screen, which its flows and the ring share, and what both read
// of the shared state.
import {createLatest} from '../../../widgets/scope.js';
import {expiryState} from '../../money/moneyRules.js';
import {privateState} from '../screenState.js';

export const flowOf = privateState(() => ({
    // Which error label the ring shows: "Не удалось" for a reported error, "Ошибка" for a failed
    // command or reconnect.
    errorLabel: 'Не удалось',
    connectGate: false,
    // What the core last told of the tunnel; null until it first did.
    tunnel: null,
    // One flow of the tunnel at a time: a press, a reconnect, a country change or another
    // feature's disconnect begins one, and the one before it becomes stale at its next wait.
    latest: createLatest(),
    // The kind of flow running, for what the ring and a press make of it.
    reconnecting: false,
    poolChanging: false,
    poolWasConnected: false,
    poolFallback: '',
    // The location a flow of this screen connects to; null while the screen only found the tunnel
    // up.
    connectedServer: null,
    skipExpiringPrompt: false,
    tunnelCheck: createLatest(),
    stopSessionTimer: null,
}));

// A flow begins: the one before it is stale from now on. Yields the test the flow asks after
// each wait; it also fails once the screen is gone.
export function beginFlow(screen, {reconnecting = false, poolChanging = false} = {}) {
    const flow = flowOf(screen);
    const mine = flow.latest.begin();
    flow.reconnecting = reconnecting;
    flow.poolChanging = poolChanging;
    return () => !screen.scope.disposed && mine();
}

// The flow whose test is current ends: nothing runs any more.
export function endFlow(screen, current) {
    if (!current()) return;
    const flow = flowOf(screen);
    flow.reconnecting = false;
    flow.poolChanging = false;
}

// What the tunnel uses, as the core last told it ({kind, server, name, flag, since}), or null:
// whatever account is signed in, the tunnel goes where it went and runs since it began.
export function tunnelConnection(screen) {
    return flowOf(screen).tunnel?.connection ?? null;
}

// The expiry state of the selected kind and service now.
export function expiryOfSelection(screen) {
    const {state} = screen;
    return expiryState(state.services, state.subscription, state.tariffs, state.selectedKind, state.selectedServiceId, Date.now());
}

export function nodeFor(state, code) {
    return state.nodeList.find((node) => node.code === code) ?? null;
}
