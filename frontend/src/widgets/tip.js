// A hint the page draws for a control, in place of the system's tooltip of a title: the web view
// draws that one where the window's edge cuts it (a control at the edge, as the ladybird), and
// leaves it standing over a dialog that the control's press opened. This one shows while the
// pointer rests on the control, inside the window, and goes with a press, a key or the pointer
// leaving. The control keeps its aria-label.
import {h} from './dom.js';

const kDelayMs = 600;
// From the window's edges, and from the control.
const kMargin = 8;
const kGap = 6;

// The one hint on show, and the control it is for.
let shown = null;

function place(node, target) {
    const {width, height} = node.getBoundingClientRect();
    const above = target.top - kGap - height;
    const top = above >= kMargin ? above : Math.min(target.bottom + kGap, window.innerHeight - height - kMargin);
    const centred = target.left + target.width / 2 - width / 2;
    node.style.left = `${Math.max(kMargin, Math.min(centred, window.innerWidth - width - kMargin))}px`;
    node.style.top = `${Math.max(kMargin, top)}px`;
}

// Gives element the hint text for the life of scope.
export function pageTip(scope, element, text) {
    let pending = null;
    const hide = () => {
        pending?.();
        pending = null;
        if (shown?.owner !== element) return;
        shown.node.remove();
        shown = null;
    };
    const show = () => {
        pending = null;
        if (!element.isConnected) return;
        shown?.node.remove();
        const node = h('div', {class: 'page-tip', role: 'tooltip'}, text);
        document.body.append(node);
        shown = {owner: element, node};
        place(node, element.getBoundingClientRect());
    };
    scope.on(element, 'pointerenter', () => {
        hide();
        pending = scope.after(kDelayMs, show);
    });
    for (const name of ['pointerleave', 'pointerdown', 'click']) scope.on(element, name, hide);
    scope.on(window, 'keydown', hide);
    scope.on(window, 'blur', hide);
    scope.add(hide);
}
