// The invitation dialog (the chunk `referral`): the referral link, its QR code and a copy button.
import {appCommands} from '../../core/commands.js';
import {h} from '../../widgets/dom.js';
import {openModal} from '../../widgets/modal.js';
import {createScope} from '../../widgets/scope.js';

import {referralCopyButton, referralLink, referralLinkField} from './referralLink.js';

// The core's QR code, shown as an image: SVG as an image runs no script, SVG as mark-up could.
function qrImage(svgText) {
    return h('img', {
        class: 'ref-qr-img',
        src: `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svgText)}`,
        alt: 'QR',
        draggable: false,
    });
}

export function openReferral(account) {
    const scope = createScope();
    const link = referralLink(account);
    openModal('Приглашайте друзей', (body) => {
        body.classList.add('ref-body');
        const qr = h('div', {class: 'ref-qr'}, '…');
        const field = referralLinkField(scope, link, {class: 'field ref-link', 'aria-label': 'Ссылка'});
        const copy = referralCopyButton(scope, link, {class: 'btn-cta ref-copy'});
        const text = h('div', {class: 'ref-text'},
            'Делитесь ссылкой с друзьями. Когда друг зарегистрируется по ней, вы получаете ',
            h('b', {class: 'ref-accent'}, '50% от всех его пополнений'), ' бонусами.', h('br'),
            h('span', {class: 'ref-sub'}, 'Бонусами можно оплачивать тарифы · 1 бонус = 1 ₽'));
        body.append(
            text,
            qr,
            h('div', {class: 'muted-note'}, 'Наведите камеру телефона на QR или поделитесь ссылкой'),
            h('div', {class: 'ref-row'}, field, copy));
        appCommands.qrSvg(link).then((text) => {
            if (scope.disposed) return;
            qr.replaceChildren(typeof text === 'string' && text !== '' ? qrImage(text) : 'QR недоступен');
        }, () => {
            if (!scope.disposed) qr.replaceChildren('QR недоступен');
        });
        return text;
    }, () => scope.dispose());
}
