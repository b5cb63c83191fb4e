// Events between the core and the page: listeners by event name, fed by the bridge.
import {onCoreEvent, post} from './bridge.js';

const listeners = new Map();

function dispatch(name, payload) {
    const current = listeners.get(name);
    if (!current) return;
    // A snapshot, so a listener that stops itself or adds another does not upset this delivery.
    for (const entry of [...current]) {
        if (!current.has(entry)) continue;
        try {
            entry.handler(payload);
        } catch (error) {
            // One faulty screen must not keep the event from the others.
            console.error(`listener of ${name} failed`, error);
        }
    }
}

onCoreEvent(dispatch);

// Calls handler(payload) for every event of this name until the returned function is called.
export function listen(name, handler) {
    let current = listeners.get(name);
    if (!current) {
        current = new Set();
        listeners.set(name, current);
    }
    // Wrapped so that one handler registered twice is two subscriptions, each stopped on its own.
    const entry = {handler};
    current.add(entry);
    return () => {
        current.delete(entry);
        if (current.size === 0 && listeners.get(name) === current) listeners.delete(name);
    };
}

// Sends an event to every web view of the client, this page included.
export function emit(name, payload) { return post({op: 'emit', args: {event: name, payload}}); }
