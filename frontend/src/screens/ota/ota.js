// The update module (chunk "ota"): asks the core for a newer client and shows the update dialog
// with its install and progress. Its own overlay, not the shared modal: a dialog opened at start
// stays over whatever screen the boot builds later.
import {builtinBackendOrigin} from 'velka:build-settings';

import {appCommands} from '../../core/commands.js';
import {isUp} from '../../core/tunnel.js';
import {h} from '../../widgets/dom.js';
import {standLayer} from '../../widgets/focusLayer.js';
import {dialogTurn} from '../../widgets/modal.js';
import {openAddress} from '../../widgets/openAddress.js';
import {createScope} from '../../widgets/scope.js';
import {showToast} from '../../widgets/toast.js';

let dialogOpen = false;
// The versions whose optional update the user put off: kept for the life of the page (the
// client's run), not stored, so the next start offers them again.
const putOff = new Set();

const kMiB = 1048576;
const mb = (bytes) => (bytes / kMiB).toFixed(1);

function percent(downloaded, total) { return Math.min(100, Math.round((downloaded / total) * 100)); }

export function progressText(downloaded, total) {
    if (!(typeof total === 'number' && total > 0)) return `${mb(downloaded)} МБ`;
    return `${percent(downloaded, total)}% · ${mb(downloaded)} из ${mb(total)} МБ`;
}

// The download page in the browser; where none opens, its address stands in the dialog (a dialog
// of its own would wait behind this one).
async function openManualDownload(showAddress) {
    let origin;
    try {
        origin = await appCommands.backendOrigin();
    } catch {
        origin = builtinBackendOrigin;
    }
    openAddress(`${origin}/updates/`, {show: showAddress});
}

function disconnectForRequiredUpdate() {
    appCommands.vpnStatus()
        .then((status) => {
            if (isUp(status?.state)) return appCommands.vpnDisconnect();
            return null;
        })
        .catch(() => {});
}

