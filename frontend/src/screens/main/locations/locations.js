// The locations panel: where a connection goes. The side panel (search, the list with favourites;
// the news channel and the width handle beside this module) and, above the ring, the protocol
// segment and the service select. The choice of kind, service and location (topic "selection") is
// kept in local storage; the list of a kind and service (topic "nodes") comes from get_nodes with
// a cache of an hour. The list draws on both topics and on the server check's results.
import {appCommands} from '../../../core/commands.js';
import {readJson, readText, removeKey, storageKeys, writeJson, writeText} from '../../../core/storage.js';
import {isUp} from '../../../core/tunnel.js';
import {awgBadge} from '../../../widgets/brandArt.js';
import {h} from '../../../widgets/dom.js';
import {flagElement, flagFromEmoji} from '../../../widgets/flags.js';
import {kindLabel} from '../../../widgets/format.js';
import {iconSvg, useIconImage} from '../../../widgets/icons.js';
import {hasServiceOfKind, offeredKinds, serviceOptionLabel, servicesOfKind} from '../../../widgets/kinds.js';
import {confirmDialog} from '../../../widgets/modal.js';
import {matchesSearch} from '../locationSearch.js';
import {privateState} from '../screenState.js';

import {autoChoice, cleanNodeNames, isAutoOnly, nodeRows, orderByTestResult, readNodeCache} from './nodeNames.js';
import {bindResizer} from './sideWidth.js';

const kCacheMs = 3600000;
const kAutoRetries = 5;
const kAutoRetryMs = 2500;
const kDoublePressMs = 350;
const kAwgWord = /\bAWG\b/i;

// The panel's own fields on a screen.
const panelOf = privateState(() => ({
    nodeLoadFailed: false,
    nodeListKey: null,
    locationRows: new Map(),
    locationRowsOf: null,
    sectionLabels: {
        favourites: h('div', {class: 'seclabel loc-section'}, 'Избранное'),
        others: h('div', {class: 'seclabel loc-section'}, 'Все локации'),
    },
    favourites: new Set(),
    favouritesOwner: null,
    lastPress: null,
    stopAutoRetry: null,
    stopLocationBanner: null,
    // The kind selected while the account held no service of it, until it holds one.
    servicelessKind: null,
}));

// The choice of kind, service and location as stored, for the screen's state at its start: an
// empty or "auto" location is automatic.
export function storedSelection() {
    const kind = readText(storageKeys.selectedKind);
    const serviceText = readText(storageKeys.selectedUserServiceId);
    const serviceId = serviceText !== null && /^\d+$/.test(serviceText) ? Number(serviceText) : null;
    const server = readText(storageKeys.selectedServer) ?? '';
    const auto = server === '' || server === 'auto';
    return {
        selectedKind: kind || null,
        selectedServiceId: serviceId,
        selectedServer: auto ? '' : server,
        autoServer: auto,
    };
}

// The panel's search field, the list's presses, the width handle and the hourly refresh of the
// list; the list drawn on its topics and with the account's favourites; the intents of the
// locations on screen.
export function setupLocations(screen) {
    const {el, scope, state} = screen;
    const panel = panelOf(screen);
    screen.loadLocations = (fresh) => loadLocations(screen, fresh);
    screen.switchKind = (kind, silent) => switchKind(screen, kind, silent);
    screen.selectLocation = (code) => selectLocation(screen, code);
    screen.pickAutoServer = () => applyAutoServer(screen);
    state.on(['selection', 'nodes', 'checks', 'search'], () => renderLocationList(screen));
    state.on('account', () => {
        if (state.subscription) loadFavourites(screen, state.subscription.shm_user_id);
    });
    useIconImage('star');
    useIconImage('starFill');
    el.searchInput.placeholder = 'Поиск локации';
    scope.on(el.searchInput, 'input', () => state.set({searchText: el.searchInput.value.trim().toLowerCase()}));
    scope.on(el.locWrap, 'click', (event) => onListPress(screen, event));
    bindResizer(screen);
    scope.every(kCacheMs, () => {
        if (state.checks.testRunning || state.checks.measuringCodes.size > 0) return;
        if (hasServiceOfKind(state.services, state.selectedKind)) loadNodeList(screen);
    });
}

// --- Favourites --------------------------------------------------------------------------------

