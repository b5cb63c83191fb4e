// Outside mark-up (an operator's chat message) in safe form. The sanitiser is the only code in the
// page that parses HTML, through the one Trusted Types policy "velka-sanitize" that the content
// policy admits; it hands back freshly made nodes, never mark-up, so nothing is parsed twice.
// Screens put every other outside text in as text (h), never through escapeHtml.

const kEscapes = {'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'};

export function escapeHtml(text) {
    return String(text ?? '').replace(/[&<>"']/g, (c) => kEscapes[c]);
}

const kAllowedTags = new Set(['B', 'STRONG', 'I', 'EM', 'U', 'BR', 'P', 'A', 'UL', 'OL', 'LI', 'SPAN', 'DIV']);
// The deepest an element of outside mark-up may stand, on both ways of reading it; deeper ones
// keep only their text. A page drawing thousands of nested levels runs out of stack and crashes,
// while formatting, lists and links need a handful.
export const kMaxNesting = 32;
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

// Appends nodes one by one: spreading a long list as call arguments overflows the engine's stack.
function appendAll(parent, nodes) {
    for (const node of nodes) parent.appendChild(node);
    return parent;
}

function externalLink(href, children) {
    const a = document.createElement('a');
    if (href !== null) a.setAttribute('href', href);
    a.setAttribute('target', '_blank');
    a.setAttribute('rel', 'noopener noreferrer');
    return appendAll(a, children);
}

// The allowed elements of source's children, made afresh; depth is source's own (0 for the
// fragment).
function cleanNodes(source, depth = 0) {
    const out = [];
    for (const node of source.childNodes) {
        if (node.nodeType === Node.TEXT_NODE) {
            out.push(document.createTextNode(node.data));
        } else if (node.nodeType === Node.ELEMENT_NODE) {
            const tag = node.tagName.toUpperCase();
            if (!kAllowedTags.has(tag) || node.namespaceURI !== 'http://www.w3.org/1999/xhtml' || depth >= kMaxNesting) {
                // Its text survives, its mark-up does not.
                const text = node.textContent;
                if (text) out.push(document.createTextNode(text));
            } else if (tag === 'A') {
                const href = node.getAttribute('href');
                out.push(externalLink(href !== null && kWebAddress.test(href) ? href : null, cleanNodes(node, depth + 1)));
            } else {
                out.push(appendAll(document.createElement(tag.toLowerCase()), cleanNodes(node, depth + 1)));
            }
        }
        // Comments and everything else are dropped.
    }
    return out;
}

// The common case of an operator's message: text with inline formatting tags written plainly
// (lower case, no attributes, properly nested and closed, at most kMaxNesting deep) and the usual
// entities. For such text the nodes below are exactly what the parser and cleanNodes would give,
// without a parse per message (a chat opens with hundreds). Anything else, null: the parser
// decides.
const kInlineTag = /<(\/?)(b|strong|i|em|u|span)>|<br\s*\/?>/y;
const kEntity = /&(amp|lt|gt|quot|#39|nbsp);/y;
const kEntityText = {amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'", nbsp: '\u00a0'};
const kPlainRun = /[^<&\r\0]+/y;

function simpleInlineNodes(text) {
    const top = {children: []};
    const open = [top];
    // The tags open below the deepest element made: inside them only text counts, as one run, as
    // cleanNodes takes an element deeper than kMaxNesting.
    const beyond = [];
    let run = '';
    const flush = () => {
        if (run) open.at(-1).children.push(document.createTextNode(run));
        run = '';
    };
    for (let at = 0; at < text.length;) {
        kPlainRun.lastIndex = at;
        kInlineTag.lastIndex = at;
        kEntity.lastIndex = at;
        let match;
        if ((match = kPlainRun.exec(text))) {
            run += match[0];
        } else if ((match = kEntity.exec(text))) {
            run += kEntityText[match[1]];
        } else if ((match = kInlineTag.exec(text))) {
            const [, closing, tag] = match;
            // A new element here would stand deeper than kMaxNesting (open holds the fragment).
            const tooDeep = open.length > kMaxNesting;
            if (beyond.length > 0) {
                if (tag && !closing) beyond.push(tag);
                else if (tag && beyond.pop() !== tag) return null;
                if (beyond.length === 0) flush();
            } else {
                flush();
                if (!tag) {
                    if (!tooDeep) open.at(-1).children.push(document.createElement('br'));
                } else if (closing) {
                    const inner = open.pop();
                    if (inner === top || inner.element.localName !== tag) return null;
                    appendAll(inner.element, inner.children);
                } else if (tooDeep) {
                    beyond.push(tag);
                } else {
                    const element = document.createElement(tag);
                    open.at(-1).children.push(element);
                    open.push({element, children: []});
                }
            }
        } else {
            return null;
        }
        at += match[0].length;
    }
    flush();
    return open.length === 1 && beyond.length === 0 ? top.children : null;
}

// What the parser is given: every tag past the first kMaxParsedTags is escaped, so it reads as
// text. Removing it instead would join the text around it into a new tag ("<<i>b>" into "<b>")
// and let the count be beaten. The parser's work on nested and misnested tags grows with the
// square of their number.
const kMaxParsedTags = 2000;
const kTagLike = /<\/?[a-z][^>]*>?/gi;

function limitTags(text) {
    let tags = 0;
    return text.replace(kTagLike, (tag) => (++tags <= kMaxParsedTags ? tag : `&lt;${tag.slice(1)}`));
}

// The longest outside message that is parsed and linked; a longer one is shown as plain text, cut
// here, with its length. This bounds the work by what arrives, not by what parsing leaves of it.
export const kMaxMarkupChars = 20000;

function cutText(text) {
    const length = text.length.toLocaleString('ru-RU');
    return appendAll(document.createDocumentFragment(), [
        document.createTextNode(`${text.slice(0, kMaxMarkupChars)}…`),
        document.createElement('br'),
        document.createTextNode(`(сообщение сокращено: ${length} знаков)`),
    ]);
}

// A fragment of allow-listed elements (B, STRONG, I, EM, U, BR, P, A, UL, OL, LI, SPAN, DIV)
// without attributes, but for http(s) link targets; every link opens apart with no referrer.
export function sanitizeHtml(markup) {
    const text = String(markup ?? '');
    if (text.length > kMaxMarkupChars) return cutText(text);
    return appendAll(document.createDocumentFragment(), simpleInlineNodes(text) ?? cleanNodes(parseInert(limitTags(text))));
}

// Text without "<", "&", CR or NUL parses to itself, so it skips the parse (most operator
// messages are plain text).
const kMarkupSigns = /[<&\r\0]/;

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
    textNode.replaceWith(appendAll(document.createDocumentFragment(), pieces));
}

function walkForLinks(node) {
    for (const child of [...node.childNodes]) {
        if (child.nodeType === Node.TEXT_NODE) linkifyText(child);
        else if (child.nodeType === Node.ELEMENT_NODE && child.tagName !== 'A') walkForLinks(child);
    }
}

// Turns the web addresses in the text of nodes (a fragment from sanitizeHtml) into links, in
// place, leaving the content of existing links alone; a string is taken as plain text, and one
// longer than kMaxMarkupChars is cut as sanitizeHtml cuts it. Nodes hold at most what
// sanitizeHtml left of kMaxMarkupChars.
export function linkify(nodes) {
    if (!(nodes instanceof Node)) {
        const text = String(nodes ?? '');
        if (text.length > kMaxMarkupChars) return cutText(text);
        const root = document.createDocumentFragment();
        root.append(document.createTextNode(text));
        walkForLinks(root);
        return root;
    }
    walkForLinks(nodes);
    return nodes;
}

// An outside message (an operator's) as nodes: mark-up sanitised, addresses linked. Whatever goes
// wrong, the message comes back as its text: one bad message never keeps a chat from drawing.
export function messageNodes(text) {
    const message = String(text ?? '');
    try {
        return linkify(kMarkupSigns.test(message) ? sanitizeHtml(message) : message);
    } catch {
        const plain = document.createDocumentFragment();
        plain.append(document.createTextNode(message.slice(0, kMaxMarkupChars)));
        return plain;
    }
}
