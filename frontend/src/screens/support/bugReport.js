// The report to the developers: the form that sends one, and the thread of the user's reports with
// the developers' replies. Both are dialogs over whatever screen stands; each has a scope of its
// own that ends when it closes.
import {appCommands} from '../../core/commands.js';
import {h} from '../../widgets/dom.js';
import {openModal} from '../../widgets/modal.js';
import {createScope} from '../../widgets/scope.js';

import {chatBubble, formatChatTime, onEnterSend} from './chat.js';
import {ladybirdSvg} from './ladybird.js';

const kDoneCloseMs = 2000;
const kErrorChars = 140;

function showNote(note, text) {
    note.textContent = text;
    note.hidden = false;
}

const sendFailed = (error) => `Не удалось отправить: ${String(error).slice(0, kErrorChars)}`;

// The report form; it becomes a done panel once sent and closes 2,000 ms later.
export function openBugReport() {
    const scope = createScope();
    openModal('Сообщить об ошибке', (body, close) => {
        const text = h('textarea', {
            id: 'bugText',
            class: 'field bug-text',
            rows: 4,
            placeholder: 'Что случилось? Например: «не проходит регистрация — ошибка после ввода кода»',
        });
        const logs = h('input', {id: 'bugLogs', type: 'checkbox', checked: true});
        const send = h('button', {id: 'bugSend', class: 'btn-cta bug-send', type: 'button'}, 'Отправить');
        const note = h('div', {id: 'bugNote', class: 'bug-note', role: 'alert', hidden: true});
        const intro = h('div', {class: 'bug-intro'},
            'Расскажите, что пошло не так — отчёт уйдёт разработчику напрямую. Ответ появится здесь же, на коровке загорится точка.');
        const form = h('div', {class: 'bug-form'},
            h('div', {class: 'bug-head'}, ladybirdSvg(38), intro),
            text,
            h('label', {class: 'bug-logs'}, logs, 'Приложить логи приложения (помогают найти причину)'),
            send,
            note);

        send.addEventListener('click', async () => {
            if (send.disabled) return;
            const message = text.value.trim();
            if (!message) {
                showNote(note, 'Опишите проблему хотя бы в двух словах');
                return;
            }
            send.disabled = true;
            send.textContent = 'Отправляем…';
            note.hidden = true;
            let answer;
            try {
                answer = await appCommands.sendFeedback(message, logs.checked);
            } catch (error) {
                if (scope.disposed) return;
                showNote(note, sendFailed(error));
                send.disabled = false;
                send.textContent = 'Отправить';
                return;
            }
            if (scope.disposed) return;
            const queued = answer === 'queued';
            form.replaceWith(h('div', {class: 'bug-done'},
                h('div', {class: 'bug-done-check'}, '✓'),
                h('div', {class: 'bug-done-title'}, queued ? 'Отчёт сохранён' : 'Отчёт отправлен'),
                h('div', {class: 'muted-note bug-done-text'},
                  queued ? 'Отправится автоматически после входа в аккаунт.' :
                           'Спасибо! Если понадобится, разработчик ответит прямо в приложении.')));
            scope.after(kDoneCloseMs, close);
        });

        body.append(form);
        text.focus();
        return intro;
    }, () => scope.dispose());
}

// The thread of the user's reports with the developers' replies (thread: the feedback_mine
// answer). Opening it tells the backend the replies were seen; onOpen runs at once.
export function openDeveloperReplies(thread, onOpen) {
    appCommands.feedbackSeen().catch(() => {});
    onOpen?.();
    const scope = createScope();
    openModal('Ответ разработчика', (body) => {
        const area = h('div', {id: 'fbChat', class: 'chat fbthread'});
        const reply = h('textarea', {id: 'fbReply', class: 'field fb-reply', rows: 2, placeholder: 'Продолжить переписку…'});
        const send = h('button', {id: 'fbSend', class: 'btn-cta fb-send', type: 'button'}, 'Отправить');
        const note = h('div', {id: 'fbNote', class: 'bug-note', role: 'alert', hidden: true});

        function render(items) {
            area.replaceChildren(...items.flatMap((item) => [
                chatBubble({mine: true, content: String(item?.message ?? ''), time: formatChatTime(item?.created_at)}),
                typeof item?.reply === 'string' && item.reply !== '' ?
                    chatBubble({label: 'Разработчик', content: item.reply, time: formatChatTime(item?.replied_at)}) :
                    null,
            ].filter(Boolean)));
            area.scrollTop = area.scrollHeight;
        }

        async function go() {
            const message = reply.value.trim();
            if (!message || send.disabled) return;
            send.disabled = true;
            note.hidden = true;
            try {
                await appCommands.sendFeedback(message, true);
                if (scope.disposed) return;
                reply.value = '';
                try {
                    const answer = await appCommands.feedbackMine();
                    if (!scope.disposed && Array.isArray(answer?.items)) render(answer.items);
                } catch {
                    // The thread as it stood.
                }
            } catch (error) {
                if (!scope.disposed) showNote(note, sendFailed(error));
            } finally {
                send.disabled = false;
            }
        }
        send.addEventListener('click', go);
        onEnterSend(reply, go);

        body.append(area, h('div', {class: 'fb-row'}, reply, send), note);
        render(Array.isArray(thread?.items) ? thread.items : []);
        reply.focus();
    }, () => scope.dispose());
}
