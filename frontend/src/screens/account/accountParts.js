// Pieces the account view's tabs share: cards, status notes, toasts, link buttons and switches.
import {h} from '../../widgets/dom.js';
import {iconSvg} from '../../widgets/icons.js';
import {showToast} from '../../widgets/toast.js';

export function card(caption, ...children) {
    return h('div', {class: 'card acct-card'},
             caption ? h('div', {class: 'cap'}, caption) : null,
             h('div', {class: 'card-body'}, ...children));
}

export const mutedLine = (text) => h('div', {class: 'muted-note acct-line'}, text);

// A note under a form: muted while a request runs, then the outcome in the success or danger
// colour.
export function statusNote() {
    const note = h('div', {class: 'acct-note', role: 'status'});
    const set = (tone, text) => {
        note.className = `acct-note${tone ? ` ${tone}` : ''}`;
        note.textContent = text;
    };
    return {
        element: note,
        muted: (text) => set('', text),
        ok: (text) => set('ok', text),
        error: (text) => set('err', text),
    };
}

export const toastOk = (text) => showToast(text, {ms: 2400, ok: true});
export const toastError = (text) => showToast(text, {ms: 4200, error: true});

export function linkButton(icon, text, onclick, {danger = false} = {}) {
    return h('button', {class: ['linkbtn', 'acct-link', danger && 'danger'], type: 'button', onclick},
             icon ? iconSvg(icon, 18) : null, h('span', {}, text));
}

// The first n characters of a command's error text.
export const errorText = (error, n) => String(error ?? '').slice(0, n);

// A switch row: its start value, then the reader's answer; a click, ignored while a change runs,
// asks change(next) for the value to show.
export function switchRow(scope, {label, note, start, read, change}) {
    let value = start === true;
    let busy = false;
    const pill = h('button', {class: 'pillsw', type: 'button', role: 'switch', 'aria-label': label});
    const show = (next) => {
        value = next === true;
        pill.classList.toggle('on', value);
        pill.setAttribute('aria-checked', String(value));
    };
    show(value);
    read?.().then((answer) => {
        if (!busy && !scope.disposed) show(answer === true);
    }, () => {});
    scope.on(pill, 'click', async () => {
        if (busy) return;
        busy = true;
        pill.disabled = true;
        try {
            const shown = await change(!value, value);
            if (!scope.disposed) show(shown);
        } finally {
            busy = false;
            pill.disabled = false;
        }
    });
    return h('div', {class: 'master-block'},
             h('div', {class: 'master-row'}, h('span', {class: 'master-label'}, label), pill),
             h('div', {class: 'muted-note master-note'}, note));
}
