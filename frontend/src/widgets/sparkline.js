// A small line chart of recent values, drawn as an SVG element.
import {svg} from './dom.js';

export function sparklineSvg(values, width = 120, height = 28) {
    const box = {
        class: 'spark',
        width,
        height,
        viewBox: `0 0 ${width} ${height}`,
        preserveAspectRatio: 'none',
        'aria-hidden': 'true',
    };
    if (!Array.isArray(values) || values.length < 2) return svg('svg', box);
    const max = Math.max(1, ...values);
    const step = width / (values.length - 1);
    const m = 2;
    const points = values.map(
        (value, i) => `${(i * step).toFixed(1)},${(height - m - (value / max) * (height - 2 * m)).toFixed(1)}`);
    const line = `M${points.join(' L')}`;
    const area = `M0,${height} L${points.join(' L')} L${width},${height} Z`;
    return svg('svg', box, svg('path', {class: 'spark-area', d: area}), svg('path', {class: 'spark-line', d: line}));
}
