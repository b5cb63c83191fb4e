// The icon set: 24 by 24, drawn with strokes in the current text colour (width 1.7, round caps
// and joins); a few fill a part. Each icon is a list of [element, attributes].
import {svg} from './dom.js';

const filled = {fill: 'currentColor', stroke: 'none'};

export const icons = Object.freeze({
    moon: [['path', {d: 'M20 14.5A8 8 0 0 1 9.5 4a8 8 0 1 0 10.5 10.5z'}]],
    logout: [
        ['path', {d: 'M14 4h-7a2 2 0 0 0-2 2v12a2 2 0 0 0 2 2h7'}],
        ['path', {d: 'M11 12h10m-3.5-3.5L21 12l-3.5 3.5'}],
    ],
    search: [['circle', {cx: 11, cy: 11, r: 6.5}], ['path', {d: 'm16 16 4.5 4.5'}]],
    star: [['path', {d: 'm12 3.5 2.6 5.3 5.9.9-4.3 4.1 1 5.8-5.2-2.7-5.2 2.7 1-5.8-4.3-4.1 5.9-.9z'}]],
    starFill: [[
        'path',
        {d: 'm12 3.5 2.6 5.3 5.9.9-4.3 4.1 1 5.8-5.2-2.7-5.2 2.7 1-5.8-4.3-4.1 5.9-.9z', fill: 'currentColor'},
    ]],
    wallet: [
        ['path', {d: 'M4 7.5A2.5 2.5 0 0 1 6.5 5H18v3'}],
        ['rect', {x: 4, y: 8, width: 16.5, height: 11, rx: 2.5}],
        ['circle', {cx: 16.5, cy: 13.5, r: 1.1, ...filled}],
    ],
    shield: [['path', {d: 'M12 3.5 5 6v5.5c0 4.4 3 7.6 7 9 4-1.4 7-4.6 7-9V6z'}]],
    shieldCheck: [
        ['path', {d: 'M12 3.5 5 6v5.5c0 4.4 3 7.6 7 9 4-1.4 7-4.6 7-9V6z'}],
        ['path', {d: 'm9 12 2.2 2.2L15.5 10'}],
    ],
    pulse: [['path', {d: 'M3 12h4l2-5 4 10 2.5-6.5L17 12h4'}]],
    gauge: [
        ['path', {d: 'M3.5 16a8.5 8.5 0 0 1 17 0'}],
        ['path', {d: 'm12 16 4-5'}],
        ['circle', {cx: 12, cy: 16, r: 1.2, ...filled}],
    ],
    globe: [
        ['circle', {cx: 12, cy: 12, r: 8.5}],
        ['path', {d: 'M3.5 12h17M12 3.5c2.4 2.4 3.5 5.3 3.5 8.5s-1.1 6.1-3.5 8.5c-2.4-2.4-3.5-5.3-3.5-8.5S9.6 5.9 12 3.5z'}],
    ],
    refresh: [
        ['path', {d: 'M19.5 12a7.5 7.5 0 1 1-2.2-5.3'}],
        ['path', {d: 'M19.5 4.5v4h-4'}],
    ],
    split: [
        ['path', {d: 'M12 20.5V13L6 7m6 6 6-6'}],
        ['path', {d: 'M6 11V7h4m8 4V7h-4'}],
    ],
    user: [['circle', {cx: 12, cy: 8.5, r: 4}], ['path', {d: 'M4.5 20a7.5 7.5 0 0 1 15 0'}]],
    download: [['path', {d: 'M12 4v11m-4.5-4.5L12 15l4.5-4.5'}], ['path', {d: 'M5 19.5h14'}]],
    upload: [['path', {d: 'M12 20V9m-4.5 4.5L12 9l4.5 4.5'}], ['path', {d: 'M5 4.5h14'}]],
    tv: [
        ['rect', {x: 3.5, y: 5, width: 17, height: 11.5, rx: 2}],
        ['path', {d: 'M12 16.5V20m-4 0h8'}],
    ],
    qr: [
        ['rect', {x: 4, y: 4, width: 6, height: 6, rx: 1}],
        ['rect', {x: 14, y: 4, width: 6, height: 6, rx: 1}],
        ['rect', {x: 4, y: 14, width: 6, height: 6, rx: 1}],
        ['path', {d: 'M14 14h2.5v2.5M20 14v6h-6'}],
    ],
    send: [['path', {d: 'M20.5 3.5 3.5 10.5l7 3 3 7z'}], ['path', {d: 'm10.5 13.5 10-10'}]],
    chat: [['path', {d: 'M5 5h14a1.5 1.5 0 0 1 1.5 1.5v9A1.5 1.5 0 0 1 19 17h-8l-4.5 3.5V17H5a1.5 1.5 0 0 1-1.5-1.5v-9A1.5 1.5 0 0 1 5 5z'}]],
    telegram: [
        ['path', {d: 'M21 4.5 2.8 11.6l5.6 2 2.1 6.3 3.2-3.9 4.9 3.6z'}],
        ['path', {d: 'm8.4 13.6 8.7-6.1-6.6 8'}],
    ],
    plus: [['path', {d: 'M12 5v14M5 12h14'}]],
    check: [['path', {d: 'm5 12.5 4.5 4.5L19 7.5'}]],
    chevronLeft: [['path', {d: 'm14.5 5.5-6.5 6.5 6.5 6.5'}]],
    winMin: [['path', {d: 'M5.5 12h13'}]],
    winClose: [['path', {d: 'm6 6 12 12M18 6 6 18'}]],
    trash: [
        ['path', {d: 'M4.5 7h15M9.5 7V4.5h5V7'}],
        ['path', {d: 'M6.5 7 7.5 20h9l1-13'}],
        ['path', {d: 'M10.5 11v5.5m3-5.5v5.5'}],
    ],
    journal: [
        ['path', {d: 'M6 3.5h8.5L19 8v12.5H6z'}],
        ['path', {d: 'M14 3.5V8.5h5M9 12h7M9 15.5h7'}],
    ],
});

// The icon as an SVG element of size × size pixels; a name outside the set draws the globe.
export function iconSvg(name, size = 18) {
    const parts = icons[name] ?? icons.globe;
    return svg(
        'svg',
        {
            class: 'icon',
            width: size,
            height: size,
            viewBox: '0 0 24 24',
            fill: 'none',
            stroke: 'currentColor',
            'stroke-width': 1.7,
            'stroke-linecap': 'round',
            'stroke-linejoin': 'round',
            'aria-hidden': 'true',
            'data-icon': icons[name] ? name : 'globe',
        },
        parts.map(([tag, attributes]) => svg(tag, attributes)));
}

// Names the icon once per page as a CSS image in --icon-<name> on the root. An element of class
// "mask-icon" whose --icon is var(--icon-<name>) then shows it in currentColor as one element:
// rows in the hundreds insert and reorder much faster without an SVG tree each.
const named = new Set();
export function useIconImage(name) {
    if (named.has(name)) return;
    named.add(name);
    const markup = new XMLSerializer().serializeToString(iconSvg(name));
    document.documentElement.style.setProperty(`--icon-${name}`, `url("data:image/svg+xml,${encodeURIComponent(markup)}")`);
}
