// The account view's texts and numbers: the subtitle, the subscription rows, the card note, the
// amounts of the payment history, the TV code and the tunnel settings fields.
import {formatDate, formatNumber, kindLabel} from '../../widgets/format.js';

const isPositive = (value) => typeof value === 'number' && value > 0;

// "ID 1234 · Баланс: 100 ₽ · Бонусы: 50"
export function accountSubtitle(account) {
    const parts = [];
    const id = account?.shm_user_id;
    if (id !== null && id !== undefined) parts.push(`ID ${id}`);
    parts.push(`Баланс: ${formatNumber(account?.balance ?? 0)} ₽`);
    if (isPositive(account?.bonus)) parts.push(`Бонусы: ${formatNumber(account.bonus)}`);
    return parts.join(' · ');
}

export const kSubscriptionKinds = ['wg', 'vless', 'mobile'];

// The subscriptions by kind, WireGuard, VLESS, Mobile; kinds without one and other categories
// are left out.
export function groupServices(services) {
    return kSubscriptionKinds
        .map((kind) => ({kind, label: kindLabel(kind), rows: services.filter((s) => s.category === kind)}))
        .filter((group) => group.rows.length > 0);
}

const kLeadingKind = /^(?:vless|wireguard|wg|mobile)(?![\p{L}\p{N}])\s*[·•∙—-]?\s*/iu;

// A row's title from the service's cleaned name: a leading kind word and its separator go, as the
// group already names the kind.
export function serviceTitle(cleanedName, service) {
    return cleanedName.replace(kLeadingKind, '').trim() || kindLabel(service.category) || service.name ||
        service.category || '';
}

// "до 01.04.2025 · suspended": the expiry and a status other than active, each when present.
export function serviceSubline(service) {
    const parts = [];
    if (service.expire) parts.push(`до ${formatDate(service.expire)}`);
    const status = String(service.status ?? '');
    if (status !== '' && status.toLowerCase() !== 'active') parts.push(status);
    return parts.join(' · ');
}

// What the deletion question calls the service.
export function serviceLabel(service) {
    return kindLabel(service.category) || service.name || service.category || '';
}

// "Привязана карта: Visa •• 4242 · карт: 2."
export function autopayNote(cards) {
    const n = Array.isArray(cards) ? cards.length : 0;
    if (n === 0) return 'Привязанных карт нет.';
    const name = typeof cards[0]?.name === 'string' ? cards[0].name : '';
    return `Привязана карта${name ? `: ${name}` : ''}${n > 1 ? ` · карт: ${n}` : ''}.`;
}

const kPayLogWindowMs = 15 * 60 * 1000;

// A payment date of the backend ("2025-03-01 12:00:00", Moscow time) in ms, or null.
export function moscowTime(date) {
    if (typeof date !== 'string' || date === '') return null;
    const ms = Date.parse(`${date.replace(' ', 'T')}+03:00`);
    return Number.isFinite(ms) ? ms : null;
}

// The amount each payment shows, or null for "Платёж": its own when above 0, else that of the
// started payment in payLog (newest first) nearest its time and less than 15 minutes away; an
// entry serves one payment only, and on equal distance the newer entry wins.
export function paymentAmounts(payments, payLog) {
    const log = Array.isArray(payLog) ?
        payLog.filter((entry) => entry && typeof entry === 'object' && Number.isFinite(entry.ts)) : [];
    const used = new Set();
    return payments.map((payment) => {
        if (isPositive(payment?.amount)) return payment.amount;
        const at = moscowTime(payment?.date);
        if (at === null) return null;
        let best = -1;
        for (let i = 0; i < log.length; i++) {
            if (used.has(i)) continue;
            const distance = Math.abs(log[i].ts - at);
            if (distance < kPayLogWindowMs && (best < 0 || distance < Math.abs(log[best].ts - at))) best = i;
        }
        if (best < 0) return null;
        used.add(best);
        return Number.isFinite(log[best].amount) ? log[best].amount : null;
    });
}

// The TV code as typed: at most 8 digits, shown "1234-5678" past the fourth.
export function tvCode(text) {
    const digits = String(text ?? '').replace(/\D/g, '').slice(0, 8);
    return {digits, shown: digits.length > 4 ? `${digits.slice(0, 4)}-${digits.slice(4)}` : digits};
}

// A settings field's text: empty is null (automatic); otherwise its leading whole number, held
// to min..max; null for text without one (the field then shows its value before).
export function parseSettingField(text, min, max) {
    const trimmed = String(text ?? '').trim();
    if (trimmed === '') return {value: null};
    const number = Number.parseInt(trimmed, 10);
    if (!Number.isFinite(number)) return null;
    return {value: Math.min(max, Math.max(min, number))};
}

// The backend names a payment's state in English ("success"); the row says it in Russian. A state
// this list does not know is shown as the backend gave it.
const kPaymentStates = new Map([
    ['success', 'оплачен'], ['succeeded', 'оплачен'], ['paid', 'оплачен'], ['completed', 'оплачен'],
    ['pending', 'ожидает оплаты'], ['waiting', 'ожидает оплаты'], ['created', 'ожидает оплаты'],
    ['processing', 'обрабатывается'],
    ['failed', 'не прошёл'], ['fail', 'не прошёл'], ['error', 'не прошёл'], ['rejected', 'не прошёл'],
    ['canceled', 'отменён'], ['cancelled', 'отменён'], ['expired', 'истёк'],
    ['refunded', 'возвращён'],
]);

export function paymentStatusText(status) {
    const text = String(status ?? '').trim();
    return kPaymentStates.get(text.toLowerCase()) ?? text;
}
