// The first-run tour: a spotlight on one control at a time with a card that explains it. It
// knows nothing of the screen it walks: it is given the steps and calls onDone once when the tour
// ends, finished or skipped (at once when no step can be shown).
import {h} from '../../widgets/dom.js';
import {standLayer} from '../../widgets/focusLayer.js';
import {createScope} from '../../widgets/scope.js';

const kGap = 12;
const kMargin = 8;
const kSpotPad = 8;

const isVisible = (element) => {
    if (!element) return false;
    const box = element.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
};

// Where the card of width w and height h goes beside box in a window of W × H: below, above,
// right, left (the first that fits), else below; then clamped 8 px inside the window, the top
// and left edges winning when the window is too small.
export function placeCard(box, w, h, W, H) {
    const centreX = box.left + box.width / 2 - w / 2;
    const centreY = box.top + box.height / 2 - h / 2;
    const places = [
        [box.bottom + kGap, centreX, (top) => top + h <= H - kMargin],
        [box.top - kGap - h, centreX, (top) => top >= kMargin],
        [centreY, box.right + kGap, (top, left) => left + w <= W - kMargin],
        [centreY, box.left - kGap - w, (top, left) => left >= kMargin],
    ];
    let [top, left] = places.find(([t, l, fits]) => fits(t, l)) ?? places[0];
    top = Math.max(kMargin, Math.min(top, H - h - kMargin));
    left = Math.max(kMargin, Math.min(left, W - w - kMargin));
    return {top, left};
}

// steps: [{sel, title, body, lazy?, onEnter?}]. parent, when given, is the lifetime the tour
// lives in: ending it takes the tour away without onDone (the tour then stays due).
export function runOnboarding(steps, onDone, parent = null) {
    const kept = steps.filter((step) => step.lazy || isVisible(document.querySelector(step.sel)));
    if (kept.length === 0) {
        onDone();
        return;
    }
    const scope = parent ? parent.child() : createScope();
    let ended = false;
    let current = 0;
    // Steps passed because their element was not there by their turn: the counter counts only the
    // steps shown and those still to come.
    let passed = 0;
    const entered = new Set();

    const spot = h('div', {class: 'tour-spot'});
    const count = h('div', {class: 'tour-count'});
    const title = h('div', {class: 'tour-title'});
    const text = h('div', {class: 'tour-body'});
    const card = h('div', {class: 'tour-card', 'data-no-drag': ''});
    const layer = h('div', {class: 'tour-layer', 'data-no-drag': ''}, h('div', {class: 'tour-catch'}), spot, card);
    document.body.append(layer);
    // The card holds the focus while the tour runs; the page under it is out of reach. Esc ends
    // the tour as "Пропустить" does.
    const cardLayer = standLayer({element: layer, card, title, text, escape: end});
    scope.add(() => {
        layer.remove();
        cardLayer.release();
    });

    function end() {
        if (ended) return;
        ended = true;
        scope.dispose();
        onDone();
    }
    // A lifetime that ends first leaves the tour due.
    scope.add(() => {
        ended = true;
    });

    function fillCard(i) {
        const last = i === kept.length - 1;
        const next = h('button', {class: 'btn-cta tour-next', type: 'button'}, last ? 'Готово' : 'Далее');
        scope.on(next, 'click', () => {
            next.disabled = true;
            show(i + 1);
        });
        count.textContent = `${i + 1 - passed} / ${kept.length - passed}`;
        title.textContent = kept[i].title;
        text.textContent = kept[i].body;
        card.replaceChildren(count, title, text, next);
        if (!last) {
            const skip = h('button', {class: 'tour-skip', type: 'button'}, 'Пропустить');
            scope.on(skip, 'click', end);
            card.append(skip);
        }
    }

    async function show(i) {
        if (ended) return;
        current = i;
        if (i >= kept.length) {
            end();
            return;
        }
        const step = kept[i];
        if (step.onEnter && !entered.has(i)) {
            entered.add(i);
            try {
                await step.onEnter();
            } catch {
                // The step shows when its element is there, else it is passed.
            }
            // Ended, or moved on by a resize that showed this step meanwhile.
            if (ended || current !== i) return;
        }
        const target = document.querySelector(step.sel);
        if (!isVisible(target)) {
            passed++;
            show(i + 1);
            return;
        }
        target.scrollIntoView({block: 'nearest', inline: 'nearest'});
        const box = target.getBoundingClientRect();
        Object.assign(spot.style, {
            left: `${box.left - kSpotPad}px`,
            top: `${box.top - kSpotPad}px`,
            width: `${box.width + 2 * kSpotPad}px`,
            height: `${box.height + 2 * kSpotPad}px`,
        });
        // Filled off the screen, measured, then placed.
        Object.assign(card.style, {left: '-10000px', top: '0px'});
        fillCard(i);
        const {top, left} = placeCard(box, card.offsetWidth, card.offsetHeight, window.innerWidth, window.innerHeight);
        Object.assign(card.style, {left: `${left}px`, top: `${top}px`});
        cardLayer.focusFirst();
    }

    scope.on(window, 'resize', () => show(current));
    show(0);
}
