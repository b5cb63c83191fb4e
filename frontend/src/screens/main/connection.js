// The connection area's behaviour: the data state, the connect ring and its gate, the status poll.
// This is the frame's part of it (state, gate, data-state); the connect flows fill in the rest.

export function setupConnection(screen) {
    Object.assign(screen.state, {connState: 'idle', connectBusy: false, connectGate: false});
}

const kRingLabels = {
    idle: 'Подключиться',
    connecting: 'Подключение…',
    disconnecting: 'Отключение…',
    error: 'Не удалось',
};

export function setConnState(screen, state) {
    screen.state.connState = state;
    screen.el.main.dataset.state = state;
    screen.el.ringLabel.replaceChildren(kRingLabels[state] ?? '');
    screen.renderMainPane();
}

// Opens the gate: from now on the ring and the tray's connect and disconnect act.
export function releaseConnectGate(screen) {
    screen.state.connectGate = true;
    screen.el.ring.classList.remove('gated');
}

// One tick of the status poll (every 3,000 ms while the screen lives).
export function pollStatus() {}
