// The main screen driven directly on the page's style sheet, with stand-ins (fixtures/) for the
// modules of features that the screen under test only talks to: the locations panel, the account
// record and the payment dialog. The stand-ins replace those modules' files for this page only.
import {readFile} from 'node:fs/promises';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const fixturesDir = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fixtures');

const kStandIns = {
    locations: '/src/screens/main/locations.js',
    money: '/src/screens/main/money.js',
    payment: '/src/screens/payment/payment.js',
};

// Serves the stand-ins in place of the modules they replace; undone by the close of openMainScreen.
export async function standIn(page, names = Object.keys(kStandIns)) {
    for (const name of names) {
        const body = await readFile(path.join(fixturesDir, `${name}.js`), 'utf8');
        await page.route((url) => url.pathname === kStandIns[name],
                         (route) => route.fulfill({status: 200, contentType: 'text/javascript; charset=utf-8', body}));
    }
}

// Applies the light or dark palette and the brand colour, as the boot does.
export function applyTestTheme(page, dark) {
    return page.evaluate(async (dark) => {
        const {applyPalette, brandColor, darkPalette, lightPalette} = await import('/src/widgets/theme.js');
        applyPalette(dark ? darkPalette : lightPalette);
        document.documentElement.style.setProperty('--c-brand', brandColor);
    }, dark);
}

// Opens /styled.html on rig with script and options as rig.open does (the clock is on unless
// clock: false), puts the stand-ins in place, and renders the main screen with its gate open.
// fixture seeds window.__fixture (the stand-ins' record); the screen's callbacks push "theme" and
// "logout" to window.__log.
export async function openMainScreen(rig, script = {}, {storage = null, clock = true, dark = false, fixture = {}} = {}) {
    const opened = await rig.open('/styled.html', script, {storage, clock});
    const close = async () => {
        await opened.page.unrouteAll({behavior: 'ignoreErrors'});
        await opened.close();
    };
    try {
        await standIn(opened.page);
        await applyTestTheme(opened.page, dark);
        await opened.page.evaluate(async (fixture) => {
            window.__fixture = {listDraws: 0, autoChoices: 0, switches: [], ...fixture};
            window.__log = [];
            const {renderMainView} = await import('/src/screens/main/mainView.js');
            window.__main = renderMainView(document.getElementById('app'), {
                toggleTheme: () => window.__log.push('theme'),
                onLogout: () => window.__log.push('logout'),
            });
            window.__main.releaseConnectGate();
        }, fixture);
    } catch (error) {
        await close();
        throw error;
    }
    return {...opened, close};
}

// What the stand-ins recorded.
export function fixtureRecord(page) {
    return page.evaluate(() => {
        const {onPaid, ...rest} = window.__fixture;
        return structuredClone({...rest, onPaid: typeof onPaid});
    });
}
