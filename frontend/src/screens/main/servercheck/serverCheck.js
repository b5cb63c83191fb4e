// The server check of the side panel: the Ping button runs a ping of every pool through the core,
// the list shows each location's ping and sorts by it, and a row's gauge button measures one
// location's download speed at most once per 30 minutes. The results are the screen's field
// checks: events change them in place and set them again once a frame, when the list is due to
// show them. The list's rows hold the check's two cells, which this module makes and fills
// (screen.checkCells).
import {appCommands} from '../../../core/commands.js';
import {errorCodes, hasCode} from '../../../core/errorCodes.js';
import {readText, storageKeys, writeText} from '../../../core/storage.js';
import {isUp} from '../../../core/tunnel.js';
import {h, svg} from '../../../widgets/dom.js';
import {iconSvg, useIconImage} from '../../../widgets/icons.js';
import {confirmDialog} from '../../../widgets/modal.js';
import {matchesSearch} from '../locationSearch.js';
import {privateState} from '../screenState.js';

import {countUpValue, cooldownMinutesLeft, gaugeOffset, kArcDash, kCountUpMs, pingClass, speedLevel} from './testResults.js';

const kArcPath = 'M5 20A15 15 0 0 1 35 20';
const kLevels = ['l1', 'l2', 'l3', 'l4'];

// The check's own fields on a screen: the progress count, the values of gauges counting up, the
// newest cells made for each code, and the pending publication of the next frame.
const runOf = privateState(() => ({
    testTotal: 0,
    testDone: 0,
    shownGauge: new Map(),
    cellsByCode: new Map(),
    pendingDraw: null,
}));

const pingOf = (checks, code) => {
    const ping = checks.pingByCode.get(code);
    return typeof ping === 'number' ? ping : null;
};
const hasPing = (checks, code) => (pingOf(checks, code) ?? -1) >= 0;

// ---- drawing ----

// Icons, arcs and bars are cloned from one made at first use: a list of hundreds of rows draws
// them all at once, and a clone costs a fraction of building the SVG again.
const prototypes = new Map();
function cloned(key, make) {
    let prototype = prototypes.get(key);
    if (!prototype) prototypes.set(key, prototype = make());
    return prototype.cloneNode(true);
}

// The gauge's arc, value and level for mbps, set on a gauge made by speedGauge. The figure has no
// room for its unit under the arc: the tooltip names the speed with it, above what a press does.
function setGauge(gauge, mbps) {
    const figure = String(Math.round(mbps));
    gauge.classList.remove(...kLevels);
    gauge.classList.add(speedLevel(mbps));
    gauge.querySelector('.gfill').setAttribute('stroke-dashoffset', gaugeOffset(mbps));
    gauge.querySelector('.gval').textContent = figure;
    gauge.title = gauge.dataset.spd ? `${figure} Мбит/с\nЗамерить снова` : `${figure} Мбит/с`;
    if (gauge.dataset.spd) gauge.setAttribute('aria-label', `${figure} Мбит/с, замерить снова`);
}

// The gauge's half ring, empty.
const arc = () => cloned('arc', () => svg(
    'svg', {width: 40, height: 24, viewBox: '0 0 40 24', 'aria-hidden': 'true'},
    svg('path', {class: 'gtrack', d: kArcPath}),
    svg('path', {class: 'gfill', d: kArcPath, 'stroke-dasharray': kArcDash, 'stroke-dashoffset': kArcDash})));

// A half-ring gauge of mbps on the 200 Mbit/s scale; pressable ones measure again.
function speedGauge(mbps, pressable = false) {
    const gauge = pressable ?
        h('button', {type: 'button', class: 'gauge clk', 'data-spd': '1'}, arc(), h('span', {class: 'gval'})) :
        h('span', {class: 'gauge'}, arc(), h('span', {class: 'gval'}));
    setGauge(gauge, mbps);
    return gauge;
}

// The empty arc of a measurement whose result is not in yet; its track pulses.
function measuringGauge() {
    return h('span', {class: 'gauge measuring'}, arc(), h('span', {class: 'gval'}));
}

// The speed button, idle or waiting for another measurement. After a check every pinged row gets
// one in the same draw, so it is a single element with a mask icon.
const speedButton = (waiting = false) => cloned(waiting ? 'spd-wait' : 'spd', () => {
    const title = waiting ? 'Дождитесь окончания текущего замера' : 'Замерить скорость';
    return h('button', {type: 'button', class: ['spd', 'mask-icon', waiting && 'wait'], 'data-spd': '1', title, 'aria-label': title});
});

