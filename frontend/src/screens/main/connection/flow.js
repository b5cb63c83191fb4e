// The connection's own fields on a screen, which its flows and the ring share, and what both read
// of the shared state.
import {expiryState} from '../../money/moneyRules.js';
import {privateState} from '../screenState.js';

export const isUp = (state) => state === 'connected' || state === 'connecting';

export const flowOf = privateState(() => ({
    // Which error label the ring shows: "Не удалось" for a reported error, "Ошибка" for a failed
    // command or reconnect.
    errorLabel: 'Не удалось',
    connectGate: false,
    reconnecting: false,
    reconnectGeneration: 0,
    poolChanging: false,
    poolGeneration: 0,
    poolWasConnected: false,
    poolFallback: '',
    connectedServer: '',
    connSince: null,
    skipExpiringPrompt: false,
    tunnelCheck: 0,
    // Raised whenever a connect, disconnect, reconnect or country change begins: a status answer
    // sent before it is stale.
    flowEpoch: 0,
    statusTick: 0,
    statusApplied: 0,
    stopSessionTimer: null,
}));

// A connect, disconnect, reconnect or country change begins.
export function beginConnectionFlow(screen) {
    flowOf(screen).flowEpoch++;
}

// The expiry state of the selected kind and service now.
export function expiryOfSelection(screen) {
    const {state} = screen;
    return expiryState(state.services, state.subscription, state.tariffs, state.selectedKind, state.selectedServiceId, Date.now());
}

export function nodeFor(state, code) {
    return state.nodeList.find((node) => node.code === code) ?? null;
}
