import assert from 'node:assert/strict';
import {test} from 'node:test';

import {errorHas, errorSignals} from '../../src/core/errorSignals.js';

test('error signals are found by substring, with letter case ignored only where allowed', () => {
    // [error value, signal, found]
    const cases = [
        ['session_expired', 'sessionExpired', true],
        ['backend: session_expired (401)', 'sessionExpired', true],
        ['SESSION_EXPIRED', 'sessionExpired', false],
        ['not_authenticated', 'notAuthenticated', true],
        ['session_expired', 'notAuthenticated', false],
        ['wg_busy', 'wgBusy', true],
        ['offline_pool_change', 'offlinePoolChange', true],
        ['Ошибка: Нет активной подписки', 'noSubscription', true],
        ['НЕТ АКТИВНОЙ ПОДПИСКИ', 'noSubscription', true],
        ['NO_SUBSCRIPTION', 'noSubscription', true],
        ['подписка истекла', 'noSubscription', false],
        ['Сервер занят, выберите другую локацию', 'chooseAnother', true],
        ['Выберите другую локацию', 'chooseAnother', false],
        ['vpn_connected', 'vpnConnected', true],
        ['Пробный период уже использован', 'alreadyUsed', true],
        ['Trial ALREADY taken', 'alreadyUsed', true],
        ['promo_not_found', 'promoNotFound', true],
        // Values that are not strings are matched by their text.
        [new Error('wg_busy'), 'wgBusy', true],
        [404, 'promoNotFound', false],
        [null, 'sessionExpired', false],
        [undefined, 'sessionExpired', false],
    ];
    for (const [error, signal, found] of cases) {
        assert.equal(errorHas(error, errorSignals[signal]), found, `${String(error)} / ${signal}`);
    }
});
