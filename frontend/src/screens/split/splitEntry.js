// The checks of one split-tunnel entry as the user types it: program names, domain names and
// IPv4 addresses or networks. Pure text functions, shared by the view and its tests.

export const kAppPathError = 'Только имя программы, без пути — например, firefox-esr';
export const kDomainError = 'Укажите домен вида example.com';
export const kIpError = 'Укажите IPv4 или подсеть — например, 1.2.3.4 или 1.2.3.0/24';

const kMaxDomainLength = 253;
const kDomainShape = /^[a-z0-9](?:[a-z0-9.-]*[a-z0-9])?$/;
const kIpv4Shape = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})(?:\/(\d{1,2}))?$/;

// The tunnel matches a program by the base name of its file as the system names it (Debian's
// Firefox is "firefox-esr"), so any bare name goes, with or without an ending such as ".exe";
// a path (either slash) is refused. Kept as typed.
function checkApp(text) {
    if (/[\\/]/.test(text)) return {value: text, error: kAppPathError};
    return {value: text, error: null};
}

// Lower-cased; a leading "*." goes first, then a scheme, then everything from the first "/".
// The order matters: "https://*.example.com" keeps its star and is refused.
function checkDomain(text) {
    let name = text.toLowerCase();
    if (name.startsWith('*.')) name = name.slice(2);
    name = name.replace(/^https?:\/\//, '');
    const slash = name.indexOf('/');
    if (slash >= 0) name = name.slice(0, slash);
    const ok = name.length <= kMaxDomainLength && name.includes('.') && kDomainShape.test(name);
    return ok ? {value: name, error: null} : {value: text, error: kDomainError};
}

// Kept as typed: no prefix is added and leading zeros or host bits stay.
function checkIp(text) {
    const match = kIpv4Shape.exec(text);
    const ok = match !== null && match.slice(1, 5).every((group) => Number(group) <= 255) &&
        (match[5] === undefined || Number(match[5]) <= 32);
    return {value: text, error: ok ? null : kIpError};
}

const kCheckers = {apps: checkApp, domains: checkDomain, ips: checkIp};

// kind: "apps", "domains" or "ips". Yields {value: the text to store, error: null or the message}.
export function validateSplitEntry(kind, text) {
    const trimmed = String(text ?? '').trim();
    const check = kCheckers[kind];
    if (!check) throw new TypeError(`validateSplitEntry: unknown list ${kind}`);
    return check(trimmed);
}
