// The account view: the user's identity and money in a header, and five tabs: profile,
// subscriptions, history, ecosystem and settings. Everything loads anew at every opening; a
// failed load falls back to its default part by part.
import {appCommands} from '../../core/commands.js';
import {h} from '../../widgets/dom.js';
import {iconSvg} from '../../widgets/icons.js';

import {accountSubtitle} from './accountText.js';
import {renderEcosystemTab} from './ecosystemTab.js';
import {renderHistoryTab} from './historyTab.js';
import {renderProfileTab} from './profileTab.js';
import {renderSettingsTab} from './settingsTab.js';
import {renderSubscriptionsTab} from './subscriptionsTab.js';

const kTabs = [
    ['profile', 'Профиль', renderProfileTab],
    ['subs', 'Подписки', renderSubscriptionsTab],
    ['history', 'История', renderHistoryTab],
    ['ecosystem', 'Экосистема', renderEcosystemTab],
    ['settings', 'Настройки', renderSettingsTab],
];

const asList = (value) => (Array.isArray(value) ? value : []);

export function renderAccountView(root, ctx) {
    const {scope} = ctx;
    const state = {
        account: null,
        branding: null,
        services: [],
        settings: {kill_switch: false, wg_mtu: null, wg_keepalive: null},
        tab: 'profile',
        android: null,
    };

    const name = h('div', {id: 'acctName', class: 'acct-name'}, 'Аккаунт');
    const subtitle = h('div', {id: 'acctSubtitle', class: 'acct-sub'});
    const topup = h('button', {id: 'acctTopup', class: 'btn-cta acct-topup', type: 'button', title: 'Пополнить баланс'},
                    iconSvg('plus', 16), 'Пополнить');
    const tabs = h('div', {class: 'tabs', role: 'tablist'});
    const body = h('div', {class: 'tabbody'});
    root.replaceChildren(h('div', {class: 'acct-view'},
        h('div', {class: 'acct'},
          h('div', {class: 'acct-avatar'}, iconSvg('user', 30)),
          h('div', {class: 'acct-who'}, name, subtitle),
          topup),
        tabs,
        body));

    const view = {
        ctx,
        scope,
        state,
        body,
        refreshSubtitle: () => {
            subtitle.textContent = accountSubtitle(state.account);
        },
        renderBody: () => renderBody(),
    };

    function renderTabs() {
        tabs.replaceChildren(...kTabs.map(([id, label]) => h('button', {
            class: ['acct-tab', state.tab === id && 'on'],
            type: 'button',
            role: 'tab',
            'aria-selected': String(state.tab === id),
            'data-tab': id,
            onclick: () => {
                state.tab = id;
                renderTabs();
                renderBody();
            },
        }, label)));
    }

    function renderBody() {
        if (scope.disposed) return;
        view.refreshSubtitle();
        body.replaceChildren();
        kTabs.find(([id]) => id === state.tab)[2](view);
    }

    // The account record and the services after a payment; each keeps its old value on failure.
    async function reloadAfterPayment() {
        try {
            state.account = await appCommands.getSubscription();
        } catch {
            // The record before stays.
        }
        try {
            state.services = asList(await appCommands.getServices());
        } catch {
            // The list before stays.
        }
        renderBody();
    }

    scope.on(topup, 'click', () => {
        import('../money/payment.js')
            .then(({openPayment}) => {
                if (!scope.disposed) openPayment(state.account, reloadAfterPayment, undefined, false);
            })
            .catch((error) => console.error('payment dialog failed', error));
    });

    appCommands.getLogin().then((login) => {
        if (typeof login === 'string' && login !== '') name.textContent = login;
    }, () => {});

    // The load at opening: each part falls back to its default.
    async function loadAtOpening() {
        const [account, branding, services] = await Promise.all([
            appCommands.getSubscription().catch(() => null),
            appCommands.getBranding().catch(() => null),
            appCommands.getServices().then(asList, () => []),
        ]);
        Object.assign(state, {account, branding, services});
        try {
            const settings = await appCommands.getSettings();
            if (settings && typeof settings === 'object') {
                state.settings = {
                    kill_switch: settings.kill_switch === true,
                    wg_mtu: Number.isInteger(settings.wg_mtu) ? settings.wg_mtu : null,
                    wg_keepalive: Number.isInteger(settings.wg_keepalive) ? settings.wg_keepalive : null,
                };
            }
        } catch {
            // The defaults stay.
        }
        renderBody();
    }

    renderTabs();
    body.replaceChildren(h('div', {class: 'muted-note acct-loading'}, 'Загрузка…'));
    // Not awaited: the view host holds every open and close while a view renders, and the back
    // button must not wait for the backend.
    loadAtOpening().catch((error) => console.error('account load failed', error));
}
