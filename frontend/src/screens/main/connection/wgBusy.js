// The overlay shown when another device holds the user's WireGuard session: one per page at a
// time, a later event replaces it. Texts from the core go in as text.
import {h, svg} from '../../../widgets/dom.js';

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
    open?.remove();
    open = null;
}

export function showWgBusy(payload) {
    closeWgBusy();
    const data = payload && typeof payload === 'object' ? payload : {};
    const label = typeof data.holderLabel === 'string' && data.holderLabel !== '' ? data.holderLabel : null;
    const stale = data.holderStale === true;
    const overlay = h('div', {
        class: 'wgbusy-overlay',
        role: 'dialog',
        'aria-modal': 'true',
        onclick: (event) => {
            if (event.target === overlay) close();
        },
    }, h('div', {class: 'wgbusy-card'},
         h('div', {class: 'wgbusy-icon'}, phoneIcon()),
         h('div', {class: 'wgbusy-title'}, 'Подключено на другом устройстве'),
         label !== null && !stale ? h('div', {class: 'wgbusy-chip', title: label}, label) : null,
         h('div', {class: 'wgbusy-hint'}, hint({holderLabel: label, holderStale: stale, freeInSec: data.freeInSec})),
         h('button', {class: 'wgbusy-ok', type: 'button', onclick: () => close()}, 'Понятно')));
    const close = () => {
        overlay.remove();
        if (open === overlay) open = null;
    };
    document.body.append(overlay);
    open = overlay;
}
