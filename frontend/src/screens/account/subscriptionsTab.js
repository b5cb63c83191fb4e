// The subscriptions tab: the user's services grouped by kind, each with its deletion.
import {appCommands} from '../../core/commands.js';
import {kindLogos} from '../../widgets/brandArt.js';
import {h} from '../../widgets/dom.js';
import {iconSvg} from '../../widgets/icons.js';
import {cleanServiceName} from '../../widgets/kinds.js';
import {confirmDialog} from '../../widgets/modal.js';
import {pageTip} from '../../widgets/tip.js';

import {errorText, toastError, toastOk} from './accountParts.js';
import {groupServices, serviceLabel, serviceSubline, serviceTitle} from './accountText.js';

async function deleteService(view, service, button) {
    const {scope, state} = view;
    const id = service.user_service_id;
    const icon = button.firstChild;
    button.disabled = true;
    button.classList.add('spinning', 'busy');
    button.replaceChildren(iconSvg('refresh', 16));
    try {
        await appCommands.deleteService(id);
    } catch (error) {
        button.disabled = false;
        button.classList.remove('spinning', 'busy');
        button.replaceChildren(icon);
        toastError(errorText(error, 160) || 'Не удалось удалить подписку');
        return;
    }
    try {
        const services = await appCommands.getServices();
        if (Array.isArray(services)) state.services = services;
    } catch {
        // The list before stays.
    }
    if (scope.disposed) return;
    view.renderBody();
    if (state.services.some((s) => s.user_service_id === id)) {
        toastError('Запрос отправлен, но подписка пока активна. Если не исчезнет — напишите в поддержку.');
    } else {
        toastOk('Подписка удалена');
    }
}

function serviceRow(view, service) {
    const subline = serviceSubline(service);
    const remove = h('button', {class: 'iconbtn acct-del', type: 'button', 'aria-label': 'Удалить подписку'}, iconSvg('trash', 16));
    // Its hint is the page's, which goes with the press: the question stands where it was.
    pageTip(view.scope, remove, 'Удалить подписку');
    view.scope.on(remove, 'click', () => confirmDialog(
        'Удалить подписку', `Удалить эту подписку (${serviceLabel(service)})? Действие необратимо.`,
        () => deleteService(view, service, remove), 'Удалить', 'Отмена'));
    return h('div', {class: 'row-item acct-item', 'data-usid': service.user_service_id},
             h('div', {class: 'acct-item-text'},
               h('div', {class: 't1'}, serviceTitle(cleanServiceName(service.name), service)),
               subline ? h('div', {class: 't2'}, subline) : null),
             remove);
}

export function renderSubscriptionsTab(view) {
    const {body, state} = view;
    if (state.services.length === 0) {
        body.append(h('div', {class: 'muted-note acct-empty'}, 'Подписок нет.'));
        return;
    }
    body.append(h('div', {class: 'acct-scroll subs-list'}, groupServices(state.services).map((group) => [
        h('div', {class: 'seclabel subs-grp'}, kindLogos[group.kind](), `${group.label} · ${group.rows.length}`),
        group.rows.map((service) => serviceRow(view, service)),
    ])));
}
