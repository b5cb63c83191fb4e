// The account record on the main screen: subscription, services and tariffs loaded together, the
// record alone after the user picked another kind or service, everything again after a payment;
// and the payment and referral dialogs, each a chunk loaded on first use.
import {appCommands} from '../../../core/commands.js';
import {hasServiceOfKind, offeredKinds} from '../../../widgets/kinds.js';
import {createLatest, sleep} from '../../../widgets/scope.js';
import {privateState} from '../screenState.js';

// Whether a load has succeeded yet, whether the last load before that failed, and the newest load.
const accountOf = privateState(() => ({loaded: false, loadFailed: false, loads: createLatest()}));

export const isAccountLoaded = (screen) => accountOf(screen).loaded;
export const accountLoadFailed = (screen) => accountOf(screen).loadFailed;

// Subscription, services and tariffs together; before the first success up to three more tries
// (300, 600, 900 ms), then the failure pane. Only the newest load acts on its answers. After a
// load the locations follow the account (the kind, the service, the list).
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
    if (record && Array.isArray(services)) {
        account.loaded = true;
        account.loadFailed = false;
    }
    const patch = {};
    if (record) patch.subscription = record;
    if (Array.isArray(services)) patch.services = services.filter((service) => service && typeof service === 'object');
    if (Array.isArray(tariffs)) patch.tariffs = tariffs.filter((tariff) => tariff && typeof tariff === 'object');
    state.set(patch);
    if (!account.loaded) {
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
    await screen.loadLocations(fresh);
}

// "Повторить" of the failure pane.
export function retryAccountLoad(screen) {
    accountOf(screen).loadFailed = false;
    screen.renderMainPane();
    loadAccountData(screen);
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
}

// After a payment, a trial or a promo code: everything fresh, and the paid kind when it is held;
// then the connection's state is applied again (the ring, the tray and the timers follow).
export async function reloadAfterPayment(screen, kind) {
    const {state} = screen;
    if (screen.scope.disposed) return;
    await loadAccountData(screen, 0, true);
    if (screen.scope.disposed) return;
    if (kind && kind !== state.selectedKind && offeredKinds(state.services, state.tariffs).includes(kind) &&
        hasServiceOfKind(state.services, kind)) {
        await screen.switchKind(kind, true);
        if (screen.scope.disposed) return;
    }
    screen.applyConnState();
}

// --- The dialogs, each a chunk loaded on first use ---------------------------------------------

export async function openPayment(screen, kind, tariffsFirst) {
    try {
        const payment = await import('../../money/payment.js');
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

export async function openReferral(screen) {
    try {
        const referral = await import('../../money/referral.js');
        if (!screen.scope.disposed) referral.openReferral(screen.state.subscription);
    } catch (error) {
        console.error('referral dialog failed', error);
    }
}
