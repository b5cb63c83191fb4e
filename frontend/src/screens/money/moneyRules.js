// The money rules the main screen, the payment dialog and the account view share: which tariff
// renews a service, what is missing for it, how close the end is, and whether a payment arrived.
// Pure functions of the records the core answers (snake_case keys).

// Expiry warning: 72 hours or less left counts as expiring.
export const kExpiringMs = 72 * 3600 * 1000;

// A date-time text as milliseconds since the epoch, or null when absent or unparsable.
export function dateMs(text) {
    if (typeof text !== 'string' || text === '') return null;
    const ms = Date.parse(text);
    return Number.isFinite(ms) ? ms : null;
}

const finiteOr = (value, fallback) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);

// A trial-like tariff never prices a renewal.
export function isTrialTariff(tariff) {
    if (!tariff || typeof tariff !== 'object') return false;
    if (tariff.is_trial === true) return true;
    if (/тестов|пробн|триал|trial/i.test(String(tariff.name ?? ''))) return true;
    return finiteOr(tariff.cost, Infinity) <= 5 && finiteOr(tariff.period, Infinity) < 1;
}

export function normalizeTariffName(text) {
    return String(text ?? '').trim().toLowerCase().replace(/\s+/g, ' ');
}

// Whether a service of kind is a trial still running at now: not expired, not marked otherwise
// than active, and named as a trial (a trial tariff's name, or a trial's own word).
export function hasActiveTrial(services, tariffs, kind, now) {
    const trialNames = new Set((Array.isArray(tariffs) ? tariffs : []).filter(isTrialTariff)
        .map((tariff) => normalizeTariffName(tariff.name)));
    return (Array.isArray(services) ? services : []).some((service) => {
        if (service?.category !== kind) return false;
        const status = String(service.status ?? '');
        if (status !== '' && !/^activ/i.test(status)) return false;
        const ends = dateMs(service.expire);
        if (ends !== null && ends <= now) return false;
        return trialNames.has(normalizeTariffName(service.name)) || isTrialTariff({name: service.name});
    });
}

// Whole roubles still missing to renew the service called name (else the cheapest paid tariff of
// category) from balance plus bonus; null when no tariff matches.
export function renewalShortfall(name, category, account, tariffs) {
    const paid = (Array.isArray(tariffs) ? tariffs : []).filter(
        (tariff) => tariff && typeof tariff === 'object' && !isTrialTariff(tariff) &&
            Number.isFinite(Number(tariff.cost)));
    let tariff = null;
    if (name) {
        const wanted = normalizeTariffName(name);
        tariff = paid.find((candidate) => normalizeTariffName(candidate.name) === wanted) ?? null;
    }
    if (!tariff && category) {
        for (const candidate of paid) {
            if (candidate.kind === category && (!tariff || Number(candidate.cost) < Number(tariff.cost))) tariff = candidate;
        }
    }
    if (!tariff) return null;
    const money = finiteOr(account?.balance, 0) + finiteOr(account?.bonus, 0);
    // Rounded to a millionth first, so that 300 − 100.1 does not become 200 and a hair.
    const missing = Math.round((Number(tariff.cost) - money) * 1e6) / 1e6;
    return Math.max(0, Math.ceil(missing));
}

// The selected service: by id, else the first of the kind.
export function selectedServiceOf(services, kind, userServiceId) {
    const list = Array.isArray(services) ? services : [];
    return list.find((service) => userServiceId != null && service?.user_service_id === userServiceId) ??
        list.find((service) => kind && service?.category === kind) ?? null;
}

// {kind: "none" | "ok" | "expired" | "expiring", msLeft, lackRub} of the selected service.
export function expiryState(services, account, tariffs, kind, userServiceId, now) {
    const service = selectedServiceOf(services, kind, userServiceId);
    if (!service && !account) return {kind: 'none'};
    const ends = dateMs(service?.expire || account?.expires_at);
    if (ends === null) return {kind: 'ok'};
    const left = ends - now;
    const lackRub = renewalShortfall(
        service?.name ?? account?.active_service_name, service?.category ?? kind, account, tariffs);
    if (left <= 0) return {kind: 'expired', lackRub};
    if (left <= kExpiringMs) return {kind: 'expiring', msLeft: left, lackRub};
    return {kind: 'ok'};
}

// An expiring subscription that the money already covers is never prompted.
export function shouldPromptExpiring(state) {
    return state?.kind === 'expiring' && (state.lackRub === null || state.lackRub === undefined || state.lackRub > 0);
}

export function formatTimeLeft(ms) {
    if (!(ms >= 3600000)) return 'менее часа';
    const days = Math.floor(ms / 86400000);
    const hours = Math.floor((ms % 86400000) / 3600000);
    return days >= 1 ? `${days} дн. ${hours} ч.` : `${hours} ч.`;
}

// What a payment is compared against: the account and the payment history before it.
export function snapshotOf(account, payments) {
    return {
        balance: finiteOr(account?.balance, 0),
        expMs: dateMs(account?.expires_at) ?? 0,
        active: account?.state === 'active',
        payIds: new Set((Array.isArray(payments) ? payments : []).map((payment) => payment?.id)),
    };
}

// True when the new account or payment list shows a payment since the snapshot. A balance rise
// counts from more than 0.009 ₽, compared in millionths so that float noise decides nothing.
export function paymentDetected(snapshot, account, payments) {
    if (account && typeof account === 'object') {
        const rise = Math.round((finiteOr(account.balance, 0) - snapshot.balance) * 1e6);
        if (rise > 9000) return true;
        const ends = dateMs(account.expires_at);
        if (ends !== null && ends > snapshot.expMs) return true;
        if (!snapshot.active && account.state === 'active') return true;
    }
    if (Array.isArray(payments)) {
        return payments.some((payment) => payment && typeof payment === 'object' &&
            !snapshot.payIds.has(payment.id) && finiteOr(payment.amount, 0) > 0);
    }
    return false;
}
