// The window's own controls, on every screen: the frameless window is moved by a press on the
// free area of a bar (the main screen's title bar, a view's bar, the bar of the signed-out
// screens and the splash) and minimised or closed by its two buttons.
import {appWindow} from '../core/appWindow.js';

import {h} from './dom.js';
import {iconSvg} from './icons.js';

// Presses here never start a drag: the title bar's right-hand group, the window buttons and every
// control.
const kNoDrag = '.tb-right, .win-controls, button, a, input, select, textarea, label, [data-no-drag]';

// GTK's default gtk-dnd-drag-threshold, in pixels.
const kDragThresholdPx = 8;

// A primary-button press on the free area of a bar moves the window once the pointer has gone past
// the desktop's drag threshold with the button held: the web view has no style-sheet drag regions.
// A move asked for on the press itself reaches the window manager after a quick click's release,
// and a window manager such as openbox then keeps the window glued to the pointer.
function dragFromBar(event) {
    if (event.button !== 0) return;
    const target = event.target instanceof Element ? event.target : null;
    if (!target?.closest('.titlebar, .winbar') || target.closest(kNoDrag)) return;
    event.preventDefault();
    const {clientX: fromX, clientY: fromY} = event;
    const stop = () => {
        window.removeEventListener('mousemove', follow, true);
        window.removeEventListener('mouseup', stop, true);
        window.removeEventListener('blur', stop);
    };
    function follow(move) {
        if ((move.buttons & 1) === 0) {
            stop();
            return;
        }
        if (Math.abs(move.clientX - fromX) <= kDragThresholdPx && Math.abs(move.clientY - fromY) <= kDragThresholdPx) return;
        stop();
        appWindow.startDragging().catch(() => {});
    }
    window.addEventListener('mousemove', follow, true);
    window.addEventListener('mouseup', stop, true);
    window.addEventListener('blur', stop);
}

// Every bar inside root drags the window, for the life of scope.
export function bindWindowDrag(scope, root) {
    scope.on(root, 'mousedown', dragFromBar);
}

const winButton = (id, kind, title, icon, press) => h('button', {
    id, class: `win-btn ${kind}`, type: 'button', title, 'aria-label': title,
    onclick: () => press().catch(() => {}),
}, iconSvg(icon, 16));

// Whether the window can be minimised is the shell's to say (a window manager minimises it, else a
// tray takes it): where it cannot, the root's mark data-no-minimize takes every "Свернуть" away
// (windowBar.css). Asked once and then followed ("window:can-minimize"), for the life of scope; a
// shell that gives no answer leaves it offered.
export function followMinimizeOffer(scope) {
    const root = document.documentElement;
    const offer = (can) => root.toggleAttribute('data-no-minimize', can === false);
    let heard = 0;
    scope.listen('window:can-minimize', (can) => {
        heard++;
        offer(can);
    });
    const asked = heard;
    appWindow.canMinimize().then((can) => {
        // The shell's word that came after the question is newer than its answer.
        if (!scope.disposed && heard === asked) offer(can);
    }, () => {});
    scope.add(() => root.removeAttribute('data-no-minimize'));
}

// "Свернуть" and "Закрыть"; ids only for the one pair of the main screen's title bar.
export function windowButtons({ids = false} = {}) {
    return h('div', {class: 'win-controls'},
        winButton(ids ? 'winMin' : undefined, 'win-min', 'Свернуть', 'winMin', appWindow.minimize),
        winButton(ids ? 'winClose' : undefined, 'win-close', 'Закрыть', 'winClose', appWindow.close));
}

// A bar across the top of a screen that has no title bar of its own: its free area moves the
// window (its own press handler, since it may stand outside any screen's root), the buttons at
// its right.
export function windowBar() {
    return h('div', {class: 'winbar window-bar', onmousedown: dragFromBar}, windowButtons());
}
