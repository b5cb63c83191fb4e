// The split view's master switch and modes bar: off, or one of three modes with lists of their
// own. Switching on restores the mode last active; every change of the mode ends with
// view.modeChanged().
import {h} from '../../widgets/dom.js';

const kModes = [
    {
        mode: 'exclude',
        label: 'Всё в VPN, кроме выбранного',
        note: 'Через VPN идёт ВСЁ, кроме добавленного ниже (приложения/домены/IP идут напрямую).',
    },
    {
        mode: 'include',
        label: 'В VPN только выбранное',
        note: 'Через VPN идёт ТОЛЬКО добавленное ниже (приложения/домены/IP). Остальное напрямую.',
    },
    {
        mode: 'antifilter',
        label: 'Только заблокированное в РФ',
        note: 'Через VPN идёт заблокированное и замедленное в РФ (источники ниже) И всё, что вы добавите. ' +
            'Остальное напрямую.',
    },
];

// {switcher: the switch with its state word, modes, note, render()}.
export function createModesBar(view) {
    const {work} = view;
    const master = h('button', {class: 'pillsw', type: 'button', role: 'switch', 'aria-label': 'Раздельное туннелирование'});
    const masterState = h('span', {class: 'split-master-state'});
    const modes = h('div', {class: 'modes'});
    const note = h('div', {class: 'mode-note'});

    function renderMaster() {
        const on = work.mode !== 'off';
        master.classList.toggle('on', on);
        master.setAttribute('aria-checked', String(on));
        masterState.textContent = on ? 'Вкл' : 'Выкл';
    }

    function renderModes() {
        modes.replaceChildren(...kModes.map(({mode, label}) => h('button', {
            class: ['modebtn', work.mode === mode && 'on'],
            type: 'button',
            'data-mode': mode,
            onclick: () => chooseMode(mode),
        }, label)));
        note.textContent = kModes.find(({mode}) => mode === work.mode)?.note ?? '';
    }

    function chooseMode(mode) {
        work.mode = mode;
        view.lastActive = mode;
        view.modeChanged();
    }

    master.addEventListener('click', () => {
        if (work.mode === 'off') {
            work.mode = view.lastActive;
        } else {
            view.lastActive = work.mode;
            work.mode = 'off';
        }
        view.modeChanged();
    });

    return {
        switcher: h('span', {class: 'split-master-switch'}, masterState, master),
        modes,
        note,
        render() {
            renderMaster();
            if (work.mode !== 'off') renderModes();
        },
    };
}
