// The modal dialog and the dialogs built on it. Titles and messages are text or nodes made with h,
// never mark-up: service names and error texts reach these dialogs.
import {h} from './dom.js';
import {labelLayer, standLayer} from './focusLayer.js';

let openCount = 0;

// One dialog at a time: a dialog asked for while another stands waits until that one is answered,
// in the order they were asked for (two stacked dialogs put one's buttons under the other's).
// queue[0] is the dialog on screen.
const queue = [];

function showNext() {
    const next = queue[0];
    if (next && !next.shown) {
        next.shown = true;
        next.show();
    }
}

// Takes a turn for a dialog: show() runs when it is the dialog's turn (at once when none
// stands). kind names it for dialogStands. The handle's end() gives the turn to the next dialog
// (or drops a dialog still waiting).
export function dialogTurn(show, {kind = ''} = {}) {
    const turn = {show, kind, shown: false, ended: false};
    queue.push(turn);
    showNext();
    return {
        get shown() { return turn.shown; },
        end() {
            if (turn.ended) return;
            turn.ended = true;
            const at = queue.indexOf(turn);
            queue.splice(at, 1);
            if (at === 0) showNext();
        },
    };
}

// Whether a dialog of kind is on screen or waiting for its turn.
export function dialogStands(kind) { return queue.some((turn) => turn.kind === kind); }

// Opens a dialog titled title (text or a node); when it is its turn (at once when no dialog
// stands) it shows and calls build(body, close); an element that build returns is the dialog's
// text, read out with its title. close acts on its first call only: it removes the dialog (or its
// place in the queue), gives the focus back and then calls onClose. Esc closes it. alert: a
// question or a warning rather than a form.
export function openModal(title, build, onClose, {alert = false} = {}) {
    const body = h('div', {class: 'modal-body'});
    let closed = false;
    let shown = false;
    let turn = null;
    let layer = null;
    const close = () => {
        if (closed) return;
        closed = true;
        if (shown) {
            overlay.remove();
            openCount = Math.max(0, openCount - 1);
            if (openCount === 0) document.body.classList.remove('modal-open');
        }
        layer?.release();
        turn?.end();
        onClose?.();
    };
    const titleElement = h('div', {class: 'modal-title'}, title);
    const closeButton = h('button', {class: 'modal-x', type: 'button', 'aria-label': 'Закрыть', onclick: close}, '✕');
    const card = h('div', {class: 'modal-card'}, h('div', {class: 'modal-head'}, titleElement, closeButton), body);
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
        layer = standLayer({element: overlay, card, title: titleElement, alert, close: closeButton, escape: close});
        const text = build?.(body, close);
        if (closed) return;
        if (text instanceof Element) labelLayer(card, titleElement, text);
        layer.focusFirst();
    });
    // Closed while it was being built: the turn ends now that it is known.
    if (closed) turn.end();
    return close;
}

// Asks a question: cancel closes and then calls onCancel, confirm closes and then calls onOk.
// Closing by the overlay or "✕" counts as cancel. The focus starts on cancel: an Enter pressed
// twice never confirms.
export function confirmDialog(title, message, onOk, okText = 'Да', cancelText = 'Отмена', onCancel = undefined) {
    let confirmed = false;
    return openModal(title, (body, close) => {
        const text = h('div', {class: 'muted-note confirm-text'}, message);
        body.append(
            text,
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
        return text;
    }, () => {
        if (!confirmed) onCancel?.();
    }, {alert: true});
}

// A long text to read, with one button that closes.
export function showTextModal(title, text) {
    return openModal(title, (body, close) => {
        const shown = h('div', {class: 'text-modal'}, String(text ?? ''));
        body.append(shown, h('button', {class: 'btn-cta text-modal-close', type: 'button', onclick: close}, 'Закрыть'));
        return shown;
    });
}
