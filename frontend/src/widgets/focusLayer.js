// What every dialog and the tour's card stand on: a layer over the page. While a layer is the
// topmost, everything else is inert (no click, key or screen reader reaches it) except the
// window's own buttons, which always work; the focus is inside the layer, Tab and Shift+Tab go
// round its controls, Esc does what the layer says; when it goes, the focus returns to where it
// was when the layer came.

// Bottom to top; only the top one is live.
const layers = [];
// The elements this module made inert, so that it lifts only its own.
const madeInert = new Set();
let watcher = null;
let lastId = 0;

const kFocusable = 'a[href], button, input, select, textarea, [tabindex]';
// The window's buttons stand above every layer (windowBar.css) and stay usable.
const kAlwaysLive = '.win-controls';

// Whether the newest input was a key (true) or a pointer's press (false); null before either, or
// while the page does not follow it (followInputKind).
let keysLast = null;
const kBareModifiers = new Set(['Shift', 'Control', 'Alt', 'AltGraph', 'Meta', 'CapsLock']);

// Follows, for the life of scope, whether the newest input was a key or a pointer's press: a focus
// this module moves draws its ring (:focus-visible) after a key and none after a press. WebKitGTK
// on its own draws none for a focus moved by a script once a click has come, even when a key moved
// it, which left a dialog opened by a click without a ring as Tab went round it.
export function followInputKind(scope) {
    scope.on(document, 'keydown', (event) => {
        if (!kBareModifiers.has(event.key)) keysLast = true;
    }, true);
    scope.on(document, 'pointerdown', () => {
        keysLast = false;
    }, true);
    scope.add(() => {
        keysLast = null;
    });
}

function moveFocus(element, options = {}) {
    element.focus(keysLast === null ? options : {...options, focusVisible: keysLast});
}

// The key that moves the focus. GTK gives Shift+Tab as ISO_Left_Tab, which WebKitGTK names
// "Unidentified"; its code still names the Tab key.
const isTabKey = (event) => event.key === 'Tab' || (event.key === 'Unidentified' && event.code === 'Tab');

function isShown(element) {
    return element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden';
}

function canFocus(element) {
    return element.isConnected && !element.disabled && element.tabIndex >= 0 && !element.closest('[inert]') &&
        isShown(element);
}

// The controls of root in Tab's order (the page sets no positive tab index).
function focusables(root) {
    return [...root.querySelectorAll(kFocusable)].filter(canFocus);
}

function idOf(element, part) {
    if (!element.id) element.id = `layer-${++lastId}-${part}`;
    return element.id;
}

// Marks inert every element that is neither inside the top layer nor on the way to a window
// button; lifts the marks that are no longer due. Only what changed is touched.
function applyInert() {
    const top = layers.at(-1);
    const due = new Set();
    if (top) {
        const live = [top.element, ...document.querySelectorAll(kAlwaysLive)];
        const walk = (parent) => {
            for (const child of parent.children) {
                if (live.includes(child)) continue;
                if (live.some((element) => child.contains(element))) walk(child);
                else due.add(child);
            }
        };
        walk(document.body);
    }
    for (const element of madeInert) {
        if (due.has(element)) continue;
        element.inert = false;
        madeInert.delete(element);
    }
    for (const element of due) {
        if (madeInert.has(element) || element.inert) continue;
        element.inert = true;
        madeInert.add(element);
    }
}

// A change outside everything inert (a screen built behind a dialog, a notice, the ladybird) may
// bring new elements that must be inert too.
function watchPage() {
    watcher = new MutationObserver((records) => {
        if (records.some(({target}) => !(target instanceof Element) || !target.closest('[inert]'))) applyInert();
    });
    watcher.observe(document.body, {childList: true, subtree: true});
}

// The first action of the layer (a button or link other than its close), else its first other
// control, else its close, else the card itself.
function firstTarget(layer) {
    const list = focusables(layer.card).filter((element) => element !== layer.close);
    return list.find((element) => element.matches('button, a[href]')) ?? list[0] ??
        (layer.close && canFocus(layer.close) ? layer.close : null) ?? layer.card;
}

// The card's own scrolling brings the control into view (a low window cuts a long dialog).
function focusInside(layer, target = firstTarget(layer)) {
    if (target === layer.card && !layer.card.hasAttribute('tabindex')) layer.card.tabIndex = -1;
    moveFocus(target);
}

