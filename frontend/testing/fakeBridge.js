// The fake shell behind the page's bridge: installed into the page before its scripts run, it
// plays scripted replies and records every message the page sends.

// Runs in the page (serialised into an init script, so it refers to nothing outside itself).
// script maps "cmd:<command>" or "op:<operation>" to {reply}, {error} (rejects with that value),
// {errorObject} (rejects with an Error of that message, as WebKit does) or {noReply}.
// Unscripted messages reply null. script.noBridge leaves the page without a bridge.
export function installFakeBridge(script) {
    const sent = [];
    window.__fakeBridge = {sent};
    if (script.noBridge) return;
    const postMessage = (message) => {
        sent.push(structuredClone(message));
        const key = message.cmd !== undefined ? `cmd:${message.cmd}` : `op:${message.op}`;
        const step = script[key] ?? {reply: null};
        if (step.noReply) return undefined;
        // Replies settle on a later turn, as the shell's do.
        return new Promise((resolve, reject) => {
            setTimeout(() => {
                if ('error' in step)
                    reject(step.error);
                else if ('errorObject' in step)
                    reject(new Error(step.errorObject));
                else
                    resolve(step.reply);
            });
        });
    };
    window.webkit = {messageHandlers: {velka: {postMessage}}};
}

// Messages the page sent, with every key whose value is undefined shown as "<undefined>", so a
// key that should have been left out cannot hide.
export function sentMessages(page) {
    return page.evaluate(
        () => window.__fakeBridge.sent.map((message) => {
            const args = message.args ?? {};
            return {
                ...message,
                args: Object.fromEntries(
                    Object.entries(args).map(
                        ([key, value]) => [key, value === undefined ? '<undefined>' : value]),
                    ),
            };
        }),
    );
}
