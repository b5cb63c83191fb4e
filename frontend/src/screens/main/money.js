// The account record on the main screen: where balance, bonus and the end of the subscription come
// from (subscription, services and tariffs), the balance and bonus chips, the subscription bar,
// the pane for a kind the user holds no service of, and the payment context of the prompts.
import {appCommands} from '../../core/commands.js';
import {kindLogos} from '../../widgets/brandArt.js';
import {h} from '../../widgets/dom.js';
import {formatBonus, formatDate, formatRub, kindLabel} from '../../widgets/format.js';
import {iconSvg} from '../../widgets/icons.js';
import {hasServiceOfKind, offeredKinds} from '../../widgets/kinds.js';
import {createLatest, sleep} from '../../widgets/scope.js';
import {dateMs, expiryState, renewalShortfall, selectedServiceOf} from '../money/moneyRules.js';
import {openTopupDialog} from '../money/topup.js';

import {renderRingLabel, setConnState} from './connection.js';
import {chooseKindAfterLoad, loadFavourites, loadNodeList, renderKindSegment, renderServiceSelect, switchKind} from './locations.js';
import {privateState} from './screenState.js';
import {renderTrafficCard} from './trafficCard.js';

const kBarWindowMs = 5 * 86400000;
const kDayMs = 86400000;

const kKindSentences = Object.freeze({
    wg: [
        'Самый быстрый протокол с минимальным пингом — работает по UDP.',
        'Лучший выбор для онлайн-игр, видеозвонков и всего, где важны скорость отклика и стабильность связи.',
        'Минус: его проще обнаружить и заблокировать в сетях со строгой фильтрацией.',
    ],
    vless: [
        'Самый универсальный протокол: больше всего стран и локаций.',
        'Отличная маскировка — трафик похож на обычный сайт, поэтому надёжно обходит блокировки.',
        'Работает по TCP — задержка чуть выше и для игр подходит хуже, зато проходит там, где остальное не работает.',
    ],
    mobile: [
        'Это VLESS в режиме «белого списка»: через VPN идут только нужные сайты, остальное — напрямую.',
        'Создан для мобильного интернета (SIM-карта оператора), где обычные настройки часто не проходят.',
        'Берите, если на мобильном другие протоколы работают нестабильно.',
    ],
});

// The account's own fields on a screen: whether a load has succeeded yet, whether the last load
// before that failed, and the newest load.
const accountOf = privateState(() => ({loaded: false, loadFailed: false, loads: createLatest()}));

// Whether the screen has had a full account load.
export const accountLoaded = (screen) => accountOf(screen).loaded;

export function setupMoney(screen) {
    accountOf(screen);
    // The bar decides whether the notifications card is seen, so it follows the card list too.
    screen.state.on('notices', () => renderSubscriptionBar(screen));
    screen.scope.on(screen.el.extendBtn, 'click', () => openTopupDialog(shortfall(screen.state), paymentContext(screen)));
}

// The expiry state of the selected kind and service now.
export function expiryOfSelection(screen) {
    const {state} = screen;
    return expiryState(state.services, state.subscription, state.tariffs, state.selectedKind, state.selectedServiceId, Date.now());
}

function shortfall(state) {
    const service = selectedServiceOf(state.services, state.selectedKind, state.selectedServiceId);
    return renewalShortfall(service?.name ?? state.subscription?.active_service_name,
                            service?.category ?? state.selectedKind, state.subscription, state.tariffs);
}

// --- The dialogs, each a chunk loaded on first use ---------------------------------------------

async function openPayment(screen, kind, tariffsFirst) {
    try {
        const payment = await import('../money/payment.js');
        if (screen.scope.disposed) return;
        payment.openPayment(screen.state.subscription, (paidKind) => reloadAfterPayment(screen, paidKind), kind, tariffsFirst);
    } catch (error) {
        console.error('payment dialog failed', error);
    }
}

// What the prompts and the top-up dialog need of the screen.
export function paymentContext(screen) {
    return {
        sub: screen.state.subscription,
        onPaid: () => reloadAfterPayment(screen),
        openTopupWindow: () => openPayment(screen, null, false),
    };
}

export function openPaymentFromChip(screen) {
    openPayment(screen, null, false);
}

export async function openReferralFromChip(screen) {
    try {
        const referral = await import('../money/referral.js');
        if (!screen.scope.disposed) referral.openReferral(screen.state.subscription);
    } catch (error) {
        console.error('referral dialog failed', error);
    }
}

// --- Loading -----------------------------------------------------------------------------------

