// The splash over the whole window while the page learns whether the user is signed in.
import {h} from '../../widgets/dom.js';
import {wordmarkSvg} from '../../widgets/brandArt.js';
import {windowBar} from '../../widgets/windowBar.js';

const kSigningIn = 'Входим в аккаунт…';

// The window can be moved, minimised and closed while the splash stands, too.
function content(signingIn) {
    return [
        windowBar(),
        h('div', {class: 'splash-logo'}, wordmarkSvg(56)),
        signingIn ? h('div', {class: 'splash-text'}, kSigningIn) : null,
    ];
}

// The splash that is not already leaving, or null.
function standingSplash() {
    const splash = document.getElementById('splash');
    if (splash && splash.classList.contains('splash-out')) {
        // A leaving splash is gone for whoever asks for a new one.
        splash.removeAttribute('id');
        return null;
    }
    return splash;
}

// A new splash, signing-in or not. While a splash stands, the screen under it is not drawn at all:
// a splash made anew is a layer of its own, which the web view may show a frame late, and the
// screen being built under it (the main screen still loading) would show through for that frame.
function standNew(signingIn) {
    document.body.classList.add('splash-up');
    document.body.append(h('div', {id: 'splash', class: 'splash'}, content(signingIn)));
}

// Shows the splash unless one stands; a standing one is left as it is, its text included.
export function showSplash() {
    if (standingSplash()) return;
    standNew(false);
}

// The signing-in form: made when missing, else its content replaced.
export function showSigningInSplash() {
    const splash = standingSplash();
    if (splash) splash.replaceChildren(...content(true));
    else standNew(true);
}

// Fades the splash out, over the screen drawn again, and removes it 600 ms later.
export function hideSplash(scope) {
    const splash = standingSplash();
    if (!splash) return;
    document.body.classList.remove('splash-up');
    splash.classList.add('splash-out');
    scope.after(600, () => splash.remove());
}
