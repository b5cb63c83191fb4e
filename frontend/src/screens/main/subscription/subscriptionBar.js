// The subscription bar under the ring: shown while the end of the selected service is within 5
// days (or past) and the money does not already renew it. The notifications card shares its place
// and is seen only while the bar stays hidden.
import {h} from '../../../widgets/dom.js';
import {formatDate, formatRub} from '../../../widgets/format.js';
import {hasServiceOfKind} from '../../../widgets/kinds.js';
import {poseNowAndThen} from '../../../widgets/motion.js';
import {dateMs, renewalShortfall, selectedServiceOf} from '../../money/moneyRules.js';

import {privateState} from '../screenState.js';

const kBarWindowMs = 5 * 86400000;
const kDayMs = 86400000;
// The purchase button's pulse: a glow in three steps every eight seconds, the first 0.6 s after it
// shows.
const kPulse = {first: 600, every: 8000, step: 320, poses: ['half', 'full', 'half']};

const pulse = privateState(() => ({stop: null}));

// The purchase button pulses, or no longer.
function setPulse(screen, on) {
    const state = pulse(screen);
    screen.el.extendBtn.classList.toggle('pulse', on);
    if (on && !state.stop) {
        state.stop = poseNowAndThen(screen.scope, screen.el.extendBtn, kPulse);
    } else if (!on && state.stop) {
        state.stop();
        state.stop = null;
    }
}

// Whole roubles still missing to renew the selected service, or null when no tariff matches.
export function shortfall(state) {
    const service = selectedServiceOf(state.services, state.selectedKind, state.selectedServiceId);
    return renewalShortfall(service?.name ?? state.subscription?.active_service_name,
                            service?.category ?? state.selectedKind, state.subscription, state.tariffs);
}

// The card's visibility: the bar allows it, and the card holds a notification.
export function setNotificationCardVisible(screen, allowed) {
    screen.el.notifCard.hidden = !(allowed && screen.state.notifCards.length > 0);
}

// The bar under the ring while the end is within 5 days (or past) and the money does not already
// renew it; otherwise the notifications card may take its place.
export function renderSubscriptionBar(screen) {
    const {el, state} = screen;
    const record = state.subscription;
    const hideBar = (cardMayShow) => {
        el.subbar.hidden = true;
        setPulse(screen, false);
        setNotificationCardVisible(screen, cardMayShow);
    };
    if (!record || !hasServiceOfKind(state.services, state.selectedKind)) {
        hideBar(false);
        return;
    }
    const service = selectedServiceOf(state.services, state.selectedKind, state.selectedServiceId);
    const dateText = service?.expire || record.expires_at;
    const ends = dateMs(dateText);
    const left = ends === null ? null : ends - Date.now();
    const lack = shortfall(state);
    if (left === null || left > kBarWindowMs || (left > 0 && lack !== null && lack <= 0)) {
        hideBar(true);
        return;
    }
    el.subbar.hidden = false;
    setNotificationCardVisible(screen, false);
    const active = left > 0;
    el.subT1.replaceChildren(active ? 'Подписка активна' : 'Подписка истекла');
    el.subT1.classList.toggle('is-danger', !active);
    // A date stands here: without one there is no bar.
    const when = [`до ${formatDate(dateText)}`];
    if (active) {
        const soon = left <= kDayMs ? 'истекает сегодня' : `истекает через ${Math.ceil(left / kDayMs)} дн`;
        when.push(' · ', h('b', {class: 'sub-soon'}, soon));
    }
    let line;
    if (!active && lack !== null && lack <= 0) line = 'На балансе достаточно средств — подписка продлится автоматически';
    else if (lack > 0) line = ['Не хватает ', h('b', {}, formatRub(lack)), ' — пополните баланс, подписка продлится автоматически'];
    else if (active) line = 'Пополните баланс — подписка продлится автоматически';
    else line = 'Пополните баланс, чтобы продолжить';
    el.subT2.replaceChildren(...when, h('br'), h('span', {class: 'sub-line'}, line));
    el.extendBtn.replaceChildren(lack > 0 ? `Пополнить ${formatRub(lack)}` : 'Пополнить');
    el.extendBtn.hidden = false;
    setPulse(screen, true);
}
