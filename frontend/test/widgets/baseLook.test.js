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

// The colours [r, g, b] of a part of the page as drawn: its screenshot read back through a canvas.
async function pixelsOf(page, clip) {
    const png = (await page.screenshot({clip})).toString('base64');
    return page.evaluate(async (png) => {
        const image = new Image();
        image.src = `data:image/png;base64,${png}`;
        await image.decode();
        const canvas = document.createElement('canvas');
        [canvas.width, canvas.height] = [image.width, image.height];
        const context = canvas.getContext('2d');
        context.drawImage(image, 0, 0);
        const data = context.getImageData(0, 0, image.width, image.height).data;
        const out = [];
        for (let i = 0; i < data.length; i += 4) out.push([data[i], data[i + 1], data[i + 2]]);
        return out;
    }, png);
}

const hex = (colour) => [1, 3, 5].map((i) => parseInt(colour.slice(i, i + 2), 16));

test('number fields\' steppers follow the page\'s palette: muted chevrons on the field, and they still step', async () => {
    for (const dark of [false, true]) {
        const {page, problems, close} = await rig.open('/styled.html');
        await applyTestPalette(page, dark);
        const {surface, muted} = await page.evaluate(async (dark) => {
            const theme = await import('/src/widgets/theme.js');
            const palette = dark ? theme.darkPalette : theme.lightPalette;
            const field = document.createElement('input');
            Object.assign(field, {type: 'number', className: 'field', value: '1408', id: 'num'});
            field.style.width = '200px';
            document.getElementById('app').append(field);
            return {surface: palette.surface, muted: palette.onSurfaceMuted};
        }, dark);
        const field = page.locator('#num');
        // The engine shows its steppers under the pointer.
        await field.hover();
        const box = await field.boundingBox();
        const strip = await pixelsOf(page, {x: box.x + box.width - 34, y: box.y + 6, width: 30, height: box.height - 12});
        const [from, to] = [hex(surface), hex(muted)];
        // Every pixel lies between the field's ground and the muted text colour (the chevrons' edges
        // blend the two); some are the muted colour itself.
        const off = strip.filter((pixel) => {
            const t = Math.max(0, Math.min(1, (pixel[0] - from[0]) / (to[0] - from[0])));
            return pixel.some((value, i) => Math.abs(value - (from[i] + t * (to[i] - from[i]))) > 10);
        });
        const theme = dark ? 'dark' : 'light';
        assert.deepEqual(off.slice(0, 3), [], `${theme}: colours off the palette`);
        assert.ok(strip.some((pixel) => pixel.every((value, i) => Math.abs(value - to[i]) <= 10)), `${theme}: no chevrons`);
        await page.mouse.click(box.x + box.width - 20, box.y + box.height / 2 - 5);
        assert.equal(await field.inputValue(), '1409', theme);
        await page.mouse.click(box.x + box.width - 20, box.y + box.height / 2 + 5);
        await page.mouse.click(box.x + box.width - 20, box.y + box.height / 2 + 5);
        assert.equal(await field.inputValue(), '1407', theme);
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
