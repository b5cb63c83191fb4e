// The modal dialog and the dialogs built on it. Titles and messages are text or nodes made with h,
// never mark-up: service names and error texts reach these dialogs.
import {h} from './dom.js';

let openCount = 0;

// Opens a dialog titled title (text or a node) and calls build(body, close) at once. close acts
// on its first call only: it removes the dialog and then calls onClose.
export function openModal(title, build, onClose) {
    const body = h('div', {class: 'modal-body'});
    let closed = false;
    const close = () => {
        if (closed) return;
        closed = true;
        overlay.remove();
        openCount = Math.max(0, openCount - 1);
        if (openCount === 0) document.body.classList.remove('modal-open');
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
    document.body.append(overlay);
    openCount++;
    document.body.classList.add('modal-open');
    build?.(body, close);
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
