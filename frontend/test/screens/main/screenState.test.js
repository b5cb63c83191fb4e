import assert from 'node:assert/strict';
import {test} from 'node:test';

import {createScreenState, kScreenFields, privateState} from '../../../src/screens/main/screenState.js';
import {createScope} from '../../../src/widgets/scope.js';

test('the table: every field has an owner and a topic or none; values start as given or as the table says', () => {
    for (const [name, {owner, topic}] of Object.entries(kScreenFields)) {
        assert.match(owner, /^[a-z]+$/, name);
        assert.ok(topic === null || /^[a-z]+$/.test(topic), name);
    }
    const first = createScreenState(createScope(), {selectedKind: 'wg'});
    const second = createScreenState(createScope());
    assert.equal(first.selectedKind, 'wg');
    assert.equal(second.selectedKind, null);
    assert.deepEqual(second.nodeList, []);
    assert.notEqual(first.nodeList, second.nodeList, 'each screen makes its own list');
    assert.notEqual(first.checks.pingByCode, second.checks.pingByCode);
    assert.throws(() => createScreenState(createScope(), {nodes: []}), /no field nodes/);
});

test('fields change only through set: an assignment or an unknown field throws, and nothing is announced', () => {
    const state = createScreenState(createScope());
    const heard = [];
    state.on('conn', () => heard.push('conn'));
    assert.throws(() => {
        state.connState = 'connected';
    }, TypeError);
    assert.throws(() => state.set({connState: 'connected', ring: 1}), /no field ring/);
    assert.throws(() => {
        state.extra = 1;
    }, TypeError);
    assert.throws(() => state.on('ring', () => {}), /no topic ring/);
    assert.equal(state.connState, 'idle');
    assert.deepEqual(heard, []);
});

test('set announces each topic it touched once: renders run in subscription order, each once', () => {
    const state = createScreenState(createScope());
    const heard = [];
    state.on('selection', () => heard.push(`list:${state.selectedServer}`));
    state.on(['conn', 'selection', 'nodes'], () => heard.push(`flag:${state.connState}:${state.selectedServer}`));
    state.on('account', () => heard.push('chips'));
    state.on(['conn', 'account'], () => heard.push('pane'));
    // [patch, renders heard]
    const cases = [
        [{selectedServer: 'de', autoServer: false}, ['list:de', 'flag:idle:de']],
        [{connState: 'connecting'}, ['flag:connecting:de', 'pane']],
        [{nodeList: [], connState: 'idle', subscription: {}}, ['flag:idle:de', 'chips', 'pane']],
        // The same value again still announces: a value changed in place is set again to be shown.
        [{selectedServer: 'de'}, ['list:de', 'flag:idle:de']],
        [{connectBusy: true}, []],
        [{}, []],
    ];
    for (const [patch, renders] of cases) {
        heard.length = 0;
        state.set(patch);
        assert.deepEqual(heard, renders, JSON.stringify(patch));
    }
});

test('a render that sets fields announces them at once; one that unsubscribes another leaves it out', () => {
    const state = createScreenState(createScope());
    const heard = [];
    let stopLate = null;
    state.on('account', () => {
        heard.push('account');
        if (state.selectedKind === null) state.set({selectedKind: 'vless'});
        stopLate?.();
    });
    state.on('selection', () => heard.push(`selection:${state.selectedKind}`));
    stopLate = state.on('account', () => heard.push('late'));
    state.set({services: [{category: 'vless'}]});
    assert.deepEqual(heard, ['account', 'selection:vless']);
});

test('subscriptions end with the scope: a disposed screen draws nothing, and a new one subscribes nothing', () => {
    const scope = createScope();
    const state = createScreenState(scope);
    const heard = [];
    const stop = state.on('conn', () => heard.push('ring'));
    state.on('conn', () => heard.push('pane'));
    state.set({connState: 'connected'});
    stop();
    state.set({connState: 'idle'});
    scope.dispose();
    state.set({connState: 'error'});
    state.on('conn', () => heard.push('after'));
    state.set({connState: 'idle'});
    assert.deepEqual(heard, ['ring', 'pane', 'pane']);
});

test('private state: one record per screen, made on first use', () => {
    let made = 0;
    const ownOf = privateState((screen) => ({name: screen.name, count: ++made}));
    const [a, b] = [{name: 'a'}, {name: 'b'}];
    assert.equal(ownOf(a), ownOf(a));
    assert.deepEqual([ownOf(a).name, ownOf(b).name, made], ['a', 'b', 2]);
});
