// The fake shell behind the page's bridge: installed into the page before its scripts run, it
// plays scripted replies and records every message the page sends.

// Runs in the page (serialised into an init script, so it refers to nothing outside itself).
// script maps "cmd:<command>" or "op:<operation>" to a step, or to {replies: [step, …]} used in
// order (the last repeats). A step is
//   {reply}            resolves with the value
//   {error}            rejects with that value (a string, as the shell's layer above sees it)
//   {errorObject}      rejects with an Error of that message, as WebKit does
//   {fail: {code, message}}        a failed command as the shell answers it: the JSON text of
//   {failObject: {code, message}}  {code, message}, as text or inside an Error (WebKit)
//   {hold: true}       waits until the test releases it (release() in harness.js)
//   {noReply: true}    the handler answers nothing (not a promise)
// and may carry {after: ms}: the answer comes that many milliseconds later by the page's clock
// (Playwright's, when the test installed it). functions maps the same keys to a function of the
// arguments run in the page; it yields the reply (or a promise of it) or throws the error.
// Unscripted messages reply null. script.noBridge leaves the page without a bridge.
// script.watch plays the core's watch of the tunnel: once vpn_connect or vpn_disconnect has
// answered a state name, "tunnel:state" follows with that state (the service up, nothing else
// set), as the core sends it after each tunnel command.
// script.trackTimers records the page's live intervals, time-outs and animation frames in
// window.__fakeBridge.timers (see liveTimers).
export function installFakeBridge(script, functions = {}) {
    const sent = [];
    const held = {};
    const chimes = [];
    const counts = {};
    window.__fakeBridge = {sent, held, chimes, script};

    if (script.trackTimers) {
        // id -> {kind, ms}; a time-out or frame leaves when it has run or is cancelled.
        const timers = new Map();
        window.__fakeBridge.timers = timers;
        const wrap = (setName, clearName, kind, once) => {
            const set = window[setName].bind(window);
            const clear = window[clearName].bind(window);
            window[setName] = (fn, ms, ...rest) => {
                const key = {};
                const run = once ? (...args) => {
                    timers.delete(key.id);
                    return typeof fn === 'function' ? fn(...args) : undefined;
                } : fn;
                key.id = `${kind}:${set(run, ms, ...rest)}`;
                timers.set(key.id, {kind, ms: ms ?? 0});
                return Number(key.id.slice(kind.length + 1));
            };
            window[clearName] = (id) => {
                timers.delete(`${kind}:${id}`);
                clear(id);
            };
        };
        wrap('setInterval', 'clearInterval', 'interval', false);
        wrap('setTimeout', 'clearTimeout', 'timeout', true);
        wrap('requestAnimationFrame', 'cancelAnimationFrame', 'frame', true);
    }

    // The page's audio is recorded, not played: each tone's frequency and start offset from the
    // context's opening (the context's clock runs on while a loaded machine schedules the tones).
    const RealAudioContext = window.AudioContext;
    if (RealAudioContext) {
        window.AudioContext = class extends RealAudioContext {
            constructor(...args) {
                super(...args);
                this.openedAt = this.currentTime;
            }

            createOscillator() {
                const oscillator = super.createOscillator();
                const start = oscillator.start.bind(oscillator);
                oscillator.start = (when = 0) => {
                    chimes.push({frequency: oscillator.frequency.value, offset: Math.round((when - this.openedAt) * 1000)});
                    start(when);
                };
                return oscillator;
            }
        };
    }
    if (script.noBridge) return;

    // A later turn that the page's fake clock does not hold back.
    const channel = new MessageChannel();
    const queue = [];
    channel.port1.onmessage = () => queue.shift()?.();
    const later = (fn) => {
        queue.push(fn);
        channel.port2.postMessage(null);
    };
    // Resolves once every reply on its way has been delivered, those that the delivered ones
    // brought about included (each turn ends with the page's reaction to it).
    window.__fakeBridge.settled = () => new Promise((resolve) => {
        const check = () => (queue.length === 0 ? resolve() : later(check));
        later(check);
    });

    const postMessage = (message) => {
        const key = message.cmd !== undefined ? `cmd:${message.cmd}` : `op:${message.op}`;
        sent.push({...structuredClone(message), at: Date.now()});
        const entry = window.__fakeBridge.script[key];
        const index = counts[key] = (counts[key] ?? 0) + 1;
        let step = entry ?? {reply: null};
        if (Array.isArray(entry?.replies)) step = entry.replies[Math.min(index, entry.replies.length) - 1];
        if (step.noReply) return undefined;
        return new Promise((resolveReply, reject) => {
            const tunnelCommand = message.cmd === 'vpn_connect' || message.cmd === 'vpn_disconnect';
            const resolve = (value) => {
                resolveReply(value);
                if (!window.__fakeBridge.script.watch || !tunnelCommand || typeof value !== 'string') return;
                later(() => window.__velka_emit?.('tunnel:state', {
                    state: value, error: null, code: null, block: false, service: 'up', service_error: null,
                    singbox_missing: false,
                }));
            };
            const settle = () => {
                if (functions[key]) {
                    try {
                        Promise.resolve(functions[key](message.args ?? {})).then(resolve, reject);
                    } catch (error) {
                        reject(error);
                    }
                } else if (step.hold) {
                    (held[key] ??= []).push({resolve, reject, args: message.args});
                } else if ('error' in step) {
                    reject(step.error);
                } else if ('errorObject' in step) {
                    reject(new Error(step.errorObject));
                } else if ('fail' in step) {
                    reject(JSON.stringify(step.fail));
                } else if ('failObject' in step) {
                    reject(new Error(JSON.stringify(step.failObject)));
                } else {
                    resolve(step.reply);
                }
            };
            if (step.after > 0) setTimeout(() => later(settle), step.after);
            else later(settle);
        });
    };
    window.webkit = {messageHandlers: {velka: {postMessage}}};
}