// Opens the dialog for an update record; nothing when one is open.
export function openUpdateDialog(update) {
    if (dialogOpen) return;
    dialogOpen = true;
    let failedInstalls = 0;
    let installing = false;
    // The two "ota://" subscriptions of an install run; a failure or closing ends them.
    let installScope = null;
    const dialogScope = createScope();
    const required = update.required === true;
    if (required) disconnectForRequiredUpdate();

    let turn = null;
    let layer = null;
    const close = () => {
        if (dialogScope.disposed) return;
        dialogScope.dispose();
        overlay.remove();
        dialogOpen = false;
        layer?.release();
        turn?.end();
    };
    // However an optional dialog is dismissed, its version is not offered again in this run.
    const putOffAndClose = () => {
        putOff.add(String(update.version ?? ''));
        close();
    };

    const notes = String(update.notes ?? '').trim();
    const message = h('div', {id: 'otaMsg', class: 'ota-msg muted-note', hidden: true});
    const later = required ? null : h('button', {id: 'otaLater', class: 'btn-cta ota-later', type: 'button'}, 'Позже');
    const install = h('button', {id: 'otaInstall', class: 'btn-cta', type: 'button'}, 'Обновить и перезапустить');
    const version = h('div', {class: 'ota-ver'}, `Версия ${update.version ?? ''} `, h('span', {class: 'ota-cur'}, `(у вас ${update.current ?? ''})`));
    const warning = required ? h('div', {class: 'ota-required'}, 'Это обязательное обновление — без него работа продолжится некорректно.') : null;
    const body = h('div', {class: 'modal-body'},
        version,
        warning,
        notes ? h('div', {class: 'ota-notes'}, notes.split('\n').flatMap((line, i) => (i ? [h('br'), line] : [line]))) : null,
        message,
        h('div', {class: 'ota-actions'}, later, install));
    const title = h('div', {class: 'modal-title'}, 'Доступно обновление');
    const closeButton = required ? null : h('button', {class: 'modal-x', type: 'button', 'aria-label': 'Закрыть', onclick: putOffAndClose}, '✕');
    const card = h('div', {class: 'modal-card ota-card'}, h('div', {class: 'modal-head'}, title, closeButton), body);
    const overlay = h('div', {class: 'modal-overlay ota-overlay'}, card);
    if (!required) {
        overlay.addEventListener('click', (event) => {
            if (event.target === overlay) putOffAndClose();
        });
        later.addEventListener('click', () => {
            if (!installing) putOffAndClose();
        });
    }

    const setButtons = (enabled) => {
        install.disabled = !enabled;
        if (later) later.disabled = !enabled;
    };

    function addEscapeLine() {
        if (body.querySelector('.ota-escape')) return;
        layer.setEscape(close);
        body.append(h('div', {class: 'ota-escape'},
            'Не удаётся обновиться автоматически. ',
            h('button', {id: 'otaDismiss', class: 'ota-link', type: 'button', onclick: close}, 'Позже'),
            ' · ',
            h('a', {
                id: 'otaManual', class: 'ota-link', href: '#',
                onclick: (event) => {
                    event.preventDefault();
                    openManualDownload((address) => {
                        body.querySelector('.address-copy')?.remove();
                        body.append(address);
                    });
                },
            }, 'скачать вручную')));
    }

    install.addEventListener('click', async () => {
        if (installing) return;
        installing = true;
        setButtons(false);
        const fill = h('div', {id: 'otaFill', class: 'ota-bar-fill'});
        const label = h('div', {id: 'otaLabel', class: 'ota-bar-label'}, 'Подготовка…');
        message.classList.remove('failed');
        message.replaceChildren(h('div', {class: 'ota-bar'}, fill), label);
        message.hidden = false;

        installScope = dialogScope.child();
        installScope.listen('ota://progress', (payload) => {
            const downloaded = Number(payload?.downloaded) || 0;
            const total = payload?.total;
            if (typeof total === 'number' && total > 0) fill.style.width = `${percent(downloaded, total)}%`;
            label.textContent = progressText(downloaded, total);
        });
        installScope.listen('ota://installing', () => {
            fill.style.width = '100%';
            label.textContent = 'Установка… приложение перезапустится.';
        });

        try {
            await appCommands.otaInstall();
        } catch (error) {
            installScope.dispose();
            installScope = null;
            if (!dialogOpen || dialogScope.disposed) return;
            message.classList.add('failed');
            message.replaceChildren(`Не удалось обновить: ${String(error).slice(0, 160)}`);
            setButtons(true);
            installing = false;
            failedInstalls++;
            if (required && failedInstalls >= 3) addEscapeLine();
            // The pressed button was disabled meanwhile, which took the focus away.
            layer?.focusFirst();
        }
    });

    // A required update's dialog names its kind: a sign-in link waits for no dialog behind it.
    turn = dialogTurn(() => {
        document.body.append(overlay);
        layer = standLayer({
            element: overlay, card, title, text: warning ?? version, alert: required, close: closeButton,
            escape: required ? null : putOffAndClose,
        });
        layer.focusFirst();
    }, {kind: required ? 'required-update' : 'update'});
}

// Whether the dialog for update would open in an automatic check: a required one always, an
// optional one unless the user put its version off in this run.
const dueNow = (update) => update.required === true || !putOff.has(String(update.version ?? ''));

// The check at start: opens the dialog when an update exists and tells whether it is required.
// Never rejects.
export async function checkAtStartup() {
    try {
        const update = await appCommands.otaCheck();
        if (!update) return {required: false};
        if (dueNow(update)) openUpdateDialog(update);
        return {required: update.required === true};
    } catch (error) {
        console.error('ota startup check failed', String(error));
        return {required: false};
    }
}

// The check the user asks for (silent false shows the outcome as a notice, and the dialog even for
// a version put off: the user asked). Never rejects.
export async function checkForUpdate(silent = true) {
    try {
        const update = await appCommands.otaCheck();
        if (!update) {
            if (!silent) showToast('У вас последняя версия.', {ms: 2200});
            return false;
        }
        if (!silent || dueNow(update)) openUpdateDialog(update);
        return true;
    } catch (error) {
        if (!silent) showToast('Не удалось проверить обновления.', {ms: 2600});
        console.error('ota check failed', String(error));
        return false;
    }
}
