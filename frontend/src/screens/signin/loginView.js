// The sign-in screen: one card, one pane at a time (sign in, create an account, confirm it by
// code, the registered notice, request a reset code, set a new password). It hands control back
// to the boot through onSignedIn.
import {appCommands} from '../../core/commands.js';
import {storageKeys, writeText} from '../../core/storage.js';
import {wordmarkSvg} from '../../widgets/brandArt.js';
import {h, restartAnimation, svg} from '../../widgets/dom.js';
import {checkEmail, parseReferrerId} from '../../widgets/format.js';
import {createScope} from '../../widgets/scope.js';
import {windowBar} from '../../widgets/windowBar.js';
import {createBugButton} from '../support/bugButton.js';

import {tunnelNotice} from './tunnelNotice.js';

const kRegisteredSwitchMs = 1900;
const kResetSwitchMs = 1500;

let screenScope = null;

// Ends the sign-in screen: its pending pane switches and its report button go with it.
export function stopLoginView() {
    screenScope?.dispose();
    screenScope = null;
}

const field = (attributes) => h('input', {class: 'login-field', ...attributes});

function actionButton(id, label) {
    return h('button', {id, class: 'btn-cta authbtn', type: 'button'},
             h('span', {class: 'btn-spin', 'aria-hidden': 'true'}), h('span', {class: 'lbl'}, label));
}

// Busy state of an action button: spinner, disabled, the busy label; off puts the label back.
function setBusy(button, busyLabel, on) {
    const label = button.querySelector('.lbl');
    if (on) {
        if (!button.classList.contains('loading')) button.dataset.label = label.textContent;
        button.classList.add('loading');
        button.disabled = true;
        label.textContent = busyLabel;
    } else {
        button.classList.remove('loading');
        button.disabled = false;
        if (button.dataset.label !== undefined) label.textContent = button.dataset.label;
    }
}

function spamHint() {
    return h('div', {class: 'muted-note spam-hint'},
        svg('svg', {
            width: 16, height: 16, viewBox: '0 0 24 24', fill: 'none', stroke: 'var(--c-warning)',
            'stroke-width': 1.8, 'stroke-linecap': 'round', 'stroke-linejoin': 'round', 'aria-hidden': 'true',
        }, svg('path', {d: 'M12 4 2.5 20h19z'}), svg('path', {d: 'M12 10v4.5M12 17.2v.1'})),
        h('span', null, 'Письма нет? Проверьте папку «Спам» — иногда оно попадает туда.'));
}

const onEnter = (element, fn) => element.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
        event.preventDefault();
        fn();
    }
});

