// The main screen's watch on both channels: the support button's red dot for a new operator
// message (polled every 20,000 ms and on focus), and the ladybird's green dot for an unread
// developer reply (every 60,000 ms). News is announced with the chime and a desktop notice; an
// old unseen operator message found at start lights the dot silently and is announced at the next
// poll.
import {appCommands} from '../../core/commands.js';
import {readText, storageKeys, writeText} from '../../core/storage.js';
import {privateState} from '../main/screenState.js';

import {setBugUnread} from './bugButton.js';

// This feature's own fields on a main screen.
const supportState = privateState(() => ({
    // The operator mark the last poll saw: last operator message's time, "|", their count.
    supportMark: '',
    supportFirstPollDone: false,
    supportMarkAtNextPoll: false,
    // Set while an unread developer reply has been announced.
    replyLatch: false,
}));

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
    const support = supportState(screen);
    let messages;
    try {
        messages = await appCommands.supportMessages();
    } catch {
        return;
    }
    if (screen.scope.disposed || !Array.isArray(messages)) return;
    const mark = operatorMark(messages);
    support.supportMark = mark;

    // The chat was opened before any mark was known: what this poll sees counts as seen.
    if (support.supportMarkAtNextPoll) {
        support.supportMarkAtNextPoll = false;
        writeText(storageKeys.supportMarker, mark);
        setBadge(screen, false);
        support.supportFirstPollDone = true;
        return;
    }
    const news = mark !== '' && mark !== storedMark();
    if (!support.supportFirstPollDone) {
        support.supportFirstPollDone = true;
        if (news) setBadge(screen, true);
        return;
    }
    if (!news) return;
    setBadge(screen, true);
    screen.playChime();
    screen.notifyDesktop(`Поддержка ${screen.state.appName}`, 'Оператор ответил вам');
    writeText(storageKeys.supportMarker, mark);
}

// Marks the support replies as seen (the support button, the tray).
export function markSupportSeen(screen) {
    const support = supportState(screen);
    if (support.supportMark !== '') writeText(storageKeys.supportMarker, support.supportMark);
    else support.supportMarkAtNextPoll = true;
    setBadge(screen, false);
}

// Checks for developers' replies (at start and every 60,000 ms).
export async function pollDeveloperReplies(screen) {
    const support = supportState(screen);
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
        support.replyLatch = false;
        return;
    }
    if (support.replyLatch) return;
    support.replyLatch = true;
    screen.playChime();
    screen.notifyDesktop(screen.state.appName, 'Вам ответил разработчик — нажмите на божью коровку');
}