// Nothing to give the focus back to: the next Tab starts at the top of the page, not after the
// layer that went (from there the engine would leave the page).
function focusPageStart() {
    const {body} = document;
    const had = body.getAttribute('tabindex');
    body.tabIndex = -1;
    body.focus({preventScroll: true});
    if (had === null) body.removeAttribute('tabindex');
    else body.setAttribute('tabindex', had);
}

function onKey(event) {
    const top = layers.at(-1);
    if (!top || event.defaultPrevented || event.isComposing) return;
    if (event.key === 'Escape') {
        if (!top.escape) return;
        event.preventDefault();
        top.escape();
        return;
    }
    if (!isTabKey(event) || event.altKey || event.ctrlKey || event.metaKey) return;
    // Every Tab is moved here: the engine's own order would leave the layer at its ends.
    event.preventDefault();
    const list = focusables(top.card);
    if (list.length === 0) {
        focusInside(top, top.card);
        return;
    }
    const at = list.indexOf(document.activeElement);
    const step = event.shiftKey ? -1 : 1;
    const next = at === -1 ? (event.shiftKey ? list.length - 1 : 0) : (at + step + list.length) % list.length;
    // A key moved it, whatever came before: its ring shows.
    list[next].focus({focusVisible: true});
}

// A press on a window button takes the focus there; it goes back to where it was in the layer, so
// that the next key acts in the layer.
function onFocusIn(event) {
    const top = layers.at(-1);
    if (!top) return;
    if (top.element.contains(event.target)) {
        top.lastFocus = event.target;
        return;
    }
    focusInside(top, top.lastFocus && top.card.contains(top.lastFocus) && canFocus(top.lastFocus) ? top.lastFocus : undefined);
}

// A press on the veil (outside the card) leaves the focus where it is in the card.
function onPointerDown(event) {
    const top = layers.at(-1);
    if (top && top.element.contains(event.target) && !top.card.contains(event.target)) event.preventDefault();
}

function start() {
    document.addEventListener('keydown', onKey);
    document.addEventListener('focusin', onFocusIn);
    document.addEventListener('mousedown', onPointerDown);
    watchPage();
}

function stop() {
    document.removeEventListener('keydown', onKey);
    document.removeEventListener('focusin', onFocusIn);
    document.removeEventListener('mousedown', onPointerDown);
    watcher?.disconnect();
    watcher = null;
}

// Names card for screen readers: its title and, when given, its text (elements inside it).
export function labelLayer(card, title, text = null) {
    card.setAttribute('aria-labelledby', idOf(title, 'title'));
    if (text) card.setAttribute('aria-describedby', idOf(text, 'text'));
    else card.removeAttribute('aria-describedby');
}

// Stands a layer. element: what covers the page (in the document already); card: the dialog inside
// it (element itself when not given), named by title and text; alert: a dialog that asks or warns
// (read out at once); close: its close button, focused only when it has nothing else; escape:
// what Esc does (none: nothing). The focus stays where it is until focusFirst, so that a dialog
// can fill its card first.
// Returns {focusFirst, setEscape, release}: focusFirst puts the focus on the first action unless
// it is inside the card already (a field the dialog focused); release takes the layer away and
// gives the focus back to where it was when the layer came.
export function standLayer({element, card = element, title, text = null, alert = false, close = null, escape = null}) {
    card.setAttribute('role', alert ? 'alertdialog' : 'dialog');
    card.setAttribute('aria-modal', 'true');
    labelLayer(card, title, text);
    const active = document.activeElement;
    const layer = {element, card, close, escape, returnTo: active && active !== document.body ? active : null, lastFocus: null};
    if (layers.length === 0) start();
    layers.push(layer);
    applyInert();

    let released = false;
    return {
        focusFirst() {
            if (released || layers.at(-1) !== layer || card.contains(document.activeElement)) return;
            focusInside(layer);
        },
        setEscape(fn) { layer.escape = fn; },
        release() {
            if (released) return;
            released = true;
            const at = layers.indexOf(layer);
            const wasTop = at === layers.length - 1;
            layers.splice(at, 1);
            // The layer above, whose focus was to return into this one, returns where this one's would.
            const above = layers[at];
            if (above && (!above.returnTo || element.contains(above.returnTo))) above.returnTo = layer.returnTo;
            applyInert();
            if (layers.length === 0) stop();
            if (!wasTop) return;
            const back = layer.returnTo;
            if (back && canFocus(back)) moveFocus(back, {preventScroll: true});
            else if (layers.length > 0) focusInside(layers.at(-1));
            else focusPageStart();
        },
    };
}
