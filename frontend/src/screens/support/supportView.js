// The support view (chunk "supportView"): the chat with an operator, polled every 4,000 ms while the
// view is open, messages with or without the client's logs, and the star rating once the ticket is
// closed. Operator messages are the only outside mark-up the page shows: sanitised into fresh
// nodes, then linked; a click on a link opens it in the system's browser.
import {appCommands} from '../../core/commands.js';
import {h} from '../../widgets/dom.js';
import {messageNodes} from '../../widgets/html.js';
import {iconSvg} from '../../widgets/icons.js';
import {openAddress} from '../../widgets/openAddress.js';
import {createLatest} from '../../widgets/scope.js';
import {scrollToEnd} from '../../widgets/scroll.js';

import {chatBubble, formatChatTime, onEnterSend} from './chat.js';

const kPollMs = 4000;
// Closer than this to the bottom, a new message scrolls into view.
const kNearBottomPx = 60;
const kInputMaxPx = 140;
const kNoteMs = 4000;
const kRateErrorChars = 120;

const kWebAddress = /^https?:\/\//i;
const kClosedStatus = /clos|resolv|закры/;

// What a message list looks like, to tell whether a poll brought anything new.
export function messagesSignature(messages) {
    return messages.map((m) => [m?.role, m?.message, m?.created_at].map((v) => String(v ?? '')).join('\u0001'))
        .join('\u0002');
}

function messageBubble(message) {
    const text = String(message?.message ?? '');
    const time = formatChatTime(message?.created_at);
    if (message?.role === 'user') return chatBubble({mine: true, content: text, time});
    return chatBubble({content: messageNodes(text), time});
}

