// The maker's notifications on the main screen: every one newer than the page's read mark
// (notif_last_id) is announced once with the chime and a desktop notice, except for the silent
// catch-up of a fresh installation; the newest of the displayable kinds stand on a small carousel,
// the card notifCard, whose visibility the subscription bar decides.
import {appCommands} from '../../core/commands.js';
import {readText, storageKeys, writeText} from '../../core/storage.js';
import {h} from '../../widgets/dom.js';
import {showTextModal} from '../../widgets/modal.js';
import {createLatest} from '../../widgets/scope.js';
import {renderSubscriptionBar} from '../main/money.js';

const kCardKinds = new Set(['', 'info', 'promo', 'news', 'broadcast', 'announcement']);
const kCardSize = 4;
// A longer body offers "Читать полностью".
const kBodyPreviewChars = 90;

// This feature's part of the main screen's state, made on first use: it lives with one screen.
function notificationState(screen) {
    const {state} = screen;
    if (!Object.hasOwn(state, 'notifCards')) {
        Object.assign(state, {
            // The card list: at most four, newest first.
            notifCards: [],
            notifFirstPollDone: false,
            notifSlide: 0,
            notifPolling: false,
            notifCardLoads: createLatest(),
        });
    }
    return state;
}

function readMark() {
    const mark = Number(readText(storageKeys.lastNotificationId));
    return Number.isFinite(mark) ? mark : 0;
}

const itemsOf = (answer) => (Array.isArray(answer?.items) ? answer.items.filter((item) => item && typeof item === 'object') : []);
const numberOr0 = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

// The notifications of the displayable kinds, newest first, at most four.
export function cardNotifications(items) {
    return items.filter((item) => kCardKinds.has(String(item.kind ?? '').toLowerCase()))
        .sort((a, b) => numberOr0(b.id) - numberOr0(a.id))
        .slice(0, kCardSize);
}

// Takes in new notifications, announces them and moves the read mark (at start, every 30,000 ms,
// on focus and when the page shows again). A poll that finds one running does nothing: both would
// ask from the same mark and announce the same items twice.
export async function pollNotifications(screen) {
    const state = notificationState(screen);
    if (state.notifPolling) return;
    state.notifPolling = true;
    try {
        await takeInNotifications(screen, state);
    } finally {
        state.notifPolling = false;
    }
}

async function takeInNotifications(screen, state) {
    const since = readMark();
    let answer;
    try {
        answer = await appCommands.notifications(since);
    } catch {
        return;
    }
    if (screen.scope.disposed) return;
    const lastId = numberOr0(answer?.last_id);

    // A fresh installation (or a lost mark) takes in what exists without a sound.
    if (!state.notifFirstPollDone && since === 0) {
        state.notifFirstPollDone = true;
        if (lastId > 0) {
            writeText(storageKeys.lastNotificationId, String(lastId));
            appCommands.notificationsRead(lastId).catch(() => {});
        }
        return;
    }
    state.notifFirstPollDone = true;
    const items = itemsOf(answer);
    if (items.length === 0) return;

    for (const item of items) {
        screen.playChime();
        screen.notifyDesktop(item.title || state.appName, item.body || '');
    }
    const mark = Math.max(lastId, ...items.map((item) => numberOr0(item.id)));
    writeText(storageKeys.lastNotificationId, String(mark));
    appCommands.notificationsRead(mark).catch(() => {});
    loadNotificationCard(screen);
}

// Loads every notification the backend holds and redraws the card; a failure keeps the card.
export async function loadNotificationCard(screen) {
    const state = notificationState(screen);
    const current = state.notifCardLoads.begin();
    let answer;
    try {
        answer = await appCommands.notifications(0);
    } catch {
        return;
    }
    if (screen.scope.disposed || !current()) return;
    state.notifCards = cardNotifications(itemsOf(answer));
    renderNotificationCard(screen);
    renderSubscriptionBar(screen);
}

// The card's half of its visibility: the subscription bar allows it, and it has a notification.
export function setNotificationCardVisible(screen, allowed) {
    const state = notificationState(screen);
    screen.el.notifCard.hidden = !(allowed && state.notifCards.length > 0);
}

// Draws the card list into notifCard, on its first slide.
export function renderNotificationCard(screen) {
    const state = notificationState(screen);
    const {notifCard} = screen.el;
    const list = state.notifCards;
    state.notifSlide = 0;
    if (list.length === 0) {
        notifCard.replaceChildren();
        return;
    }
    const titleOf = (item) => (typeof item.title === 'string' && item.title !== '' ? item.title : state.appName);
    const bodyOf = (item) => (typeof item.body === 'string' ? item.body : '');
    const single = list.length === 1;

    const track = h('div', {id: 'notifTrack', class: 'notif-track'}, list.map((item) => h('div', {class: 'notif-slide'},
        h('div', {class: 'notif-title'}, titleOf(item)),
        h('div', {class: 'notif-body'}, bodyOf(item)))));
    const expand = h('button', {
        id: 'notifExpand',
        class: 'notif-expand',
        type: 'button',
        onclick: () => {
            const item = list[state.notifSlide];
            showTextModal(titleOf(item), bodyOf(item));
        },
    }, 'Читать полностью');
    const dots = single ? [] : list.map((_, i) => h('button', {
        class: 'notif-dot',
        type: 'button',
        'aria-label': String(i + 1),
        onclick: () => show(i),
    }));

    function show(i) {
        state.notifSlide = ((i % list.length) + list.length) % list.length;
        track.style.transform = `translateX(-${state.notifSlide * 100}%)`;
        dots.forEach((dot, d) => dot.classList.toggle('on', d === state.notifSlide));
        expand.hidden = [...bodyOf(list[state.notifSlide])].length <= kBodyPreviewChars;
    }

    const arrow = (id, text, label, step) => h('button', {
        id,
        class: ['notif-nav', single && 'off'],
        type: 'button',
        'aria-label': label,
        disabled: single,
        onclick: () => show(state.notifSlide + step),
    }, text);

    notifCard.replaceChildren(
        h('div', {class: 'notif-row'},
          arrow('notifPrev', '‹', 'Предыдущее', -1),
          h('div', {class: 'notif-viewport'}, track),
          arrow('notifNext', '›', 'Следующее', 1)),
        h('div', {class: 'notif-foot'}, expand, single ? null : h('div', {class: 'notif-dots'}, dots)));
    show(0);
}
