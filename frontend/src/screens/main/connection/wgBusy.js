// The overlay shown when another device holds the user's WireGuard session: one per page at a
// time, a later event replaces it. Texts from the core go in as text.
import {h, svg} from '../../../widgets/dom.js';
import {standLayer} from '../../../widgets/focusLayer.js';
import {dialogTurn} from '../../../widgets/modal.js';

// The overlay on screen or waiting for its turn among the dialogs: {close}.
let open = null;

const kOneKey = 'Один WireGuard-ключ работает только на одном устройстве за раз.';

function hint({holderLabel, holderStale, freeInSec}) {
    if (holderStale) {
        const seconds = Math.max(1, Number.isFinite(Number(freeInSec)) ? Number(freeInSec) : 0);
        return `${kOneKey} Освободится примерно через ${seconds} с. Попробуй чуть позже.`;
    }
    if (holderLabel) return `${kOneKey} Отключи VPN на «${holderLabel}», чтобы подключиться здесь.`;
    return `${kOneKey} Отключи VPN на другом устройстве, чтобы подключиться здесь.`;
}

function phoneIcon() {
    return svg('svg', {
        viewBox: '0 0 24 24', width: 28, height: 28, fill: 'none', stroke: 'currentColor', 'stroke-width': 1.7,
        'stroke-linecap': 'round', 'stroke-linejoin': 'round', 'aria-hidden': 'true',
    }, svg('rect', {x: 7, y: 2.5, width: 10, height: 19, rx: 2.2}), svg('path', {d: 'M11 18.5h2'}));
}

export function closeWgBusy() {
    open?.close();
    open = null;
}

// Shows the overlay when no dialog stands (else once the dialogs before it are answered).
export function showWgBusy(payload) {
    closeWgBusy();
    const data = payload && typeof payload === 'object' ? payload : {};
    const label = typeof data.holderLabel === 'string' && data.holderLabel !== '' ? data.holderLabel : null;
    const stale = data.holderStale === true;
    const title = h('div', {class: 'wgbusy-title'}, 'Подключено на другом устройстве');
    const text = h('div', {class: 'wgbusy-hint'}, hint({holderLabel: label, holderStale: stale, freeInSec: data.freeInSec}));
    const card = h('div', {class: 'wgbusy-card'},
                   h('div', {class: 'wgbusy-icon'}, phoneIcon()),
                   title,
                   label !== null && !stale ? h('div', {class: 'wgbusy-chip', title: label}, label) : null,
                   text,
                   h('button', {class: 'wgbusy-ok', type: 'button', onclick: () => close()}, 'Понятно'));
    const overlay = h('div', {
        class: 'wgbusy-overlay',
        onclick: (event) => {
            if (event.target === overlay) close();
        },
    }, card);
    let layer = null;
    let turn = null;
    const entry = {
        close() {
            overlay.remove();
            layer?.release();
            turn?.end();
            if (open === entry) open = null;
        },
    };
    const close = () => entry.close();
    open = entry;
    turn = dialogTurn(() => {
        document.body.append(overlay);
        layer = standLayer({element: overlay, card, title, text, alert: true, escape: close});
        layer.focusFirst();
    }, {kind: 'wg-busy'});
}