// Messages the page sent, with every key whose value is undefined shown as "<undefined>", so a
// key that should have been left out cannot hide. {times: true} keeps the page-clock time of each.
export function sentMessages(page, {times = false} = {}) {
    return page.evaluate(
        (times) => window.__fakeBridge.sent.map(({at, ...message}) => {
            const args = message.args ?? {};
            return {
                ...message,
                args: Object.fromEntries(
                    Object.entries(args).map(
                        ([key, value]) => [key, value === undefined ? '<undefined>' : value]),
                    ),
                ...(times ? {at} : {}),
            };
        }),
        times);
}

// The commands (by name) the page sent, in order.
export async function sentCommands(page, name) {
    const sent = await sentMessages(page);
    return sent.filter((m) => m.cmd !== undefined && (name === undefined || m.cmd === name));
}

// The operations (window, notices, emit) the page sent, in order.
export async function sentOps(page) {
    return (await sentMessages(page)).filter((m) => m.op !== undefined);
}

// Settles the oldest held reply of key ("cmd:auth_state") with {reply} or {error}.
export async function release(page, key, outcome) {
    const ok = await page.evaluate(([key, outcome]) => {
        const entry = window.__fakeBridge.held[key]?.shift();
        if (!entry) return false;
        if ('error' in outcome) entry.reject(outcome.error);
        else entry.resolve(outcome.reply);
        return true;
    }, [key, outcome]);
    if (!ok) throw new Error(`release: nothing of ${key} is held`);
}

// How many replies of key are held.
export function heldCount(page, key) {
    return page.evaluate((key) => window.__fakeBridge.held[key]?.length ?? 0, key);
}

// Changes the script of one key from now on.
export function rescript(page, key, step) {
    return page.evaluate(([key, step]) => {
        window.__fakeBridge.script[key] = step;
    }, [key, step]);
}

// A core event, delivered as the shell does.
export function emitCoreEvent(page, name, payload) {
    return page.evaluate(([name, payload]) => window.__velka_emit(name, payload), [name, payload]);
}

// The core's record of the tunnel (the payload of "tunnel:state" and the reply of vpn_status):
// the service up and the tunnel idle, with fields replaced.
export function tunnelRecord(fields = {}) {
    return {
        state: 'idle', error: null, code: null, block: false, service: 'up', service_error: null,
        singbox_missing: false, connection: null, ...fields,
    };
}

// The core tells the page what the tunnel is: "tunnel:state" with tunnelRecord(fields).
export function emitTunnelState(page, fields = {}) {
    return emitCoreEvent(page, 'tunnel:state', tunnelRecord(fields));
}

// A failed command's text as the shell sends it.
export const failureText = (code, message) => JSON.stringify({code, message});

// The page's live timers (with script.trackTimers): [{kind: "interval"|"timeout"|"frame", ms}].
export function liveTimers(page) {
    return page.evaluate(() => [...window.__fakeBridge.timers.values()]);
}

// Returns once the fake bridge's replies on their way have arrived and the page has taken them
// in, the replies to what they made it send included. They come in a later turn of the page,
// which a loaded machine may hold back past the test's next look.
export function settleReplies(page) {
    return page.evaluate(() => window.__fakeBridge?.settled?.()).catch((error) => {
        // A document that went away meanwhile has no replies left to wait for.
        if (!/context was destroyed|navigat/i.test(String(error))) throw error;
    });
}

// Waits (in real time, polling from here: the page's own timers may be faked) until the page has
// sent count commands named name. A test with a faked clock waits so before moving time, so the
// timers it means are there.
export async function untilSent(page, name, count = 1, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
        const n = await page.evaluate(
            (name) => window.__fakeBridge.sent.filter((m) => m.cmd === name || m.op === name).length, name);
        if (n >= count) return;
        if (Date.now() > deadline) throw new Error(`untilSent: ${name} sent ${n} times, waited for ${count}`);
        await new Promise((resolve) => setTimeout(resolve, 15));
    }
}
