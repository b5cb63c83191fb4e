import assert from 'node:assert/strict';
import {test} from 'node:test';

import {pageRig} from '../../testing/harness.js';

const rig = pageRig();

test('stored JSON reads back, and text that is not JSON reads as absent', async () => {
    const {page, problems, close} = await rig.open('/blank.html');
    const read = await page.evaluate(async () => {
        const storage = await import('/src/core/storage.js');
        // [raw text stored, or null for no key]
        const raws = [null, '{bad', '', 'undefined', '[1,2]', '"x"', '0', 'null'];
        const reads = raws.map((raw, i) => {
            const key = `k${i}`;
            if (raw !== null) localStorage.setItem(key, raw);
            return storage.readJson(key);
        });
        storage.writeJson('pay_log', [{ts: 1, amount: 199, name: 'Месяц'}]);
        storage.writeText('sel_usid', 42);
        return {
            reads,
            roundTrip: storage.readJson('pay_log'),
            text: storage.readText('sel_usid'),
            missingText: storage.readText('nope'),
        };
    });
    assert.deepEqual(read.reads, [null, null, null, null, [1, 2], 'x', 0, null]);
    assert.deepEqual(read.roundTrip, [{ts: 1, amount: 199, name: 'Месяц'}]);
    assert.equal(read.text, '42');
    assert.equal(read.missingText, null);
    assert.deepEqual(problems, []);
    await close();
});

test('removing by prefix removes every matching key and only those', async () => {
    const {page, close} = await rig.open('/blank.html');
    const left = await page.evaluate(async () => {
        const {removeKeysWithPrefix, storageKeys} = await import('/src/core/storage.js');
        const keys = [
            storageKeys.nodesCache('wg', 5),
            storageKeys.nodesCache('vless', undefined),
            'nodes_cache_mobile_9',
            'sel_kind',
            'x_nodes_cache_wg_1',
            'dark',
        ];
        for (const key of keys) localStorage.setItem(key, '1');
        removeKeysWithPrefix(storageKeys.nodesCachePrefix);
        return Object.keys(localStorage).sort();
    });
    assert.deepEqual(left, ['dark', 'sel_kind', 'x_nodes_cache_wg_1']);
    await close();
});

test('storage that refuses every access reads as absent and never throws', async () => {
    const {page, problems, close} = await rig.open('/blank.html');
    const outcome = await page.evaluate(async () => {
        const storage = await import('/src/core/storage.js');
        localStorage.setItem('dark', '1');
        for (const name of ['getItem', 'setItem', 'removeItem', 'key']) {
            Storage.prototype[name] = () => {
                throw new DOMException('denied', 'SecurityError');
            };
        }
        storage.writeText('dark', '0');
        storage.writeJson('favs:anon', ['de']);
        storage.removeKey('dark');
        storage.removeKeysWithPrefix('d');
        return [storage.readText('dark'), storage.readJson('favs:anon')];
    });
    assert.deepEqual(outcome, [null, null]);
    assert.deepEqual(problems, []);
    await close();
});
