// The split settings and the split text, with local storage of the test's own.
import assert from 'node:assert/strict';
import {beforeEach, test} from 'node:test';

const entries = new Map();
globalThis.localStorage = {
    getItem: (key) => (entries.has(key) ? entries.get(key) : null),
    setItem: (key, value) => entries.set(key, String(value)),
    removeItem: (key) => entries.delete(key),
};
const {activeSplitJson, kIgnoredRuleSetUrl, readSplitCfg} = await import('../../src/screens/split/splitConfig.js');

beforeEach(() => entries.clear());

const lists = (apps = [], domains = [], ips = []) => ({apps, domains, ips});

test('reading the settings: anything unreadable is off; lists are filled in; the ignored link is dropped', () => {
    const off = {mode: 'off', exclude: lists(), include: lists(), antifilter: lists()};
    // [stored text (null: absent), configuration read]
    const cases = [
        [null, off],
        ['{oops', off],
        ['[1]', off],
        ['{"mode":""}', off],
        ['{"mode":"exclude","exclude":{"apps":["a.exe"]}}',
         {mode: 'exclude', exclude: lists(['a.exe']), include: lists(), antifilter: lists()}],
        [JSON.stringify({mode: 'antifilter', antifilterUrl: kIgnoredRuleSetUrl}),
         {mode: 'antifilter', exclude: lists(), include: lists(), antifilter: lists()}],
        [JSON.stringify({mode: 'antifilter', antifilterUrl: 'https://x.example/r.srs'}),
         {mode: 'antifilter', exclude: lists(), include: lists(), antifilter: lists(), antifilterUrl: 'https://x.example/r.srs'}],
        // Damaged lists: only the three, only their texts.
        ['{"mode":"include","include":{"apps":"x.exe","domains":["a.ru",5,null],"extra":[1]},"exclude":[1]}',
         {mode: 'include', exclude: lists(), include: lists([], ['a.ru']), antifilter: lists()}],
    ];
    for (const [stored, expected] of cases) {
        entries.clear();
        if (stored !== null) localStorage.setItem('split_cfg', stored);
        assert.deepEqual(readSplitCfg(), expected, String(stored));
    }
});

test('the split text: the active mode\'s lists in key order, the custom link only in antifilter mode', () => {
    // [configuration, split text]
    const cases = [
        [{mode: 'off', exclude: lists(['a.exe'])}, null],
        [{mode: 'exclude', exclude: lists(['chrome.exe'], ['example.com']), include: lists(['x.exe'])},
         '{"mode":"exclude","apps":["chrome.exe"],"domains":["example.com"],"ips":[]}'],
        [{mode: 'include', include: lists([], [], ['1.2.3.0/24']), antifilterUrl: 'https://x.example/r.srs'},
         '{"mode":"include","apps":[],"domains":[],"ips":["1.2.3.0/24"]}'],
        [{mode: 'antifilter', antifilter: lists(['a.exe']), antifilterUrl: 'https://x.example/r.srs'},
         '{"mode":"antifilter","apps":["a.exe"],"domains":[],"ips":[],"antifilter_url":"https://x.example/r.srs"}'],
        [{mode: 'antifilter', antifilterUrl: ''}, '{"mode":"antifilter","apps":[],"domains":[],"ips":[]}'],
        // A link that fails the check stays stored but never reaches the tunnel.
        [{mode: 'antifilter', antifilterUrl: 'ftp://x'}, '{"mode":"antifilter","apps":[],"domains":[],"ips":[]}'],
        [{mode: 'antifilter', antifilterUrl: 'https://'}, '{"mode":"antifilter","apps":[],"domains":[],"ips":[]}'],
        [{mode: 'antifilter', antifilterUrl: 'HTTP://x.example/a b.srs'}, '{"mode":"antifilter","apps":[],"domains":[],"ips":[]}'],
        [{mode: 'antifilter', antifilterUrl: 'HTTP://x.example/r.srs'},
         '{"mode":"antifilter","apps":[],"domains":[],"ips":[],"antifilter_url":"HTTP://x.example/r.srs"}'],
        [{mode: 'unknown', antifilter: lists(['b.exe'])}, '{"mode":"unknown","apps":["b.exe"],"domains":[],"ips":[]}'],
    ];
    for (const [config, expected] of cases) {
        localStorage.setItem('split_cfg', JSON.stringify(config));
        assert.equal(activeSplitJson(), expected, JSON.stringify(config));
    }
});
