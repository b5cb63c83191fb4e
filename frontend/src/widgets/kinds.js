// Protocol kinds and services as the main screen offers them. Pure functions of the service
// and tariff lists the core answers.
import {formatDate} from './format.js';

export const kKindOrder = Object.freeze(['wg', 'vless', 'mobile']);

// The kinds of the services, then of the tariffs: "wg", "vless", "mobile" first when present, then
// every other kind in the order first met.
export function offeredKinds(services, tariffs) {
    const met = [];
    const add = (kind) => {
        if (typeof kind === 'string' && kind !== '' && !met.includes(kind)) met.push(kind);
    };
    for (const service of Array.isArray(services) ? services : []) add(service?.category);
    for (const tariff of Array.isArray(tariffs) ? tariffs : []) add(tariff?.kind);
    return [...kKindOrder.filter((kind) => met.includes(kind)), ...met.filter((kind) => !kKindOrder.includes(kind))];
}

export function hasServiceOfKind(services, kind) {
    return Boolean(kind) && (Array.isArray(services) ? services : []).some((service) => service?.category === kind);
}

export function servicesOfKind(services, kind) {
    return (Array.isArray(services) ? services : []).filter((service) => service?.category === kind);
}

const kRegionalIndicators = /[\u{1F1E6}-\u{1F1FF}]/gu;

// A service name without flag emoji and with white space collapsed.
export function cleanServiceName(name) {
    return String(name ?? '').replace(kRegionalIndicators, '').replace(/\s+/g, ' ').trim();
}

// "VLESS Германия" until 07.03.2025, 3 days left → "Германия · до 07.03.2025 · 3 дн".
export function serviceOptionLabel(service, now) {
    const cleaned = cleanServiceName(service?.name);
    const bare = cleaned.replace(/^(?:vless|wireguard|wg|mobile)\b\s*/i, '').trim();
    let label = bare || cleaned;
    const expire = service?.expire;
    if (typeof expire === 'string' && expire !== '') {
        label += ` · до ${formatDate(expire)}`;
        const ends = Date.parse(expire);
        if (Number.isFinite(ends)) {
            const days = Math.ceil((ends - now) / 86400000);
            label += days < 0 ? ' · истекла' : ` · ${days} дн`;
        }
    }
    return label;
}
