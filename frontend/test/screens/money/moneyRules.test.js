import assert from 'node:assert/strict';
import {test} from 'node:test';

import {
    expiryState, formatTimeLeft, isTrialTariff, normalizeTariffName, paymentDetected, renewalShortfall,
    shouldPromptExpiring, snapshotOf,
} from '../../../src/screens/money/moneyRules.js';
import {formatRub} from '../../../src/widgets/format.js';

const now = Date.UTC(2025, 2, 7, 10, 0, 0);
const iso = (ms) => new Date(ms).toISOString();
const hour = 3600000;

test('trial-like tariffs: the flag, the words in any case, or almost free and under a period', () => {
    const cases = [
        [{name: 'Базовый', cost: 199, period: 1, is_trial: true}, true],
        [{name: 'Тестовый доступ', cost: 199, period: 1}, true],
        [{name: 'ПРОБНЫЙ', cost: 199, period: 1}, true],
        [{name: 'Триал', cost: 199, period: 1}, true],
        [{name: 'Free TRIAL week', cost: 199, period: 1}, true],
        [{name: 'Дёшево', cost: 5, period: 0.5}, true],
        [{name: 'Дёшево', cost: 5, period: 1}, false],
        [{name: 'Дёшево', cost: 5.01, period: 0.5}, false],
        [{name: 'Базовый', cost: 199, period: 1, is_trial: false}, false],
        [null, false],
    ];
    for (const [tariff, trial] of cases) assert.equal(isTrialTariff(tariff), trial, JSON.stringify(tariff));
    assert.equal(normalizeTariffName('  VLESS   Стандарт\t'), 'vless стандарт');
});

test('the renewal shortfall: by name, else the cheapest paid tariff of the kind', () => {
    const tariffs = [
        {name: 'VLESS Стандарт', cost: 299.5, period: 1, kind: 'vless'},
        {name: 'VLESS Стандарт', cost: 10, period: 1, kind: 'vless', is_trial: true},
        {name: 'WG Плюс', cost: 300, period: 1, kind: 'wg'},
        {name: 'WG Базовый', cost: 250, period: 1, kind: 'wg'},
        {name: 'WG Второй', cost: 250, period: 1, kind: 'wg'},
        {name: 'Пробный WG', cost: 0, period: 0.1, kind: 'wg'},
    ];
    const account = (balance, bonus) => ({balance, bonus});
    // [name, category, account, shortfall]
    const cases = [
        ['VLESS Стандарт', 'vless', account(100, 0), 200],
        ['  vless   стандарт ', null, account(100, 0), 200],
        ['VLESS Стандарт', 'vless', account(200, 99.5), 0],
        ['VLESS Стандарт', 'vless', account(1000, 0), 0],
        ['нет такого', 'wg', account(0, 0), 250],
        [null, 'wg', account(null, null), 250],
        [null, 'wg', null, 250],
        [null, 'mobile', account(0, 0), null],
        [null, null, account(0, 0), null],
        ['WG Плюс', 'wg', account(100.1, 0), 200],
    ];
    for (const [name, category, acct, lack] of cases) {
        assert.equal(renewalShortfall(name, category, acct, tariffs), lack, `${name} ${category} ${JSON.stringify(acct)}`);
    }
    assert.equal(`Не хватает ${formatRub(renewalShortfall('VLESS Стандарт', 'vless', account(100, 0), tariffs))}`,
                 'Не хватает 200 ₽');
});

test('expiry states: 72 hours is expiring, a millisecond more is ok, now is expired', () => {
    const tariffs = [{name: 'VLESS', cost: 300, period: 1, kind: 'vless'}];
    const service = (expire) => [{user_service_id: 7, category: 'vless', name: 'VLESS', expire}];
    const account = {balance: 100, bonus: 0, expires_at: iso(now + 10 * 24 * hour)};
    // [services, account, expected]
    const cases = [
        [service(iso(now + 72 * hour)), account, {kind: 'expiring', msLeft: 72 * hour, lackRub: 200}],
        [service(iso(now + 72 * hour + 1)), account, {kind: 'ok'}],
        [service(iso(now)), account, {kind: 'expired', lackRub: 200}],
        [service(iso(now - 5 * hour)), {...account, balance: 500}, {kind: 'expired', lackRub: 0}],
        [[], null, {kind: 'none'}],
        [service(null), {...account, expires_at: iso(now + hour)}, {kind: 'expiring', msLeft: hour, lackRub: 200}],
        [service(''), {...account, expires_at: ''}, {kind: 'ok'}],
        [service('когда-нибудь'), account, {kind: 'ok'}],
        [[], {...account, active_service_name: 'нет такого', expires_at: iso(now - 1)}, {kind: 'expired', lackRub: 200}],
    ];
    for (const [services, acct, expected] of cases) {
        assert.deepEqual(expiryState(services, acct, tariffs, 'vless', 7, now), expected, JSON.stringify(services));
    }
    // By id first, else the first service of the kind.
    const two = [{user_service_id: 1, category: 'vless', expire: iso(now - 1)}, {user_service_id: 2, category: 'vless', expire: iso(now + 100 * hour)}];
    assert.equal(expiryState(two, account, tariffs, 'vless', 2, now).kind, 'ok');
    assert.equal(expiryState(two, account, tariffs, 'vless', 99, now).kind, 'expired');
});

test('the prompt rule and the time left', () => {
    assert.equal(shouldPromptExpiring({kind: 'expiring', msLeft: 1, lackRub: 0}), false);
    assert.equal(shouldPromptExpiring({kind: 'expiring', msLeft: 1, lackRub: null}), true);
    assert.equal(shouldPromptExpiring({kind: 'expiring', msLeft: 1, lackRub: 5}), true);
    assert.equal(shouldPromptExpiring({kind: 'expired', lackRub: 5}), false);
    const cases = [[0, 'менее часа'], [hour - 1, 'менее часа'], [hour, '1 ч.'], [23 * hour + 59 * 60000, '23 ч.'],
                   [24 * hour, '1 дн. 0 ч.'], [50 * hour, '2 дн. 2 ч.']];
    for (const [ms, text] of cases) assert.equal(formatTimeLeft(ms), text, String(ms));
});

test('a payment is detected by a balance rise above 0.009 ₽, a later end, activation or a new paid row', () => {
    const before = {balance: 100, expires_at: iso(now), state: 'expired'};
    const history = [{id: 1, amount: 100}];
    const snapshot = snapshotOf(before, history);
    // [account, payments, detected]
    const cases = [
        [{...before, balance: 100.009}, null, false],
        [{...before, balance: 100.01}, null, true],
        [{...before, balance: 0.1 + 0.2}, null, false],
        [{...before, expires_at: iso(now + 1000)}, null, true],
        [{...before, expires_at: 'не дата'}, null, false],
        [{...before, state: 'active'}, null, true],
        [before, [...history, {id: 2, amount: 0}], false],
        [before, [...history, {id: 2, amount: null}], false],
        [before, [{id: 1, amount: 500}], false],
        [before, [...history, {id: 2, amount: 50}], true],
        [null, [...history, {id: 2, amount: 50}], true],
        [null, null, false],
    ];
    for (const [account, payments, detected] of cases) {
        assert.equal(paymentDetected(snapshot, account, payments), detected, `${JSON.stringify(account)} ${JSON.stringify(payments)}`);
    }
    const fromSmall = snapshotOf({balance: 0.1}, []);
    assert.equal(paymentDetected(fromSmall, {balance: 0.109}, null), false);
    assert.equal(paymentDetected(snapshotOf({balance: 0, state: 'active'}, []), {balance: 0, state: 'active'}, null), false);
});
