// What the connection area shows under the segment: the hero with the subscription bar, or in noSub
// the loading text, the failure with its retry, or the offer for a kind the user holds no service
// of; and the traffic card beside them. A tunnel up keeps the hero, whatever the account holds, so
// that it is seen and can be disconnected.
import {isUp} from '../../../core/tunnel.js';
import {kindLogos} from '../../../widgets/brandArt.js';
import {h} from '../../../widgets/dom.js';
import {kindLabel} from '../../../widgets/format.js';
import {iconSvg} from '../../../widgets/icons.js';

import {accountLoadFailed, isAccountLoaded, openPayment, retryAccountLoad} from './account.js';
import {renderSubscriptionBar} from './subscriptionBar.js';
import {renderTrafficCard} from './trafficCard.js';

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

function holdsSelectedKind(state) {
    return !state.selectedKind || state.services.some((service) => service.category === state.selectedKind);
}

// A tunnel up, coming up or going down is shown on the ring.
const tunnelShown = (state) => isUp(state.connState) || state.connState === 'disconnecting';

export function renderMainPane(screen) {
    const {el, state} = screen;
    renderTrafficCard(screen);
    const showHero = (shown) => {
        el.hero.hidden = !shown;
        if (!shown) {
            el.subbar.hidden = true;
            el.serviceSel.hidden = true;
            el.notifCard.hidden = true;
        }
    };
    if (!isAccountLoaded(screen)) {
        showHero(false);
        el.noSub.hidden = false;
        renderAccountLoading(screen);
        return;
    }
    if (holdsSelectedKind(state) || tunnelShown(state)) {
        showHero(true);
        renderSubscriptionBar(screen);
        el.noSub.hidden = true;
        return;
    }
    showHero(false);
    el.noSub.hidden = false;
    renderKindOffer(screen);
}

// What noSub shows before the first load, or after a failed one, with its retry.
function renderAccountLoading(screen) {
    const {el} = screen;
    if (!accountLoadFailed(screen)) {
        el.noSub.replaceChildren(h('div', {class: 'muted-note nosub-loading'}, 'Загрузка…'));
        return;
    }
    el.noSub.replaceChildren(
        h('div', {class: 'nosub-failed'}, 'Не удалось загрузить данные. Проверьте соединение.'),
        h('button', {class: 'btn-cta', type: 'button', onclick: () => retryAccountLoad(screen)}, 'Повторить'));
}

function kindIcon(kind) {
    const logo = Object.hasOwn(kindLogos, kind) ? kindLogos[kind]() : iconSvg('shield', 38);
    logo.setAttribute('width', '38');
    logo.setAttribute('height', '38');
    return logo;
}

// The offer for a kind the user holds no service of.
function renderKindOffer(screen) {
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