// Builds the sign-in screen into root; onSignedIn runs once the user is signed in.
export function renderLoginView(root, onSignedIn) {
    stopLoginView();
    const scope = createScope();
    screenScope = scope;

    // Kept between panes while the screen lives.
    const kept = {email: '', password: '', referrerId: null};

    const back = h('button', {id: 'lnkBack', class: 'login-back', type: 'button'}, '‹ Назад');
    const body = h('div', {id: 'loginBody', class: 'login-body fade-up'});
    const wrap = h('div', {class: 'login-wrap'},
        h('div', {class: 'login-card fade-up'}, tunnelNotice(scope), back, h('div', {class: 'login-logo'}, wordmarkSvg(34)), body));
    let backTarget = null;
    back.addEventListener('click', () => backTarget?.());

    function showPane(heading, children, backTo) {
        backTarget = backTo ?? null;
        back.style.visibility = backTarget ? 'visible' : 'hidden';
        const err = h('div', {id: 'err', class: 'err', role: 'alert'});
        body.replaceChildren(h('p', {class: 'muted'}, heading), ...children(err), err);
        restartAnimation(body, 'fade-up');
        return err;
    }

    const showError = (err, text, success = false) => {
        err.classList.toggle('ok', success);
        err.textContent = String(text ?? '');
    };

    // login: fills the login field (else the remembered login and password); afterReset: the
    // remembered password is stale, so only the login is filled (the reset's address without one).
    function signInPane(login, {afterReset = null} = {}) {
        const loginField = field({id: 'login', placeholder: 'Логин', autocomplete: 'username'});
        const passwordField = field({id: 'password', type: 'password', placeholder: 'Пароль', autocomplete: 'current-password'});
        const remember = h('input', {id: 'remember', type: 'checkbox'});
        const submit = actionButton('submit', 'Войти');
        const err = showPane('Войдите в аккаунт', (errLine) => [
            loginField,
            passwordField,
            h('label', {class: 'login-remember'}, remember, 'Запомнить меня'),
            submit,
        ], null);
        body.append(h('div', {class: 'login-links'},
            h('button', {id: 'lnkSignup', type: 'button', onclick: () => signUpPane()}, 'Создать аккаунт'),
            h('button', {id: 'lnkReset', type: 'button', onclick: () => resetRequestPane(loginField.value.trim())}, 'Забыли пароль?')));

        if (login !== undefined) {
            loginField.value = login;
            passwordField.focus();
        } else {
            appCommands.getRemembered().then((stored) => {
                if (scope.disposed || !loginField.isConnected) return;
                if (afterReset !== null) {
                    loginField.value = stored ? String(stored.login ?? '') : afterReset;
                    remember.checked = Boolean(stored);
                    passwordField.focus();
                    return;
                }
                if (!stored) return;
                loginField.value = String(stored.login ?? '');
                passwordField.value = String(stored.password ?? '');
                remember.checked = true;
            }).catch(() => {});
        }

        async function go() {
            if (submit.disabled) return;
            const login = loginField.value.trim();
            const password = passwordField.value;
            if (!login || !password) return showError(err, 'Введите логин и пароль');
            showError(err, '');
            setBusy(submit, 'Вход…', true);
            try {
                await appCommands.login(login, password, remember.checked);
            } catch (error) {
                if (scope.disposed) return;
                showError(err, error);
                setBusy(submit, 'Вход…', false);
                return;
            }
            if (!scope.disposed) onSignedIn();
        }
        submit.addEventListener('click', go);
        onEnter(loginField, () => passwordField.focus());
        onEnter(passwordField, go);
    }

    function completeSignUp() {
        writeText(storageKeys.onboardingPending, '1');
        onSignedIn();
    }

    function registeredNotice(email) {
        writeText(storageKeys.onboardingPending, '1');
        const err = showPane('Создание аккаунта', () => [], () => signInPane());
        err.classList.add('ok');
        err.replaceChildren('Вы успешно зарегистрировались.', h('br'), 'Теперь войдите в аккаунт.');
        // Not cancelled by the back control; the screen's end cancels it.
        scope.after(kRegisteredSwitchMs, () => signInPane(email));
    }

    function signUpPane() {
        const email = field({id: 'email', type: 'email', placeholder: 'Email', autocomplete: 'email'});
        const pass = field({id: 'pass', type: 'password', placeholder: 'Пароль (мин. 8 символов)', autocomplete: 'new-password'});
        const pass2 = field({id: 'pass2', type: 'password', placeholder: 'Повторите пароль', autocomplete: 'new-password'});
        const ref = field({id: 'ref', placeholder: 'ID пригласившего', inputmode: 'numeric', autocomplete: 'off', hidden: true});
        const refToggle = h('button', {id: 'refToggle', class: 'link-toggle', type: 'button'}, 'Я пришёл по приглашению');
        const submit = actionButton('go', 'Зарегистрироваться');
        const err = showPane('Создание аккаунта', () => [email, pass, pass2, refToggle, ref, submit], () => signInPane());

        refToggle.addEventListener('click', () => {
            ref.hidden = false;
            refToggle.hidden = true;
            ref.focus();
        });
        ref.addEventListener('input', () => {
            const digits = ref.value.replace(/\D/g, '').slice(0, 8);
            if (digits !== ref.value) ref.value = digits;
        });

        async function go() {
            if (submit.disabled) return;
            const address = email.value.trim();
            const password = pass.value;
            const failed = !address ? 'Введите email' :
                checkEmail(address) ?? (password.length < 8 ? 'Пароль не короче 8 символов' :
                    password !== pass2.value ? 'Пароли не совпадают' : null);
            if (failed) return showError(err, failed);
            const referrerId = ref.hidden ? null : parseReferrerId(ref.value);
            showError(err, '');
            setBusy(submit, 'Регистрация…', true);
            let reply;
            try {
                reply = await appCommands.signUp(address, password, referrerId ?? undefined);
            } catch (error) {
                if (scope.disposed) return;
                showError(err, error);
                setBusy(submit, 'Регистрация…', false);
                return;
            }
            if (scope.disposed) return;
            Object.assign(kept, {email: address, password, referrerId});
            if (reply === 'code') codePane();
            else if (reply === 'done') completeSignUp();
            else registeredNotice(address);
        }
        submit.addEventListener('click', go);
        onEnter(email, () => pass.focus());
        onEnter(pass, () => pass2.focus());
        onEnter(pass2, go);
    }

    function codePane() {
        const code = field({id: 'code', placeholder: 'Код из письма', inputmode: 'numeric', autocomplete: 'one-time-code'});
        const submit = actionButton('go', 'Подтвердить');
        const err = showPane(`Код отправлен на ${kept.email}`, () => [code, spamHint(), submit], () => signUpPane());
        code.focus();

        async function go() {
            if (submit.disabled) return;
            const value = code.value.trim();
            if (!value) return showError(err, 'Введите код');
            showError(err, '');
            setBusy(submit, 'Проверка…', true);
            let reply;
            try {
                reply = await appCommands.signUpConfirm(kept.email, value, kept.password, kept.referrerId ?? undefined);
            } catch (error) {
                if (scope.disposed) return;
                showError(err, error);
                setBusy(submit, 'Проверка…', false);
                return;
            }
            if (scope.disposed) return;
            if (reply === 'done') completeSignUp();
            else registeredNotice(kept.email);
        }
        submit.addEventListener('click', go);
        onEnter(code, go);
    }

    // address: the login typed on the sign-in pane, which is the account's e-mail.
    function resetRequestPane(address = '') {
        const email = field({id: 'email', type: 'email', placeholder: 'Email', autocomplete: 'email'});
        email.value = address;
        const submit = actionButton('go', 'Получить код');
        const err = showPane('Восстановление пароля', () => [email, submit], () => signInPane());

        async function go() {
            if (submit.disabled) return;
            const address = email.value.trim();
            if (!address) return showError(err, 'Введите email');
            showError(err, '');
            setBusy(submit, 'Отправка…', true);
            try {
                await appCommands.passwordResetRequest(address);
            } catch (error) {
                if (scope.disposed) return;
                showError(err, error);
                setBusy(submit, 'Отправка…', false);
                return;
            }
            if (scope.disposed) return;
            kept.email = address;
            newPasswordPane();
        }
        submit.addEventListener('click', go);
        onEnter(email, go);
    }

    function newPasswordPane() {
        const code = field({id: 'code', placeholder: 'Код из письма', inputmode: 'numeric', autocomplete: 'one-time-code'});
        const pass = field({id: 'pass', type: 'password', placeholder: 'Новый пароль (мин. 8 символов)', autocomplete: 'new-password'});
        const submit = actionButton('go', 'Сменить пароль');
        const err = showPane(`Код отправлен на ${kept.email}`, () => [code, pass, spamHint(), submit], () => resetRequestPane());
        code.focus();

        async function go() {
            if (submit.disabled) return;
            const value = code.value.trim();
            const password = pass.value;
            const failed = !value ? 'Введите код' : password.length < 8 ? 'Пароль не короче 8 символов' : null;
            if (failed) return showError(err, failed);
            showError(err, '');
            setBusy(submit, 'Смена…', true);
            try {
                await appCommands.passwordResetConfirm(kept.email, value, password);
            } catch (error) {
                if (scope.disposed) return;
                showError(err, error);
                setBusy(submit, 'Смена…', false);
                return;
            }
            if (scope.disposed) return;
            showError(err, 'Пароль изменён. Войдите с новым паролем.', true);
            scope.after(kResetSwitchMs, () => signInPane(undefined, {afterReset: kept.email}));
        }
        submit.addEventListener('click', go);
        onEnter(pass, go);
    }

    root.replaceChildren(windowBar(), wrap);
    createBugButton(scope, {onSignInScreen: true});
    signInPane();
}
