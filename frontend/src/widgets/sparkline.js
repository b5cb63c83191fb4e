// A small line chart of recent values (the traffic row's download rates), drawn on a canvas: a
// new drawing repaints the chart's box alone, where changing an SVG chart made the web view repaint
// the whole area around it every second.
import {h} from './dom.js';

const kMargin = 2;

// The line's and the area's path data for values on a width × height box, from the bottom margin
// (0) up to the top margin (the largest value, at least 1); null below two values.
export function sparklinePaths(values, width, height) {
    if (!Array.isArray(values) || values.length < 2) return null;
    const max = Math.max(1, ...values);
    const step = width / (values.length - 1);
    const points = values.map((value, i) =>
        `${(i * step).toFixed(1)},${(height - kMargin - (value / max) * (height - 2 * kMargin)).toFixed(1)}`);
    return {
        line: `M${points.join(' L')}`,
        area: `M0,${height} L${points.join(' L')} L${width},${height} Z`,
    };
}

// An empty chart of width × height CSS pixels, sharp on any screen.
export function sparklineChart(width = 120, height = 28) {
    const scale = Math.max(1, Math.round(window.devicePixelRatio || 1));
    const chart = h('canvas', {class: 'spark', width: width * scale, height: height * scale, 'aria-hidden': 'true'});
    chart.style.width = `${width}px`;
    chart.style.height = `${height}px`;
    return chart;
}

// What each chart shows now, so that a drawing of the same picture is left out: a redrawn canvas
// is painted again even when its pixels stay, and a quiet tunnel gives the same chart every second.
const shown = new WeakMap();

// Draws values on a chart made by sparklineChart, in the colour of its CSS `color` (the area in
// that colour, faint); below two values it stays empty.
export function drawSparkline(chart, values) {
    const width = parseFloat(chart.style.width);
    const height = parseFloat(chart.style.height);
    const drawn = sparklinePaths(values, width, height);
    const color = drawn ? getComputedStyle(chart).color : '';
    const picture = drawn ? `${color} ${drawn.line}` : '';
    if (shown.get(chart) === picture) return;
    const context = chart.getContext('2d');
    if (!context) return;
    shown.set(chart, picture);
    context.setTransform(chart.width / width, 0, 0, chart.height / height, 0, 0);
    context.clearRect(0, 0, width, height);
    if (!drawn) return;
    context.fillStyle = context.strokeStyle = color;
    context.globalAlpha = 0.14;
    context.fill(new Path2D(drawn.area));
    context.globalAlpha = 1;
    context.lineWidth = 1.6;
    context.lineJoin = 'round';
    context.stroke(new Path2D(drawn.line));
}
