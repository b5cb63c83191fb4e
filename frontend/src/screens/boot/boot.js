// The page's entry: the theme before anything is drawn, the splash, the sign-in or main screen for
// the current session, the update check at start, and sign-in by deep link.
import {appCommands} from '../../core/commands.js';
import {emit} from '../../core/events.js';
import {reportPageErrors} from '../../core/pageErrors.js';
import {readText, storageKeys, writeText} from '../../core/storage.js';
import {followInputKind} from '../../widgets/focusLayer.js';
import {confirmDialog, dialogStands} from '../../widgets/modal.js';
import {followWindowVisibility} from '../../widgets/motion.js';
import {createScope} from '../../widgets/scope.js';
import {applyPalette, brandColor, darkPalette, lightPalette} from '../../widgets/theme.js';
import {showErrorToast} from '../../widgets/toast.js';
import {followMinimizeOffer} from '../../widgets/windowBar.js';
import {renderMainView, stopMainView} from '../main/mainView.js';
import {renderLoginView, stopLoginView} from '../signin/loginView.js';

import {hideSplash, showSigningInSplash, showSplash} from './splash.js';

const kMinimumSplashMs = 700;
const kUpdateRaceMs = 6000;

// The page lives as long as this scope: its listeners and the boot's timers.
const pageScope = createScope();

let dark = false;
let deeplinkBusy = false;
// Each run of startApp takes the next number; a run that is no longer the newest stops at its next
// wait without touching #app, so a late answer of an older run never covers a newer screen.
let bootGeneration = 0;

const app = () => document.getElementById('app');

export function applyTheme() {
    applyPalette(dark ? darkPalette : lightPalette);
    document.documentElement.style.setProperty('--c-brand', brandColor);
    document.documentElement.dataset.theme = dark ? 'dark' : 'light';
}

// Tells the other pages, and the shell, which paints the next start's first frame in it.
function tellTheme() {
    emit('theme:changed', dark ? 'dark' : 'light').catch(() => {});
}

export function toggleTheme() {
    dark = !dark;
    writeText(storageKeys.dark, dark ? '1' : '0');
    applyTheme();
    tellTheme();
}

async function onLogout() {
    try {
        await appCommands.logout();
    } catch {
        // Signed out or not, the boot shows what auth_state then says.
    }
    await startApp();
}

const onSignedIn = () => startApp();

// The update check at start against 6,000 ms, and at least 700 ms of splash; yields whether a
// required update was reported in time.
async function updateRace() {
    const {checkAtStartup} = await import('../ota/ota.js');
    let stopRace;
    const timeLimit = new Promise((resolve) => {
        stopRace = pageScope.after(kUpdateRaceMs, () => resolve({required: false}));
    });
    const minimum = new Promise((resolve) => pageScope.after(kMinimumSplashMs, resolve));
    const [winner] = await Promise.all([Promise.race([checkAtStartup(), timeLimit]), minimum]);
    stopRace();
    return winner?.required === true;
}

export async function startApp() {
    const generation = ++bootGeneration;
    const current = () => generation === bootGeneration;
    stopMainView();
    stopLoginView();
    showSplash();

    let signedIn = false;
    try {
        signedIn = (await appCommands.authState()) === true;
    } catch {
        signedIn = false;
    }
    if (!current()) return;

    if (signedIn) {
        const handle = renderMainView(app(), {toggleTheme, onLogout});
        const required = await updateRace();
        if (!current()) return;
        hideSplash(pageScope);
        if (!required) handle.releaseConnectGate();
    } else {
        renderLoginView(app(), onSignedIn);
        await updateRace();
        if (!current()) return;
        hideSplash(pageScope);
    }
}

// Any web page can open a sign-in link, so while someone is signed in (or when that cannot be
// told) a link first asks whether to leave that account, its login shown; yields the answer.
async function askToLeaveAccount(known) {
    const login = known ? await appCommands.getLogin().catch(() => null) : null;
    const question = !known
        ? 'Не удалось проверить, вошли ли вы в аккаунт. Войти по ссылке? Текущий вход, если он есть, будет завершён.'
        : typeof login === 'string' && login !== ''
        ? `Сейчас вы вошли как ${login}. Выйти из этого аккаунта и войти по ссылке?`
        : 'Вы уже вошли в аккаунт. Выйти из него и войти по ссылке?';
    return new Promise((resolve) => confirmDialog(
        'Вход по ссылке', question, () => resolve(true), 'Войти по ссылке', 'Остаться', () => resolve(false)));
}

// atStart: the page has no screen yet.
export async function deeplinkSignIn(token, {atStart = false} = {}) {
    if (typeof token !== 'string' || token === '' || deeplinkBusy) return;
    if (dialogStands('required-update')) {
        // The update comes first: a sign-in would only rebuild the screen under its dialog.
        await appCommands.takePendingDeeplink().catch(() => {});
        showErrorToast('Сначала установите обязательное обновление, затем войдите по ссылке снова.');
        return;
    }
    deeplinkBusy = true;
    try {
        await appCommands.takePendingDeeplink().catch(() => {});
        // A failed check asks too: a link never signs in unasked over a session.
        const signedIn = await appCommands.authState().then((state) => (state === true ? 'yes' : 'no'), () => 'unknown');
        if (signedIn !== 'no') {
            // The session's own screen comes up behind the question; declining keeps it and drops
            // the link.
            if (atStart) startApp();
            if (!(await askToLeaveAccount(signedIn === 'yes'))) return;
        }
        showSigningInSplash();
        try {
            await appCommands.deeplinkExchange(token);
        } catch (error) {
            // This sign-in now owns the screen: an older boot run must not cover it.
            bootGeneration++;
            stopMainView();
            hideSplash(pageScope);
            renderLoginView(app(), onSignedIn);
            showErrorToast(String(error));
            return;
        }
        await startApp();
    } finally {
        deeplinkBusy = false;
    }
}

// Once per page load.
export async function boot() {
    reportPageErrors();
    dark = readText(storageKeys.dark) === '1';
    applyTheme();
    tellTheme();
    pageScope.listen('theme:changed', (payload) => {
        const wantDark = payload === 'dark';
        if (wantDark === dark) return;
        dark = wantDark;
        writeText(storageKeys.dark, dark ? '1' : '0');
        applyTheme();
    });
    pageScope.listen('deeplink:auth', (token) => {
        deeplinkSignIn(token);
    });
    followWindowVisibility(pageScope);
    followInputKind(pageScope);
    followMinimizeOffer(pageScope);
    // Drawn before the core is first asked, so the window is never blank; startApp keeps it and
    // a pending sign-in turns it into its signing-in form.
    showSplash();
    let token = null;
    try {
        token = await appCommands.takePendingDeeplink();
    } catch {
        token = null;
    }
    if (typeof token === 'string' && token !== '') await deeplinkSignIn(token, {atStart: true});
    else await startApp();
}
