// The core's record of the tunnel, as "tunnel:state" brings it and vpn_status answers it. The core
// watches the service and sends the record whenever it changes, shown window or not.

// Whether a state (the record's, or the main screen's picture of it) is a tunnel up or coming up:
// what a disconnect would end.
export const isUp = (state) => state === 'connected' || state === 'connecting';

// What the tunnel uses, while it is up: {kind, server, name, flag} as texts ('' when the core does
// not know them; the name as the list shows it, without its flag) and since, the start of the
// connection in milliseconds since the epoch (null until the service first answered connected).
// The core keeps it; the page stores none of it.
function tunnelConnection(value) {
    if (value === null || typeof value !== 'object') return null;
    const text = (field) => (typeof field === 'string' ? field : '');
    const since = Number.isSafeInteger(value.since) && value.since > 0 ? value.since : null;
    return {kind: text(value.kind), server: text(value.server), name: text(value.name), flag: text(value.flag), since};
}

// The record read from a payload, every damaged or missing field as the service up and the
// tunnel idle: {state, error, code, block, service, serviceError: {code, message} or null,
// singboxMissing, connection}.
export function tunnelRecord(payload) {
    const value = payload !== null && typeof payload === 'object' ? payload : {};
    const text = (field) => (typeof field === 'string' && field !== '' ? field : null);
    const reason = value.service_error;
    return {
        state: ['idle', 'connecting', 'connected', 'error'].includes(value.state) ? value.state : 'idle',
        error: text(value.error),
        code: text(value.code),
        // The kill switch's block stands: nothing leaves the computer outside the tunnel.
        block: value.block === true,
        // "never": no answer since the client started; "gone": it stopped answering.
        service: ['up', 'never', 'gone'].includes(value.service) ? value.service : 'up',
        serviceError: reason !== null && typeof reason === 'object' ?
            {code: text(reason.code), message: text(reason.message)} : null,
        singboxMissing: value.singbox_missing === true,
        connection: tunnelConnection(value.connection),
    };
}
