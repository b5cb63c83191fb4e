// The page's one way of making elements. Strings and numbers become text nodes; attributes are set
// one by one. Nothing here takes mark-up, so outside text can never become elements.
const kSvgNs = 'http://www.w3.org/2000/svg';

// Properties and attributes that take mark-up or code as text: refused outright.
const kRefused = /^(innerhtml|outerhtml|srcdoc|insertadjacenthtml)$/i;

function setAttributes(element, attributes, isSvg) {
    for (const [key, value] of Object.entries(attributes ?? {})) {
        if (kRefused.test(key)) throw new Error(`h: ${key} is not allowed`);
        if (/^on/i.test(key)) {
            if (typeof value !== 'function') {
                if (value == null) continue;
                throw new Error(`h: ${key} must be a function`);
            }
            element.addEventListener(key.slice(2).toLowerCase(), value);
            continue;
        }
        if (value === undefined || value === null) continue;
        if (key === 'class') {
            const text = Array.isArray(value) ? value.filter(Boolean).join(' ') : String(value);
            if (isSvg) element.setAttribute('class', text);
            else element.className = text;
        } else if (key === 'style') {
            for (const [name, styleValue] of Object.entries(value)) {
                if (styleValue === undefined || styleValue === null) continue;
                if (name.startsWith('--')) element.style.setProperty(name, String(styleValue));
                else element.style[name] = String(styleValue);
            }
        } else if (typeof value === 'boolean') {
            // hidden, disabled, checked, draggable, …: the property, which the attribute follows.
            if (isSvg) {
                if (value) element.setAttribute(key, '');
            } else {
                element[key] = value;
            }
        } else {
            element.setAttribute(key, String(value));
        }
    }
}

function appendChildren(element, children) {
    for (const child of children) {
        if (child === undefined || child === null || child === false) continue;
        if (Array.isArray(child)) appendChildren(element, child);
        else if (child instanceof Node) element.append(child);
        else element.append(document.createTextNode(String(child)));
    }
}

// h('button', {class: 'btn-cta', onclick: go, 'aria-label': 'Закрыть'}, 'Войти')
export function h(tag, attributes, ...children) {
    const element = document.createElement(tag);
    setAttributes(element, attributes, false);
    appendChildren(element, children);
    return element;
}

// The same for SVG elements: svg('path', {d: 'M0 0h24'}).
export function svg(tag, attributes, ...children) {
    const element = document.createElementNS(kSvgNs, tag);
    setAttributes(element, attributes, true);
    appendChildren(element, children);
    return element;
}

// Text and nodes as one fragment (for texts with a bold part, say).
export function fragment(...children) {
    const result = document.createDocumentFragment();
    appendChildren(result, children);
    return result;
}

// Lays out again so that a removed and re-added animation class starts over.
export function restartAnimation(element, className) {
    element.classList.remove(className);
    void element.offsetWidth;
    element.classList.add(className);
}
