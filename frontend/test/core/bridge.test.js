import assert from 'node:assert/strict';
import {test} from 'node:test';

import {pageRig, sentMessages} from '../../testing/harness.js';

const rig = pageRig();

// Runs every command of the list in the page and reports how each settled.
function settle(page, commands, args = {}) {
    return page.evaluate(async ({commands, args}) => {
        const {invoke} = await import('/src/core/commands.js');
        const outcomes = [];
        for (const command of commands) {
            try {
                outcomes.push({value: await invoke(command, args)});
            } catch (error) {
                // What a screen reads of it: the code, the text, and the text it shows.
                outcomes.push({
                    error: {code: error.code, message: error.message},
                    text: String(error),
                    frozen: Object.isFrozen(error),
                });
            }
        }
        return outcomes;
    }, {commands, args});
}

test(
    'replies reach the caller unchanged; a failure arrives as a frozen CommandError whose text is its message',
    async () => {
        const failed = (code, message) => ({error: {code, message}, text: message, frozen: true});
        // [command, fake bridge step, outcome]
        const cases = [
            ['r_null', {reply: null}, {value: null}],
            ['r_false', {reply: false}, {value: false}],
            ['r_zero', {reply: 0}, {value: 0}],
            ['r_text', {reply: '0.2.32'}, {value: '0.2.32'}],
            ['r_list', {reply: ['app', 'service']}, {value: ['app', 'service']}],
            [
                'r_object',
                {reply: {state: 'connected', rx_bytes: 5, server: null}},
                {value: {state: 'connected', rx_bytes: 5, server: null}},
            ],
            // The command's JSON object, as WebKit hands it over (an Error of that message) and
            // as another transport may (the text itself).
            ['c_webkit', {failObject: {code: 'wg_busy', message: 'Ключ занят'}}, failed('wg_busy', 'Ключ занят')],
            ['c_text', {fail: {code: 'session_expired', message: 'Сессия истекла'}}, failed('session_expired', 'Сессия истекла')],
            ['c_no_code', {fail: {code: null, message: 'Нет связи'}}, failed(null, 'Нет связи')],
            // Anything else is text without a code, even when it looks like a code or like JSON.
            ['e_text', {error: 'session_expired'}, failed(null, 'session_expired')],
            ['e_webkit', {errorObject: 'Нет активной подписки'}, failed(null, 'Нет активной подписки')],
            ['e_json_other', {error: '{"code":7,"message":"x"}'}, failed(null, '{"code":7,"message":"x"}')],
            ['e_json_no_message', {error: '{"code":"wg_busy"}'}, failed(null, '{"code":"wg_busy"}')],
            ['e_json_broken', {error: '{"code":"wg_busy",'}, failed(null, '{"code":"wg_busy",')],
            ['e_number', {error: 42}, failed(null, '42')],
            ['e_null', {error: null}, failed(null, 'null')],
            ['e_plain_object', {error: {code: 7}}, failed(null, '[object Object]')],
            ['no_reply', {noReply: true}, failed(null, 'velka bridge gave no reply')],
        ];
        const script = Object.fromEntries(cases.map(([command, step]) => [`cmd:${command}`, step]));
        const {page, problems, close} = await rig.open('/blank.html', script);
        const outcomes = await settle(page, cases.map(([command]) => command));
        for (const [i, [command, , expected]] of cases.entries()) {
            assert.deepEqual(outcomes[i], expected, command);
        }
        assert.deepEqual(problems, []);
        await close();
    });

test(
    'without a bridge, or with arguments it cannot carry, a command rejects instead of throwing',
    async () => {
        const missing = await rig.open('/blank.html', {noBridge: true});
        assert.deepEqual(await settle(missing.page, ['app_version']), [
            {error: {code: null, message: 'velka bridge unavailable'}, text: 'velka bridge unavailable', frozen: true},
        ]);
        await missing.close();

        // A function cannot be cloned into a script message: the post throws synchronously.
        const {page, close} = await rig.open('/blank.html');
        const outcome = await page.evaluate(async () => {
            const {invoke} = await import('/src/core/commands.js');
            let pending;
            try {
                pending = invoke('save_split_config', {json: () => 1});
            } catch {
                return 'threw';
            }
            return pending.then(() => 'resolved', (error) => String(error.message));
        });
        assert.match(outcome, /clone|could not/i);
        await close();
    });

