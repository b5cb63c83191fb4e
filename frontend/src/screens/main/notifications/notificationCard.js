// The maker's notifications on the main screen: every one newer than the page's read mark
// (notif_last_id) is announced once with the chime and a desktop notice, except for the silent
// catch-up of a fresh installation; the newest of the displayable kinds stand on a small carousel,
// the card notifCard. The card list is the screen's field notifCards (topic "notices"), and the
// subscription bar, which shares the card's place, decides whether the card is seen.
import {appCommands} from '../../../core/commands.js';
import {readText, storageKeys, writeText} from '../../../core/storage.js';
import {h} from '../../../widgets/dom.js';
import {showTextModal} from '../../../widgets/modal.js';
import {createLatest} from '../../../widgets/scope.js';
import {privateState} from '../screenState.js';

const kCardKinds = new Set(['', 'info', 'promo', 'news', 'broadcast', 'announcement']);
const kCardSize = 4;
// A longer body offers "Читать полностью".
const kBodyPreviewChars = 90;

// The feature's own fields on a screen.
const noticesOf = privateState(() => ({
    firstPollDone: false,
    slide: 0,
    polling: false,
    cardLoads: createLatest(),
}));

// The card is drawn again with every new card list.
export function setupNotifications(screen) {
    screen.state.on('notices', () => renderNotificationCard(screen));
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

// Takes in new notifications, announces them and moves the read mark (at start, on focus, when the
// page shows again, and when the core, asking every 30 s, tells that the last id moved:
// "notifications:last"). A poll that finds one running does nothing: both would
// ask from the same mark and announce the same items twice.
export async function pollNotifications(screen) {
    const notices = noticesOf(screen);
    if (notices.polling) return;
    notices.polling = true;
    try {
        await takeInNotifications(screen, notices);
    } finally {
        notices.polling = false;
    }
}

async function takeInNotifications(screen, notices) {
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
    if (!notices.firstPollDone && since === 0) {
        notices.firstPollDone = true;
        if (lastId > 0) {
            writeText(storageKeys.lastNotificationId, String(lastId));
            appCommands.notificationsRead(lastId).catch(() => {});
        }
        return;
    }
    notices.firstPollDone = true;
    const items = itemsOf(answer);
    if (items.length === 0) return;

    for (const item of items) {
        screen.playChime();
        screen.notifyDesktop(item.title || screen.state.appName, item.body || '');
    }
    const mark = Math.max(lastId, ...items.map((item) => numberOr0(item.id)));
    writeText(storageKeys.lastNotificationId, String(mark));
    appCommands.notificationsRead(mark).catch(() => {});
    loadNotificationCard(screen);
}

// Loads every notification the backend holds and sets the card list; a failure keeps the card.
export async function loadNotificationCard(screen) {
    const current = noticesOf(screen).cardLoads.begin();
    let answer;
    try {
        answer = await appCommands.notifications(0);
    } catch {
        return;
    }
    if (screen.scope.disposed || !current()) return;
    screen.state.set({notifCards: cardNotifications(itemsOf(answer))});
}

// Draws the card list into notifCard, on its first slide.
export function renderNotificationCard(screen) {
    const {state} = screen;
    const notices = noticesOf(screen);
    const {notifCard} = screen.el;
    const list = state.notifCards;
    notices.slide = 0;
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
            const item = list[notices.slide];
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
        notices.slide = ((i % list.length) + list.length) % list.length;
        track.style.transform = `translateX(-${notices.slide * 100}%)`;
        dots.forEach((dot, d) => dot.classList.toggle('on', d === notices.slide));
        expand.hidden = [...bodyOf(list[notices.slide])].length <= kBodyPreviewChars;
    }

    const arrow = (id, text, label, step) => h('button', {
        id,
        class: ['notif-nav', single && 'off'],
        type: 'button',
        'aria-label': label,
        disabled: single,
        onclick: () => show(notices.slide + step),
    }, text);

    notifCard.replaceChildren(
        h('div', {class: 'notif-row'},
          arrow('notifPrev', '‹', 'Предыдущее', -1),
          h('div', {class: 'notif-viewport'}, track),
          arrow('notifNext', '›', 'Следующее', 1)),
        h('div', {class: 'notif-foot'}, expand, single ? null : h('div', {class: 'notif-dots'}, dots)));
    show(0);
}
