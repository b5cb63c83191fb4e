// The page's own faults reach the client's log "app" through the core's log_page_error: console
// errors and unhandled rejections, one call each, with the message and the place in the page's code
// only. The log goes into support bundles, so nothing else of the page (the arguments logged after
// the message, the values of a rejection that is no error) ever leaves it. The core bounds the
// rate.
import {appCommands} from './commands.js';

// "velka://app/assets/index-abc.js:12:34" of a stack's frame `at` (0: the innermost), or "".
const kFrame = /((?:velka|https?):\/\/[^\s()@]+:\d+:\d+)/g;

function placeIn(stack, at) {
    return [...String(stack ?? '').matchAll(kFrame)][at]?.[1] ?? '';
}

let sending = false;

function send(message, location) {
    // A failure of the command itself would only come back here: it is dropped.
    if (sending) return;
    sending = true;
    try {
        appCommands.logPageError(String(message ?? ''), String(location ?? '')).catch(() => {});
    } finally {
        sending = false;
    }
}

// A thrown or rejected value as a message: an error's name and message; anything else only its
// kind, since its content is the page's data.
function describe(reason) {
    if (reason instanceof Error) return [`${reason.name}: ${reason.message}`, placeIn(reason.stack, 0)];
    return [`${reason === null ? 'null' : typeof reason} rejected`, ''];
}

// Once per page load.
export function reportPageErrors() {
    window.addEventListener('error', (event) => {
        const place = event.filename ? `${event.filename}:${event.lineno}:${event.colno}` : '';
        send(event.error instanceof Error ? describe(event.error)[0] : String(event.message ?? 'error'), place);
    });
    window.addEventListener('unhandledrejection', (event) => {
        send(...describe(event.reason));
    });
    const consoleError = console.error.bind(console);
    console.error = (...args) => {
        consoleError(...args);
        // The page's own words come first ("ota check failed"); what follows may be data.
        const [first] = args;
        const message = typeof first === 'string' ? first : first instanceof Error ? describe(first)[0] : 'console error';
        // Frame 0 is this wrapper, frame 1 its caller.
        send(message, placeIn(new Error().stack, 1));
    };
}
