// The page's only transport to the client shell. Everything above this file (commands, events,
// window and notification calls) goes through `post` and `onCoreEvent`, so a test or another
// shell replaces only what is described here.
//
// Contract with the shell (GTK 3 + WebKitGTK 4.1, 2.40 or later):
//
// Page -> shell: one script-message handler with reply, registered in the page's main script
// world under the name "velka" (webkit_user_content_manager_register_script_message_handler_
// with_reply). The page calls
//     window.webkit.messageHandlers.velka.postMessage(message)
// which returns a Promise. message is one of:
//     {cmd: "<command>", args: {...}}  a command of the core's command table by its snake_case
//                                      name; args is an object with camelCase keys, {} when
//                                      the command takes none; a key the caller left undefined
//                                      is not sent, null is sent as null.
//     {op: "<operation>", args: {...}} a framework operation, checked against the page's
//                                      permission set. The page uses:
//         "emit"                            {event, payload}  deliver the event to every web view
//                                                             of the client, this one included
//         "window_minimize"                 {}               (minimised, or hidden to the
//                                                             tray where nothing minimises)
//         "window_can_minimize"             {}               reply true or false: whether
//                                                             "window_minimize" can do anything;
//                                                             changes come as the event
//                                                             "window:can-minimize" (true, false)
//         "window_close"                    {}               (the shell hides the window)
//         "window_start_dragging"           {}
//         "notification_permission_granted" {}               reply true or false
//         "notification_request_permission" {}               reply "granted", "denied", "default"
//         "notification_show"               {title, body}
// The shell reads the message as JSON (jsc_value_to_json) and answers exactly once:
//     success: webkit_script_message_reply_return_value() with the reply as a JavaScript value
//              (jsc_value_new_from_json of the reply's JSON text, in the message value's context);
//              null when the reply is null.
//     failure: webkit_script_message_reply_return_error_message() with the error text. WebKit
//              rejects the page's Promise with an Error whose message is that text. A failed
//              command's text is the JSON object {"code": "<code>" or null, "message": "<text
//              for the user>"}; an operation's is plain text. The layer above always sees a
//              CommandError (below), whatever the text was.
// Replies may come later and in any order (the reply object is kept with
// webkit_script_message_reply_ref and answered on the main thread).
//
// Shell -> page: an event of the core is delivered by evaluating, in the main world,
//     window.__velka_emit?.("<event name>", <payload as a JSON literal, or nothing>)
// (webkit_web_view_evaluate_javascript). The function exists once the main script has run; an
// event that arrives earlier, or that no listener waits for, is dropped.
//
// Serving: the page is loaded from velka://app/index.html; its files come from the embedded
// dist/ folder by exact path ("/index.html", "/assets/..."), and anything else is not found.
// Local storage belongs to the origin velka://app, which must never change. Types follow the
// extension (text/html, text/javascript, text/css, image/svg+xml, image/webp, image/png), and
// every answer carries the header
//     Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'
//     'unsafe-inline'; img-src 'self' data:; font-src 'self'; connect-src 'none';
//     base-uri 'none'; form-action 'none'

const kHandlerName = 'velka';

const kNoBridgeError = 'velka bridge unavailable';
const kNoReplyError = 'velka bridge gave no reply';

// WebKit rejects with an Error whose message is the shell's text; another transport may
// reject with the text itself. Anything else still reaches the page as text.
function rejectionText(reason) {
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

// A failure as the page handles it: the core's code (one of errorCodes.js, or null) and the text
// to show. Frozen, and its string is the text, so a screen that shows String(error) shows words.
function commandError(code, message) {
    return Object.freeze({code, message, toString: () => message});
}

// The shell's text of a failure as a CommandError: the command's JSON object when the text is
// one, anything else (an operation's text, a transport's) with no code.
function parseFailure(text) {
    if (text.startsWith('{')) {
        try {
            const value = JSON.parse(text);
            if (value !== null && typeof value === 'object' && typeof value.message === 'string' &&
                (value.code === null || typeof value.code === 'string')) {
                return commandError(value.code, value.message);
            }
        } catch {
            // Not the command's object: the text as it came.
        }
    }
    return commandError(null, text);
}

// True when error is a CommandError carrying code.
export function hasCode(error, code) {
    return typeof code === 'string' && error !== null && typeof error === 'object' && error.code === code;
}

// Sends one message and yields the shell's reply; every failure becomes a rejection with a
// CommandError, never a synchronous throw, so callers handle one path.
export function post(message) {
    let pending;
    try {
        const target = handler();
        if (!target || typeof target.postMessage !== 'function') {
            return Promise.reject(commandError(null, kNoBridgeError));
        }
        pending = target.postMessage(message);
    } catch (error) {
        return Promise.reject(commandError(null, rejectionText(error)));
    }
    // A handler registered without reply answers nothing; that must not read as success.
    if (!pending || typeof pending.then !== 'function') return Promise.reject(commandError(null, kNoReplyError));
    return Promise.resolve(pending).catch((reason) => Promise.reject(parseFailure(rejectionText(reason))));
}

let coreEventSink = () => {};

// The dispatcher above registers itself here; there is exactly one.
export function onCoreEvent(sink) { coreEventSink = sink; }

globalThis.__velka_emit = (name, payload) => {
    if (typeof name !== 'string') return;
    coreEventSink(name, payload);
};
