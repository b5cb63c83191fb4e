import assert from 'node:assert/strict';
import {test} from 'node:test';

import {
    accountSubtitle,
    autopayNote,
    groupServices,
    moscowTime,
    parseSettingField,
    paymentAmounts,
    paymentStatusText,
    serviceLabel,
    serviceSubline,
    serviceTitle,
    tvCode,
} from '../../../src/screens/account/accountText.js';

const nbsp = (text) => text.replace(/ (?=\d{3}\b)/g, '\u00a0');

test('the subtitle names the id, the balance (0 without one) and a bonus above 0', () => {
    const cases = [
        [{shm_user_id: 1234, balance: 100, bonus: 50}, 'ID 1234 · Баланс: 100 ₽ · Бонусы: 50'],
        [{shm_user_id: null, balance: null, bonus: 0}, 'Баланс: 0 ₽'],
        [null, 'Баланс: 0 ₽'],
        [{shm_user_id: 0, balance: 1234.5, bonus: 1500}, nbsp('ID 0 · Баланс: 1 234,5 ₽ · Бонусы: 1 500')],
    ];
    for (const [account, subtitle] of cases) assert.equal(accountSubtitle(account), subtitle);
});

test('subscriptions: groups in kind order, other categories left out; titles without the kind word; second lines', () => {
    const services = [
        {category: 'vless', name: 'VLESS · Германия', user_service_id: 3, expire: null, status: 'active'},
        {category: 'wg', name: 'WG Нидерланды', user_service_id: 1, expire: '2025-04-01 10:00:00', status: 'Active'},
        {category: 'other', name: 'Что-то', user_service_id: 9, expire: null, status: ''},
        {category: 'wg', name: 'WireGuard', user_service_id: 2, expire: '2025-05-02', status: 'suspended'},
    ];
    assert.deepEqual(groupServices(services).map((g) => [g.label, g.rows.map((s) => s.user_service_id)]),
                     [['WireGuard', [1, 2]], ['VLESS', [3]]]);
    // [cleaned name, category, title]
    const titles = [
        ['VLESS · Германия', 'vless', 'Германия'],
        ['wg - Нидерланды', 'wg', 'Нидерланды'],
        ['WireGuard', 'wg', 'WireGuard'],
        ['mobile—Билайн', 'mobile', 'Билайн'],
        ['WGX Pro', 'wg', 'WGX Pro'],
        ['', 'vless', 'VLESS'],
    ];
    for (const [name, category, title] of titles) assert.equal(serviceTitle(name, {category, name}), title, name);
    // [expire, status, second line]
    const lines = [
        ['2025-04-01 10:00:00', 'Active', 'до 01.04.2025'],
        ['2025-05-02', 'suspended', 'до 02.05.2025 · suspended'],
        [null, 'blocked', 'blocked'],
        [null, '', ''],
        [null, null, ''],
    ];
    for (const [expire, status, line] of lines) assert.equal(serviceSubline({expire, status}), line);
    assert.equal(serviceLabel({category: 'wg', name: 'x'}), 'WireGuard');
    assert.equal(serviceLabel({category: 'tv', name: 'ТВ'}), 'tv');
});

test('the card note counts the bound cards and names the first', () => {
    assert.equal(autopayNote([{name: 'Visa •• 4242'}, {name: 'Mir'}]), 'Привязана карта: Visa •• 4242 · карт: 2.');
    assert.equal(autopayNote([{name: ''}]), 'Привязана карта.');
    assert.equal(autopayNote([]), 'Привязанных карт нет.');
    assert.equal(autopayNote(null), 'Привязанных карт нет.');
});

test('a payment without an amount takes the nearest started payment under 15 minutes, each one once', () => {
    const moscow = (time) => Date.parse(`2025-03-01T${time}+03:00`);
    assert.equal(moscowTime('2025-03-01 12:00:00'), moscow('12:00:00'));
    assert.equal(moscowTime('01.03.2025'), null);
    assert.equal(moscowTime(null), null);
    const log = [
        {ts: moscow('12:15:00'), amount: 990, name: 'Год'},
        {ts: moscow('12:10:00'), amount: 300, name: 'Месяц'},
    ];
    const payments = [
        {id: 1, amount: 0, date: '2025-03-01 12:00:00'},
        {id: 2, amount: 0, date: '2025-03-01 12:00:00'},
        {id: 3, amount: 150, date: '2025-03-01 12:00:00'},
        {id: 4, amount: null, date: null},
        {id: 5, amount: null, date: 'yesterday'},
    ];
    assert.deepEqual(paymentAmounts(payments, log), [300, null, 150, null, null]);
    // On equal distance the newer entry (earlier in the log) wins; the later payment then gets the other.
    const even = [{ts: moscow('12:05:00'), amount: 1}, {ts: moscow('11:55:00'), amount: 2}];
    const both = [{amount: 0, date: '2025-03-01 12:00:00'}, {amount: 0, date: '2025-03-01 12:00:00'}];
    assert.deepEqual(paymentAmounts(both, even), [1, 2]);
    assert.deepEqual(paymentAmounts(payments.slice(0, 1), 'not a list'), [null]);
    assert.deepEqual(paymentAmounts(payments.slice(0, 1), [null, {ts: 'x'}]), [null]);
});

test('a payment state the backend names in English reads in Russian; an unknown one as given', () => {
    for (const [status, shown] of [
        ['success', 'оплачен'], ['SUCCESS', 'оплачен'], [' pending ', 'ожидает оплаты'], ['canceled', 'отменён'],
        ['failed', 'не прошёл'], ['Оплачен', 'Оплачен'], ['on_hold', 'on_hold'], [null, ''], [undefined, ''],
    ]) {
        assert.equal(paymentStatusText(status), shown, String(status));
    }
});

test('the TV code keeps eight digits and shows a hyphen after the fourth', () => {
    const cases = [
        ['1234 5678', '12345678', '1234-5678'],
        ['1234567', '1234567', '1234-567'],
        ['123456789', '12345678', '1234-5678'],
        ['12a3', '123', '123'],
        ['1234', '1234', '1234'],
        ['', '', ''],
    ];
    for (const [typed, digits, shown] of cases) assert.deepEqual(tvCode(typed), {digits, shown}, typed);
});

test('a settings field: empty is automatic, a leading whole number is held to its range, other text is refused', () => {
    // [text, min, max, result]
    const cases = [
        ['1500', 1280, 1420, {value: 1420}],
        ['1300', 1280, 1420, {value: 1300}],
        ['1000', 1280, 1420, {value: 1280}],
        ['1400.7', 1280, 1420, {value: 1400}],
        ['.5', 1280, 1420, null],
        ['abc', 1280, 1420, null],
        ['', 1280, 1420, {value: null}],
        ['   ', 1280, 1420, {value: null}],
        ['5', 15, 100, {value: 15}],
        ['-30', 15, 100, {value: 15}],
        ['250', 15, 100, {value: 100}],
    ];
    for (const [text, min, max, result] of cases) assert.deepEqual(parseSettingField(text, min, max), result, text);
});
