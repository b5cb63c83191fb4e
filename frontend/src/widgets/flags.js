// Round flags. Each flag is a file of its own under /assets (circle-flags), named by lower-case
// ISO code or regional name ("de", "gb-sct"); an image loads it only when it is shown.
import {flagFiles} from 'velka:flag-files';

import {h} from './dom.js';
import {useIconImage} from './icons.js';

export const flagImages = flagFiles;

export const flagAliases = Object.freeze({uk: 'gb', en: 'gb', su: 'ru'});

const kFirstIndicator = 0x1f1e6;
const kLastIndicator = 0x1f1ff;

// The lower-case code of the first two regional indicator symbols in text ("🇩🇪" gives "de"), or
// null when it holds fewer than two.
export function flagFromEmoji(text) {
    if (!text) return null;
    const letters = [];
    for (const symbol of String(text)) {
        const point = symbol.codePointAt(0);
        if (point >= kFirstIndicator && point <= kLastIndicator) letters.push(point - kFirstIndicator);
    }
    if (letters.length < 2) return null;
    return String.fromCharCode(97 + letters[0], 97 + letters[1]);
}

// The round flag of a code, or the globe placeholder when there is none.
export function flagElement(code, big = false) {
    const lower = code ? String(code).toLowerCase() : '';
    const name = flagAliases[lower] ?? lower;
    const classes = ['flag-circle', big && 'big'];
    if (name && Object.hasOwn(flagImages, name)) {
        return h('img', {
            class: classes,
            src: flagImages[name],
            alt: '',
            draggable: false,
            'data-flag': name,
        });
    }
    useIconImage('globe');
    return h('span', {class: [...classes, 'flag-globe', 'mask-icon']});
}
