// The page's base look in both palettes: what the engine would otherwise draw in the desktop's
// theme rather than the page's.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {finishAnimations, pageRig} from '../../testing/harness.js';
import {applyTestPalette, openMainScreen} from '../../testing/screens.js';

const rig = pageRig({build: true});

test('check boxes follow the page\'s palette: an outline unchecked, the brand colour checked', async () => {
    for (const dark of [false, true]) {
        const {page, problems, close} = await rig.open('/styled.html');
        await applyTestPalette(page, dark);
        const look = await page.evaluate(() => {
            document.documentElement.style.setProperty('--c-brand', '#0EA5B7');
            const boxes = [false, true].map((checked) => {
                const box = document.createElement('input');
                box.type = 'checkbox';
                box.checked = checked;
                document.body.append(box);
                return box;
            });
            const muted = getComputedStyle(document.documentElement).getPropertyValue('--c-onSurfaceMuted').trim();
            const probe = document.createElement('i');
            probe.style.color = muted;
            document.body.append(probe);
            const mutedRgb = getComputedStyle(probe).color;
            return boxes.map((box) => {
                const style = getComputedStyle(box);
                return {background: style.backgroundColor, border: style.borderTopColor, mutedRgb,
                    width: box.getBoundingClientRect().width};
            });
        });
        const [unchecked, checked] = look;
        assert.equal(unchecked.background, 'rgba(0, 0, 0, 0)', `${dark ? 'dark' : 'light'}: an unchecked box is an outline`);
        assert.equal(unchecked.border, unchecked.mutedRgb);
        assert.equal(checked.background, 'rgb(14, 165, 183)');
        assert.equal(unchecked.width, 16);
        assert.deepEqual(problems, []);
        await close();
    }
});

test('the splash\'s window buttons sit exactly where the title bar\'s do, also while the splash fades out', async () => {
    const buttons = (page) => page.locator('.win-btn').evaluateAll(
        (all) => all.map((button) => JSON.stringify(button.getBoundingClientRect())));
    const main = await openMainScreen(rig, {});
    await main.page.locator('.titlebar .win-btn').first().waitFor();
    const inTitleBar = await buttons(main.page);
    await main.close();
    const boot = await rig.open('/styled.html');
    await boot.page.evaluate(async () => (await import('/src/screens/boot/splash.js')).showSplash());
    assert.deepEqual(await buttons(boot.page), inTitleBar);
    // And while it fades out, growing: its buttons do not move off the screen's own.
    await boot.page.evaluate(async () => {
        const {hideSplash} = await import('/src/screens/boot/splash.js');
        // Kept past its time: it is measured at the end of its fade.
        hideSplash({after() {}});
    });
    await finishAnimations(boot.page);
    assert.deepEqual(await buttons(boot.page), inTitleBar, 'leaving');
    assert.notEqual(await boot.page.locator('.splash-logo').evaluate((logo) => getComputedStyle(logo).transform), 'none');
    assert.deepEqual([...main.problems, ...boot.problems], []);
    await boot.close();
});
