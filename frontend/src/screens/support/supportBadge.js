// The main screen's watch on both channels: the support button's red dot for a new operator
// message, and the ladybird's green dot for an unread developer reply. The page asks at start (and
// for the chat on each focus); after that the core asks the backend every 20 s and 60 s and tells
// an answer that changed ("support:messages", "support:replies"), so the page is not woken for
// the same answer. News is announced with the chime and a desktop notice; an old unseen operator
// message found at start lights the dot silently and is announced with the core's first answer.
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

// Asks for the support chat's messages (at start and on each window focus).
export async function pollSupportBadge(screen) {
    let messages;
    try {
        messages = await appCommands.supportMessages();
    } catch {
        return;
    }
    takeSupportMessages(screen, messages);
}

// Takes in the chat's messages, asked by the page or told by the core.
export function takeSupportMessages(screen, messages) {
    const support = supportState(screen);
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

// Asks for the developers' replies (at start).
export async function pollDeveloperReplies(screen) {
    let answer;
    try {
        answer = await appCommands.feedbackMine();
    } catch {
        return;
    }
    takeDeveloperReplies(screen, answer);
}

// Takes in the reply thread's answer, asked by the page or told by the core.
export function takeDeveloperReplies(screen, answer) {
    const support = supportState(screen);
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
