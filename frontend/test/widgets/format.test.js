// The text functions run here directly; nothing of them needs a page.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {checkEmail, formatBonus, formatBytes, formatCount, formatDate, formatDuration, formatRub, kindLabel, parseReferrerId} from '../../src/widgets/format.js';

const kRejected =
    'Такой email не подойдёт: допустимы только латиница, цифры и символы @ . _ - (без «+», кириллицы и пробелов).';

test('text functions, case by case', () => {
    // [function, argument, expected]
    const cases = [
        [formatDate, '2025-03-07T10:00:00Z', '07.03.2025'],
        [formatDate, '07.03.2025', '07.03.2025'],
        [formatDate, '', ''],
        [formatDate, undefined, ''],
        [formatDate, '2025-3-7 and more', '2025-3-7 a'],
        [parseReferrerId, 'a123456789', 12345678],
        [parseReferrerId, 'abc', null],
        [parseReferrerId, '00000000', 0],
        [checkEmail, '', null],
        [checkEmail, 'plainword', null],
        [checkEmail, 'a.b-c_d@x.ru', null],
        [checkEmail, 'a+b@x.ru', kRejected],
        [checkEmail, 'почта@x.ru', kRejected],
        [checkEmail, 'a b@x.ru', kRejected],
        [formatDuration, 5000, '00:00:05'],
        [formatDuration, 100000 * 1000, '27:46:40'],
        [formatDuration, 999, '00:00:00'],
        [formatBytes, 0, '0 Б'],
        [formatBytes, 1023, '1023 Б'],
        [formatBytes, 1536, '1.5 КБ'],
        [formatBytes, 10240, '10 КБ'],
        [formatBytes, 2048 * 1024 ** 4, '2048 ТБ'],
        [formatBytes, -5, '0 Б'],
        [formatRub, 1234, '1\u00a0234 ₽'],
        [formatRub, 0, '0 ₽'],
        [formatBonus, 15000, '15\u00a0000 Б'],
        [kindLabel, 'wg', 'WireGuard'],
        [kindLabel, 'vless', 'VLESS'],
        [kindLabel, 'mobile', 'Mobile'],
        [kindLabel, 'other', 'other'],
        [kindLabel, 'toString', 'toString'],
    ];
    for (const [fn, argument, expected] of cases) assert.deepEqual(fn(argument), expected, `${fn.name}(${argument})`);
});

test('a count takes the noun form Russian gives it', () => {
    const domains = ['домен', 'домена', 'доменов'];
    const cases = [
        [0, '0 доменов'], [1, '1 домен'], [2, '2 домена'], [4, '4 домена'], [5, '5 доменов'],
        [11, '11 доменов'], [12, '12 доменов'], [14, '14 доменов'], [21, '21 домен'], [22, '22 домена'],
        [101, '101 домен'], [111, '111 доменов'], [1021, '1\u00a0021 домен'], [12345, '12\u00a0345 доменов'],
    ];
    for (const [n, text] of cases) assert.equal(formatCount(n, domains), text, String(n));
});
