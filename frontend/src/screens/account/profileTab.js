// The profile tab: the invitation link, links to support and the news channel, the feedback
// form, and sign-out.
import {appCommands} from '../../core/commands.js';
import {h} from '../../widgets/dom.js';
import {confirmDialog} from '../../widgets/modal.js';
import {openAddress} from '../../widgets/openAddress.js';
import {referralCopyButton, referralLink, referralLinkField} from '../money/referralLink.js';

import {card, errorText, linkButton, mutedLine, statusNote} from './accountParts.js';

function referralCard({scope, state}) {
    const link = referralLink(state.account);
    const field = referralLinkField(scope, link, {class: 'field acct-ref', 'aria-label': 'Реферальная ссылка'});
    const copy = referralCopyButton(scope, link, {class: 'btn-cta'});
    return card('Реферальная ссылка',
        h('div', {class: 'acct-row'}, field, copy),
        mutedLine('Пользуйтесь VPN бесплатно: отправьте свою ссылку друзьям. Когда друг зарегистрируется по ней, вы получаете 50% от всех его пополнений в виде бонусов (1 бонус = 1 ₽). Отправьте ссылку любым удобным способом.'));
}

function feedbackForm(scope) {
    const text = h('textarea', {class: 'field fb-text', placeholder: 'Ваш отзыв…', 'aria-label': 'Ваш отзыв'});
    const logs = h('input', {id: 'fbLogs', type: 'checkbox'});
    const send = h('button', {class: 'btn-cta fb-send', type: 'button'}, 'Отправить');
    const note = statusNote();
    scope.on(send, 'click', async () => {
        const message = text.value.trim();
        if (message === '') return;
        send.disabled = true;
        try {
            await appCommands.sendFeedback(message, logs.checked);
            note.ok('Спасибо за отзыв!');
            text.value = '';
        } catch (error) {
            note.error(errorText(error, 120));
        } finally {
            send.disabled = false;
        }
        // The answer stands under the form, which may end below the view: brought into it.
        if (!scope.disposed) note.element.scrollIntoView({block: 'nearest'});
    });
    return h('div', {class: 'fb-form', hidden: true},
             text,
             h('div', {class: 'acct-row fb-actions'},
               send,
               h('label', {class: 'fb-attach', for: 'fbLogs'}, logs, 'Приложить логи')),
             note.element);
}

function linksCard({ctx, scope, state}) {
    const form = feedbackForm(scope);
    const news = state.branding?.news_channel_url;
    return card('Ссылки',
        h('div', {class: 'acct-links'},
          linkButton('chat', 'Поддержка', () => ctx.navigate('support')),
          typeof news === 'string' && news !== '' ?
              linkButton('telegram', 'Новости — наш канал в Telegram', () => openAddress(news)) :
              null,
          linkButton('pulse', 'Оставить отзыв', () => {
              form.hidden = !form.hidden;
          })),
        form);
}

function accountCard({ctx}) {
    const signOut = () => confirmDialog('Выход', 'Вы точно хотите выйти из профиля?', async () => {
        try {
            await appCommands.accountSignOut();
        } catch {
            // Signed out here all the same.
        }
        ctx.onLogout();
    }, 'Выйти', 'Отмена');
    return card('Аккаунт', linkButton('logout', 'Выйти', signOut, {danger: true}));
}

export function renderProfileTab(view) {
    view.body.append(referralCard(view), linksCard(view), accountCard(view));
}
