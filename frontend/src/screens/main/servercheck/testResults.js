// The numbers behind the server check's cells: speed levels, ping classes, the gauge's arc, the
// single measurement's cooldown and the count-up curve.

export const kGaugeScale = 200;
export const kMeasureCooldownMs = 30 * 60 * 1000;
export const kCountUpMs = 1100;

// The half ring of radius 15 the gauge draws: its length is the dash array.
const kArcLength = 15 * Math.PI;
export const kArcDash = kArcLength.toFixed(2);

export function speedLevel(mbps) {
    if (mbps >= 100) return 'l4';
    if (mbps >= 50) return 'l3';
    if (mbps >= 20) return 'l2';
    return 'l1';
}

export function pingClass(ms) {
    if (ms <= 115) return 'good';
    if (ms <= 400) return 'mid';
    return 'bad';
}

// The fill's dash offset for mbps on the gauge's scale: the full arc length for 0, none for the
// scale and above.
export function gaugeOffset(mbps) {
    const share = Math.min(1, Math.max(0, (Number(mbps) || 0) / kGaugeScale));
    return (kArcLength * (1 - share)).toFixed(2);
}

// Whole minutes, rounded up, until a location may be measured again; 0 when it may now. A stamp
// that is not a time, or lies in the future (the clock was set back), counts as none: it would
// otherwise block measuring for longer than the cooldown.
export function cooldownMinutesLeft(stampText, now) {
    const stamp = stampText === null || stampText === undefined || stampText === '' ? NaN : Number(stampText);
    if (!Number.isFinite(stamp) || stamp > now) return 0;
    const left = kMeasureCooldownMs - (now - stamp);
    return left > 0 ? Math.ceil(left / 60000) : 0;
}

// The value a gauge counting up to target shows elapsed ms after it began (ease-out cubic); the
// end shows target exactly.
export function countUpValue(target, elapsed) {
    const p = Math.min(1, Math.max(0, elapsed / kCountUpMs));
    return p >= 1 ? target : target * (1 - (1 - p) ** 3);
}