function loadFavourites(screen, owner) {
    const panel = panelOf(screen);
    const name = owner === null || owner === undefined ? 'anon' : String(owner);
    if (name === panel.favouritesOwner) return;
    panel.favouritesOwner = name;
    const stored = readJson(storageKeys.favourites(name));
    panel.favourites = new Set(Array.isArray(stored) ? stored.filter((code) => typeof code === 'string') : []);
    renderLocationList(screen);
}

function saveFavourites(panel) {
    writeJson(storageKeys.favourites(panel.favouritesOwner ?? 'anon'), [...panel.favourites]);
}

// --- The list ----------------------------------------------------------------------------------

function awgFirst(nodes) {
    return [...nodes.filter((node) => kAwgWord.test(node.name)), ...nodes.filter((node) => !kAwgWord.test(node.name))];
}

function nameWithBadges(name) {
    const parts = name.split(/\bAWG\b/i);
    const children = [];
    parts.forEach((part, i) => {
        if (i > 0) {
            const badge = awgBadge();
            badge.classList.add('awg-logo');
            children.push(badge);
        }
        // Its own box, so that a name too long for the row ends in an ellipsis.
        if (part) children.push(h('span', {class: 'name-text'}, part));
    });
    return children;
}

// One row per location of the list, kept from draw to draw: a draw sets what changed in place (the
// active mark, the star, the test cells), so a search or a check that draws the list every frame
// costs only what changed.
function locationRow(screen, node) {
    const {state} = screen;
    const panel = panelOf(screen);
    const withTests = state.selectedKind !== 'wg';
    let row = panel.locationRows.get(node);
    if (!row || row.withTests !== withTests) {
        const cells = withTests ? screen.checkCells.make(node.code) : null;
        const star = h('button', {
            type: 'button', class: 'star mask-icon', 'data-star': '1', 'aria-label': 'Избранное', 'aria-pressed': 'false',
        });
        // The row's own press and the star and speed buttons beside it: a button cannot hold others.
        const element = h('div', {class: 'loc', 'data-code': node.code},
                          h('button', {type: 'button', class: 'loc-pick'},
                            h('span', {class: 'flag'}, flagElement(flagFromEmoji(node.flag))),
                            h('span', {class: 'name', title: node.name}, nameWithBadges(node.name))),
                          cells && [cells.slot, cells.ping], star);
        row = {withTests, element, cells, star, active: false, favourite: null};
        panel.locationRows.set(node, row);
    }
    const active = node.code === state.selectedServer;
    if (row.active !== active) {
        row.active = active;
        row.element.classList.toggle('active', active);
    }
    const favourite = panel.favourites.has(node.code);
    if (row.favourite !== favourite) {
        row.favourite = favourite;
        row.star.classList.toggle('on', favourite);
        row.star.setAttribute('aria-pressed', String(favourite));
    }
    if (row.cells) screen.checkCells.update(node.code, row.cells);
    return row.element;
}

function emptyListText(screen) {
    const {state} = screen;
    if (!hasServiceOfKind(state.services, state.selectedKind)) return ['Нет подписки — оформите её, чтобы выбрать локацию.', false];
    return panelOf(screen).nodeLoadFailed ? ['Не удалось загрузить локации.', true] : ['Серверы загружаются…', false];
}