const fourBars = (className) => h('span', {class: className, 'aria-hidden': 'true'}, h('i'), h('i'), h('i'), h('i'));
const runningBars = () => cloned('bars', () => fourBars('bars run'));
const brokenCross = () => cloned('cross', () => h('button', {
    type: 'button', class: 'gcross', 'data-spd': '1', title: 'Нет связи — замерить снова', 'aria-label': 'Нет связи — замерить снова',
}, iconSvg('winClose', 13)));

// What a row's gauge slot shows: a gauge counting up ("count"), an empty measuring gauge, a
// measured gauge ("ok"), the cross of a failed measurement, the running bars, the speed button
// ("speed", or "wait" while another row measures), or nothing.
function gaugeSlotShows(checks, shownGauge, code) {
    const status = checks.testStatus.get(code);
    if (checks.measuringCodes.has(code)) return shownGauge.has(code) ? 'count' : 'measuring';
    if (status === 'ok' || status === 'broken' || status === 'testing') return status;
    if (hasPing(checks, code) && code !== 'auto' && !checks.testRunning) return checks.measuringCodes.size > 0 ? 'wait' : 'speed';
    return '';
}

function gaugeSlotContent(shows, mbps) {
    switch (shows) {
    case 'count': return speedGauge(mbps);
    case 'measuring': return measuringGauge();
    case 'ok': return speedGauge(mbps, true);
    case 'broken': return brokenCross();
    case 'testing': return runningBars();
    case 'speed':
    case 'wait': return speedButton(shows === 'wait');
    default: return null;
    }
}

function pingCell(checks, code) {
    const ping = pingOf(checks, code);
    if (ping !== null && ping >= 0) return [`pg tnum ${pingClass(ping)}`, `${ping} мс`];
    if (checks.testStatus.get(code) === 'dead') return ['pg ms dead', '—'];
    return ['pg', ''];
}

// The two test cells of code's row (kinds other than "wg"), the gauge slot and the ping label,
// empty; updateTestCells fills them.
function testCells(screen, code) {
    const cells = {slot: h('span', {class: 'gslot'}), ping: h('span', {class: 'pg'}), shows: '', gauge: null, pingText: ''};
    runOf(screen).cellsByCode.set(code, cells);
    return cells;
}

// Brings a row's test cells to the check's state, touching only what changed: a check draws the
// list every frame while its results come in, and most rows then stay as they were.
function updateTestCells(screen, code, cells) {
    const {checks} = screen.state;
    const {shownGauge} = runOf(screen);
    const shows = gaugeSlotShows(checks, shownGauge, code);
    // The value a gauge shows: the count-up's, or the measured speed.
    const mbps = shows === 'count' ? shownGauge.get(code) :
        shows === 'ok' ? (checks.speedByCode.get(code) ?? 0) : null;
    if (shows !== cells.shows) {
        cells.shows = shows;
        cells.gauge = mbps;
        const hadFocus = cells.slot.contains(document.activeElement);
        const content = gaugeSlotContent(shows, mbps);
        if (content) cells.slot.replaceChildren(content);
        else cells.slot.replaceChildren();
        // A measurement started from the keyboard keeps the row's place: while the slot holds no
        // press, the focus waits on the row's first one.
        if (hadFocus) (cells.slot.querySelector('button') ?? cells.slot.parentElement?.querySelector('button'))?.focus({preventScroll: true});
    } else if (mbps !== null && cells.gauge !== mbps) {
        cells.gauge = mbps;
        setGauge(cells.slot.firstChild, mbps);
    }
    const [className, text] = pingCell(checks, code);
    if (cells.ping.className !== className) cells.ping.className = className;
    if (cells.pingText !== text) {
        cells.pingText = text;
        cells.ping.textContent = text;
    }
}

function showTestProgress(screen, shown, label, done, total) {
    const {el} = screen;
    el.testProg.hidden = !shown;
    el.testProgFill.style.width = total > 0 ? `${Math.round((done / total) * 100)}%` : '0%';
    el.testProgTxt.textContent = `${label} ${done} / ${total}`;
}

// The Ping button is offered for every kind but "wg", and only over locations: not over an empty
// list, nor over a search that found none (a check running keeps it, as its "Стоп").
function renderPingButton(screen) {
    const {state} = screen;
    const listed = state.nodeList.some((node) => matchesSearch(node, state.searchText));
    screen.el.pingBtn.hidden = state.selectedKind === 'wg' || (!listed && !state.checks.testRunning);
}

function setPingButtonRunning(screen, running) {
    screen.el.pingBtnLabel.textContent = running ? 'Стоп' : 'Ping';
    screen.el.pingBtn.classList.toggle('run', running);
}

// The results set again, for the list to show them: on the next animation frame, however many
// changes ask for it, or now.
function requestListDraw(screen) {
    const run = runOf(screen);
    if (run.pendingDraw) return;
    run.pendingDraw = screen.scope.frame(() => {
        run.pendingDraw = null;
        screen.state.set({checks: screen.state.checks});
    });
}

