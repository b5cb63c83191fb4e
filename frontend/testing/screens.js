// Opening the main screen straight from the sources, for the tests of its features and views:
// the built style sheet (/styled.html), a palette, and renderMainView with the real views.

// Opens the main screen of a signed-in page. options:
//   storage, clock  as for rig.open (the clock is installed by default)
//   dark            the dark palette instead of the light one
//   views           {id: other id}: the button of id opens the other view (the logs view has no
//                   button of its own on the main screen)
// The page gets window.__stopMain (stopMainView) and window.__log (what the callbacks saw).
export async function openMainScreen(rig, script = {}, {storage = null, clock = true, dark = false, views = {}} = {}) {
    const opened = await rig.open('/styled.html', script, {storage, clock});
    await opened.page.evaluate(async ({dark, views}) => {
        const theme = await import('/src/widgets/theme.js');
        theme.applyPalette(dark ? theme.darkPalette : theme.lightPalette);
        document.documentElement.style.setProperty('--c-brand', theme.brandColor);
        document.documentElement.dataset.theme = dark ? 'dark' : 'light';
        const {renderMainView, stopMainView} = await import('/src/screens/main/mainView.js');
        const {viewRegistry} = await import('/src/screens/main/viewRegistry.js');
        const registry = {...viewRegistry};
        for (const [id, target] of Object.entries(views)) registry[id] = viewRegistry[target];
        window.__log = [];
        window.__stopMain = stopMainView;
        renderMainView(document.getElementById('app'), {
            toggleTheme: () => window.__log.push('theme'),
            onLogout: () => window.__log.push('logout'),
        }, {views: registry});
    }, {dark, views});
    return opened;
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