// Draws the list: picks, orders and updates the rows, and moves them only when the order changed.
export function renderLocationList(screen) {
    const {el, state} = screen;
    const panel = panelOf(screen);
    // Rows belong to one list: a new list (another kind, a fresh load) starts with new rows.
    if (panel.locationRowsOf !== state.nodeList) {
        panel.locationRowsOf = state.nodeList;
        panel.locationRows = new Map();
    }
    if (state.nodeList.length === 0) {
        const [text, retry] = emptyListText(screen);
        const parts = [h('div', {class: 'loc-empty'}, text)];
        if (retry) {
            parts.push(h('button', {
                class: 'linkbtn loc-retry',
                type: 'button',
                onclick: () => {
                    panel.nodeLoadFailed = false;
                    renderLocationList(screen);
                    loadNodeList(screen);
                },
            }, iconSvg('refresh', 16), 'Повторить'));
        }
        el.locWrap.replaceChildren(...parts);
        return;
    }
    const matching = state.nodeList.filter((node) => matchesSearch(node, state.searchText));
    if (matching.length === 0) {
        el.locWrap.replaceChildren(h('div', {class: 'loc-empty'}, 'Ничего не найдено.'));
        return;
    }
    let favourites = matching.filter((node) => panel.favourites.has(node.code));
    let others = matching.filter((node) => !panel.favourites.has(node.code));
    if (state.selectedKind === 'wg') {
        favourites = awgFirst(favourites);
        others = awgFirst(others);
    }
    favourites = orderByTestResult(favourites, state.checks);
    others = orderByTestResult(others, state.checks);
    const rows = [];
    if (favourites.length) {
        rows.push(panel.sectionLabels.favourites);
        for (const node of favourites) rows.push(locationRow(screen, node));
    }
    if (others.length) {
        if (favourites.length) rows.push(panel.sectionLabels.others);
        for (const node of others) rows.push(locationRow(screen, node));
    }
    const shown = el.locWrap.children;
    if (rows.length === shown.length && rows.every((row, i) => shown[i] === row)) return;
    const focused = el.locWrap.contains(document.activeElement) ? document.activeElement : null;
    el.locWrap.replaceChildren(...rows);
    // A row that moved (a new favourite, a check's order) keeps the keyboard's focus.
    if (focused?.isConnected && focused !== document.activeElement) focused.focus({preventScroll: true});
}

// --- Presses on the list -----------------------------------------------------------------------

function selectLocation(screen, code) {
    screen.state.set({autoServer: false, selectedServer: code});
    writeText(storageKeys.selectedServer, code);
}

function showDisconnectFirst(screen) {
    const {state} = screen;
    const panel = panelOf(screen);
    panel.stopLocationBanner?.();
    screen.showBanner('Сначала отключитесь, чтобы сменить локацию');
    panel.stopLocationBanner = screen.scope.after(3000, () => {
        if (isUp(state.connState)) screen.hideBanner();
    });
}

function onListPress(screen, event) {
    const {state} = screen;
    const panel = panelOf(screen);
    const target = event.target instanceof Element ? event.target : null;
    const row = target?.closest('.loc');
    if (!row) return;
    const code = row.dataset.code;
    if (target.closest('[data-spd]')) {
        screen.measureServer(code);
        return;
    }
    if (target.closest('[data-star]')) {
        if (panel.favourites.has(code)) panel.favourites.delete(code);
        else panel.favourites.add(code);
        saveFavourites(panel);
        renderLocationList(screen);
        return;
    }
    const now = Date.now();
    const double = panel.lastPress?.code === code && now - panel.lastPress.at < kDoublePressMs;
    panel.lastPress = {code, at: now};
    const another = code !== state.selectedServer;
    const node = state.nodeList.find((candidate) => candidate.code === code);
    if (double && state.selectedKind !== 'wg' && code !== 'auto' && isUp(state.connState)) {
        selectLocation(screen, code);
        screen.reconnect();
        return;
    }
    if (another && state.selectedKind === 'wg' && code !== 'auto' && node && !node.mine) {
        const previous = state.selectedServer;
        selectLocation(screen, code);
        screen.changeWgPool(code, previous);
        return;
    }
    if (another && isUp(state.connState)) {
        showDisconnectFirst(screen);
        return;
    }
    selectLocation(screen, code);
}

// --- Loading the list --------------------------------------------------------------------------

const cacheKey = (state) => storageKeys.nodesCache(state.selectedKind, state.selectedServiceId ?? undefined);

// While automatic, the location of nodes to select: the own node (wg) or the fastest measured
// one, else the first; null when it stays as it is.
function autoServerOf(state, nodes) {
    if (!state.autoServer) return null;
    const code = autoChoice(state.selectedKind, nodes, state.checks.testStatus, state.checks.speedByCode);
    return code === null || code === state.selectedServer ? null : code;
}

function applyAutoServer(screen) {
    const code = autoServerOf(screen.state, screen.state.nodeList);
    if (code !== null) screen.state.set({selectedServer: code});
}

// A new list, with the automatic location it makes.
function showNodes(screen, nodes) {
    const code = autoServerOf(screen.state, nodes);
    screen.state.set(code === null ? {nodeList: nodes} : {nodeList: nodes, selectedServer: code});
}

