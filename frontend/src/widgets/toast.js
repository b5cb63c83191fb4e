// Short notices at the bottom of the window, each removed after its own time.
import {h} from './dom.js';
import {iconSvg} from './icons.js';

// A notice of class toast-note for ms milliseconds; ok adds a check mark, error the danger
// colour. The page-wide timer is right here: a notice outlives the screen that showed it.
export function showToast(text, {ms = 2600, ok = false, error = false} = {}) {
    const note = h('div', {class: ['toast-note', ok && 'ok', error && 'error'], role: 'status'},
                   ok ? h('span', {class: 'toast-ic'}, iconSvg('check', 16)) : null, String(text ?? ''));
    document.body.append(note);
    setTimeout(() => note.remove(), ms);
    return note;
}

// The boot's error notice (a refused deep link): 4,500 ms, several may stand one over the other.
export function showErrorToast(text, ms = 4500) {
    const stack = document.querySelectorAll('.error-toast').length;
    const note = h('div', {class: 'error-toast', role: 'alert', style: {'--stack': stack}}, String(text ?? ''));
    document.body.append(note);
    setTimeout(() => note.remove(), ms);
    return note;
}
