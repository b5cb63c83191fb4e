// Our own drawings: the wordmark, the kind logos and the AmneziaWG badge, built as SVG elements.
import {svg} from './dom.js';

// The wordmark "velka", drawn with strokes in the current text colour on a 180 × 39 box.
const kWordmark = [
    // shield mark
    'M4 6.5 15.5 3 27 6.5v9.5c0 9-5.3 15-11.5 18C9.3 31 4 25 4 16z',
    // v
    'M40 13l7 17 7-17',
    // e
    'M61 21.5h14a7 7 0 1 0-2.2 5.7',
    // l
    'M84 5v25',
    // k
    'M95 5v25M95 23l12-10M100 19l8 11',
    // a
    'M129 13.5v16.5M129 21.5a7.5 7.5 0 1 1-15 0 7.5 7.5 0 0 1 15 0',
];

export function wordmarkSvg(height = 22) {
    return svg(
        'svg',
        {
            class: 'wordmark',
            height,
            viewBox: '0 0 180 39',
            fill: 'none',
            stroke: 'currentColor',
            'stroke-width': 4.2,
            'stroke-linecap': 'round',
            'stroke-linejoin': 'round',
            role: 'img',
            'aria-label': 'Velka VPN',
        },
        kWordmark.map((d, i) => svg('path', i === 0 ? {d, fill: 'currentColor', stroke: 'none'} : {d})),
        svg('path', {d: 'M10 16.5l4 4 7.5-8', stroke: 'var(--c-background, #fff)', 'stroke-width': 3}),
        svg('text', {
            // Held to the room left in the view box whatever the system font's width.
            x: 140, y: 30, textLength: 38, lengthAdjust: 'spacingAndGlyphs', fill: 'currentColor', stroke: 'none',
            'font-size': 17, 'font-weight': 700, 'font-family': 'system-ui, sans-serif',
        }, 'VPN'));
}

// Kind → a function making its logo (an element can stand in one place only).
export const kindLogos = Object.freeze({
    // A red disc with a white mark.
    wg: () => svg(
        'svg', {class: 'kind-logo', viewBox: '0 0 24 24', width: 20, height: 20, 'aria-hidden': 'true'},
        svg('circle', {cx: 12, cy: 12, r: 11, fill: '#88171a'}),
        svg('path', {
            d: 'M7 9.5c2.5-2.5 7.5-2.5 10 0M7.5 14.5c2.2 2.2 6.8 2.2 9 0M12 6v12',
            fill: 'none', stroke: '#fff', 'stroke-width': 1.8, 'stroke-linecap': 'round',
        })),
    // Four arrow-like quadrants.
    vless: () => svg(
        'svg', {class: 'kind-logo', viewBox: '0 0 1000 1000', width: 20, height: 20, 'aria-hidden': 'true'},
        ['M470 470H120L470 120z', 'M530 470V120l350 350z', 'M530 530h350L530 880z', 'M470 530v350L120 530z']
            .map((d) => svg('path', {d, fill: '#dfdfd6'}))),
    // A radio tower in the current text colour.
    mobile: () => svg(
        'svg', {
            class: 'kind-logo', viewBox: '0 0 24 24', width: 20, height: 20, fill: 'none',
            stroke: 'currentColor', 'stroke-width': 1.7, 'stroke-linecap': 'round', 'aria-hidden': 'true',
        },
        svg('path', {d: 'M12 11v10M9 21h6M12 11l-3.5 10M12 11l3.5 10'}),
        svg('circle', {cx: 12, cy: 9, r: 1.6}),
        svg('path', {d: 'M8 5.5a5 5 0 0 0 0 7M16 5.5a5 5 0 0 1 0 7M5.5 3a8.5 8.5 0 0 0 0 12M18.5 3a8.5 8.5 0 0 1 0 12'})),
});

// The "AWG" badge shown beside AmneziaWG location names.
export function awgBadge() {
    return svg(
        'svg', {class: 'awg-badge', viewBox: '0 0 34 16', width: 34, height: 16, role: 'img', 'aria-label': 'AWG'},
        svg('rect', {x: 0.5, y: 0.5, width: 33, height: 15, rx: 4, fill: '#7c3aed'}),
        svg('text', {
            x: 17, y: 11.8, 'text-anchor': 'middle', fill: '#fff', 'font-size': 10, 'font-weight': 700,
            'font-family': 'system-ui, sans-serif',
        }, 'AWG'));
}
