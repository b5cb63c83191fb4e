// The ladybird of the report button and the report form: seen from above on a 64-unit box. Each
// drawing has a gradient of its own, so several can stand on the page at once.
import {svg} from '../../widgets/dom.js';

const kDark = '#1d1d22';
let drawings = 0;

const spot = (cx, cy, r) => svg('circle', {cx, cy, r, fill: kDark});

export function ladybirdSvg(size = 38) {
    const shell = `ladybird-shell-${++drawings}`;
    const antenna = (d) => svg('path', {d, fill: 'none', stroke: kDark, 'stroke-width': 2.2, 'stroke-linecap': 'round'});
    return svg('svg', {class: 'ladybird', width: size, height: size, viewBox: '0 0 64 64', 'aria-hidden': 'true'},
        svg('defs', null,
            svg('radialGradient', {id: shell, cx: '32%', cy: '30%', r: '78%'},
                svg('stop', {offset: '0%', 'stop-color': '#ff9a8a'}),
                svg('stop', {offset: '55%', 'stop-color': '#e2302c'}),
                svg('stop', {offset: '100%', 'stop-color': '#9e0f16'}))),
        antenna('M27 13C25 7 20 4.5 16.5 6.5c-2.4 1.4-1.6 4.4.6 4.3'),
        antenna('M37 13c2-6 7-8.5 10.5-6.5 2.4 1.4 1.6 4.4-.6 4.3'),
        svg('circle', {cx: 17.2, cy: 10.8, r: 2, fill: kDark}),
        svg('circle', {cx: 46.8, cy: 10.8, r: 2, fill: kDark}),
        svg('ellipse', {cx: 32, cy: 18.5, rx: 10.5, ry: 8, fill: kDark}),
        svg('circle', {cx: 27.6, cy: 16.4, r: 1.9, fill: '#fff'}),
        svg('circle', {cx: 36.4, cy: 16.4, r: 1.9, fill: '#fff'}),
        svg('circle', {cx: 32, cy: 38.5, r: 20.5, fill: `url(#${shell})`}),
        svg('path', {d: 'M32 18.5V59', stroke: kDark, 'stroke-width': 1.8}),
        spot(24, 29.5, 3.6), spot(40, 29.5, 3.6),
        spot(20.5, 41, 3.3), spot(43.5, 41, 3.3),
        spot(25.5, 51.5, 3), spot(38.5, 51.5, 3),
        svg('ellipse', {cx: 23.5, cy: 26, rx: 6.5, ry: 3.2, fill: '#fff', opacity: 0.25, transform: 'rotate(-32 23.5 26)'}));
}
