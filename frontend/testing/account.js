// A signed-in main screen for the browser tests: a demo account (subscription, services, tariffs,
// locations per kind) as the fake bridge answers it, and the screen opened past its splash with
// the connect gate open.
import {tunnelRecord, untilSent} from './fakeBridge.js';
import {finishAnimations, screenshot} from './harness.js';

export const kDay = 86400000;
export const kHour = 3600000;
export const kGiB = 1024 ** 3;

// A date-time that many milliseconds after the page's now when the reply is made: a clocked tab's
// clock goes on from one test to the next, so the tests' dates are relative.
export const inMs = (ms) => ({$in: ms});

export function demoSubscription(fields = {}) {
    return {
        state: 'active',
        expires_at: inMs(30 * kDay),
        shm_user_id: 4242,
        active_category: 'vless',
        active_service_name: 'VLESS Стандарт',
        balance: 350,
        bonus: 0,
        trial_available: false,
        support_url: null,
        traffic_used_bytes: null,
        traffic_limit_bytes: null,
        ...fields,
    };
}

export function demoServices(expire = inMs(30 * kDay)) {
    return [
        {category: 'vless', name: 'VLESS Стандарт', user_service_id: 11, expire, status: 'ACTIVE'},
        {category: 'wg', name: 'WireGuard Стандарт', user_service_id: 12, expire, status: 'ACTIVE'},
    ];
}

export function demoTariffs() {
    return [
        {id: 1, name: 'VLESS Стандарт', descr: null, cost: 199, period: 1, kind: 'vless', is_trial: false},
        {id: 2, name: 'WireGuard Стандарт', descr: null, cost: 249, period: 1, kind: 'wg', is_trial: false},
        {id: 3, name: 'Mobile Стандарт', descr: null, cost: 299, period: 1, kind: 'mobile', is_trial: false},
        {id: 4, name: 'Пробный VLESS', descr: null, cost: 0, period: 0.1, kind: 'vless', is_trial: true},
        {id: 5, name: 'Пробный Mobile', descr: null, cost: 0, period: 0.1, kind: 'mobile', is_trial: true},
    ];
}

export function demoNodes() {
    return {
        vless: [
            {code: 'de-1', name: '🇩🇪 Германия', flag: '🇩🇪', count: 3},
            {code: 'nl-1', name: '🇳🇱 Нидерланды', flag: '🇳🇱', count: 2},
            {code: 'fi-1', name: '🇫🇮 Финляндия', flag: '🇫🇮', count: 1},
        ],
        wg: [
            {code: 'wg-fi', name: '🇫🇮 Helsinki', flag: '🇫🇮', count: 1},
            {code: 'wg-de', name: '🇩🇪 Berlin (твой)', flag: '🇩🇪', count: 1},
            {code: 'wg-nl', name: '🇳🇱 Amsterdam AWG', flag: '🇳🇱', count: 1},
        ],
        mobile: [{code: 'mb-ru', name: '🇷🇺 Москва', flag: '🇷🇺', count: 1}],
    };
}

// Replaces every {$in: ms} of the data at path in the page (the reply is made there).
const kRelative = `const fix = (v) => Array.isArray(v) ? v.map(fix) : v && typeof v === 'object' ?
    (Object.hasOwn(v, '$in') ? new Date(Date.now() + v.$in).toISOString() :
        Object.fromEntries(Object.entries(v).map(([k, x]) => [k, fix(x)]))) : v;`;
const dataReply = (path) => ({fn: new Function('args', `${kRelative}
    const data = window.__fakeBridge.script['data:account'].reply;
    const value = ${path};
    if (value && Object.hasOwn(value, '$error')) throw value.$error;
    if (value && Object.hasOwn(value, '$hold')) {
        return new Promise((resolve) => (window.__heldData ??= []).push(() => resolve(fix(value.$hold))));
    }
    return fix(value);`)});

