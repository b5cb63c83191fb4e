// The main screen's watch on both channels: the support button's red dot for a new operator
// message (polled every 20,000 ms and on focus), and the ladybird's green dot for an unread
// developer reply (every 60,000 ms). News is announced with the chime and a desktop notice; an
// old unseen operator message found at start lights the dot silently and is announced at the next
// poll.
import {appCommands} from '../../core/commands.js';
import {readText, storageKeys, writeText} from '../../core/storage.js';

import {setBugUnread} from './bugButton.js';

// This feature's part of the main screen's state, made on first use: it lives with one screen.
function supportState(screen) {
    const {state} = screen;
    if (!Object.hasOwn(state, 'supportMark')) {
        Object.assign(state, {
            // The operator mark the last poll saw: last operator message's time, "|", their count.
            supportMark: '',
            supportFirstPollDone: false,
            supportMarkAtNextPoll: false,
            // Set while an unread developer reply has been announced.
            replyLatch: false,
        });
    }
    return state;
}

// "created_at|count" of the operator messages, or "" when there are none.
export function operatorMark(messages) {
    const operator = messages.filter((message) => message?.role === 'operator');
    if (operator.length === 0) return '';
    return `${String(operator.at(-1).created_at ?? '')}|${operator.length}`;
}

const storedMark = () => readText(storageKeys.supportMarker) ?? '';

function setBadge(screen, shown) { screen.el.supportBadge.hidden = !shown; }

// Checks for new support replies (at start, every 20,000 ms and on each window focus).
export async function pollSupportBadge(screen) {
    const state = supportState(screen);
    let messages;
    try {
        messages = await appCommands.supportMessages();
    } catch {
        return;
    }
    if (screen.scope.disposed || !Array.isArray(messages)) return;
    const mark = operatorMark(messages);
    state.supportMark = mark;

    // The chat was opened before any mark was known: what this poll sees counts as seen.
    if (state.supportMarkAtNextPoll) {
        state.supportMarkAtNextPoll = false;
        writeText(storageKeys.supportMarker, mark);
        setBadge(screen, false);
        state.supportFirstPollDone = true;
        return;
    }
    const news = mark !== '' && mark !== storedMark();
    if (!state.supportFirstPollDone) {
        state.supportFirstPollDone = true;
        if (news) setBadge(screen, true);
        return;
    }
    if (!news) return;
    setBadge(screen, true);
    screen.playChime();
    screen.notifyDesktop(`Поддержка ${state.appName}`, 'Оператор ответил вам');
    writeText(storageKeys.supportMarker, mark);
}

// Marks the support replies as seen (the support button, the tray).
export function markSupportSeen(screen) {
    const state = supportState(screen);
    if (state.supportMark !== '') writeText(storageKeys.supportMarker, state.supportMark);
    else state.supportMarkAtNextPoll = true;
    setBadge(screen, false);
}

// Checks for developers' replies (at start and every 60,000 ms).
export async function pollDeveloperReplies(screen) {
    const state = supportState(screen);
    let answer;
    try {
        answer = await appCommands.feedbackMine();
    } catch {
        return;
    }
    if (screen.scope.disposed || !answer || typeof answer !== 'object') return;
    const unread = answer.has_unread === true;
    setBugUnread(unread);
    if (!unread) {
        state.replyLatch = false;
        return;
    }
    if (state.replyLatch) return;
    state.replyLatch = true;
    screen.playChime();
    screen.notifyDesktop(state.appName, 'Вам ответил разработчик — нажмите на божью коровку');
}