test('core events reach their listeners until each listener stops', async () => {
    const {page, problems, close} = await rig.open('/blank.html');
    const heard = await page.evaluate(async () => {
        const {listen} = await import('/src/core/events.js');
        const heard = [];
        const record = (tag) => (payload) => heard.push([tag, payload]);
        const emit = (name, payload) => window.__velka_emit(name, payload);
        const step = (label, action) => {
            heard.push(['--', label]);
            action();
        };

        const stopA = listen('deeplink:auth', record('a'));
        listen('deeplink:auth', record('b'));
        listen('wg:busy', record('busy'));
        const twice = record('twice');
        const stopTwice1 = listen('tray:connect', twice);
        listen('tray:connect', twice);

        step('payload to both listeners of its name only', () => emit('deeplink:auth', 'tok'));
        step(
            'object payload',
            () => emit('wg:busy', {holderLabel: null, holderStale: false, freeInSec: 30}));
        step('no payload', () => emit('tray:connect'));
        step('one of two stopped', () => {
            stopA();
            stopA();  // stopping again changes nothing
            stopTwice1();
            emit('deeplink:auth', 'tok2');
            emit('tray:connect');
        });
        step('unknown event and bad name', () => {
            emit('speedtest:done');
            emit(42, 'x');
        });
        step('a listener that throws does not keep the event from the others', () => {
            listen('ota://installing', () => {
                throw new Error('broken screen');
            });
            listen('ota://installing', record('after-throw'));
            emit('ota://installing');
        });
        step('a listener stopped by an earlier one during delivery is not called', () => {
            let stopLater;
            listen('session', () => {
                heard.push(['first', null]);
                stopLater();
            });
            stopLater = listen('session', record('later'));
            emit('session');
        });
        step('a listener added during delivery waits for the next event', () => {
            listen('grow', () => listen('grow', record('added')));
            emit('grow', 1);
        });
        return heard;
    });
    assert.deepEqual(heard, [
        ['--', 'payload to both listeners of its name only'],
        ['a', 'tok'],
        ['b', 'tok'],
        ['--', 'object payload'],
        ['busy', {holderLabel: null, holderStale: false, freeInSec: 30}],
        ['--', 'no payload'],
        ['twice', undefined],
        ['twice', undefined],
        ['--', 'one of two stopped'],
        ['b', 'tok2'],
        ['twice', undefined],
        ['--', 'unknown event and bad name'],
        ['--', 'a listener that throws does not keep the event from the others'],
        ['after-throw', undefined],
        ['--', 'a listener stopped by an earlier one during delivery is not called'],
        ['first', null],
        ['--', 'a listener added during delivery waits for the next event'],
    ]);
    // The faulty listener is reported on the console, nothing else is.
    assert.equal(problems.length, 1);
    assert.match(problems[0], /listener of ota:\/\/installing failed/);
    await close();
});

test(
    'emitting and the window and notification calls reach the shell as framework operations',
    async () => {
        const script = {
            'op:notification_permission_granted': {reply: false},
            'op:notification_request_permission': {reply: 'granted'},
            'op:window_close': {error: 'not permitted'},
        };
        const {page, problems, close} = await rig.open('/blank.html', script);
        const outcomes = await page.evaluate(async () => {
            const {emit} = await import('/src/core/events.js');
            const {appWindow} = await import('/src/core/appWindow.js');
            const {notificationPlugin} = await import('/src/core/notificationPlugin.js');
            const calls = [
                () => emit('theme:changed', 'dark'),
                () => appWindow.minimize(),
                () => appWindow.close(),
                () => appWindow.startDragging(),
                () => notificationPlugin.isPermissionGranted(),
                () => notificationPlugin.requestPermission(),
                () => notificationPlugin.show('Поддержка', 'Новый ответ'),
            ];
            const outcomes = [];
            for (const call of calls) {
                outcomes.push(await call().then((value) => ({value}), (error) => ({error: String(error)})));
            }
            return outcomes;
        });
        assert.deepEqual(await sentMessages(page), [
            {op: 'emit', args: {event: 'theme:changed', payload: 'dark'}},
            {op: 'window_minimize', args: {}},
            {op: 'window_close', args: {}},
            {op: 'window_start_dragging', args: {}},
            {op: 'notification_permission_granted', args: {}},
            {op: 'notification_request_permission', args: {}},
            {op: 'notification_show', args: {title: 'Поддержка', body: 'Новый ответ'}},
        ]);
        assert.deepEqual(outcomes, [
            {value: null},
            {value: null},
            {error: 'not permitted'},
            {value: null},
            {value: false},
            {value: 'granted'},
            {value: null},
        ]);
        assert.deepEqual(problems, []);
        await close();
    });

test('hasCode matches the code a failure carries, never its words', async () => {
    const {page, problems, close} = await rig.open('/blank.html', {
        'cmd:busy': {fail: {code: 'wg_busy', message: 'Ключ занят'}},
        'cmd:plain': {error: 'wg_busy'},
        'cmd:worded': {fail: {code: null, message: 'wg_busy'}},
    });
    const found = await page.evaluate(async () => {
        const {invoke} = await import('/src/core/commands.js');
        const {errorCodes, hasCode} = await import('/src/core/errorCodes.js');
        const failure = (command) => invoke(command).then(() => null, (error) => error);
        const [busy, plain, worded] = [await failure('busy'), await failure('plain'), await failure('worded')];
        return [
            hasCode(busy, errorCodes.wgBusy), hasCode(busy, errorCodes.offlinePoolChange), hasCode(plain, errorCodes.wgBusy),
            hasCode(worded, errorCodes.wgBusy), hasCode('wg_busy', errorCodes.wgBusy), hasCode(null, errorCodes.wgBusy),
            hasCode(busy, undefined),
        ];
    });
    assert.deepEqual(found, [true, false, false, false, false, false, false]);
    assert.deepEqual(problems, []);
    await close();
});
