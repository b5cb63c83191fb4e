import assert from 'node:assert/strict';
import {test} from 'node:test';

import {hasServiceOfKind, offeredKinds, serviceOptionLabel} from '../../src/widgets/kinds.js';

const now = Date.UTC(2025, 2, 7, 10, 0, 0);
const iso = (ms) => new Date(ms).toISOString();
const day = 86400000;

test('offered kinds: wg, vless, mobile first, then others as met, services before tariffs', () => {
    const cases = [
        [[{category: 'mobile'}, {category: 'xray'}], [{kind: 'wg'}, {kind: 'zeta'}, {kind: null}], ['wg', 'mobile', 'xray', 'zeta']],
        [[{category: null}, {}], [{kind: 'vless'}, {kind: 'vless'}], ['vless']],
        [[], [], []],
        [null, null, []],
    ];
    for (const [services, tariffs, kinds] of cases) assert.deepEqual(offeredKinds(services, tariffs), kinds);
    assert.equal(hasServiceOfKind([{category: 'wg'}], 'wg'), true);
    assert.equal(hasServiceOfKind([{category: 'wg'}], 'vless'), false);
    assert.equal(hasServiceOfKind([{category: 'wg'}], null), false);
});

test('service labels: flags and the kind word go, the date and the days left follow', () => {
    const cases = [
        [{name: 'VLESS 🇩🇪  Германия', expire: iso(now + 3 * day)}, 'Германия · до 10.03.2025 · 3 дн'],
        [{name: 'wireguard   Дом', expire: iso(now + 2.5 * day)}, 'Дом · до 09.03.2025 · 3 дн'],
        [{name: 'WG', expire: iso(now - 2 * day)}, 'WG · до 05.03.2025 · истекла'],
        [{name: 'Mobile Плюс', expire: null}, 'Плюс'],
        [{name: 'WGermany', expire: ''}, 'WGermany'],
        [{name: 'Мой VLESS', expire: 'скоро'}, 'Мой VLESS · до скоро'],
    ];
    for (const [service, label] of cases) assert.equal(serviceOptionLabel(service, now), label, service.name);
});
