import assert from 'node:assert/strict';
import {test} from 'node:test';

import {
    cooldownMinutesLeft,
    countUpValue,
    gaugeOffset,
    kArcDash,
    pingClass,
    speedLevel,
} from '../../../../src/screens/main/servercheck/testResults.js';

test('speed levels, ping classes and the gauge arc at their edges', () => {
    const levels = [[0, 'l1'], [19.9, 'l1'], [20, 'l2'], [49.9, 'l2'], [50, 'l3'], [99.9, 'l3'], [100, 'l4'], [250, 'l4']];
    for (const [mbps, level] of levels) assert.equal(speedLevel(mbps), level, `${mbps}`);
    const classes = [[0, 'good'], [90, 'good'], [115, 'good'], [116, 'mid'], [300, 'mid'], [400, 'mid'], [401, 'bad'], [500, 'bad']];
    for (const [ms, cls] of classes) assert.equal(pingClass(ms), cls, `${ms}`);
    assert.equal(kArcDash, '47.12');
    // [mbps, dash offset]: an empty arc at 0, half at 100, full at the scale and beyond.
    const arcs = [[0, '47.12'], [-5, '47.12'], [100, '23.56'], [200, '0.00'], [250, '0.00'], [35, '38.88']];
    for (const [mbps, offset] of arcs) assert.equal(gaugeOffset(mbps), offset, `${mbps}`);
});

test('the cooldown of a single measurement counts whole minutes up; a future or broken stamp counts as none', () => {
    const now = Date.UTC(2025, 2, 7, 10, 0, 0);
    const minute = 60000;
    // [stamp text, minutes left]
    const cases = [
        [null, 0],
        ['', 0],
        ['soon', 0],
        [String(now), 30],
        [String(now - minute), 29],
        [String(now - 29 * minute - 1), 1],
        [String(now - 30 * minute), 0],
        [String(now - 90 * minute), 0],
        [String(now + 60 * minute), 0],
        [String(now + 1), 0],
    ];
    for (const [stamp, left] of cases) assert.equal(cooldownMinutesLeft(stamp, now), left, `${stamp}`);
});

test('the count-up eases out and ends on the value exactly', () => {
    assert.equal(countUpValue(250, 0), 0);
    assert.equal(countUpValue(250, 550), 250 * (1 - 0.5 ** 3));
    assert.equal(countUpValue(250, 1100), 250);
    assert.equal(countUpValue(250, 5000), 250);
    for (let t = 0; t < 1100; t += 100) assert.ok(countUpValue(250, t) <= countUpValue(250, t + 100));
});
