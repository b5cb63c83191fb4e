// Web addresses open in the system's browser. Where none opens (no browser, no opener), the
// address is shown whole and selectable with a sentence that says so, for the user to copy: a
// press on a link never passes in silence.
import {appCommands} from '../core/commands.js';

import {h} from './dom.js';
import {openModal} from './modal.js';

// The sentence and the address's field, its text selected on focus; what names the address
// ("адрес оплаты").
export function addressToCopy(url, what = 'адрес') {
    return h('div', {class: 'address-copy'},
             h('div', {}, `Не удалось открыть браузер. Скопируйте ${what} и откройте его сами:`),
             h('input', {
                 class: 'field address-field', type: 'text', readOnly: true, value: url, spellcheck: 'false',
                 'aria-label': what[0].toUpperCase() + what.slice(1),
                 onfocus: (event) => event.target.select(),
             }));
}

function showInDialog(element) {
    openModal('Ссылка', (body, close) => {
        body.append(element, h('button', {class: 'btn-cta', type: 'button', onclick: close}, 'Закрыть'));
    });
}

// Opens url in the browser; true when the opener reported success. Otherwise the address to copy
// goes to show(element), where a flow has a place of its own for it (a dialog's status lines),
// else into a dialog.
export async function openAddress(url, {what = 'адрес', show = showInDialog} = {}) {
    try {
        await appCommands.openExternal(url);
        return true;
    } catch {
        show(addressToCopy(url, what));
        return false;
    }
}