// A list the core answered for key: shown and cached, unless it is only the "auto" node.
function acceptNodes(screen, key, reply) {
    const rows = nodeRows(reply);
    if (rows && rows.length > 0 && !isAutoOnly(rows)) {
        panelOf(screen).nodeLoadFailed = false;
        const nodes = cleanNodeNames(rows);
        writeJson(key, {ts: Date.now(), nodes});
        showNodes(screen, nodes);
        return 'accepted';
    }
    if (isAutoOnly(rows)) return 'auto-only';
    return 'none';
}

function stopAutoRetry(panel) {
    panel.stopAutoRetry?.();
    panel.stopAutoRetry = null;
}

// The backend has only "auto" for this service so far: ask again, fresh, up to five times.
function retryAutoOnlyList(screen, key, attempt = 1) {
    const {state} = screen;
    const panel = panelOf(screen);
    panel.stopAutoRetry = screen.scope.after(kAutoRetryMs, async () => {
        panel.stopAutoRetry = null;
        if (cacheKey(state) !== key) return;
        let reply = null;
        try {
            reply = await appCommands.getNodes(state.selectedKind ?? undefined, state.selectedServiceId ?? undefined, true);
        } catch {
            // Counts as no answer.
        }
        if (screen.scope.disposed || cacheKey(state) !== key) return;
        if (acceptNodes(screen, key, reply) === 'accepted') return;
        if (attempt < kAutoRetries) {
            retryAutoOnlyList(screen, key, attempt + 1);
        } else if (state.nodeList.length === 0) {
            panel.nodeLoadFailed = true;
            renderLocationList(screen);
        }
    });
}

// Loads nodeList for the selected kind and service: the cached list at once, then the core's
// unless the cache is under an hour old (WireGuard's is always asked fresh). An answer for a kind
// or service the user has left is dropped.
async function loadNodeList(screen, fresh = false) {
    const {state} = screen;
    const panel = panelOf(screen);
    const kind = state.selectedKind;
    const key = cacheKey(state);
    stopAutoRetry(panel);
    // The list of another kind or service is not this one's: it must not stay on show (or be
    // connected to) while this one loads.
    if (panel.nodeListKey !== key) {
        panel.nodeListKey = key;
        state.set({nodeList: []});
        panel.nodeLoadFailed = false;
    }
    const cached = readNodeCache(readJson(key));
    if (cached && !isAutoOnly(cached.nodes)) showNodes(screen, cached.nodes);
    else if (state.nodeList.length === 0) renderLocationList(screen);
    const fromCache = !fresh && kind !== 'wg' && cached && !isAutoOnly(cached.nodes) &&
        Date.now() - cached.ts < kCacheMs && state.nodeList.length > 0;
    if (fromCache) return;
    let reply = null;
    try {
        reply = await appCommands.getNodes(kind ?? undefined, state.selectedServiceId ?? undefined, fresh || kind === 'wg');
    } catch {
        // Counts as no answer: a list already shown stays.
    }
    if (screen.scope.disposed || cacheKey(state) !== key) return;
    const outcome = acceptNodes(screen, key, reply);
    if (outcome === 'auto-only') {
        panel.nodeLoadFailed = false;
        if (state.nodeList.length === 0) renderLocationList(screen);
        retryAutoOnlyList(screen, key);
    } else if (outcome === 'none' && state.nodeList.length === 0) {
        panel.nodeLoadFailed = true;
        renderLocationList(screen);
    }
}

// --- Kinds and services ------------------------------------------------------------------------

// After each account load: a kind that is unset or no longer offered is chosen anew, the segment
// and the service select drawn, and the kind's list loaded when a service holds it. The selected
// kind's first service (a trial, a purchase) is a switch to a kind with a service: the location is
// chosen anew, automatically, from the list it brings.
async function loadLocations(screen, fresh) {
    const {state} = screen;
    const panel = panelOf(screen);
    chooseKindAfterLoad(screen);
    const held = hasServiceOfKind(state.services, state.selectedKind);
    if (held && panel.servicelessKind === state.selectedKind) chooseAnew(screen);
    panel.servicelessKind = held ? null : state.selectedKind;
    renderKindSegment(screen);
    renderServiceSelect(screen);
    if (held) await loadNodeList(screen, fresh);
}

