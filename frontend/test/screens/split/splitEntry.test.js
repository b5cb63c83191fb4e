// The checks of one split-tunnel entry, as the user types it.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {validateSplitEntry} from '../../../src/screens/split/splitEntry.js';

const kAppPathError = 'Только имя программы, без пути — например, firefox-esr';
const kDomainError = 'Укажите домен вида example.com';
const kIpError = 'Укажите IPv4 или подсеть — например, 1.2.3.4 или 1.2.3.0/24';

test('entries: the value stored or the message shown', () => {
    const longName = `${'a'.repeat(250)}.com`; // 254 characters
    // [list, typed text, stored value, error]
    const cases = [
        ['domains', ' Example.COM/path ', 'example.com', null],
        ['domains', 'https://example.com/a', 'example.com', null],
        ['domains', 'HTTP://Example.com', 'example.com', null],
        ['domains', '*.example.com', 'example.com', null],
        ['domains', 'sub-1.example.co.uk', 'sub-1.example.co.uk', null],
        ['domains', `${'a'.repeat(249)}.com`, `${'a'.repeat(249)}.com`, null],
        ['domains', 'localhost', 'localhost', kDomainError],
        ['domains', longName, longName, kDomainError],
        ['domains', 'https://*.example.com', 'https://*.example.com', kDomainError],
        ['domains', '-example.com', '-example.com', kDomainError],
        ['domains', 'example.com.', 'example.com.', kDomainError],
        ['domains', 'exa_mple.com', 'exa_mple.com', kDomainError],
        ['domains', 'пример.рф', 'пример.рф', kDomainError],
        ['ips', '10.0.0.256', '10.0.0.256', kIpError],
        ['ips', '10.0.0.0/33', '10.0.0.0/33', kIpError],
        ['ips', '010.000.000.001', '010.000.000.001', null],
        ['ips', ' 1.2.3.4 ', '1.2.3.4', null],
        ['ips', '1.2.3.7/24', '1.2.3.7/24', null],
        ['ips', '1.2.3.0/', '1.2.3.0/', kIpError],
        ['ips', '1.2.3', '1.2.3', kIpError],
        ['ips', '::1', '::1', kIpError],
        // Programs by the base name of their file, as the running-program list offers them.
        ['apps', 'firefox-esr', 'firefox-esr', null],
        ['apps', 'bash', 'bash', null],
        ['apps', 'python3.11', 'python3.11', null],
        ['apps', '  telegram-desktop ', 'telegram-desktop', null],
        ['apps', '/usr/lib/firefox-esr/firefox-esr', '/usr/lib/firefox-esr/firefox-esr', kAppPathError],
        ['apps', 'bin/firefox-esr', 'bin/firefox-esr', kAppPathError],
        // Names with the Windows ending are names like any other, kept as typed.
        ['apps', 'Chrome.EXE', 'Chrome.EXE', null],
        ['apps', 'C:\\Apps\\chrome.exe', 'C:\\Apps\\chrome.exe', kAppPathError],
    ];
    for (const [kind, text, value, error] of cases) {
        assert.deepEqual(validateSplitEntry(kind, text), {value, error}, `${kind} ${JSON.stringify(text)}`);
    }
});
