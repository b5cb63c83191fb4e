// The chips under the ring that tell what changes the tunnel's behaviour: split tunnelling and the
// kill switch; each opens the view where it is set.
import {h} from '../../widgets/dom.js';
import {iconSvg} from '../../widgets/icons.js';
import {activeSplitJson} from '../split/splitConfig.js';

const kSplitNames = {exclude: 'Split: исключения', include: 'Split: только выбранные'};

function splitChipText() {
    const text = activeSplitJson();
    if (text === null) return null;
    let rules;
    try {
        rules = JSON.parse(text);
    } catch {
        return null;
    }
    const count = ['apps', 'domains', 'ips']
        .map((key) => (Array.isArray(rules[key]) ? rules[key].length : 0))
        .reduce((a, b) => a + b, 0);
    if (!Object.hasOwn(kSplitNames, rules.mode)) return 'Split: обход для РФ';
    return count > 0 ? `${kSplitNames[rules.mode]} · ${count}` : kSplitNames[rules.mode];
}

export function renderFeatureChips(screen) {
    const chips = [];
    const split = splitChipText();
    if (split !== null) {
        chips.push(h('button', {
            class: 'featchip', type: 'button', 'data-chip': 'split',
            title: 'VPN применяется не ко всему трафику — открыть настройки',
            onclick: () => screen.openView('split'),
        }, iconSvg('split', 13), split));
    }
    if (screen.state.settings.kill_switch === true) {
        chips.push(h('button', {
            class: 'featchip warn', type: 'button', 'data-chip': 'kill-switch',
            title: 'При обрыве VPN интернет будет заблокирован — открыть настройки',
            onclick: () => screen.openView('account'),
        }, iconSvg('shieldCheck', 13), 'Kill-switch'));
    }
    screen.el.featChips.replaceChildren(...chips);
    screen.el.featChips.hidden = chips.length === 0;
}
