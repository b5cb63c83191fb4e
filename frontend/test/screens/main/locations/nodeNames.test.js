import assert from 'node:assert/strict';
import {test} from 'node:test';

import {autoChoice, cleanNodeNames, isAutoOnly, nodeRows, orderByTestResult, readNodeCache} from '../../../../src/screens/main/locations/nodeNames.js';

test('node names: flags and the own mark go, own nodes get mine, unchanged nodes stay the same object', () => {
    const plain = {code: 'fi', name: 'Helsinki', flag: ''};
    const nodes = [
        {code: 'de', name: '🇩🇪 Berlin (твой)', flag: '🇩🇪'},
        plain,
        {code: 'nl', name: '  🇳🇱   Amsterdam  ', flag: '🇳🇱'},
        {code: 'x', name: 'Мой (твой) (твой)', mine: true},
        {code: 'y', name: 'Уже мой', mine: true},
    ];
    const cleaned = cleanNodeNames(nodes);
    assert.deepEqual(cleaned.map((node) => [node.name, node.mine ?? false]),
                     [['Berlin', true], ['Helsinki', false], ['Amsterdam', false], ['Мой (твой)', true], ['Уже мой', true]]);
    assert.equal(cleaned[1], plain);
    assert.equal(nodes[0].name, '🇩🇪 Berlin (твой)');
});

test('replies and cache records: only locations count; a damaged cache record is absent', () => {
    assert.equal(isAutoOnly([{code: 'auto', name: 'Авто'}]), true);
    assert.equal(isAutoOnly([{code: 'auto'}, {code: 'de'}]), false);
    assert.equal(isAutoOnly([]), false);
    assert.deepEqual(nodeRows([{code: 'de', name: 'D'}, {code: 1, name: 'x'}, null, 'de', {code: 'nl'}]), [{code: 'de', name: 'D'}]);
    assert.equal(nodeRows({nodes: []}), null);
    // [record, absent]
    const cases = [
        [{ts: 1, nodes: [{code: 'de', name: 'D'}]}, false],
        [{ts: 1, nodes: []}, false],
        [{ts: 1, nodes: [{code: 'de'}]}, true],
        [{ts: 1, nodes: [{code: 'de', name: 'D'}, 'x']}, true],
        [{ts: 1, nodes: 'de'}, true],
        [[], true],
        [null, true],
    ];
    for (const [record, absent] of cases) assert.equal(readNodeCache(record) === null, absent, JSON.stringify(record));
});

test('the automatic choice: the own WireGuard node; for others the fastest "ok" node, else the first', () => {
    const nodes = [{code: 'a'}, {code: 'b', mine: true}, {code: 'c'}, {code: 'd'}];
    // [kind, statuses, speeds, choice]
    const cases = [
        ['wg', {}, {}, 'b'],
        ['wg', {a: 'ok'}, {a: 900}, 'b'],
        ['vless', {}, {}, 'a'],
        ['vless', {a: 'broken', c: 'ok', d: 'ok'}, {a: 900, c: 40, d: 75}, 'd'],
        ['vless', {c: 'ok', d: 'ok'}, {c: 75, d: 75}, 'c'],
        ['vless', {c: 'ok'}, {c: 3}, 'c'],
        ['vless', {a: 'alive', b: 'dead'}, {}, 'a'],
    ];
    const map = (object) => new Map(Object.entries(object));
    for (const [kind, statuses, speeds, choice] of cases) assert.equal(autoChoice(kind, nodes, map(statuses), map(speeds)), choice);
    assert.equal(autoChoice('wg', [{code: 'x'}], new Map(), new Map()), 'x');
    assert.equal(autoChoice('vless', [], new Map(), new Map()), null);
});

test('a checked list: reachable by ping ascending, then without a result, then unreachable, ties in order', () => {
    const nodes = ['a', 'b', 'c', 'd', 'e', 'f'].map((code) => ({code}));
    const state = {
        pingByCode: new Map([['a', 500], ['b', -1], ['c', 90], ['e', 90], ['f', -1]]),
        testStatus: new Map([['a', 'alive'], ['b', 'dead'], ['c', 'alive'], ['d', 'queued'], ['e', 'alive'], ['f', 'broken']]),
        testRunning: false,
    };
    assert.deepEqual(orderByTestResult(nodes, state).map((n) => n.code), ['c', 'e', 'a', 'd', 'f', 'b']);
    assert.equal(orderByTestResult(nodes, {...state, testRunning: true}), nodes);
    assert.equal(orderByTestResult(nodes, {...state, testStatus: new Map()}), nodes);
});
