import assert from 'node:assert/strict';
import {test} from 'node:test';

import {placeCard} from '../../../src/screens/onboarding/onboarding.js';

const box = (left, top, width, height) => ({left, top, width, height, right: left + width, bottom: top + height});

test('the card goes below, above, right or left of its control, else below; then 8 px inside the window', () => {
    // [control, card width, card height, window width, window height, place]
    const cases = [
        // below, centred
        [box(400, 100, 100, 40), 300, 150, 1040, 680, {top: 152, left: 300}],
        // no room below: above
        [box(400, 500, 100, 40), 300, 150, 1040, 680, {top: 338, left: 300}],
        // neither below nor above (a tall control): right, centred vertically
        [box(100, 50, 100, 580), 300, 150, 1040, 680, {top: 265, left: 212}],
        // nor right: left
        [box(700, 50, 100, 580), 300, 150, 1040, 680, {top: 265, left: 388}],
        // nowhere: below after all, clamped to the bottom
        [box(200, 10, 300, 660), 300, 150, 700, 680, {top: 522, left: 200}],
        // below, but clamped from the left and the right edges
        [box(0, 100, 40, 40), 300, 150, 1040, 680, {top: 152, left: 8}],
        [box(1000, 100, 40, 40), 300, 150, 1040, 680, {top: 152, left: 732}],
        // a window smaller than the card: the top and left edges win
        [box(10, 10, 20, 20), 300, 150, 200, 100, {top: 8, left: 8}],
    ];
    for (const [control, w, h, W, H, place] of cases) assert.deepEqual(placeCard(control, w, h, W, H), place, JSON.stringify(control));
});
