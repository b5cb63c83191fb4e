// The first-run tour of a new account: its steps over the main screen's controls and the trigger
// that runs it once per account, right after the screen's first account load.
import {readText, removeKey, storageKeys, writeText} from '../../core/storage.js';
import {hasServiceOfKind, offeredKinds} from '../../widgets/kinds.js';
import {hasActiveTrial} from '../money/moneyRules.js';

const kWgPrepareMs = 5000;
const kAwgLooks = 20;
const kAwgLookEveryMs = 150;

// Resolves after ms on the screen's clock; at once on a screen that is gone.
function pause(screen, ms) {
    return new Promise((resolve) => {
        if (screen.scope.disposed) resolve();
        else screen.scope.after(ms, resolve);
    });
}

// The AmneziaWG marks come with the list, which loads after the switch to "wg": looked for 20
// times, 150 ms apart, at most 3 s.
async function waitForAwgMark(screen) {
    for (let look = 0; look < kAwgLooks; look++) {
        if (screen.scope.disposed || document.querySelector('#locWrap .awg-logo')) return;
        await pause(screen, kAwgLookEveryMs);
    }
}

// The tab changes at once; the kind's list loads in the background.
const switchTo = (screen, kind) => () => {
    screen.switchKind(kind, true);
};

// The tour's steps for this account. A step whose text would be untrue of it is left out: the
// WireGuard tab's step tells of a running trial, the Mobile tab's step of a Mobile service, and the
// balance step of Mobile's own tariff; so is the AWG step without a WireGuard service, whose list
// (and so its marks) never loads. Without the WireGuard tab's step, the list's step switches to
// WireGuard itself.
export function onboardingSteps(screen, now = Date.now()) {
    const {services, tariffs} = screen.state;
    const wgTrial = hasActiveTrial(services, tariffs, 'wg', now);
    const mobileHeld = hasServiceOfKind(services, 'mobile');
    const wgHeld = hasServiceOfKind(services, 'wg');
    const mobileOffered = offeredKinds(services, tariffs).includes('mobile');
    const steps = [
        {
            sel: '#ring',
            title: 'Подключение',
            body: 'Кнопка подключения: нажмите, чтобы включить VPN. Здесь же статус и таймер сессии.',
        },
        {
            sel: '#segment button[data-cat="mobile"]',
            title: 'Тариф Mobile',
            body: 'Для мобильного интернета при глушении LTE: работает в режиме «белого списка» приложений.',
            onEnter: switchTo(screen, 'mobile'),
            keep: mobileHeld,
        },
        {
            sel: '#segment button[data-cat="vless"]',
            title: 'Тариф VLESS',
            body: 'Самый универсальный: больше всего стран и локаций, маскировка трафика под обычный сайт — надёжно обходит блокировки.',
            onEnter: switchTo(screen, 'vless'),
        },
        {
            sel: '#segment button[data-cat="wg"]',
            title: 'Тариф WireGuard',
            body: 'Максимальная скорость и минимальный пинг — для игр и видеозвонков. На этой вкладке уже действует ваш бесплатный пробный период.',
            onEnter: switchTo(screen, 'wg'),
            keep: wgTrial,
        },
        {
            sel: '#locWrap',
            title: 'Страны WireGuard',
            body: 'Список стран WireGuard: выберите страну — и нажмите кнопку подключения. Сверху — поиск, звёздочка добавляет страну в избранное.',
            onEnter: wgTrial ? undefined : switchTo(screen, 'wg'),
        },
        {
            sel: '#locWrap .awg-logo',
            title: 'WG и AWG',
            body: 'Пулы со значком AWG — это AmneziaWG: тот же WireGuard, но с маскировкой трафика, которую сложнее обнаружить и заблокировать. Строки без значка — классический WireGuard. Если обычный WG не подключается в вашей сети — выбирайте пул со значком AWG.',
            lazy: true,
            onEnter: () => waitForAwgMark(screen),
            keep: wgHeld,
        },
        {
            sel: '#balanceChip',
            title: 'Баланс и тарифы',
            body: 'Баланс и оплата. В окне тарифов: для WG и VLESS — разные сроки, для Mobile — отдельный тариф. Берите тариф под нужный протокол.',
            keep: mobileOffered,
        },
        {
            sel: '#splitBtn',
            title: 'Маршрутизация',
            body: 'Раздельный туннель: какие приложения идут через VPN, а какие — напрямую.',
        },
        {
            sel: '#supportBtn',
            title: 'Поддержка',
            body: 'Чат с поддержкой — напишите, если что-то не работает.',
        },
        {
            sel: '#accountBtn',
            title: 'Профиль',
            body: 'Аккаунт: ваши услуги, история платежей, способ оплаты и ваш реферальный ID для приглашений.',
        },
        {
            sel: '#nosubBuy',
            title: 'Оформите первую подписку',
            body: 'Всё готово! Нажмите сюда, выберите тариф — и VPN заработает. Есть пробный период, чтобы попробовать бесплатно.',
        },
    ];
    return steps.filter((step) => step.keep !== false).map(({keep: _, ...step}) => step);
}

// The tour dims the window and takes every click, so it waits until neither the splash nor a
// dialog stands (after a sign-up the update dialog may open with the first main screen). A
// disposed scope's wait never ends.
function whenNothingCovers(scope) {
    const covered = () => document.querySelector('#splash, .modal-overlay, .wgbusy-overlay') !== null;
    return new Promise((resolve) => {
        if (!covered()) return resolve();
        const observer = new MutationObserver(() => {
            if (covered()) return;
            observer.disconnect();
            resolve();
        });
        observer.observe(document.body, {childList: true});
        scope.add(() => observer.disconnect());
    });
}

// Runs the tour when a sign-up on this machine left it pending and this account has not had it.
// Without an account id the tour waits for a later screen; nothing is written.
export function maybeStartOnboarding(screen) {
    if (readText(storageKeys.onboardingPending) !== '1') return;
    const id = screen.state.subscription?.shm_user_id;
    if (id === null || id === undefined || id === '') return;
    const doneKey = storageKeys.onboardingDone(id);
    if (readText(doneKey)) return;
    import('../onboarding/onboarding.js')
        .then(async ({runOnboarding}) => {
            await whenNothingCovers(screen.scope);
            if (screen.scope.disposed) return;
            // A WireGuard connect started during the tour's first seconds waits for this moment.
            writeText(storageKeys.wgPrepareUntil, Date.now() + kWgPrepareMs);
            // The steps switch the kind; the tour ends on the kind the user was on.
            const kindBefore = screen.state.selectedKind;
            runOnboarding(onboardingSteps(screen), () => {
                writeText(doneKey, '1');
                removeKey(storageKeys.onboardingPending);
                if (kindBefore && !screen.scope.disposed && screen.state.selectedKind !== kindBefore) {
                    screen.switchKind(kindBefore, true);
                }
            }, screen.scope);
        })
        .catch(() => {
            // The tour stays due for the next screen.
        });
}
