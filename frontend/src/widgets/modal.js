// The modal dialog and the dialogs built on it. Titles and messages are text or nodes made with h,
// never mark-up: service names and error texts reach these dialogs.
import {h} from './dom.js';

let openCount = 0;

// One dialog at a time: a dialog asked for while another stands waits until that one is answered,
// in the order they were asked for (two stacked dialogs put one's buttons under the other's).
// queue[0] is the dialog on screen.
const queue = [];

function onKey(event) {
    // Esc answers the dialog on screen as its close or cancel action does, where it has one.
    if (event.key !== 'Escape' || event.isComposing || event.defaultPrevented) return;
    const escape = queue[0]?.shown ? queue[0].escape : null;
    if (!escape) return;
    event.preventDefault();
    escape();
}

function showNext() {
    const next = queue[0];
    if (next && !next.shown) {
        next.shown = true;
        next.show();
    }
}

// Takes a turn for a dialog: show() runs when it is the dialog's turn (at once when none
// stands). kind names it for dialogStands; escape is what Esc does while it is shown (null:
// nothing). The handle's end() gives the turn to the next dialog (or drops a dialog still
// waiting); setEscape changes what Esc does.
export function dialogTurn(show, {kind = '', escape = null} = {}) {
    if (queue.length === 0) document.addEventListener('keydown', onKey);
    const turn = {show, kind, escape, shown: false, ended: false};
    queue.push(turn);
    showNext();
    return {
        get shown() { return turn.shown; },
        setEscape(fn) { turn.escape = fn; },
        end() {
            if (turn.ended) return;
            turn.ended = true;
            const at = queue.indexOf(turn);
            queue.splice(at, 1);
            if (queue.length === 0) document.removeEventListener('keydown', onKey);
            else if (at === 0) showNext();
        },
    };
}

// Whether a dialog of kind is on screen or waiting for its turn.
export function dialogStands(kind) { return queue.some((turn) => turn.kind === kind); }

// Opens a dialog titled title (text or a node); when it is its turn (at once when no dialog
// stands) it shows and calls build(body, close). close acts on its first call only: it removes the
// dialog (or its place in the queue) and then calls onClose. Esc closes it.
export function openModal(title, build, onClose) {
    const body = h('div', {class: 'modal-body'});
    let closed = false;
    let shown = false;
    let turn = null;
    const close = () => {
        if (closed) return;
        closed = true;
        if (shown) {
            overlay.remove();
            openCount = Math.max(0, openCount - 1);
            if (openCount === 0) document.body.classList.remove('modal-open');
        }
        turn?.end();
        onClose?.();
    };
    const card = h(
        'div', {class: 'modal-card', role: 'dialog', 'aria-modal': 'true'},
        h('div', {class: 'modal-head'},
          h('div', {class: 'modal-title'}, title),
          h('button', {class: 'modal-x', type: 'button', 'aria-label': 'Закрыть', onclick: close}, '✕')),
        body);
    const overlay = h('div', {
        class: 'modal-overlay',
        onclick: (event) => {
            if (event.target === overlay) close();
        },
    }, card);
    turn = dialogTurn(() => {
        shown = true;
        document.body.append(overlay);
        openCount++;
        document.body.classList.add('modal-open');
        build?.(body, close);
    }, {escape: close});
    // Closed while it was being built: the turn ends now that it is known.
    if (closed) turn.end();
    return close;
}

// Asks a question: cancel closes and then calls onCancel, confirm closes and then calls onOk.
// Closing by the overlay or "✕" counts as cancel.
export function confirmDialog(title, message, onOk, okText = 'Да', cancelText = 'Отмена', onCancel = undefined) {
    let confirmed = false;
    return openModal(title, (body, close) => {
        body.append(
            h('div', {class: 'muted-note confirm-text'}, message),
            h('div', {class: 'confirm-actions'},
              h('button', {class: 'btn-cta secondary-cta', type: 'button', onclick: close}, cancelText),
              h('button', {
                  class: 'btn-cta',
                  type: 'button',
                  onclick: () => {
                      confirmed = true;
                      close();
                      onOk?.();
                  },
              }, okText)));
    }, () => {
        if (!confirmed) onCancel?.();
    });
}

// A long text to read, with one button that closes.
export function showTextModal(title, text) {
    return openModal(title, (body, close) => {
        body.append(
            h('div', {class: 'text-modal'}, String(text ?? '')),
            h('button', {class: 'btn-cta text-modal-close', type: 'button', onclick: close}, 'Закрыть'));
    });
}
