// Whether anybody can see the window, and what follows it. Hidden to the tray, minimised, or
// behind the page's own visibility, the window shows nothing: endless animations stand still and
// the timers that only serve drawing stop. The web view reports its visibility to the page; the
// shell also says when its window is hidden or minimised ("window:visibility" with "hidden" or
// "visible"), where the desktop does not tell the web view.
import {listen} from '../core/events.js';

let shellHidden = false;
const watchers = new Set();
let following = false;

function changed() {
    for (const watcher of [...watchers]) watcher();
}

// Both reports are followed once, for the page's life, by the first who asks.
function follow() {
    if (following) return;
    following = true;
    document.addEventListener('visibilitychange', changed);
    listen('window:visibility', (payload) => {
        shellHidden = payload === 'hidden';
        changed();
    });
}

export function windowShown() {
    follow();
    return !shellHidden && document.visibilityState !== 'hidden';
}

// Runs start() while the window is shown, for as long as scope lives: at once when it is, again
// each time it is seen after being hidden. start yields the function that stops what it started,
// which runs when the window is hidden and when scope ends.
export function whileShown(scope, start) {
    let stop = null;
    const check = () => {
        const shown = windowShown();
        if (shown && !stop) stop = start() ?? (() => {});
        else if (!shown && stop) {
            stop();
            stop = null;
        }
    };
    watchers.add(check);
    const end = scope.add(() => {
        watchers.delete(check);
        stop?.();
        stop = null;
    });
    check();
    return end;
}

// The mark `data-still` on the root pauses every animation (base.css) while the window is not
// seen; it lifts when the window is seen again. For as long as `scope` lives.
export function followWindowVisibility(scope) {
    const apply = () => document.documentElement.toggleAttribute('data-still', !windowShown());
    watchers.add(apply);
    scope.add(() => {
        watchers.delete(apply);
        document.documentElement.removeAttribute('data-still');
    });
    apply();
}

// A motion now and then, in poses: while the window is shown, `first` ms after it is seen and then every `every` ms, the element's data-pose
// takes each of `poses` in turn, `step` ms apart, and is then removed, unless the desktop asks
// for reduced motion then; the style sheet draws each pose. An endless CSS animation, stepped or not, keeps WebKitGTK drawing frames several times a
// second for as long as it runs; posed by a timer, the page wakes for each pose only. Yields the
// function that stops it (also when scope ends).
export function poseNowAndThen(scope, element, {first, every, step, poses}) {
    const still = window.matchMedia?.('(prefers-reduced-motion: reduce)');
    return whileShown(scope, () => {
        const stops = [];
        const pose = () => {
            if (still?.matches) return;
            element.dataset.pose = poses[0];
            for (let i = 1; i <= poses.length; ++i) {
                stops.push(scope.after(i * step, () => {
                    if (i < poses.length && !still?.matches) element.dataset.pose = poses[i];
                    else delete element.dataset.pose;
                }));
            }
        };
        stops.push(scope.after(first, () => {
            pose();
            stops.push(scope.every(every, pose));
        }));
        return () => {
            for (const stop of stops.splice(0)) stop();
            delete element.dataset.pose;
        };
    });
}