// Subscription, services and tariffs together; before the first success up to three more tries
// (300, 600, 900 ms), then the failure pane. Only the newest load acts on its answers.
export async function loadAccountData(screen, attempt = 0, fresh = false) {
    const {state} = screen;
    const account = accountOf(screen);
    const current = account.loads.begin();
    const live = () => !screen.scope.disposed && current();
    const [subscription, services, tariffs] = await Promise.all([
        appCommands.getSubscription(fresh, state.selectedKind ?? undefined, state.selectedServiceId ?? undefined).catch(() => null),
        appCommands.getServices(fresh).catch(() => null),
        appCommands.getTariffs().catch(() => null),
    ]);
    if (!live()) return;
    const record = subscription && typeof subscription === 'object' && !Array.isArray(subscription) ? subscription : null;
    if (record) {
        state.set({subscription: record});
        loadFavourites(screen, record.shm_user_id);
    }
    if (Array.isArray(services)) state.set({services: services.filter((service) => service && typeof service === 'object')});
    if (Array.isArray(tariffs)) state.set({tariffs: tariffs.filter((tariff) => tariff && typeof tariff === 'object')});
    if (record && Array.isArray(services)) {
        account.loaded = true;
        account.loadFailed = false;
    } else if (!account.loaded) {
        if (attempt < 3) {
            screen.renderMainPane();
            await sleep(screen.scope, 300 * (attempt + 1));
            if (live()) await loadAccountData(screen, attempt + 1, fresh);
            return;
        }
        account.loadFailed = true;
        screen.renderMainPane();
        return;
    }
    if (state.subscription) renderMoneyChips(screen);
    chooseKindAfterLoad(screen);
    renderKindSegment(screen);
    renderServiceSelect(screen);
    screen.renderMainPane();
    if (hasServiceOfKind(state.services, state.selectedKind)) await loadNodeList(screen, fresh);
}

// The account record alone, after the user picked another kind or service.
export async function refreshAccount(screen) {
    const {state} = screen;
    let record = null;
    try {
        record = await appCommands.getSubscription(false, state.selectedKind ?? undefined, state.selectedServiceId ?? undefined);
    } catch {
        return;
    }
    if (screen.scope.disposed || !record || typeof record !== 'object') return;
    state.set({subscription: record});
    renderMoneyChips(screen);
}

// After a payment, a trial or a promo code: everything fresh, and the paid kind when it is held.
export async function reloadAfterPayment(screen, kind) {
    const {state} = screen;
    if (screen.scope.disposed) return;
    await loadAccountData(screen, 0, true);
    if (screen.scope.disposed) return;
    if (kind && kind !== state.selectedKind && offeredKinds(state.services, state.tariffs).includes(kind) &&
        hasServiceOfKind(state.services, kind)) {
        await switchKind(screen, kind, true);
        if (screen.scope.disposed) return;
    }
    setConnState(screen, state.connState);
}

// --- Drawing -----------------------------------------------------------------------------------

export function renderMoneyChips(screen) {
    const {el, state} = screen;
    const record = state.subscription;
    if (!record) return;
    const inView = !el.viewContent.hidden;
    if (record.balance !== null && record.balance !== undefined) {
        el.balanceChip.replaceChildren(iconSvg('wallet', 16), h('span', {class: 'tnum'}, formatRub(record.balance)), iconSvg('plus', 14));
        el.balanceChip.hidden = inView;
    }
    if (typeof record.bonus === 'number' && record.bonus > 0) {
        el.bonusChip.replaceChildren(formatBonus(record.bonus));
        el.bonusChip.hidden = inView;
    } else {
        el.bonusChip.hidden = true;
    }
    renderSubscriptionBar(screen);
    renderTrafficCard(screen);
    renderRingLabel(screen);
}

// The notifications card shares the bar's place: it is seen while the bar allows it and holds a
// notification.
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
        el.extendBtn.classList.remove('pulse');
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
    el.extendBtn.classList.add('pulse');
}

// What noSub shows before the first load, or after a failed one, with its retry.
export function renderAccountLoading(screen) {
    const {el} = screen;
    const account = accountOf(screen);
    if (!account.loadFailed) {
        el.noSub.replaceChildren(h('div', {class: 'muted-note nosub-loading'}, 'Загрузка…'));
        return;
    }
    el.noSub.replaceChildren(
        h('div', {class: 'nosub-failed'}, 'Не удалось загрузить данные. Проверьте соединение.'),
        h('button', {
            class: 'btn-cta',
            type: 'button',
            onclick: () => {
                account.loadFailed = false;
                screen.renderMainPane();
                loadAccountData(screen);
            },
        }, 'Повторить'));
}

function kindIcon(kind) {
    const logo = Object.hasOwn(kindLogos, kind) ? kindLogos[kind]() : iconSvg('shield', 38);
    logo.setAttribute('width', '38');
    logo.setAttribute('height', '38');
    return logo;
}

// The offer for a kind the user holds no service of.
export function renderKindOffer(screen) {
    const {el, state} = screen;
    const kind = state.selectedKind;
    const label = kindLabel(kind);
    el.noSub.replaceChildren(h('div', {class: 'nosub-offer'},
        h('div', {class: 'nosub-icon'}, kindIcon(kind)),
        h('div', {class: 'nosub-title'}, label),
        h('div', {class: 'nosub-text'}, (kKindSentences[kind] ?? []).join(' ')),
        h('div', {class: 'nosub-none'}, `У вас пока нет подписки ${label} — оформите, чтобы пользоваться.`),
        h('button', {
            id: 'nosubBuy',
            class: 'btn-cta',
            type: 'button',
            onclick: () => openPayment(screen, kind, true),
        }, `Оформить ${label}`)));
}
