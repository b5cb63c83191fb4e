// The pieces both conversations share: a message bubble, its time, and Enter to send.
import {h} from '../../widgets/dom.js';

let timeFormat = null;

// The local date and time of a timestamp ("07.03.2025, 13:00:00": the Russian locale's default
// form), or "" when there is none.
export function formatChatTime(text) {
    if (typeof text !== 'string' || text === '') return '';
    const when = Date.parse(text);
    if (!Number.isFinite(when)) return '';
    timeFormat ??= new Intl.DateTimeFormat('ru-RU', {
        year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit',
    });
    return timeFormat.format(when);
}

// content: text (shown as text) or nodes the caller made safe; mine marks the user's own.
export function chatBubble({mine = false, label = null, content, time = ''}) {
    return h('div', {class: ['bubble', mine && 'me']},
        label ? h('div', {class: 'bubble-label'}, label) : null,
        h('div', {class: 'bubble-text'}, content),
        time ? h('div', {class: 'bubble-time'}, time) : null);
}

// Enter sends; Shift+Enter makes a new line (and an input method's Enter stays its own).
export function onEnterSend(field, send) {
    field.addEventListener('keydown', (event) => {
        if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
            event.preventDefault();
            send();
        }
    });
}
