// The split-tunnel settings the page keeps in local storage (split_cfg), and the split text the
// core receives: the split view edits them, the main screen shows their chip and connects with
// the text.
import {appCommands} from '../../core/commands.js';
import {readJson, storageKeys, writeJson} from '../../core/storage.js';

// A public rule-set bundle that older settings stored as the custom link; it counts as none.
export const kIgnoredRuleSetUrl = 'https://rules.velka-vpn.example/antifilter/ru-blocked.srs';

const emptyLists = () => ({apps: [], domains: [], ips: []});

// Only the three lists, and of each only its texts: a damaged entry must neither break the view
// nor reach the core as a rule it cannot read.
function listsFrom(stored) {
    const lists = emptyLists();
    if (!stored || typeof stored !== 'object' || Array.isArray(stored)) return lists;
    for (const kind of Object.keys(lists)) {
        if (Array.isArray(stored[kind])) lists[kind] = stored[kind].filter((entry) => typeof entry === 'string');
    }
    return lists;
}

// A custom rule-set link the tunnel may download: http(s) and at least one more non-blank character.
export function isRuleSetLink(text) { return /^https?:\/\/\S+$/i.test(String(text ?? '').trim()); }

// The stored configuration; anything unreadable counts as split tunnelling off.
export function readSplitCfg() {
    const stored = readJson(storageKeys.splitConfig);
    if (!stored || typeof stored !== 'object' || Array.isArray(stored)) {
        return {mode: 'off', exclude: emptyLists(), include: emptyLists(), antifilter: emptyLists()};
    }
    const config = {
        mode: typeof stored.mode === 'string' && stored.mode !== '' ? stored.mode : 'off',
        exclude: listsFrom(stored.exclude),
        include: listsFrom(stored.include),
        antifilter: listsFrom(stored.antifilter),
    };
    if (typeof stored.antifilterUrl === 'string' && stored.antifilterUrl !== kIgnoredRuleSetUrl) {
        config.antifilterUrl = stored.antifilterUrl;
    }
    return config;
}

export function writeSplitCfg(config) { writeJson(storageKeys.splitConfig, config); }

// The split text of the stored configuration, or null while split tunnelling is off. A custom link
// that fails the check stays stored (the view shows it with its warning) but is not sent.
export function activeSplitJson() {
    const config = readSplitCfg();
    if (config.mode === 'off') return null;
    const lists = config.mode === 'exclude' || config.mode === 'include' ? config[config.mode] : config.antifilter;
    const rules = {mode: config.mode, apps: lists.apps, domains: lists.domains, ips: lists.ips};
    if (config.mode === 'antifilter' && config.antifilterUrl && isRuleSetLink(config.antifilterUrl)) {
        rules.antifilter_url = config.antifilterUrl;
    }
    return JSON.stringify(rules);
}

// Stores the configuration and hands its split text (or "off") to the core, not awaited.
export function saveSplitCfg(config) {
    writeSplitCfg(config);
    appCommands.saveSplitConfig(activeSplitJson() ?? 'off').catch(() => {});
}
