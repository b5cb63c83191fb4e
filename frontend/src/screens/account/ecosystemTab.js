// The ecosystem tab: pairing a TV by its code, the Android app's QR code and the iOS card.
import {appCommands} from '../../core/commands.js';
import {fragment, h} from '../../widgets/dom.js';
import {iconSvg} from '../../widgets/icons.js';
import {openAddress} from '../../widgets/openAddress.js';

import {card, errorText, linkButton, mutedLine, statusNote} from './accountParts.js';
import {tvCode} from './accountText.js';

function tvCard({scope}) {
    const field = h('input', {
        class: 'field tv-code', type: 'text', inputmode: 'numeric', placeholder: '0000-0000', maxlength: 9,
        autocomplete: 'off', 'aria-label': 'Код с экрана телевизора',
    });
    const pair = h('button', {class: 'btn-cta tv-pair', type: 'button', disabled: true}, 'Связать');
    const note = statusNote();
    const form = h('div', {class: 'tv-form', hidden: true}, h('div', {class: 'acct-row'}, field, pair), note.element);
    const open = h('button', {class: 'btn-cta secondary-cta tv-open', type: 'button'}, iconSvg('tv', 18), 'Ввести код с ТВ');
    let digits = '';
    let busy = false;

    scope.on(open, 'click', () => {
        open.hidden = true;
        form.hidden = false;
        field.focus();
    });
    scope.on(field, 'input', () => {
        const code = tvCode(field.value);
        digits = code.digits;
        field.value = code.shown;
        if (!busy) pair.disabled = digits.length !== 8;
    });
    const submit = async () => {
        if (pair.disabled) return;
        busy = true;
        pair.disabled = true;
        note.muted('Связываем…');
        try {
            await appCommands.tvPairConfirm(`${digits.slice(0, 4)}-${digits.slice(4)}`);
            note.ok('✅ ТВ привязан. Перезапусти приложение на телевизоре.');
            field.value = '';
            digits = '';
        } catch (error) {
            note.error(errorText(error, 180));
            pair.disabled = false;
        } finally {
            busy = false;
        }
    };
    scope.on(pair, 'click', submit);
    scope.on(field, 'keydown', (event) => {
        if (event.key === 'Enter') submit();
    });
    return card('Связать с ТВ', mutedLine('Покажи код с экрана телевизора.'), open, form);
}

// The QR code is shown as an image of the core's SVG, never as mark-up: as an image it can run
// nothing.
const qrImage = (svgText) => h('img', {
    class: 'qr-img', alt: 'QR', draggable: false,
    src: `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svgText)}`,
});

// Through a hidden text area and the document's copy command; throws when copying is refused.
function copyByCommand(text) {
    const area = h('textarea', {class: 'copy-area', readOnly: true, 'aria-hidden': 'true'});
    area.value = text;
    document.body.append(area);
    try {
        area.select();
        if (!document.execCommand('copy')) throw new Error('copy refused');
    } finally {
        area.remove();
    }
}

// The Android app's link, asked once per view; later showings reuse the answer.
function loadAndroidApp(state) {
    state.android ??= (async () => {
        let info;
        try {
            info = await appCommands.checkUpdate();
        } catch {
            return {failed: true};
        }
        const url = typeof info?.url === 'string' ? info.url : '';
        if (url === '') return {url: ''};
        const svgText = await appCommands.qrSvg(url).catch(() => '');
        return {url, svgText: typeof svgText === 'string' ? svgText : '', version: info.version};
    })();
    return state.android;
}

function androidCard({scope, state}) {
    const reveal = h('div', {class: 'qr-reveal', hidden: true});
    const show = h('button', {class: 'btn-cta secondary-cta qr-open', type: 'button'}, iconSvg('qr', 18), 'Показать QR-код');
    scope.on(show, 'click', async () => {
        show.hidden = true;
        reveal.hidden = false;
        const box = h('div', {class: 'qr-box'}, '…');
        reveal.replaceChildren(box);
        const app = await loadAndroidApp(state);
        if (scope.disposed) return;
        if (app.failed) {
            reveal.replaceChildren(mutedLine('Не удалось получить ссылку.'));
            return;
        }
        if (app.url === '') {
            reveal.replaceChildren(mutedLine('Ссылка недоступна.'));
            return;
        }
        box.replaceChildren(app.svgText ? qrImage(app.svgText) : h('span', {class: 'qr-none'}, 'QR недоступен'));
        const copy = linkButton(null, 'Скопировать', null);
        scope.on(copy, 'click', () => {
            try {
                copyByCommand(app.url);
            } catch {
                openAddress(app.url);
                return;
            }
            copy.lastChild.textContent = 'Скопировано';
            scope.after(1500, () => {
                copy.lastChild.textContent = 'Скопировать';
            });
        });
        const version = typeof app.version === 'string' && app.version !== '' ? app.version : '';
        reveal.append(
            h('div', {class: 'acct-row qr-actions'},
              linkButton(null, 'Открыть', () => openAddress(app.url)),
              copy),
            mutedLine(version ? `Наведи телефон · v${version}` : 'Наведи телефон на QR'));
    });
    return card('Android-приложение', mutedLine('Скачать на телефон или ТВ-приставку.'), show, reveal);
}

function iosCard() {
    // Captions are upper-cased; the platform's name keeps its own spelling.
    return card(fragment(h('span', {class: 'as-spelled'}, 'iOS'), '-приложение'), mutedLine('Для iPhone и iPad.'),
                h('button', {class: 'btn-cta secondary-cta ios-soon', type: 'button', disabled: true}, 'СКОРО'));
}

// Two columns that grow apart: the Android card's code makes it tall, and the iOS card stays under
// the TV card instead of dropping below both.
export function renderEcosystemTab(view) {
    view.body.append(h('div', {class: 'eco-grid'},
        h('div', {class: 'eco-col'}, tvCard(view), iosCard()),
        h('div', {class: 'eco-col'}, androidCard(view))));
}
