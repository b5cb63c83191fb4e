// The floating report button, a ladybird over the sign-in and main screens: it can be dragged to
// either side of the window, where it snaps and is remembered as a fraction of the free range.
// A press opens the report form, or on the main screen the thread of replies once there is one.
import {appCommands} from '../../core/commands.js';
import {readJson, storageKeys, writeJson} from '../../core/storage.js';
import {h} from '../../widgets/dom.js';
import {poseNowAndThen} from '../../widgets/motion.js';
import {createScope} from '../../widgets/scope.js';
import {pageTip} from '../../widgets/tip.js';

import {openBugReport, openDeveloperReplies} from './bugReport.js';
import {ladybirdSvg} from './ladybird.js';

const kMargin = 10;
// The button's 38 px and its 10 px margin.
const kReach = 48;
const kDragThresholdPx = 6;
const kDefaultPosition = {x: 1, y: 0.65};

const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

// The ladybird's rock: every sixteen seconds while the window is seen, the first a second after it
// is seen, three poses half a second apart (leaning left, upright, leaning right), then rest.
const kRock = {first: 1000, every: 16000, step: 500, poses: ['left', 'upright', 'right']};

// The largest left and top the button may take; never below the margin.
function bounds() {
    return {
        right: Math.max(kMargin, window.innerWidth - kReach),
        bottom: Math.max(kMargin, window.innerHeight - kReach),
    };
}

function storedPosition() {
    const stored = readJson(storageKeys.bugButtonPosition);
    const usable = typeof stored?.x === 'number' && typeof stored?.y === 'number' &&
        Number.isFinite(stored.x) && Number.isFinite(stored.y);
    const {x, y} = usable ? stored : kDefaultPosition;
    return {x: clamp(x, 0, 1), y: clamp(y, 0, 1)};
}

// Mounts the button on the page body, replacing any other, and yields the function that removes it.
export function bugButton(onPress) {
    document.getElementById('bugFab')?.remove();
    const scope = createScope();
    const button = h('button', {
        id: 'bugFab',
        class: 'bugfab',
        type: 'button',
        'aria-label': 'Сообщить об ошибке',
        'data-no-drag': '',
    }, ladybirdSvg(38), h('span', {class: 'bugdot'}));

    let left = 0;
    let top = 0;
    const place = (x, y) => {
        left = x;
        top = y;
        button.style.left = `${x}px`;
        button.style.top = `${y}px`;
    };
    const snappedLeft = () => (left + 19 < window.innerWidth / 2 ? kMargin : bounds().right);

    const start = storedPosition();
    const initial = bounds();
    place(kMargin + start.x * (initial.right - kMargin), kMargin + start.y * (initial.bottom - kMargin));

    let drag = null;
    scope.on(button, 'pointerdown', (event) => {
        if (event.button !== 0) return;
        button.setPointerCapture?.(event.pointerId);
        button.classList.remove('snap');
        drag = {pointer: event.pointerId, x: event.clientX, y: event.clientY, left, top, moved: false};
    });
    scope.on(button, 'pointermove', (event) => {
        if (!drag || event.pointerId !== drag.pointer) return;
        const dx = event.clientX - drag.x;
        const dy = event.clientY - drag.y;
        if (!drag.moved && Math.hypot(dx, dy) < kDragThresholdPx) return;
        if (!drag.moved) {
            drag.moved = true;
            button.classList.add('dragging');
        }
        const {right, bottom} = bounds();
        place(clamp(drag.left + dx, kMargin, right), clamp(drag.top + dy, kMargin, bottom));
    });
    scope.on(button, 'pointerup', (event) => {
        if (!drag || event.pointerId !== drag.pointer) return;
        const moved = drag.moved;
        drag = null;
        if (!moved) {
            onPress();
            return;
        }
        button.classList.remove('dragging');
        button.classList.add('snap');
        const {right, bottom} = bounds();
        place(snappedLeft(), top);
        writeJson(storageKeys.bugButtonPosition, {
            x: clamp((left - kMargin) / Math.max(1, right - kMargin), 0, 1),
            y: clamp((top - kMargin) / Math.max(1, bottom - kMargin), 0, 1),
        });
    });
    scope.on(button, 'pointercancel', () => {
        drag = null;
        button.classList.remove('dragging');
    });
    // A keyboard press has no pointer behind it.
    scope.on(button, 'click', (event) => {
        if (event.detail === 0) onPress();
    });
    scope.on(button, 'transitionend', () => button.classList.remove('snap'));
    scope.on(window, 'resize', () => {
        button.classList.remove('snap');
        place(snappedLeft(), clamp(top, kMargin, bounds().bottom));
    });

    // Its hint is the page's: the ladybird stands at the window's edge.
    pageTip(scope, button, 'Сообщить об ошибке');
    document.body.append(button);
    poseNowAndThen(scope, button, kRock);
    scope.add(() => button.remove());
    return () => scope.dispose();
}

// Shows or hides the green dot of an unread developer reply.
export function setBugUnread(flag) {
    document.getElementById('bugFab')?.classList.toggle('unread', Boolean(flag));
}

// The main screen's press: the thread once the user has reports on record, else the form.
function mainScreenPress(screen) {
    let asking = false;
    return async () => {
        if (asking) return;
        asking = true;
        let answer = null;
        try {
            answer = await appCommands.feedbackMine();
        } catch {
            // No answer: the form.
        } finally {
            asking = false;
        }
        if (screen.scope.disposed) return;
        if (Array.isArray(answer?.items) && answer.items.length > 0) {
            openDeveloperReplies(answer, () => setBugUnread(false));
        } else {
            openBugReport();
        }
    };
}

// Mounts the button for a screen whose scope removes it: options {screen} on the main screen,
// {onSignInScreen: true} on the sign-in screen, where a press always opens the form.
export function createBugButton(scope, {screen = null} = {}) {
    scope.add(bugButton(screen ? mainScreenPress(screen) : () => openBugReport()));
}
