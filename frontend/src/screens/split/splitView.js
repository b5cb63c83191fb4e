// The split tunnelling view (chunk "splitView"): the master switch and the modes bar
// (splitModes.js), the lists of the active mode (splitLists.js), the block-list sources of the
// "antifilter" mode (splitSources.js), and here the view's state, the Save button in the title bar
// and the unsaved-changes veto. Nothing here touches a running tunnel: the core reads the stored
// split text and the source switches at the next connect.
import {h} from '../../widgets/dom.js';
import {openModal} from '../../widgets/modal.js';

import {readSplitCfg, saveSplitCfg} from './splitConfig.js';
import {createListPanel} from './splitLists.js';
import {createModesBar} from './splitModes.js';
import {createSourcesPanel} from './splitSources.js';

const kSavedShowMs = 1400;

export async function renderSplitView(root, viewContext) {
    const {scope} = viewContext;

    // The view's state while it is open, which its parts share: the working copy of the settings,
    // the mode the switch restores, and what the parts call after a change.
    const work = readSplitCfg();
    const view = {
        scope,
        work,
        lastActive: work.mode === 'off' ? 'exclude' : work.mode,
        // The lists of the active mode ("antifilter" keeps its own).
        activeLists: () => (work.mode === 'exclude' || work.mode === 'include' ? work[work.mode] : work.antifilter),
        // After any change of the working copy.
        edited: () => updateSaveButton(),
        // After the mode changed (switched off or on, another mode chosen).
        modeChanged: () => {
            renderAll();
            updateSaveButton();
        },
    };
    // What was stored last, and the "Сохранено ✓" while it shows.
    const saved = {snapshot: '', showing: false, stopTimer: null};
    const dirty = () => JSON.stringify(work) !== saved.snapshot;

    // Save: visible exactly while the working copy differs from the snapshot, or for a while after
    // a save with "Сохранено ✓".
    const saveBtn = h('button', {class: 'btn-cta winsave', type: 'button', hidden: true, onclick: () => save()}, 'Сохранить');

    function updateSaveButton() {
        if (dirty()) {
            saved.showing = false;
            saved.stopTimer?.();
            saveBtn.textContent = 'Сохранить';
            saveBtn.hidden = false;
        } else {
            saveBtn.hidden = !saved.showing;
        }
    }

    function save() {
        saveSplitCfg(work);
        saved.snapshot = JSON.stringify(work);
        saveBtn.textContent = 'Сохранено ✓';
        saveBtn.hidden = false;
        saved.showing = true;
        saved.stopTimer?.();
        saved.stopTimer = scope.after(kSavedShowMs, () => {
            saved.showing = false;
            updateSaveButton();
        });
    }

    const modes = createModesBar(view);
    const lists = createListPanel(view);
    const sources = createSourcesPanel(view);
    const settings = h('div', {class: 'split-settings'},
        modes.modes, modes.note, lists.tabs, lists.panel, sources.slot,
        h('div', {class: 'muted-note split-foot'}, 'Изменения применятся при следующем подключении.'));

    function renderAll() {
        modes.render();
        settings.hidden = work.mode === 'off';
        if (work.mode === 'off') return;
        sources.render();
        lists.render();
    }

    // The unsaved-changes veto: a dialog that lets the view go with or without saving; closing it
    // any other way keeps the view.
    viewContext.setBeforeLeave(() => {
        if (!dirty() || scope.disposed) return true;
        return new Promise((resolve) => {
            let leave = false;
            let forget = () => {};
            const close = openModal('Сохранить изменения?', (body, close) => {
                const text = h('div', {class: 'muted-note confirm-text'},
                               'Вы изменили настройки раздельного туннелирования. Сохранить перед закрытием?');
                body.append(
                    text,
                    h('div', {class: 'confirm-actions'},
                      h('button', {
                          class: 'btn-cta secondary-cta',
                          type: 'button',
                          onclick: () => {
                              leave = true;
                              close();
                          },
                      }, 'Не сохранять'),
                      h('button', {
                          class: 'btn-cta',
                          type: 'button',
                          onclick: () => {
                              save();
                              leave = true;
                              close();
                          },
                      }, 'Сохранить')));
                return text;
            }, () => {
                forget();
                resolve(leave);
            }, {alert: true});
            // The screen going away takes the dialog with it.
            forget = scope.add(close);
        });
    });

    root.replaceChildren(h('div', {class: 'section splitbody'},
        h('div', {class: 'muted-note split-sub'},
          'Управляйте тем, какой трафик идёт через VPN. Настройки для каждого режима хранятся отдельно.'),
        h('div', {class: 'split-master'},
          h('span', {class: 'split-master-label'}, 'Раздельное туннелирование'),
          modes.switcher),
        settings));
    viewContext.setHeaderAction(saveBtn);
    renderAll();

    // Every opening stores the configuration in its normal form and hands its split text to the
    // core, so the core's copy follows the page's even when nothing is changed.
    saveSplitCfg(work);
    saved.snapshot = JSON.stringify(work);
    updateSaveButton();
}
