// Watching for a payment made in the browser: a snapshot of the account before it, then a check
// (one now, or one every 4,000 ms up to 45 times) whether the account or the payment history moved.
import {appCommands} from '../../core/commands.js';

import {paymentDetected, snapshotOf} from './moneyRules.js';

const kPollMs = 4000;
const kPollChecks = 45;

// The account (fresh, else the record given) and the payment history (else none), in turn.
export async function paymentSnapshot(account) {
    let current = account;
    try {
        const fresh = await appCommands.getSubscription(true);
        if (fresh && typeof fresh === 'object') current = fresh;
    } catch {
        // The record the dialog was opened with stands in.
    }
    let payments = [];
    try {
        const list = await appCommands.paymentsHistory();
        if (Array.isArray(list)) payments = list;
    } catch {
        // An empty history.
    }
    return snapshotOf(current, payments);
}

// A watch in scope for the account record account. onFound runs once, on the first check that
// finds a payment; onGiveUp when the 45th check of a poll found nothing.
export function createPaymentWatch(scope, account, {onFound, onGiveUp}) {
    let snapshot = null;
    let found = false;
    let poll = 0;
    let stopPoll = null;
    paymentSnapshot(account).then((taken) => {
        snapshot ??= taken;
    });

    async function detected() {
        if (!snapshot) {
            const taken = await paymentSnapshot(account);
            snapshot ??= taken;
            return false;
        }
        const [current, payments] = await Promise.all([
            appCommands.getSubscription(true).catch(() => null),
            appCommands.paymentsHistory().catch(() => null),
        ]);
        return paymentDetected(snapshot, current, payments);
    }

    function succeed() {
        if (found || scope.disposed) return;
        found = true;
        stopPoll?.();
        onFound();
    }

    // One check; true when it found the payment.
    async function checkNow() {
        const hit = await detected();
        if (hit) succeed();
        return hit;
    }

    // (Re)starts the poll: a new payment page restarts it, never doubles it.
    function startPoll() {
        stopPoll?.();
        const mine = ++poll;
        let checks = 0;
        stopPoll = scope.every(kPollMs, async () => {
            checks++;
            const last = checks >= kPollChecks;
            if (last) stopPoll();
            const hit = await checkNow();
            if (!hit && last && !found && mine === poll && !scope.disposed) onGiveUp();
        });
    }

    return {checkNow, startPoll, get found() { return found; }};
}
