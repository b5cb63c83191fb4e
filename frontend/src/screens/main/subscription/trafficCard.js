// The traffic card at the right edge of the connection area: the month's VLESS traffic, or the
// Mobile traffic against its limit as a vertical bar. It stands from the service select down to
// the foot of the area (or to the notifications card).
import {h} from '../../../widgets/dom.js';

import {privateState} from '../screenState.js';

// The card's parts once made: {bar, fill, caption, barShown}.
const cardOf = privateState(() => ({parts: null}));

const isCount = (value) => typeof value === 'number' && Number.isFinite(value) && value >= 0;

function card(screen) {
    const {el, scope} = screen;
    const made = cardOf(screen);
    if (made.parts) return made.parts;
    const fill = h('div', {class: 'tc-fill'});
    const bar = h('div', {class: 'tc-bar'}, fill);
    const caption = h('div', {class: 'tc-cap'});
    el.trafficCard.replaceChildren(bar, caption);
    const parts = {bar, fill, caption, barShown: false};
    made.parts = parts;
    // The card follows the service select, the banner and the notifications card.
    const place = () => placeTrafficCard(screen);
    scope.on(window, 'resize', place);
    if (typeof ResizeObserver === 'function') {
        const observer = new ResizeObserver(place);
        observer.observe(el.serviceSel);
        observer.observe(el.serviceBanner);
        observer.observe(el.banner);
        observer.observe(el.notifCard);
        scope.add(() => observer.disconnect());
    }
    return parts;
}

// From the top of the service select (at least 10 px down, and 10 px below the shown banners, the
// service's and the screen's, which span the stage's width) to 24 px above the area's foot, or to
// 10 px above a visible notifications card.
export function placeTrafficCard(screen) {
    const {el} = screen;
    if (el.trafficCard.hidden) return;
    const area = el.main.getBoundingClientRect();
    let top = Math.max(10, el.serviceSel.getBoundingClientRect().top - area.top);
    for (const banner of [el.serviceBanner, el.banner]) {
        if (!banner.hidden) top = Math.max(top, banner.getBoundingClientRect().bottom - area.top + 10);
    }
    let bottom = 24;
    const note = el.notifCard.getBoundingClientRect();
    if (!el.notifCard.hidden && note.height > 4) bottom = Math.max(24, area.bottom - note.top + 10);
    el.trafficCard.style.top = `${top}px`;
    el.trafficCard.style.bottom = `${bottom}px`;
}

export function renderTrafficCard(screen) {
    const {el, state} = screen;
    const record = state.subscription;
    const kind = state.selectedKind;
    const holds = (wanted) => kind === wanted && state.services.some((service) => service.category === wanted);
    const used = record?.traffic_used_bytes;
    const limit = record?.traffic_limit_bytes;
    const limited = typeof limit === 'number' && Number.isFinite(limit) && limit > 0;
    if (holds('vless') && isCount(used) && !limited) {
        const parts = card(screen);
        const total = screen.formatBytes(used);
        parts.bar.hidden = true;
        parts.barShown = false;
        parts.caption.replaceChildren('за месяц ', h('b', {}, total));
        el.trafficCard.title = `Трафик за месяц: ${total}`;
        el.trafficCard.className = 'traffic-card tc-month';
    } else if (holds('mobile') && limited && isCount(used)) {
        const parts = card(screen);
        const p = Math.min(100, Math.max(0, (used / limit) * 100));
        const level = p >= 90 ? 'lvl-crit' : p >= 70 ? 'lvl-warn' : 'lvl-ok';
        const text = `${screen.formatBytes(used)} / ${screen.formatBytes(limit)}`;
        parts.caption.replaceChildren(h('b', {}, screen.formatBytes(used)), ` / ${screen.formatBytes(limit)}`);
        el.trafficCard.title = `Трафик: ${text}`;
        el.trafficCard.className = `traffic-card tc-limit ${level}`;
        parts.bar.hidden = false;
        parts.fill.dataset.p = String(p);
        if (parts.barShown) {
            parts.fill.style.height = `${p}%`;
        } else {
            // Grows from empty on its first showing.
            parts.barShown = true;
            parts.fill.style.height = '0%';
            screen.scope.frame(() => {
                parts.fill.style.height = `${parts.fill.dataset.p}%`;
            });
        }
    } else {
        el.trafficCard.hidden = true;
        const {parts} = cardOf(screen);
        if (parts) parts.barShown = false;
        return;
    }
    el.trafficCard.hidden = false;
    placeTrafficCard(screen);
    screen.scope.frame(() => placeTrafficCard(screen));
}
