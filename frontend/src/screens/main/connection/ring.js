// The connect ring: its label (the state, the session timer with the place the tunnel goes to, the
// padlock of an expired selection, the country change) and the flag of the location in use or
// selected. Drawn on the topics: the label on conn, account and selection, the flag on conn,
// selection and nodes; both again when the core tells of another tunnel.
import {h, svg} from '../../../widgets/dom.js';
import {flagElement, flagFromEmoji} from '../../../widgets/flags.js';
import {kindLabel} from '../../../widgets/format.js';

import {expiryOfSelection, flowOf, nodeFor, tunnelConnection} from './flow.js';

const kRetryLine = 'Нажмите, чтобы повторить';

function padlock() {
    return svg('svg', {
        class: 'ring-lock', viewBox: '0 0 24 24', width: 34, height: 34, fill: 'none', stroke: 'currentColor',
        'stroke-width': 1.7, 'stroke-linecap': 'round', 'stroke-linejoin': 'round', role: 'img',
        'aria-label': 'Подписка истекла',
    }, svg('rect', {x: 5, y: 10.5, width: 14, height: 10, rx: 2.5}), svg('path', {d: 'M8 10.5V8a4 4 0 0 1 8 0v2.5'}),
    svg('path', {d: 'M12 14.5v2.5'}));
}

// The label, and the main area's data-state (the glow): "connecting" while a country change runs.
export function renderRingLabel(screen) {
    const {state, el} = screen;
    const flow = flowOf(screen);
    const resting = state.connState === 'idle' || state.connState === 'error';
    const big = (text) => h('span', {class: 'ring-big'}, text);
    let content;
    let dataState = state.connState;
    if (flow.poolChanging && resting) {
        content = [big('Смена страны…')];
        dataState = 'connecting';
    } else if (resting && expiryOfSelection(screen).kind === 'expired') {
        content = [padlock()];
    } else if (state.connState === 'connected') {
        const place = tunnelPlace(screen);
        content = [h('span', {id: 'ringTimer', class: 'ring-big tnum'}, sessionTime(screen))];
        if (place) content.push(h('span', {id: 'ringPlace', class: 'ring-small ring-place', title: place}, place));
    } else if (state.connState === 'error') {
        content = [big(flow.errorLabel), h('span', {class: 'ring-small'}, kRetryLine)];
    } else {
        content = [big({connecting: 'Подключение…', disconnecting: 'Отключение…'}[state.connState] ?? 'Подключиться')];
    }
    el.main.dataset.state = dataState;
    el.ringLabel.replaceChildren(...content);
}

// Where the tunnel goes, as the core names it (the list's name of its code where the core names
// none, as for the flag; "Авто" where neither does), or null before the core has told of the
// tunnel. A tunnel of another kind than the tab's (one another account started) says its kind too:
// under this tab's list it would read as this tab's tunnel.
export function tunnelPlace(screen) {
    const connection = tunnelConnection(screen);
    if (!connection) return null;
    const name = connection.name || nodeFor(screen.state, connection.server)?.name || 'Авто';
    const kind = screen.state.selectedKind;
    return connection.kind && kind && connection.kind !== kind ? `${kindLabel(connection.kind)} · ${name}` : name;
}

// The session timer's text: the time since the tunnel's start as the core tells it (00:00:00
// until it has).
export function sessionTime(screen) {
    const since = tunnelConnection(screen)?.since ?? null;
    return screen.formatDuration(since === null ? 0 : Math.max(0, Date.now() - since));
}

// The round flag of the location in use (or selected) fills the disc. Connected, that is the
// location the core says the tunnel goes to, whatever account is signed in and whatever the list
// now holds (the list's own flag of that code when the core names none).
export function updateRingFlag(screen) {
    const {state, el} = screen;
    const connection = tunnelConnection(screen);
    let flag = null;
    if (state.connState === 'connected' && connection) flag = connection.flag || nodeFor(state, connection.server)?.flag;
    else flag = nodeFor(state, state.selectedServer)?.flag;
    const iso = flagFromEmoji(flag);
    if (iso) {
        el.ringFlag.replaceChildren(flagElement(iso, true));
        el.main.classList.add('has-flag');
    } else {
        el.ringFlag.replaceChildren();
        el.main.classList.remove('has-flag');
    }
}