export async function renderSupportView(root, viewContext) {
    const {scope} = viewContext;
    const view = {logsOn: false, signature: null, rated: false, sending: false, ratingShown: false, rating: false};

    const chat = h('div', {id: 'chat', class: 'chat support-chat', 'aria-live': 'polite'});
    const rateSlot = h('div', {id: 'rateSlot', class: 'rate-slot'});
    const sendErr = h('div', {id: 'sendErr', class: 'send-err', role: 'status', hidden: true});
    const input = h('textarea', {id: 'msgInput', class: 'msg-input', rows: 1, placeholder: 'Напишите сообщение…'});
    const logsIcon = h('span', {class: 'attach-ic'}, iconSvg('journal', 16));
    const logsBtn = h('button', {
        id: 'attachLogsBtn',
        class: 'attach-btn',
        type: 'button',
        'aria-pressed': 'false',
        title: 'Приложить логи приложения (app / служба / sing-box) к обращению',
    }, logsIcon, h('span', {class: 'attach-cap'}, 'логи'));
    const sendBtn = h('button', {id: 'sendBtn', class: 'btn-cta send-btn', type: 'button'}, iconSvg('send', 16), 'Отправить');

    // The error line, which also carries the success note about the logs for a while.
    let stopNoteTimer = () => {};
    function showNote(text, kind, ms = 0) {
        stopNoteTimer();
        sendErr.textContent = text;
        sendErr.classList.toggle('ok', kind === 'ok');
        sendErr.classList.toggle('danger', kind === 'danger');
        sendErr.hidden = false;
        if (ms > 0) stopNoteTimer = scope.after(ms, () => (sendErr.hidden = true));
    }
    function hideNote() {
        stopNoteTimer();
        sendErr.hidden = true;
    }

    function setLogs(on) {
        view.logsOn = on;
        logsBtn.classList.toggle('on', on);
        logsBtn.setAttribute('aria-pressed', String(on));
        logsIcon.replaceChildren(iconSvg(on ? 'check' : 'journal', 16));
    }

    function fitInput() {
        input.style.height = 'auto';
        input.style.height = `${Math.min(input.scrollHeight, kInputMaxPx)}px`;
    }

    // The bubbles shown, each with its message's key. A redraw keeps the unchanged head of the list
    // and rebuilds from the first difference: the same picture as building it all anew, without
    // parsing and laying out again what stayed (a new message usually only adds one bubble).
    let shown = [];
    function renderMessages(messages, force) {
        const atBottom = force || chat.scrollHeight - chat.scrollTop - chat.clientHeight < kNearBottomPx;
        if (messages.length === 0) {
            shown = [];
            chat.replaceChildren(h('div', {class: 'muted-note chat-empty'}, 'Напишите нам — оператор ответит здесь.'));
        } else {
            const keys = messages.map((message) => messagesSignature([message]));
            let same = 0;
            while (same < shown.length && same < keys.length && shown[same].key === keys[same]) same++;
            if (same === 0) chat.replaceChildren();
            for (const {node} of shown.slice(same)) node.remove();
            const added = messages.slice(same).map((message, i) => ({key: keys[same + i], node: messageBubble(message)}));
            for (const {node} of added) chat.appendChild(node);
            shown = [...shown.slice(0, same), ...added];
        }
        // Bubbles far from view are laid out only near it (content-visibility).
        if (atBottom) scrollToEnd(scope, chat);
    }

    // The rating box: five stars; a hover lights the stars up to it.
    function showRatingBox() {
        view.ratingShown = true;
        const prompt = h('div', {class: 'rate-prompt'}, 'Оцените работу поддержки:');
        const stars = [1, 2, 3, 4, 5].map((n) => h('button', {class: 'star', type: 'button', title: String(n), 'aria-label': String(n)},
                                                   iconSvg('star', 24)));
        const light = (upTo) => stars.forEach((star, i) => star.classList.toggle('hot', i < upTo));
        stars.forEach((star, i) => {
            star.addEventListener('mouseenter', () => light(i + 1));
            star.addEventListener('mouseleave', () => light(0));
            star.addEventListener('click', async () => {
                if (view.rating) return;
                view.rating = true;
                try {
                    await appCommands.supportRate(i + 1);
                    if (scope.disposed) return;
                    view.rated = true;
                    rateSlot.replaceChildren(h('div', {class: 'rate-thanks'}, 'Спасибо за оценку!'));
                } catch (error) {
                    if (!scope.disposed) prompt.textContent = String(error).slice(0, kRateErrorChars);
                } finally {
                    view.rating = false;
                }
            });
        });
        rateSlot.replaceChildren(h('div', {class: 'rate-box'}, prompt, h('div', {class: 'rate-stars'}, stars)));
    }

    const tickets = createLatest();
    async function checkRating() {
        if (view.rated) return;
        const current = tickets.begin();
        let ticket;
        try {
            ticket = await appCommands.supportTicket();
        } catch {
            ticket = null;
        }
        if (scope.disposed || view.rated || !current()) return;
        const status = typeof ticket?.status === 'string' ? ticket.status.toLowerCase() : '';
        const unrated = ticket !== null && typeof ticket === 'object' && (ticket.rating === null || ticket.rating === undefined);
        if (kClosedStatus.test(status) && unrated) {
            // Kept as it stands while it stays due, with its hover and any error line.
            if (!view.ratingShown) showRatingBox();
        } else if (view.ratingShown) {
            view.ratingShown = false;
            rateSlot.replaceChildren();
        }
    }

    // Loads overlap (the poll, a send): an answer counts only when no newer load's answer has been
    // shown, or a slow older poll would take back the message just sent.
    let issued = 0;
    let applied = 0;
    async function loadMessages(force) {
        const mine = ++issued;
        let messages;
        try {
            messages = await appCommands.supportMessages();
        } catch {
            messages = [];
        }
        if (scope.disposed || mine < applied) return;
        applied = mine;
        if (!Array.isArray(messages)) messages = [];
        const signature = messagesSignature(messages);
        if (force || signature !== view.signature) {
            view.signature = signature;
            renderMessages(messages, force);
        }
        checkRating();
    }

    async function send() {
        const text = input.value.trim();
        if (!text || view.sending) return;
        view.sending = true;
        sendBtn.disabled = true;
        input.disabled = true;
        hideNote();
        const withLogs = view.logsOn;
        try {
            const attached = await appCommands.supportSend(text, withLogs);
            if (scope.disposed) return;
            input.value = '';
            setLogs(false);
            fitInput();
            loadMessages(true);
            if (withLogs) {
                showNote(Number(attached) > 0 ? `✓ Логи приложены к обращению (${attached})` : 'Логи добавлены в текст сообщения',
                         'ok', kNoteMs);
            }
        } catch (error) {
            if (!scope.disposed) showNote(`Не удалось отправить: ${String(error)}`, 'danger');
        } finally {
            view.sending = false;
            if (!scope.disposed) {
                sendBtn.disabled = false;
                input.disabled = false;
                input.focus();
            }
        }
    }

    chat.addEventListener('click', (event) => {
        const link = event.target instanceof Element ? event.target.closest('a') : null;
        if (!link || !chat.contains(link)) return;
        // The page itself never navigates; a web address goes to the system's browser.
        event.preventDefault();
        const href = link.getAttribute('href');
        if (href && kWebAddress.test(href)) openAddress(href);
    });
    logsBtn.addEventListener('click', () => setLogs(!view.logsOn));
    sendBtn.addEventListener('click', send);
    input.addEventListener('input', fitInput);
    onEnterSend(input, send);

    root.replaceChildren(h('div', {class: 'section supportbody'},
        chat,
        rateSlot,
        sendErr,
        h('div', {class: 'msg-row'}, input, logsBtn, sendBtn)));

    // The first load is not waited for: the view is usable (and can be left) while it runs.
    loadMessages(true);
    viewContext.registerCleanup(scope.every(kPollMs, () => loadMessages(false)));
    input.focus();
}
