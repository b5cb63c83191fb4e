// The title bar: its two modes (the shell, or an open view) and its buttons (the balance and bonus
// chips are the subscription's; the window buttons and the drag are widgets/windowBar.js').
import {confirmDialog} from '../../widgets/modal.js';
import {markSupportSeen} from '../support/supportBadge.js';

export function setTitleBarMode(screen, view) {
    const {el, state} = screen;
    const inView = view !== null;
    el.tbBack.hidden = !inView;
    el.tbBrand.hidden = inView;
    el.tbTitle.hidden = !inView;
    el.tbTitle.replaceChildren(inView ? view.label : '');
    el.tbNav.hidden = inView;
    const balance = state.subscription?.balance;
    const bonus = state.subscription?.bonus;
    el.balanceChip.hidden = inView || balance === undefined || balance === null;
    el.bonusChip.hidden = inView || !(typeof bonus === 'number' && bonus > 0);
    if (!inView) el.tbAction.replaceChildren();
}

export function bindTitleBar(screen) {
    const {el, scope} = screen;
    const press = (element, fn) => scope.on(element, 'click', fn);
    press(el.tbBack, () => screen.closeView());
    press(el.splitBtn, () => screen.openView('split'));
    press(el.supportBtn, () => {
        markSupportSeen(screen);
        screen.openView('support');
    });
    press(el.accountBtn, () => screen.openView('account'));
    press(el.themeBtn, () => screen.callbacks.toggleTheme());
    press(el.logoutBtn, () => confirmDialog(
        'Выход', 'Вы точно хотите выйти из профиля?', () => screen.callbacks.onLogout(), 'Выйти', 'Отмена'));
}
