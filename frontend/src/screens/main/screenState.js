// The main screen's state: the fields its features share. Each field has one owner, the feature that
// changes it, and a topic that is announced when it changes, so that every feature showing it draws
// again without knowing who changed it. What a feature keeps for itself stays out of this table, in
// its own module (privateState).

// [field]: {owner, topic (null: read when needed, never drawn from), initial value or its maker}
export const kScreenFields = Object.freeze({
    appName: {owner: 'main', topic: null, initial: 'Velka VPN'},
    settings: {owner: 'main', topic: 'settings', initial: () => ({kill_switch: false, wg_mtu: null})},
    connState: {owner: 'connection', topic: 'conn', initial: 'idle'},
    connectBusy: {owner: 'connection', topic: null, initial: false},
    selectedKind: {owner: 'locations', topic: 'selection', initial: null},
    selectedServiceId: {owner: 'locations', topic: 'selection', initial: null},
    selectedServer: {owner: 'locations', topic: 'selection', initial: ''},
    autoServer: {owner: 'locations', topic: 'selection', initial: true},
    nodeList: {owner: 'locations', topic: 'nodes', initial: () => []},
    // The location search's text, lower case and trimmed (locationSearch.js).
    searchText: {owner: 'locations', topic: 'search', initial: ''},
    subscription: {owner: 'subscription', topic: 'account', initial: null},
    services: {owner: 'subscription', topic: 'account', initial: () => []},
    tariffs: {owner: 'subscription', topic: 'account', initial: () => []},
    // The server check's results by location code. Its owner changes them in place while a check
    // runs and sets the record again when the list is due to show them (at most once a frame).
    checks: {
        owner: 'servercheck',
        topic: 'checks',
        initial: () => ({
            pingByCode: new Map(),
            speedByCode: new Map(),
            testStatus: new Map(),
            testRunning: false,
            measuringCodes: new Set(),
        }),
    },
    // The newest notifications of the card, at most four.
    notifCards: {owner: 'notifications', topic: 'notices', initial: () => []},
});

export const kScreenTopics = Object.freeze(
    [...new Set(Object.values(kScreenFields).map(({topic}) => topic).filter(Boolean))]);

// The shared state of one screen, with values for some fields (the rest start as the table says).
// Fields are read as properties and changed only with set(patch), which writes them and then runs,
// once each and in the order they subscribed, the renders of every topic the patch touched. A
// render may set fields itself; those topics are announced at once, inside the outer set.
// on(topics, render) subscribes render to one topic or a list of them until scope ends.
export function createScreenState(scope, values = {}) {
    const current = Object.create(null);
    for (const [name, {initial}] of Object.entries(kScreenFields)) {
        current[name] = Object.hasOwn(values, name) ? values[name] : typeof initial === 'function' ? initial() : initial;
    }
    for (const name of Object.keys(values)) {
        if (!Object.hasOwn(kScreenFields, name)) throw new Error(`screen state: no field ${name}`);
    }
    // [{topics: Set, render}], in the order of subscription.
    let subscribers = [];

    function set(patch) {
        const entries = Object.entries(patch);
        // A patch with a field that does not exist changes nothing.
        for (const [name] of entries) {
            if (!Object.hasOwn(kScreenFields, name)) throw new Error(`screen state: no field ${name}`);
        }
        const touched = new Set();
        for (const [name, value] of entries) {
            current[name] = value;
            const {topic} = kScreenFields[name];
            if (topic) touched.add(topic);
        }
        if (touched.size === 0) return;
        for (const entry of subscribers) {
            // One that unsubscribed during this announcement is left out.
            if (entry.live && [...entry.topics].some((topic) => touched.has(topic))) entry.render();
        }
    }

    function on(topics, render) {
        const list = Array.isArray(topics) ? topics : [topics];
        for (const topic of list) {
            if (!kScreenTopics.includes(topic)) throw new Error(`screen state: no topic ${topic}`);
        }
        const entry = {topics: new Set(list), render, live: true};
        subscribers = [...subscribers, entry];
        return scope.add(() => {
            entry.live = false;
            subscribers = subscribers.filter((other) => other !== entry);
        });
    }

    const state = {set, on};
    for (const name of Object.keys(kScreenFields)) {
        Object.defineProperty(state, name, {get: () => current[name], enumerable: true});
    }
    return Object.freeze(state);
}

// A feature's own fields on a screen, made by make(screen) on first use and gone with the screen.
export function privateState(make) {
    const byScreen = new WeakMap();
    return (screen) => {
        let own = byScreen.get(screen);
        if (!own) {
            own = make(screen);
            byScreen.set(screen, own);
        }
        return own;
    };
}
