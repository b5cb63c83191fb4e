// The page's state across runs, in the web view's local storage. The core never reads it. A key
// that cannot be read or parsed counts as absent; a write that fails is dropped silently.

export const storageKeys = Object.freeze({
    dark: 'dark',
    sideWidth: 'side_w',
    selectedKind: 'sel_kind',
    selectedUserServiceId: 'sel_usid',
    selectedServer: 'sel_server',
    wgPrepareUntil: 'wg_prep_until',
    onboardingPending: 'onb_pending',
    onboardingDone: (accountId) => `onb_done:${accountId}`,
    favourites: (accountId) => `favs:${accountId ?? 'anon'}`,
    nodesCachePrefix: 'nodes_cache_',
    nodesCache: (kind, userServiceId) => `nodes_cache_${kind}_${userServiceId ?? 'auto'}`,
    speedtestAt: (code) => `sptest_spd_${code}`,
    splitConfig: 'split_cfg',
    splitAppIcons: 'split_app_icons',
    supportMarker: 'support_marker',
    lastNotificationId: 'notif_last_id',
    bugButtonPosition: 'bug_fab_pos',
    paymentLog: 'pay_log',
    trialUsed: (accountId) => `trial_used:${accountId ?? 'anon'}`,
});

function store() {
    try {
        return globalThis.localStorage ?? null;
    } catch {
        // Reading the property itself throws where storage is denied to the page.
        return null;
    }
}

// The stored text, or null.
export function readText(key) {
    try {
        return store()?.getItem(key) ?? null;
    } catch {
        return null;
    }
}

export function writeText(key, value) {
    try {
        store()?.setItem(key, String(value));
    } catch {
        // Full or denied storage: the page carries on with what it holds in memory.
    }
}

export function removeKey(key) {
    try {
        store()?.removeItem(key);
    } catch {
        // As for writes.
    }
}

// The parsed value, or null when the key is absent or its text is not JSON.
export function readJson(key) {
    const text = readText(key);
    if (text === null) return null;
    try {
        return JSON.parse(text);
    } catch {
        return null;
    }
}

export function writeJson(key, value) {
    let text;
    try {
        text = JSON.stringify(value);
    } catch {
        return;
    }
    if (text !== undefined) writeText(key, text);
}

export function removeKeysWithPrefix(prefix) {
    const storage = store();
    if (!storage) return;
    try {
        // Collected first: removing while walking by index would skip keys.
        const doomed = [];
        for (let i = 0; i < storage.length; i++) {
            const key = storage.key(i);
            if (key !== null && key.startsWith(prefix)) doomed.push(key);
        }
        for (const key of doomed) storage.removeItem(key);
    } catch {
        // As for writes.
    }
}
