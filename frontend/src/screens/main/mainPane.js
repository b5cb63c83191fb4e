// What the connection area shows under the segment, redrawn on every state change, account load
// and kind switch.
import {accountLoaded, renderAccountLoading, renderKindOffer, renderSubscriptionBar} from './money.js';
import {renderTrafficCard} from './trafficCard.js';

function holdsSelectedKind(state) {
    return !state.selectedKind || state.services.some((service) => service.category === state.selectedKind);
}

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
    if (!accountLoaded(screen)) {
        showHero(false);
        el.noSub.hidden = false;
        renderAccountLoading(screen);
        return;
    }
    if (holdsSelectedKind(state)) {
        showHero(true);
        renderSubscriptionBar(screen);
        el.noSub.hidden = true;
        return;
    }
    showHero(false);
    el.noSub.hidden = false;
    renderKindOffer(screen);
}
