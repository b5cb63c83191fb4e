// The core's record of the tunnel, as "tunnel:state" brings it and vpn_status answers it. The core
// watches the service and sends the record whenever it changes, shown window or not.

// The record read from a payload, every damaged or missing field as the service up and the
// tunnel idle: {state, error, code, block, service, serviceError: {code, message} or null,
// singboxMissing}.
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
    };
}
