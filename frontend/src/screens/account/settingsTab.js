// The settings tab: start with the system, the kill switch, the WireGuard MTU and keepalive, the
// data refresh, the version with the update check, and the logs.
import {appCommands} from '../../core/commands.js';
import {removeKeysWithPrefix, storageKeys} from '../../core/storage.js';
import {h} from '../../widgets/dom.js';
import {sleep} from '../../widgets/scope.js';

import {card, linkButton, mutedLine, switchRow, toastError} from './accountParts.js';
import {parseSettingField} from './accountText.js';

const asBool = (value) => value === true;

// Start with the system: the service at boot (its start is registered with the administrator's
// password) and the client at log-in to the desktop session, then whatever the system reports
// once the registration had time to run. A step that fails puts the switch back and says why; the
// service's step is undone when the client's fails, so the two never disagree.
function autostartCard({scope}) {
    const change = async (next, before) => {
        try {
            await (next ? appCommands.installAutostart() : appCommands.uninstallAutostart());
        } catch (error) {
            toastError(String(error));
            return before;
        }
        try {
            await appCommands.appAutostartSet(next);
        } catch (error) {
            toastError(String(error));
            await (next ? appCommands.uninstallAutostart() : appCommands.installAutostart()).catch(() => {});
            return before;
        }
        await sleep(scope, next ? 2000 : 1000);
        return appCommands.autostartStatus().then(asBool, () => next);
    };
    return card('Запуск', switchRow(scope, {
        label: 'Запускать при входе в систему',
        note: 'VPN-служба запускается при загрузке компьютера, Velka VPN — при входе в сеанс рабочего стола: подключение без запроса прав и без ожидания. Один раз введите пароль администратора.',
        start: false,
        read: () => appCommands.autostartStatus(),
        change,
    }));
}

// Saves the settings whole; resolves true when the core kept them, and says why when it did not.
function saveSettings(settings) {
    return appCommands.saveSettings(settings.kill_switch, settings.wg_mtu, settings.wg_keepalive).then(() => true, (error) => {
        toastError(String(error));
        return false;
    });
}

// A number field of the tunnel settings: cleared means automatic, text without a leading number
// puts the value before back, anything else is held to min..max and saved.
function settingField({scope, state}, {key, label, placeholder, min, max, note}) {
    const field = h('input', {
        class: 'field acct-num', type: 'number', inputmode: 'numeric', placeholder, min, max,
        'aria-label': label, 'data-setting': key,
    });
    const showCurrent = () => {
        field.value = state.settings[key] === null ? '' : String(state.settings[key]);
    };
    showCurrent();
    scope.on(field, 'change', async () => {
        // A number field reads "" for text it cannot take; that is no number, not an empty field.
        const parsed = field.validity.badInput ? null : parseSettingField(field.value, min, max);
        if (parsed === null) {
            showCurrent();
            return;
        }
        field.value = parsed.value === null ? '' : String(parsed.value);
        if (await saveSettings({...state.settings, [key]: parsed.value})) state.settings[key] = parsed.value;
        else if (!scope.disposed) showCurrent();
    });
    return [h('div', {class: 'acct-label'}, label), field, mutedLine(note)];
}

function securityCard(view) {
    const {scope, state} = view;
    return card('Безопасность',
        switchRow(scope, {
            label: 'Kill-switch — блокировать интернет при разрыве VPN',
            note: 'Если соединение неожиданно разорвётся, весь трафик будет заблокирован (защита от утечки). Снимается при отключении VPN. Изменение применится при следующем подключении.',
            start: state.settings.kill_switch,
            change: async (next, before) => {
                if (!(await saveSettings({...state.settings, kill_switch: next}))) return before;
                state.settings.kill_switch = next;
                return next;
            },
        }),
        settingField(view, {
            key: 'wg_mtu', label: 'MTU для WireGuard', placeholder: '1408', min: 1280, max: 1420,
            note: 'Только для WireGuard. Пусто = авто. Меньше при проблемах с загрузкой страниц.',
        }),
        settingField(view, {
            key: 'wg_keepalive', label: 'PersistentKeepalive (WireGuard)', placeholder: '25', min: 15, max: 100,
            note: 'Только для WireGuard. Пусто = как в конфиге. Меньше значение — чаще keepalive (помогает при строгом NAT/обрывах). Обычно 25.',
        }));
}

function dataCard(view) {
    const {ctx, scope, state} = view;
    const refresh = h('button', {class: 'btn-cta secondary-cta acct-refresh', type: 'button'}, 'Обновить данные');
    const refreshNote = h('span', {class: 'muted-note acct-refresh-note', hidden: true});
    scope.on(refresh, 'click', async () => {
        refresh.disabled = true;
        refreshNote.textContent = 'Обновление…';
        refreshNote.hidden = false;
        removeKeysWithPrefix(storageKeys.nodesCachePrefix);
        const [account, services] = await Promise.all([
            appCommands.getSubscription().catch(() => state.account),
            appCommands.getServices().then((list) => (Array.isArray(list) ? list : state.services), () => state.services),
            appCommands.refreshAll().catch(() => {}),
        ]);
        if (scope.disposed) return;
        Object.assign(state, {account, services});
        view.refreshSubtitle();
        refresh.disabled = false;
        refreshNote.textContent = 'Обновлено ✓';
        scope.after(2000, () => {
            refreshNote.hidden = true;
        });
    });

    const version = mutedLine('Версия приложения: …');
    const unknown = () => {
        version.textContent = 'Версия приложения: неизвестна.';
    };
    appCommands.appVersion().then((text) => {
        if (typeof text === 'string' && text !== '') version.textContent = `Версия приложения: ${text}`;
        else unknown();
    }, unknown);

    const check = linkButton('refresh', 'Проверить обновления', null);
    scope.on(check, 'click', async () => {
        check.disabled = true;
        check.lastChild.textContent = 'Проверка…';
        try {
            const {checkForUpdate} = await import('../ota/ota.js');
            await checkForUpdate(false);
        } catch (error) {
            console.error('update check failed', error);
        } finally {
            check.lastChild.textContent = 'Проверить обновления';
            check.disabled = false;
        }
    });

    return card('Данные и обновления',
        h('div', {class: 'acct-row'}, refresh, refreshNote),
        version,
        check,
        linkButton('journal', 'Журнал / Логи', () => ctx.navigate('logs')));
}

export function renderSettingsTab(view) {
    view.body.append(autostartCard(view), securityCard(view), dataCard(view));
}
