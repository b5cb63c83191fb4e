// The main screen's regions, by the element ids that the features, the tour and the tests select.
import {h} from '../../widgets/dom.js';
import {iconSvg} from '../../widgets/icons.js';
import {wordmarkSvg} from '../../widgets/brandArt.js';
import {windowButtons} from '../../widgets/windowBar.js';

const navButton = (id, title, icon, ...extra) =>
    h('button', {id, class: 'tb-btn', type: 'button', title, 'aria-label': title}, iconSvg(icon, 18), ...extra);

function titleBar() {
    return h('header', {id: 'titlebar', class: 'titlebar'},
        h('div', {class: 'tb-left'},
          h('button', {id: 'tbBack', class: 'tb-btn tb-back', type: 'button', title: 'Назад', 'aria-label': 'Назад', hidden: true},
            iconSvg('chevronLeft', 18)),
          h('div', {id: 'tbBrand', class: 'tb-brand'}, wordmarkSvg(20)),
          h('div', {id: 'tbTitle', class: 'tb-title', hidden: true})),
        h('div', {class: 'tb-right'},
          h('button', {id: 'balanceChip', class: 'chip clickable tb-chip', type: 'button', title: 'Пополнить баланс', hidden: true}),
          h('button', {
              id: 'bonusChip', class: 'chip clickable tb-chip', type: 'button',
              title: 'Бонусы · 1 бонус = 1 ₽ · пригласить друзей', hidden: true,
          }),
          h('nav', {id: 'tbNav', class: 'tb-nav'},
            navButton('splitBtn', 'Раздельный туннель', 'split'),
            navButton('supportBtn', 'Поддержка', 'chat', h('span', {id: 'supportBadge', class: 'tb-badge', hidden: true})),
            navButton('accountBtn', 'Аккаунт', 'user'),
            navButton('themeBtn', 'Тема', 'moon'),
            navButton('logoutBtn', 'Выход', 'logout')),
          h('div', {id: 'tbAction', class: 'tb-action'}),
          windowButtons({ids: true})));
}

function side() {
    return h('aside', {id: 'side', class: 'side'},
        h('button', {id: 'tgChannelBtn', class: 'linkbtn tg-channel', type: 'button', hidden: true}),
        h('div', {class: 'side-search'},
          iconSvg('search', 16),
          h('input', {id: 'searchInput', class: 'field search-field', type: 'search', placeholder: 'Поиск', autocomplete: 'off'})),
        h('div', {class: 'side-head'},
          h('span', {class: 'seclabel'}, 'Локации'),
          h('button', {id: 'pingBtn', class: 'chip clickable ping-btn', type: 'button'}, 'Ping')),
        h('div', {id: 'testProg', class: 'test-prog', hidden: true}),
        h('div', {id: 'locWrap', class: 'loc-wrap'}),
        h('div', {id: 'sideResizer', class: 'side-resizer', 'aria-hidden': 'true'}));
}

function connectionArea() {
    return h('main', {id: 'main', class: 'main', 'data-state': 'idle'},
        h('div', {id: 'ambient', class: 'ambient', 'aria-hidden': 'true'}),
        h('div', {id: 'trafficCard', class: 'traffic-card', hidden: true}),
        h('div', {class: 'stage'},
          h('div', {id: 'serviceBanner', class: 'banner danger service-banner', role: 'alert', hidden: true},
            h('span', {id: 'serviceText', class: 'service-text'}),
            h('button', {id: 'serviceStart', class: 'btn-cta service-start', type: 'button', hidden: true}, 'Запустить службу')),
          h('div', {id: 'banner', class: 'banner', role: 'status', hidden: true}),
          h('div', {id: 'segment', class: 'segment'}),
          h('div', {id: 'serviceSel', class: 'service-sel'}),
          h('div', {id: 'hero', class: 'hero'},
            h('button', {id: 'ring', class: 'ring gated', type: 'button'},
              h('span', {id: 'disc', class: 'ring-disc'}),
              h('span', {id: 'progress', class: 'ring-progress'}),
              h('span', {id: 'ringFlag', class: 'ring-flag'}),
              h('span', {id: 'ringLabel', class: 'ring-label'})),
            h('div', {id: 'featChips', class: 'feat-chips', hidden: true}),
            h('div', {id: 'stats', class: 'stats', hidden: true})),
          h('div', {id: 'subbar', class: 'subbar', hidden: true},
            h('div', {class: 'subbar-text'},
              h('div', {id: 'subT1', class: 'sub-t1'}, 'Подписка'),
              h('div', {id: 'subT2', class: 'sub-t2'})),
            h('button', {id: 'extendBtn', class: 'btn-cta extend-btn', type: 'button'}, 'Пополнить')),
          h('div', {id: 'noSub', class: 'no-sub', hidden: true}),
          h('div', {id: 'notifCard', class: 'notif-card', hidden: true})));
}

// Builds the screen's root; el maps every element with an id to that element.
export function buildRegions() {
    const root = h('div', {class: 'approot'},
        titleBar(),
        h('div', {id: 'stagearea', class: 'stagearea'},
          h('div', {id: 'shell', class: 'shell'}, side(), connectionArea()),
          h('div', {id: 'viewContent', class: 'view-content', hidden: true})));
    const el = {};
    for (const element of root.querySelectorAll('[id]')) el[element.id] = element;
    return {root, el};
}
