// The page's own window: the title bar draws its buttons and drag region itself.
import {post} from './bridge.js';

export const appWindow = Object.freeze({
    minimize: () => post({op: 'window_minimize', args: {}}),
    // Whether "minimize" can do anything on this desktop: true or false.
    canMinimize: () => post({op: 'window_can_minimize', args: {}}),
    close: () => post({op: 'window_close', args: {}}),
    // The web view has no style-sheet drag regions, so the title bar asks for the drag.
    startDragging: () => post({op: 'window_start_dragging', args: {}}),
});
