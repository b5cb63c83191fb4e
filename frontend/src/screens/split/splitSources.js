// The split view's block-list sources, shown only in the "antifilter" mode: a switch per source
// (sent to the core at once), each source's status with its update, and a custom rule-set link
// that replaces them (part of the working copy, saved with it).
import {appCommands} from '../../core/commands.js';
import {h} from '../../widgets/dom.js';
import {formatCount} from '../../widgets/format.js';
import {iconSvg} from '../../widgets/icons.js';

import {isRuleSetLink} from './splitConfig.js';

const kSources = [
    {
        key: 'itdog',
        id: 'itdog',
        label: 'ITdog — заблокированное и замедленное (рекомендуется)',
        hint: 'Домены сервисов, недоступных или замедленных в РФ. Если не обновить вручную — загрузится сам при подключении через VPN.',
        unit: 'domains',
    },
    {
        key: 'antifilterIp',
        id: 'af-ip',
        label: 'Antifilter — IP-адреса реестра РФ',
        hint: 'IP-сети из официального реестра блокировок.',
        unit: 'ips',
    },
    {
        key: 'antifilterCommunity',
        id: 'af-dom',
        label: 'Antifilter community — домены',
        hint: 'Дополнительные домены от сообщества antifilter.',
        unit: 'domains',
    },
];

const kDefaultSources = {itdog: true, antifilterIp: true, antifilterCommunity: false};

const kStatusErrorChars = 80;
const kNotLoaded = 'Список не загружен — обновите или загрузится при подключении.';
const kLinkWarning = 'Нужна ссылка на готовый .srs (https://…). Невалидная ссылка применяться не будет.';

// "Обновлено 07.03.2025, 13:00:00 · 12 345 IP-сетей", or the not-loaded text.
function sourceStatusText(record, unit) {
    if (!record || typeof record !== 'object') return kNotLoaded;
    const ips = Number(record.ip_count) || 0;
    const domains = Number(record.domain_count) || 0;
    const when = Number(record.updated_ms);
    if ((ips === 0 && domains === 0) || !Number.isFinite(when)) return kNotLoaded;
    const count = unit === 'ips' ? formatCount(ips, ['IP-сеть', 'IP-сети', 'IP-сетей']) :
        formatCount(domains, ['домен', 'домена', 'доменов']);
    return `Обновлено ${new Date(when).toLocaleString('ru-RU')} · ${count}`;
}

// {slot, render()}: render fills the slot in the "antifilter" mode and empties it in the others.
// The core's switches are asked once, at the first showing.
export function createSourcesPanel(view) {
    const {work, scope} = view;
    const slot = h('div', {class: 'split-sources'});
    const switches = {...kDefaultSources};
    let asked = false;
    let loaded = false;

    function renderRows(rows) {
        rows.replaceChildren(...kSources.map((source) => {
            const status = h('div', {class: 'src-status'}, 'Проверка…');
            const setStatus = (text, failed = false) => {
                status.textContent = text;
                status.classList.toggle('danger', failed);
            };
            const box = h('input', {type: 'checkbox', checked: switches[source.key]});
            box.addEventListener('change', () => {
                switches[source.key] = box.checked;
                appCommands.setBlocklistSources({...switches}).catch(() => {});
            });
            const update = h('button', {class: 'textlink src-update', type: 'button'}, iconSvg('refresh', 14), 'Обновить');
            let updated = false;
            update.addEventListener('click', async () => {
                if (update.disabled) return;
                updated = true;
                update.disabled = true;
                update.classList.add('busy');
                setStatus('Обновление…');
                try {
                    const record = await appCommands.updateBlocklistSource(source.id);
                    if (!scope.disposed) setStatus(sourceStatusText(record, source.unit));
                } catch (error) {
                    if (!scope.disposed) setStatus(`Ошибка: ${String(error).slice(0, kStatusErrorChars)}`, true);
                } finally {
                    update.disabled = false;
                    update.classList.remove('busy');
                }
            });
            appCommands.blocklistSourceStatus(source.id)
                .then((record) => sourceStatusText(record, source.unit), () => 'Статус недоступен.')
                .then((text) => {
                    // An update started meanwhile has the newer word.
                    if (!scope.disposed && !updated) setStatus(text);
                });
            return h('div', {class: 'src-row', 'data-source': source.id},
                h('label', {class: 'src-check'},
                  box,
                  h('span', {class: 'src-text'},
                    h('span', {class: 'src-label'}, source.label),
                    h('span', {class: 'src-hint'}, source.hint))),
                h('div', {class: 'src-foot'}, status, update));
        }));
    }

    function render() {
        if (work.mode !== 'antifilter') {
            slot.replaceChildren();
            return;
        }
        const rows = h('div', {class: 'src-rows'});
        const link = h('input', {
            class: 'field src-link',
            type: 'text',
            placeholder: 'https://…/rules.srs (пусто = источники выше)',
            value: work.antifilterUrl ?? '',
            autocomplete: 'off',
            spellcheck: false,
        });
        const warning = h('div', {class: 'split-err src-warn', role: 'alert', hidden: true}, kLinkWarning);
        const checkLink = (text) => {
            warning.hidden = text === '' || isRuleSetLink(text);
        };
        checkLink((work.antifilterUrl ?? '').trim());
        link.addEventListener('change', () => {
            const text = link.value.trim();
            checkLink(text);
            if (text) work.antifilterUrl = text;
            else delete work.antifilterUrl;
            view.edited();
        });
        slot.replaceChildren(h('div', {class: 'card src-card'},
            h('div', {class: 'cap'}, 'Источники списка обхода'),
            rows,
            h('div', {class: 'muted-note src-note'}, 'Источники применяются при следующем подключении.'),
            h('label', {class: 'src-link-label'}, 'Свой список .srs (заменяет источники выше)', link),
            warning));

        if (loaded) {
            renderRows(rows);
            return;
        }
        if (asked) return;
        asked = true;
        appCommands.getBlocklistSources()
            .then((answer) => {
                for (const key of Object.keys(kDefaultSources)) {
                    if (typeof answer?.[key] === 'boolean') switches[key] = answer[key];
                }
            })
            .catch(() => {})
            .finally(() => {
                if (scope.disposed) return;
                loaded = true;
                const shownRows = slot.querySelector('.src-rows');
                if (shownRows) renderRows(shownRows);
            });
    }

    return {slot, render};
}
