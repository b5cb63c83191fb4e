// A lifetime: every timer, interval, core-event subscription and element listener of a screen,
// view or dialog is made through its scope, and dispose() undoes them all, so nothing outlives
// what made it. A disposed scope makes nothing: a late step of a finished screen stays inert.
import {listen as listenCore} from '../core/events.js';

export function createScope() {
    const cleanups = new Set();
    let disposed = false;

    // Registers undo and yields a function that runs it once and forgets it.
    function track(undo) {
        const entry = () => {
            if (!cleanups.delete(entry)) return;
            undo();
        };
        cleanups.add(entry);
        return entry;
    }

    const scope = {
        get disposed() { return disposed; },

        // Runs fn every ms milliseconds; yields a function that stops it.
        every(ms, fn) {
            if (disposed) return () => {};
            const id = setInterval(fn, ms);
            return track(() => clearInterval(id));
        },

        // Runs fn once after ms milliseconds; yields a function that cancels it.
        after(ms, fn) {
            if (disposed) return () => {};
            let stop;
            const id = setTimeout(() => {
                stop();
                fn();
            }, ms);
            stop = track(() => clearTimeout(id));
            return stop;
        },

        // Runs fn on the next animation frame.
        frame(fn) {
            if (disposed) return () => {};
            let stop;
            const id = requestAnimationFrame(() => {
                stop();
                fn();
            });
            stop = track(() => cancelAnimationFrame(id));
            return stop;
        },

        // A core event: handler(payload) until the scope ends.
        listen(name, handler) {
            if (disposed) return () => {};
            return track(listenCore(name, handler));
        },

        // An element, document or window listener.
        on(target, type, handler, options) {
            if (disposed) return () => {};
            target.addEventListener(type, handler, options);
            return track(() => target.removeEventListener(type, handler, options));
        },

        // Any other clean-up (removing an element, a view's registerCleanup).
        add(fn) {
            if (disposed) {
                fn();
                return () => {};
            }
            return track(fn);
        },

        // A scope that ends with this one, or earlier on its own.
        child() {
            const inner = createScope();
            const stop = scope.add(() => inner.dispose());
            inner.add(stop);
            return inner;
        },

        // Undoes everything, newest first; one failing clean-up does not keep the others.
        dispose() {
            if (disposed) return;
            disposed = true;
            for (const entry of [...cleanups].reverse()) {
                try {
                    entry();
                } catch (error) {
                    console.warn('clean-up failed', error);
                }
            }
            cleanups.clear();
        },
    };
    return scope;
}

// A pause that ends with the scope: a flow of a disposed scope never wakes up.
export const sleep = (scope, ms) => new Promise((resolve) => scope.after(ms, resolve));

// "Only the newest answer counts": begin() before a request yields a test that is still true
// when no later begin() (or invalidate()) happened meanwhile.
export function createLatest() {
    let generation = 0;
    return {
        begin() {
            const mine = ++generation;
            return () => mine === generation;
        },
        invalidate() { generation++; },
    };
}