function drawListNow(screen) {
    const run = runOf(screen);
    run.pendingDraw?.();
    run.pendingDraw = null;
    screen.state.set({checks: screen.state.checks});
}

// The pings of the last check go with a switch of the kind (speed buttons then need a new check).
function clearPings(screen) {
    screen.state.checks.pingByCode.clear();
}

// ---- the check ----

function onCheckBegin(screen, count) {
    const {state} = screen;
    const {checks} = state;
    const run = runOf(screen);
    const total = Number(count) || 0;
    checks.testRunning = true;
    checks.pingByCode.clear();
    checks.speedByCode.clear();
    checks.testStatus.clear();
    for (const node of state.nodeList) checks.testStatus.set(node.code, 'queued');
    run.testTotal = total;
    run.testDone = 0;
    setPingButtonRunning(screen, true);
    showTestProgress(screen, true, 'Пинг', 0, total);
    requestListDraw(screen);
}

function onPing(screen, payload) {
    const {checks} = screen.state;
    const run = runOf(screen);
    if (typeof payload?.code !== 'string') return;
    const ping = Number.isFinite(payload.ping_ms) ? payload.ping_ms : -1;
    checks.pingByCode.set(payload.code, ping);
    checks.testStatus.set(payload.code, payload.alive === true ? 'alive' : 'dead');
    run.testDone++;
    showTestProgress(screen, true, 'Пинг', run.testDone, run.testTotal);
    requestListDraw(screen);
}

function onSpeedPhase(screen, count) {
    const run = runOf(screen);
    run.testTotal = Number(count) || 0;
    run.testDone = 0;
    showTestProgress(screen, run.testTotal > 0, 'Скорость', 0, run.testTotal);
}

function onSpeedStart(screen, code) {
    if (typeof code !== 'string') return;
    screen.state.checks.testStatus.set(code, 'testing');
    requestListDraw(screen);
}

function onSpeedResult(screen, payload) {
    const {checks} = screen.state;
    const run = runOf(screen);
    if (typeof payload?.code !== 'string') return;
    if (Number.isFinite(payload.ping_ms)) checks.pingByCode.set(payload.code, payload.ping_ms);
    checks.speedByCode.set(payload.code, Number.isFinite(payload.mbps) ? payload.mbps : 0);
    checks.testStatus.set(payload.code, payload.status === 'ok' ? 'ok' : 'broken');
    run.testDone++;
    showTestProgress(screen, true, 'Скорость', run.testDone, run.testTotal);
    requestListDraw(screen);
}

function onCheckDone(screen) {
    const {state} = screen;
    state.checks.testRunning = false;
    setPingButtonRunning(screen, false);
    renderPingButton(screen);
    showTestProgress(screen, false, '', 0, 0);
    if (state.selectedKind !== 'wg') screen.pickAutoServer();
    drawListNow(screen);
}

// Starts a ping-only check; a connected tunnel is first disconnected with the user's consent.
async function startPingRun(screen) {
    const {state, scope} = screen;
    const args = [state.selectedKind ?? undefined, state.selectedServiceId ?? undefined, false];
    try {
        await appCommands.runSpeedtest(...args);
    } catch (error) {
        if (scope.disposed) return;
        if (hasCode(error, errorCodes.vpnConnected)) {
            confirmDialog('Проверка серверов', 'Проверка отключит VPN на время. Продолжить?', async () => {
                // A failed disconnect is not asked about: the check then reports what the tunnel does.
                if (await screen.disconnectFor()) appCommands.runSpeedtest(...args).catch(() => {});
            });
        } else if (!state.checks.testRunning) {
            screen.showDangerBanner('Не удалось запустить проверку серверов');
        }
    }
}

function onPingButton(screen) {
    const {state} = screen;
    if (state.checks.testRunning) {
        // The core stops starting pools and still ends the check with "speedtest:done".
        appCommands.stopSpeedtest().catch(() => {});
        return;
    }
    if (state.nodeList.length === 0 || state.selectedKind === 'wg') return;
    startPingRun(screen);
}

// ---- one location's speed ----

function flashBanner(screen, text, ms, stillDue = () => true) {
    screen.showBanner(text);
    screen.scope.after(ms, () => {
        if (stillDue()) screen.hideBanner();
    });
}

