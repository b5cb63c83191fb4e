// The user's invitation link on the account site, whose host is a setting of the build.
import {referralHost} from 'velka:build-settings';

// "https://<host>/register?ref=<shm_user_id>", ending in "ref=" without an account id.
export function referralLink(account) {
    const id = account?.shm_user_id;
    const ref = typeof id === 'number' && Number.isSafeInteger(id) ? String(id) : '';
    return `https://${referralHost}/register?ref=${ref}`;
}
