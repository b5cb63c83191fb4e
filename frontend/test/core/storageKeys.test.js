import assert from 'node:assert/strict';
import {test} from 'node:test';

import {storageKeys as k} from '../../src/core/storage.js';

test('keys that carry an account, kind or code fall back to "anon" or "auto" without one', () => {
    // [key formed, expected]
    const cases = [
        [k.favourites(1234), 'favs:1234'],
        [k.favourites(undefined), 'favs:anon'],
        [k.trialUsed(null), 'trial_used:anon'],
        [k.trialUsed(0), 'trial_used:0'],
        [k.onboardingDone(1234), 'onb_done:1234'],
        [k.nodesCache('wg', 12), 'nodes_cache_wg_12'],
        [k.nodesCache('wg', null), 'nodes_cache_wg_auto'],
        [k.speedtestAt('de'), 'sptest_spd_de'],
    ];
    for (const [key, expected] of cases) assert.equal(key, expected);
});
