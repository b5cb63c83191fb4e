// The main screen: title bar, side panel, connection area and the view host, with the state the
// features share (screenState.js); each feature is set up here and meets the others only in that
// state and in the intents it puts on screen. Every timer, listener and subscription of a screen
// lives in its scope, which stopMainView disposes, so a new screen never shares an event with an
// old one.
import {appCommands} from '../../core/commands.js';
import {createDesktopNotices, playChime} from '../../widgets/attention.js';
import {formatBytes, formatDuration} from '../../widgets/format.js';
import {createScope} from '../../widgets/scope.js';
import {bindWindowDrag} from '../../widgets/windowBar.js';
import {createBugButton} from '../support/bugButton.js';
import {pollDeveloperReplies, pollSupportBadge, takeDeveloperReplies, takeSupportMessages} from '../support/supportBadge.js';

import {askTunnelOnce, releaseConnectGate, setConnState, setupConnection} from './connection/connection.js';
import {renderFeatureChips} from './featureChips.js';
import {renderLocationList, setupLocations, storedSelection} from './locations/locations.js';
import {showNewsChannel} from './locations/newsChannel.js';
import {restoreSideWidth} from './locations/sideWidth.js';
import {loadNotificationCard, pollNotifications, setupNotifications} from './notifications/notificationCard.js';
import {maybeStartOnboarding} from './onboardingTrigger.js';
import {buildRegions} from './regions.js';
import {createScreenState} from './screenState.js';
import {setupServerCheck} from './servercheck/serverCheck.js';
import {loadAccountData} from './subscription/account.js';
import {setupSubscription} from './subscription/subscription.js';
import {bindTitleBar, setTitleBarMode} from './titleBar.js';
import {viewRegistry} from './viewRegistry.js';
import {createViewHost} from './viewHost.js';

let current = null;

// Tears the current screen down: intervals, listeners, subscriptions, the open view (without its
// veto) and the report button.
export function stopMainView() {
    const screen = current;
    current = null;
    screen?.scope.dispose();
}

// The banner of the stage: one text at a time, plain or danger; a danger text of the core's may
// carry its code (errorCodes.js), which tells what fault the banner shows.
function bannerOperations(el) {
    let code = null;
    return {
        showBanner(text) {
            code = null;
            el.banner.classList.remove('danger');
            el.banner.replaceChildren(String(text ?? ''));
            el.banner.hidden = false;
        },
        showDangerBanner(text, told = null) {
            code = told;
            el.banner.classList.add('danger');
            el.banner.replaceChildren(String(text ?? ''));
            el.banner.hidden = false;
        },
        hideBanner() {
            code = null;
            el.banner.hidden = true;
            el.banner.classList.remove('danger');
        },
        // The code of the fault the banner shows now, or null.
        bannerCode: () => (el.banner.hidden ? null : code),
    };
}

// The settings are set again even when the core cannot tell them: the chips also tell the split
// rules, which a view may have changed meanwhile.
async function loadSettings(screen) {
    let {settings} = screen.state;
    try {
        const answer = await appCommands.getSettings();
        if (screen.scope.disposed) return;
        if (answer && typeof answer === 'object') {
            settings = {kill_switch: answer.kill_switch === true, wg_mtu: answer.wg_mtu ?? null};
        }
    } catch {
        // The settings before stay.
    }
    if (!screen.scope.disposed) screen.state.set({settings});
}

// F5, Ctrl+R or Meta+R: the page is not reloaded; the core's data is refreshed instead.
function bindKeyboardRefresh(screen) {
    screen.scope.on(window, 'keydown', (event) => {
        const refresh = event.key === 'F5' ||
            ((event.ctrlKey || event.metaKey) && (event.key === 'r' || event.key === 'R'));
        if (!refresh) return;
        event.preventDefault();
        screen.showBanner('Обновляю данные…');
        appCommands.refreshAll()
            .catch(() => {})
            .then(() => screen.scope.after(800, () => screen.hideBanner()));
    });
}

// The start routine, in its order; it runs in the background of renderMainView.
async function startRoutine(screen) {
    const {scope, state} = screen;
    const disposed = () => scope.disposed;

    appCommands.getBrand()
        .then((brand) => {
            if (!disposed() && typeof brand?.app_name === 'string' && brand.app_name) state.set({appName: brand.app_name});
        })
        .catch(() => {});

    setConnState(screen, 'idle');
    renderLocationList(screen);
    loadSettings(screen);

    await loadAccountData(screen);
    if (disposed()) return;

    maybeStartOnboarding(screen);
    loadNotificationCard(screen);
    showNewsChannel(screen);

    // From here the core tells every change of the tunnel ("tunnel:state").
    await askTunnelOnce(screen);
    if (disposed()) return;

    screen.notices.ensurePermission();
    // Asked once here; then the core asks on their periods and tells what changed.
    pollSupportBadge(screen);
    scope.listen('support:messages', (messages) => takeSupportMessages(screen, messages));
    appCommands.flushPendingFeedback().catch(() => {});
    pollDeveloperReplies(screen);
    scope.listen('support:replies', (answer) => takeDeveloperReplies(screen, answer));
    pollNotifications(screen);
    scope.listen('notifications:last', () => pollNotifications(screen));

    const refreshAccount = () => {
        if (state.connectBusy) return;
        loadAccountData(screen);
        pollNotifications(screen);
    };
    scope.on(window, 'focus', refreshAccount);
    scope.on(document, 'visibilitychange', () => {
        if (document.visibilityState === 'visible') refreshAccount();
    });
}

// Builds the main screen in container. callbacks: toggleTheme, onLogout. options.views replaces the
// view registry (tests). Returns {releaseConnectGate}; the start routine runs in the background.
export function renderMainView(container, callbacks, {views = viewRegistry} = {}) {
    stopMainView();
    const scope = createScope();
    const {root, el} = buildRegions();
    const notices = createDesktopNotices();
    const screen = {
        scope,
        el,
        callbacks,
        notices,
        state: createScreenState(scope, storedSelection()),
        ...bannerOperations(el),
        renderFeatureChips: () => renderFeatureChips(screen),
        playChime,
        notifyDesktop: (title, body) => notices.notifyDesktop(title, body),
        formatBytes,
        formatDuration,
    };
    setupConnection(screen);
    setupNotifications(screen);
    setupSubscription(screen);
    screen.state.on('settings', () => renderFeatureChips(screen));
    const host = createViewHost(screen, views, {
        onModeChange: (view) => {
            setTitleBarMode(screen, view);
            // Back on the shell: the view may have changed what the chips tell (split rules, the
            // kill switch), and no focus event comes to say so.
            if (view === null) loadSettings(screen);
        },
    });
    screen.openView = host.openView;
    screen.closeView = host.closeView;
    current = screen;

    container.replaceChildren(root);
    scope.add(() => root.remove());
    restoreSideWidth(screen);
    setTitleBarMode(screen, null);

    bindTitleBar(screen);
    bindWindowDrag(scope, root);
    setupLocations(screen);
    setupServerCheck(screen);
    createBugButton(scope, {screen});
    bindKeyboardRefresh(screen);
    scope.on(window, 'focus', () => {
        pollSupportBadge(screen);
        loadSettings(screen);
    });

    startRoutine(screen).catch((error) => console.error('main screen start failed', error));
    return {releaseConnectGate: () => releaseConnectGate(screen)};
}