// Counts the row's gauge up to mbps over 1,100 ms, frame by frame, in its cells alone: the list
// is not drawn meanwhile, and a draw that happens anyway reads the shown value.
function animateGauge(screen, code, mbps) {
    const {scope} = screen;
    const {shownGauge, cellsByCode} = runOf(screen);
    const start = performance.now();
    return new Promise((resolve) => {
        const tick = () => {
            const elapsed = performance.now() - start;
            const value = countUpValue(mbps, elapsed);
            shownGauge.set(code, value);
            const cells = cellsByCode.get(code);
            if (cells) updateTestCells(screen, code, cells);
            if (elapsed >= kCountUpMs) resolve();
            else scope.frame(tick);
        };
        // A screen torn down meanwhile makes no more frames; its flow is not resumed.
        scope.frame(tick);
    });
}

// The press of a row's gauge, cross or speed button.
async function measureServerSpeed(screen, code) {
    const {state, scope} = screen;
    const {checks} = state;
    const {shownGauge} = runOf(screen);
    const kind = state.selectedKind;
    if (kind === 'wg' || code === 'auto') return;
    if (!hasPing(checks, code)) {
        flashBanner(screen, 'Сначала проверьте пинг (кнопка Ping)', 2500);
        return;
    }
    if (isUp(state.connState)) {
        flashBanner(screen, 'Сначала отключитесь, чтобы замерить скорость', 3000, () => isUp(state.connState));
        return;
    }
    if (checks.measuringCodes.size > 0) {
        if (!checks.measuringCodes.has(code)) flashBanner(screen, 'Дождитесь окончания текущего замера', 2500);
        return;
    }
    const minutes = cooldownMinutesLeft(readText(storageKeys.speedtestAt(code)), Date.now());
    if (minutes > 0) {
        flashBanner(screen, `Скорость этого сервера можно замерить через ${minutes} мин`, 3000);
        return;
    }

    checks.measuringCodes.add(code);
    drawListNow(screen);
    let answer;
    try {
        answer = await appCommands.speedtestOne(code, kind ?? undefined, state.selectedServiceId ?? undefined);
    } catch (error) {
        if (scope.disposed) return;
        checks.measuringCodes.delete(code);
        screen.showDangerBanner(hasCode(error, errorCodes.vpnConnected) ?
            'Отключите VPN, чтобы замерить скорость' : 'Не удалось замерить скорость — попробуйте позже');
        drawListNow(screen);
        return;
    }
    if (scope.disposed) return;
    const mbps = Math.max(0, Number(answer) || 0);
    writeText(storageKeys.speedtestAt(code), Date.now());
    checks.speedByCode.set(code, mbps);
    if (mbps < 1) {
        checks.testStatus.set(code, 'broken');
        checks.measuringCodes.delete(code);
        drawListNow(screen);
        return;
    }
    checks.testStatus.set(code, 'ok');
    shownGauge.set(code, 0);
    drawListNow(screen);
    await animateGauge(screen, code, mbps);
    if (scope.disposed) return;
    shownGauge.delete(code);
    checks.measuringCodes.delete(code);
    drawListNow(screen);
}

// ---- the screen ----

// The Ping button and the progress strip, the six events of a check, all for the life of the
// screen; the check's intents on screen.
export function setupServerCheck(screen) {
    const {el, scope, state} = screen;
    runOf(screen);
    screen.measureServer = (code) => measureServerSpeed(screen, code);
    screen.forgetPings = () => clearPings(screen);
    screen.checkCells = {make: (code) => testCells(screen, code), update: (code, cells) => updateTestCells(screen, code, cells)};
    state.on(['selection', 'nodes', 'search'], () => renderPingButton(screen));

    el.pingBtn.className = 'pingbtn';
    el.pingBtn.title = 'Реальный пинг сквозь весь путь до сервера';
    el.pingBtnLabel = h('span', {id: 'pingBtnLabel'}, 'Ping');
    el.pingBtn.replaceChildren(fourBars('bars'), el.pingBtnLabel);
    el.testProg.className = 'testprog';
    el.testProgFill = h('div', {id: 'testProgFill', class: 'testprog-fill'});
    el.testProgTxt = h('span', {id: 'testProgTxt', class: 'testprog-txt tnum'});
    el.testProg.replaceChildren(h('div', {class: 'testprog-track'}, el.testProgFill), el.testProgTxt);
    showTestProgress(screen, false, '', 0, 0);
    renderPingButton(screen);
    useIconImage('gauge');

    scope.on(el.pingBtn, 'click', () => onPingButton(screen));
    scope.listen('speedtest:begin', (count) => onCheckBegin(screen, count));
    scope.listen('speedtest:ping', (payload) => onPing(screen, payload));
    scope.listen('speedtest:speedphase', (count) => onSpeedPhase(screen, count));
    scope.listen('speedtest:start', (code) => onSpeedStart(screen, code));
    scope.listen('speedtest:result', (payload) => onSpeedResult(screen, payload));
    scope.listen('speedtest:done', () => onCheckDone(screen));
}
