// The user's invitation link on the account site, whose host is a setting of the build, the
// read-only field that shows it and the button that copies it.
import {referralHost} from 'velka:build-settings';

import {h} from '../../widgets/dom.js';

// "https://<host>/register?ref=<shm_user_id>", ending in "ref=" without an account id.
export function referralLink(account) {
    const id = account?.shm_user_id;
    const ref = typeof id === 'number' && Number.isSafeInteger(id) ? String(id) : '';
    return `https://${referralHost}/register?ref=${ref}`;
}

// The link in a read-only field that selects it on focus. Where it does not fit, the field shows
// its end, which holds the user's id, rather than the host everybody shares.
export function referralLinkField(scope, link, attributes) {
    const field = h('input', {type: 'text', readOnly: true, value: link, ...attributes});
    const showEnd = () => {
        field.scrollLeft = field.scrollWidth;
    };
    scope.on(field, 'focus', () => field.select());
    scope.on(field, 'blur', showEnd);
    scope.on(window, 'resize', showEnd);
    scope.frame(showEnd);
    return field;
}

const kCopy = 'Копировать';
const kCopied = 'Скопировано ✓';

// "Копировать", which writes the link to the clipboard (failure ignored), then reads
// "Скопировано ✓" and stays disabled for 1.5 s. Both labels sit in one grid cell and the hidden
// one keeps its width, so the button never changes size and the field beside it never shrinks.
export function referralCopyButton(scope, link, attributes) {
    const idle = h('span', {class: 'copy-label'}, kCopy);
    const done = h('span', {class: 'copy-label'}, kCopied);
    const button = h('button', {type: 'button', ...attributes, class: `${attributes?.class ?? 'btn-cta'} copy-btn`}, idle, done);
    const show = (copied) => {
        idle.classList.toggle('copy-off', copied);
        done.classList.toggle('copy-off', !copied);
        button.disabled = copied;
    };
    show(false);
    scope.on(button, 'click', () => {
        try {
            Promise.resolve(navigator.clipboard?.writeText(link)).catch(() => {});
        } catch {
            // Copying is best effort; the link stays in the field.
        }
        show(true);
        scope.after(1500, () => show(false));
    });
    return button;
}
