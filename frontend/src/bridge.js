// The page's only transport to the client shell. Everything above this file (commands, events,
// window and notification calls) goes through `post` and `onCoreEvent`, so a test or another
// shell replaces only what is described here.
//
// Contract with the shell (GTK 3 + WebKitGTK 4.1):
//
// Page -> shell: one script-message handler with reply, registered under the name "velka".
//   window.webkit.messageHandlers.velka.postMessage(message) returns a Promise.
//   message is one of:
//     {cmd: "<command>", args: {...}}  a command of the core's command table, by its snake_case
//                                      name; args is an object with camelCase keys, {} when the
//                                      command has none; a key whose value is absent is left out.
//     {op: "<operation>", args: {...}} a framework operation, checked against the page's
//                                      permission set; the page uses:
//         "emit"                            {event, payload}  send an event to every web view,
//                                                             the sending page included
//         "window_minimize"                 {}
//         "window_close"                    {}
//         "window_start_dragging"           {}
//         "notification_permission_granted" {}               -> true / false
//         "notification_request_permission" {}               -> "granted" / "denied" / "default"
//         "notification_show"               {title, body}
//   The shell answers with webkit_script_message_reply_return_value() carrying the reply as a
//   JavaScript value (built from the reply's JSON text, e.g. jsc_value_new_from_json), or fails
//   with webkit_script_message_reply_return_error_message() carrying the error string. WebKit may
//   hand that string over wrapped in an Error; the page always sees the plain string.
//
// Shell -> page: events are delivered by evaluating
//     window.__velka_emit("<event name>", <payload as a JSON literal, or nothing>)
//   in the page (webkit_web_view_evaluate_javascript). The function exists once the main script
//   has run; an event that no listener waits for is dropped.

const kHandlerName = 'velka';

export const kNoBridgeError = 'velka bridge unavailable';
export const kNoReplyError = 'velka bridge gave no reply';

// WebKit rejects with an Error whose message is the shell's text; a fake or a future shell may
// reject with the text itself. Anything else still reaches the page as text.
export function rejectionText(reason) {
    if (typeof reason === 'string') return reason;
    if (reason !== null && typeof reason === 'object' && typeof reason.message === 'string') {
        return reason.message;
    }
    try {
        return String(reason);
    } catch {
        return 'unknown error';
    }
}

function handler() { return globalThis.webkit?.messageHandlers?.[kHandlerName]; }

// Sends one message and yields the shell's reply; every failure becomes a rejection with text,
// never a synchronous throw, so callers handle one path.
export function post(message) {
    let pending;
    try {
        const target = handler();
        if (!target || typeof target.postMessage !== 'function') {
            return Promise.reject(kNoBridgeError);
        }
        pending = target.postMessage(message);
    } catch (error) {
        return Promise.reject(rejectionText(error));
    }
    // A handler registered without reply answers nothing; that must not read as success.
    if (!pending || typeof pending.then !== 'function') return Promise.reject(kNoReplyError);
    return Promise.resolve(pending).catch((reason) => Promise.reject(rejectionText(reason)));
}

let coreEventSink = () => {};

// The dispatcher above registers itself here; there is exactly one.
export function onCoreEvent(sink) { coreEventSink = sink; }

globalThis.__velka_emit = (name, payload) => {
    if (typeof name !== 'string') return;
    coreEventSink(name, payload);
};