// The location is chosen anew and automatically; the pings of the kind before are gone.
function chooseAnew(screen) {
    screen.state.set({autoServer: true, selectedServer: ''});
    removeKey(storageKeys.selectedServer);
    screen.forgetPings();
}

function chooseKindAfterLoad(screen) {
    const {state} = screen;
    const offered = offeredKinds(state.services, state.tariffs);
    if (offered.length === 0 || (state.selectedKind && offered.includes(state.selectedKind))) return;
    if (readText(storageKeys.onboardingPending) === '1' && offered.includes('vless')) {
        state.set({selectedKind: 'vless'});
        writeText(storageKeys.selectedKind, 'vless');
        return;
    }
    const active = state.subscription?.active_category;
    const firstService = state.services.find((service) => typeof service?.category === 'string' && service.category !== '');
    state.set({selectedKind: offered.includes(active) ? active : (firstService?.category ?? offered[0])});
}

function renderKindSegment(screen) {
    const {el, state} = screen;
    const offered = offeredKinds(state.services, state.tariffs);
    el.segment.hidden = offered.length === 0;
    el.segment.replaceChildren(...offered.map((kind) => h('button', {
        type: 'button',
        class: ['kind-btn', kind === state.selectedKind && 'on', !hasServiceOfKind(state.services, kind) && 'locked'],
        'data-cat': kind,
        onclick: () => switchKind(screen, kind),
    }, kindLabel(kind))));
}

function storeServiceId(state, id) {
    if (state.selectedServiceId !== id) state.set({selectedServiceId: id});
    if (id === null) removeKey(storageKeys.selectedUserServiceId);
    else writeText(storageKeys.selectedUserServiceId, id);
}

function renderServiceSelect(screen) {
    const {el, state} = screen;
    const list = servicesOfKind(state.services, state.selectedKind);
    if (list.length <= 1) {
        el.serviceSel.hidden = true;
        el.serviceSel.replaceChildren();
        storeServiceId(state, list[0]?.user_service_id ?? null);
        return;
    }
    if (!list.some((service) => service.user_service_id === state.selectedServiceId)) {
        storeServiceId(state, list[0].user_service_id);
    }
    const now = Date.now();
    const select = h('select', {
        class: 'svc-select',
        'aria-label': 'Подписка',
        onchange: () => {
            storeServiceId(state, Number(select.value));
            loadNodeList(screen);
            renderServiceSelect(screen);
            screen.refreshAccount();
        },
    }, list.map((service) => h('option', {
        value: String(service.user_service_id),
        selected: service.user_service_id === state.selectedServiceId,
    }, serviceOptionLabel(service, now))));
    select.value = String(state.selectedServiceId);
    el.serviceSel.replaceChildren(select);
    el.serviceSel.hidden = false;
}

function redrawChoice(screen) {
    renderKindSegment(screen);
    renderServiceSelect(screen);
}

// Switches the protocol kind; a kind with a service asks first (unless silent), disconnects a
// running tunnel and loads that kind's list.
async function switchKind(screen, kind, silent = false) {
    const {state} = screen;
    if (kind === state.selectedKind || state.connectBusy) return;
    const panel = panelOf(screen);
    if (!hasServiceOfKind(state.services, kind)) {
        state.set({selectedKind: kind, nodeList: [], selectedServer: ''});
        writeText(storageKeys.selectedKind, kind);
        panel.nodeListKey = null;
        panel.servicelessKind = kind;
        redrawChoice(screen);
        return;
    }
    const go = async () => {
        if (!(await screen.disconnectFor({whenUp: true}))) return;
        // The old kind's list goes with it; the new kind's loads below.
        state.set({selectedKind: kind, nodeList: []});
        panel.servicelessKind = null;
        writeText(storageKeys.selectedKind, kind);
        storeServiceId(state, servicesOfKind(state.services, kind)[0]?.user_service_id ?? null);
        chooseAnew(screen);
        screen.hideBanner();
        redrawChoice(screen);
        loadNodeList(screen, silent);
        screen.refreshAccount();
    };
    if (silent) {
        await go();
        return;
    }
    const question = `Переключить протокол на ${kindLabel(kind)}?` +
        (isUp(state.connState) ? ' Текущее VPN-соединение будет отключено.' : '');
    confirmDialog('Смена протокола', question, go);
}
