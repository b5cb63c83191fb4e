// The two palettes and the brand colour. Applying a palette writes each entry as a --c- property
// on the root element; the style sheet takes every theme colour from those properties.

export const lightPalette = Object.freeze({
    background: '#F1F1F3',
    surface: '#FFFFFF',
    surfaceMuted: '#E9E9EC',
    onSurface: '#111114',
    onSurfaceMuted: '#8E8E93',
    divider: '#E5E5EA',
    ctaBg: '#111114',
    ctaFg: '#FFFFFF',
    success: '#22C55E',
    warning: '#F59E0B',
    danger: '#EF4444',
    premiumGreen: '#16A34A',
});

export const darkPalette = Object.freeze({
    background: '#0E0F12',
    surface: '#17181C',
    surfaceMuted: '#232429',
    onSurface: '#F1F2F4',
    onSurfaceMuted: '#9A9CA4',
    divider: '#2E3036',
    ctaBg: '#F1F2F4',
    ctaFg: '#111114',
    success: '#34D17A',
    warning: '#FBB040',
    danger: '#FF5A5F',
    premiumGreen: '#2ED573',
});

// The same in both themes; the page does not take it from the core's branding record.
export const brandColor = '#0EA5B7';

export function applyPalette(palette, root = document.documentElement) {
    for (const [token, colour] of Object.entries(palette)) root.style.setProperty(`--c-${token}`, colour);
}
