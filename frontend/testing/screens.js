// Opening the main screen straight from the sources, for the tests of its features and views:
// the built style sheet (/styled.html), a palette, and renderMainView with the real modules. A
// test that renders the screen again imports the same modules, so the old screen is stopped.

import {accountScript} from './account.js';

// Opens the main screen of a signed-in page with its connect gate open; the demo account of
// account.js answers what script leaves out. options:
//   storage, clock  as for rig.open (the clock is installed by default)
//   dark            the dark palette instead of the light one
//   views           {id: other id}: the button of id opens the other view (the logs view has no
//                   button of its own on the main screen)
// The page gets window.__stopMain (stopMainView) and window.__log (what the callbacks saw).
export async function openMainScreen(rig, script = {}, {storage = null, clock = true, dark = false, views = {}} = {}) {
    const opened = await rig.open('/styled.html', {...accountScript(), ...script}, {storage, clock});
    await applyTestPalette(opened.page, dark);
    await opened.page.evaluate(async (views) => {
        const {renderMainView, stopMainView} = await import('/src/screens/main/mainView.js');
        const {viewRegistry} = await import('/src/screens/main/viewRegistry.js');
        const registry = {...viewRegistry};
        for (const [id, target] of Object.entries(views)) registry[id] = viewRegistry[target];
        window.__log = [];
        window.__stopMain = stopMainView;
        renderMainView(document.getElementById('app'), {
            toggleTheme: () => window.__log.push('theme'),
            onLogout: () => window.__log.push('logout'),
        }, {views: registry}).releaseConnectGate();
    }, views);
    return opened;
}

// Renders the main screen again in a page opened by openMainScreen (the old one is stopped).
export function renderMainScreenAgain(page) {
    return page.evaluate(async () => {
        const {renderMainView} = await import('/src/screens/main/mainView.js');
        renderMainView(document.getElementById('app'), {toggleTheme() {}, onLogout() {}}).releaseConnectGate();
    });
}

// Applies a palette to a page opened on /styled.html without the main screen.
export function applyTestPalette(page, dark = false) {
    return page.evaluate(async (dark) => {
        const theme = await import('/src/widgets/theme.js');
        theme.applyPalette(dark ? theme.darkPalette : theme.lightPalette);
        document.documentElement.style.setProperty('--c-brand', theme.brandColor);
        document.documentElement.dataset.theme = dark ? 'dark' : 'light';
    }, dark);
}
