// The user's invitation link on the account site, whose host is a setting of the build, and the
// read-only field that shows it.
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
