// Texts of dates, money, durations, sizes and location names, and the checks of sign-up input, as
// every screen shows them.

// "2025-03-07T10:00:00Z" → "07.03.2025"; other texts keep their first ten characters.
export function formatDate(text) {
    if (!text) return '';
    const head = String(text).slice(0, 10);
    const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(head);
    return match ? `${match[3]}.${match[2]}.${match[1]}` : head;
}

const kRegionalIndicators = /[\u{1F1E6}-\u{1F1FF}]/gu;

// A location's name as the backend lists it, shown beside its round flag: without flag symbols
// and without the own-location mark "(твой)" (the first one), blanks collapsed.
export function cleanLocationName(name) {
    return String(name).replace(kRegionalIndicators, '').replace(/\s*\(твой\)\s*/, ' ')
        .replace(/\s+/g, ' ').trim();
}

// The first eight digits of text as a number, or null when it has none.
export function parseReferrerId(text) {
    const digits = String(text ?? '').replace(/\D/g, '').slice(0, 8);
    return digits ? Number(digits) : null;
}

export const kEmailRejected =
    'Такой email не подойдёт: допустимы только латиница, цифры и символы @ . _ - (без «+», кириллицы и пробелов).';

// null when text is empty or only Latin letters, digits, "@", ".", "_" and "-"; else the message.
export function checkEmail(text) {
    const value = String(text ?? '');
    return value === '' || /^[A-Za-z0-9@._-]+$/.test(value) ? null : kEmailRejected;
}

const ruNumber = new Intl.NumberFormat('ru-RU');

export function formatNumber(value) { return ruNumber.format(Number(value) || 0); }

// 1234 → "1 234 ₽" with the locale's group separator.
export function formatRub(amount) { return `${formatNumber(amount)} ₽`; }

// Bonuses: 1 bonus = 1 ₽.
export function formatBonus(amount) { return `${formatNumber(amount)} Б`; }

// The form of a noun after a whole count n: forms = [one, few, many], as in 1 домен, 3 домена,
// 5 доменов (11–14 take the third).
export function pluralRu(n, [one, few, many]) {
    const count = Math.abs(Math.trunc(Number(n) || 0));
    const lastTwo = count % 100;
    const last = count % 10;
    if (lastTwo >= 11 && lastTwo <= 14) return many;
    if (last === 1) return one;
    return last >= 2 && last <= 4 ? few : many;
}

// "3 домена": the count in the ru-RU number format and the noun's form for it.
export function formatCount(n, forms) { return `${formatNumber(n)} ${pluralRu(n, forms)}`; }

const two = (n) => String(n).padStart(2, '0');

// Milliseconds as "HH:MM:SS"; hours run past 24.
export function formatDuration(ms) {
    const s = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
    return `${two(Math.floor(s / 3600))}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
}

const kByteUnits = ['Б', 'КБ', 'МБ', 'ГБ', 'ТБ'];

// 1536 → "1.5 КБ", 10240 → "10 КБ"; negative counts as 0.
export function formatBytes(bytes) {
    let value = Math.max(0, Number(bytes) || 0);
    let unit = 0;
    while (value >= 1024 && unit < kByteUnits.length - 1) {
        value /= 1024;
        unit++;
    }
    const number = unit > 0 && value < 10 ? value.toFixed(1) : String(Math.round(value));
    return `${number} ${kByteUnits[unit]}`;
}

export const kindLabels = Object.freeze({wg: 'WireGuard', vless: 'VLESS', mobile: 'Mobile'});

// A kind's display name; another kind is shown by its own text.
export function kindLabel(kind) { return Object.hasOwn(kindLabels, kind) ? kindLabels[kind] : String(kind ?? ''); }