// The bridge's script of the account. The replies come from "data:account" ({subscription,
// services, tariffs, nodes by kind}); setAccount changes it in an open page. A value {$error}
// answers that error instead, a value {$hold: reply} waits for releaseData.
export function accountScript({subscription = demoSubscription(), services = demoServices(), tariffs = demoTariffs(),
                               nodes = demoNodes()} = {}) {
    return {
        'data:account': {reply: {subscription, services, tariffs, nodes}},
        'cmd:get_subscription': dataReply('data.subscription'),
        'cmd:get_services': dataReply('data.services'),
        'cmd:get_tariffs': dataReply('data.tariffs'),
        'cmd:get_nodes': dataReply('data.nodes[args.prefer] ?? []'),
        'cmd:vpn_status': {reply: tunnelRecord()},
        watch: true,
    };
}

// Changes parts of the account the page's next commands answer.
export function setAccount(page, patch) {
    return page.evaluate((patch) => Object.assign(window.__fakeBridge.script['data:account'].reply, patch), patch);
}

// Opens the signed-in main screen in a clocked tab: past the splash, gate open, account loaded;
// dark starts it in the dark theme.
export async function openMainScreen(rig, script = {}, {storage = {}, account = {}, dark = false, waitFor = '#ring:not(.gated)'} = {}) {
    const opened = await rig.open('/index.html', {
        'cmd:auth_state': {reply: true},
        'cmd:ota_check': {reply: null},
        ...accountScript(account),
        ...script,
    }, {clock: true, storage: dark ? {...storage, dark: '1'} : storage});
    await untilSent(opened.page, 'ota_check');
    await opened.page.clock.runFor(1400);
    if (waitFor) {
        await opened.page.locator(waitFor).waitFor();
        // Sent once the status poll runs: the start routine is through.
        await untilSent(opened.page, 'flush_pending_feedback');
    }
    return opened;
}

// Answers the oldest reply held by a {$hold} value.
export async function releaseData(page) {
    const released = await page.evaluate(() => {
        const next = window.__heldData?.shift();
        next?.();
        return Boolean(next);
    });
    if (!released) throw new Error('releaseData: nothing is held');
}

// The screen's local storage as an object.
export function storageOf(page) {
    return page.evaluate(() => Object.fromEntries(Object.keys(localStorage).map((key) => [key, localStorage.getItem(key)])));
}

// Switches the theme through the title bar's button (also under an open dialog).
export function toggleTheme(page) {
    return page.evaluate(() => document.getElementById('themeBtn').click());
}

// Screenshots of the page as it stands, in the light theme and the dark one, named `name`-light
// and `name`-dark; the theme is left as it was.
export async function shotsInBothThemes(page, name) {
    await finishAnimations(page);
    await screenshot(page, `${name}-light`);
    await toggleTheme(page);
    await screenshot(page, `${name}-dark`);
    await toggleTheme(page);
}

// Watches the location list from now on. A draw updates rows in place, so it shows as one batch
// of mutations in the list (a batch per task or animation frame); the returned function reads the
// number of batches and the codes of the rows they touched; its stop() ends the watch.
export async function watchListDraws(page) {
    await page.evaluate(() => {
        window.__listDraws?.observer.disconnect();
        const draws = {count: 0, rows: new Set()};
        const take = (records) => {
            if (records.length === 0) return;
            draws.count++;
            for (const record of records) {
                const target = record.target instanceof Element ? record.target : record.target.parentElement;
                const row = target?.closest('.loc');
                if (row) draws.rows.add(row.dataset.code);
            }
        };
        draws.observer = new MutationObserver(take);
        draws.observer.observe(document.getElementById('locWrap'), {childList: true, subtree: true, attributes: true, characterData: true});
        draws.take = take;
        window.__listDraws = draws;
    });
    const read = () => page.evaluate(() => {
        const draws = window.__listDraws;
        draws.take(draws.observer.takeRecords());
        return {count: draws.count, rows: [...draws.rows].sort()};
    });
    read.stop = () => page.evaluate(() => window.__listDraws.observer.disconnect());
    return read;
}
