// Outside mark-up (an operator's chat message) in safe form. The sanitiser is the only code in the
// page that parses HTML, through the one Trusted Types policy "velka-sanitize" that the content
// policy admits; it hands back freshly made nodes, never mark-up, so nothing is parsed twice.
// Screens put every other outside text in as text (h), never through escapeHtml.

const kEscapes = {'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'};

export function escapeHtml(text) {
    return String(text ?? '').replace(/[&<>"']/g, (c) => kEscapes[c]);
}

const kAllowedTags = new Set(['B', 'STRONG', 'I', 'EM', 'U', 'BR', 'P', 'A', 'UL', 'OL', 'LI', 'SPAN', 'DIV']);
const kWebAddress = /^https?:\/\//i;

let policy;
function sanitizePolicy() {
    if (policy === undefined) {
        // Where the engine has no Trusted Types, a plain string reaches the inert template.
        policy = globalThis.trustedTypes?.createPolicy('velka-sanitize', {createHTML: (markup) => markup}) ?? null;
    }
    return policy;
}

function parseInert(markup) {
    const template = document.createElement('template');
    const text = String(markup ?? '');
    template.innerHTML = sanitizePolicy() ? sanitizePolicy().createHTML(text) : text;
    return template.content;
}

function externalLink(href, children) {
    const a = document.createElement('a');
    if (href !== null) a.setAttribute('href', href);
    a.setAttribute('target', '_blank');
    a.setAttribute('rel', 'noopener noreferrer');
    a.append(...children);
    return a;
}

function cleanNodes(source) {
    const out = [];
    for (const node of source.childNodes) {
        if (node.nodeType === Node.TEXT_NODE) {
            out.push(document.createTextNode(node.data));
        } else if (node.nodeType === Node.ELEMENT_NODE) {
            const tag = node.tagName.toUpperCase();
            if (!kAllowedTags.has(tag) || node.namespaceURI !== 'http://www.w3.org/1999/xhtml') {
                // Its text survives, its mark-up does not.
                const text = node.textContent;
                if (text) out.push(document.createTextNode(text));
            } else if (tag === 'A') {
                const href = node.getAttribute('href');
                out.push(externalLink(href !== null && kWebAddress.test(href) ? href : null, cleanNodes(node)));
            } else {
                const element = document.createElement(tag.toLowerCase());
                element.append(...cleanNodes(node));
                out.push(element);
            }
        }
        // Comments and everything else are dropped.
    }
    return out;
}

// A fragment of allow-listed elements (B, STRONG, I, EM, U, BR, P, A, UL, OL, LI, SPAN, DIV)
// without attributes, but for http(s) link targets; every link opens apart with no referrer.
export function sanitizeHtml(markup) {
    const result = document.createDocumentFragment();
    result.append(...cleanNodes(parseInert(markup)));
    return result;
}

const kUrl = /https?:\/\/[^\s<>"]+/gi;
const kTrailing = new Set(['.', ',', ';', ':', '!', '?', ')', ']', '}', '»', '"', "'", '’']);

function linkifyText(textNode) {
    const text = textNode.data;
    const pieces = [];
    let last = 0;
    for (const match of text.matchAll(kUrl)) {
        let url = match[0];
        while (url.length > 0 && kTrailing.has(url.at(-1))) url = url.slice(0, -1);
        if (!url) continue;
        if (match.index > last) pieces.push(document.createTextNode(text.slice(last, match.index)));
        pieces.push(externalLink(url, [document.createTextNode(url)]));
        last = match.index + url.length;
    }
    if (pieces.length === 0) return;
    if (last < text.length) pieces.push(document.createTextNode(text.slice(last)));
    textNode.replaceWith(...pieces);
}

function walkForLinks(node) {
    for (const child of [...node.childNodes]) {
        if (child.nodeType === Node.TEXT_NODE) linkifyText(child);
        else if (child.nodeType === Node.ELEMENT_NODE && child.tagName !== 'A') walkForLinks(child);
    }
}

// Turns the web addresses in the text of nodes (a fragment from sanitizeHtml) into links, in
// place, leaving the content of existing links alone; a string is taken as plain text.
export function linkify(nodes) {
    const root = nodes instanceof Node ? nodes : document.createDocumentFragment();
    if (!(nodes instanceof Node)) root.append(document.createTextNode(String(nodes ?? '')));
    walkForLinks(root);
    return root;
}
