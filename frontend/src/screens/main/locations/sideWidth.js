// The side panel's width: a stored width within 240-560 at start, and the handle that drags it
// and stores where it was let go.
import {readText, storageKeys, writeText} from '../../../core/storage.js';

const kSideMin = 240;
const kSideMax = 560;

function sideWidth(text) {
    const width = Number(text);
    return Number.isFinite(width) && width >= kSideMin && width <= kSideMax ? width : null;
}

// A stored side_w within 240-560 becomes the side panel's width.
export function restoreSideWidth(screen) {
    const width = sideWidth(readText(storageKeys.sideWidth));
    if (width !== null) screen.el.shell.style.setProperty('--side-w', `${width}px`);
}

// The handle: a drag sets the width within 240-560 and stores it when let go.
export function bindResizer(screen) {
    const {el, scope} = screen;
    scope.on(el.sideResizer, 'mousedown', (event) => {
        if (event.button !== 0) return;
        event.preventDefault();
        document.body.classList.add('resizing-x');
        let width = null;
        const stopMove = scope.on(window, 'mousemove', (move) => {
            const left = el.shell.getBoundingClientRect().left;
            width = Math.round(Math.min(kSideMax, Math.max(kSideMin, move.clientX - left)));
            el.shell.style.setProperty('--side-w', `${width}px`);
        });
        const stopUp = scope.on(window, 'mouseup', () => {
            stopMove();
            stopUp();
            stopBody();
            if (width !== null) writeText(storageKeys.sideWidth, width);
        });
        const stopBody = scope.add(() => document.body.classList.remove('resizing-x'));
    });
}
