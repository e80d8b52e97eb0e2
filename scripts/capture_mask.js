// Writes a masked copy of the page in front of the person, for someone who has to fix the
// Download script on the page that broke. The native side runs it in a script world of
// its own, which the page's scripts cannot reach: a page may have replaced
// String.prototype, Node.prototype or JSON in its own world, but not here.
//
// Nothing is copied unless it is on the allow-list below. Text becomes a placeholder of
// the same shape (letters x or X, digits 0, spacing and punctuation kept), except for a
// fixed list of interface words inside controls, which the Download script searches for.
// The answer is the new document as one text.
(() => {
    'use strict';

    // After masking; a larger page is cut where an element begins and says so.
    const LIMIT = 2 * 1024 * 1024;
    // Room kept for the notes in front of the document.
    const PROLOGUE_ROOM = 8 * 1024;
    const PATH_CHARS = 2000;

    // Words the Download script and people fixing it look for in buttons and links.
    // None of them can name a person, an account or an amount.
    const INTERFACE_WORDS = new Set([
        'export', 'exports', 'exporting', 'download', 'downloads', 'statement', 'statements',
        'csv', 'pdf', 'xlsx', 'xls', 'ofx', 'qif', 'camt', 'transactions', 'transaction',
        'history', 'activity', 'report', 'reports', 'file', 'files', 'format', 'get',
        'generate', 'create', 'request', 'save', 'print', 'share', 'continue', 'next', 'back',
        'cancel', 'close', 'confirm', 'ok', 'done', 'apply', 'submit', 'send', 'menu', 'more',
        'options', 'settings', 'search', 'filter', 'filters', 'sort', 'view', 'show', 'hide',
        'all', 'date', 'dates', 'period', 'range', 'custom', 'from', 'to', 'start', 'end',
        'select', 'choose', 'account', 'accounts', 'balance', 'balances', 'home', 'help',
        'sign', 'in', 'out', 'log', 'login', 'logout', 'the', 'a', 'an', 'of', 'as', 'and',
        'or', 'for', 'your', 'my', 'this', 'new', 'open', 'up', 'here', 'now',
    ]);

    // Copied as they are, as the Download script's selectors need them, except for the
    // personal shapes inside them.
    const KEPT_ATTRIBUTES = new Set(['id', 'class', 'role', 'type', 'name', 'data-testid', 'slot',
        'rel']);
    // Words for people: shape-masked, interface words of controls kept.
    const WORDED_ATTRIBUTES = new Set(['aria-label', 'title', 'alt', 'placeholder']);
    // Paths only, without query or fragment.
    const PATH_ATTRIBUTES = new Set(['href', 'action']);
    const FLAG_ATTRIBUTES = new Set(['hidden', 'disabled']);

    const VOID_ELEMENTS = new Set(['area', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link',
        'meta', 'source', 'track', 'wbr']);
    // Left out with everything inside them.
    const DROPPED_ELEMENTS = new Set(['script', 'noscript', 'base']);
    // Kept as elements, without what they hold: style text, the title, a text area's
    // typed value, template content, an iframe's fallback.
    const EMPTIED_ELEMENTS = new Set(['style', 'title', 'textarea', 'template', 'iframe']);

    const CONTROLS = 'a, button, [role="button"], [role="link"], [role="menuitem"], ' +
        '[role="tab"], [role="option"], summary, label, select, option, input';
    const VALUE_BUTTONS = new Set(['button', 'submit', 'reset']);

    const EMAIL = /[^\s@<>"'(),;:]+@[^\s@<>"'(),;:]+\.[^\s@<>"'(),;:]+/gu;
    const IBAN = /\b[A-Z]{2}\d{2}(?:[ -]?[A-Z0-9]){10,30}\b/giu;
    const CARD = /\b\d(?:[ -]?\d){12,18}\b/gu;
    const LONG_DIGITS = /\d{4,}/gu;

    function shape(text) {
        return text.replace(/\p{M}+/gu, '').replace(/[\p{L}\p{N}]/gu, (c) =>
            /\p{N}/u.test(c) ? '0' : /\p{Lu}|\p{Lt}/u.test(c) ? 'X' : 'x');
    }

    // Text for people: every run of letters and every run of the rest shaped, except
    // interface words inside a control.
    function maskWords(text, control) {
        if (!control) {
            return shape(text);
        }
        return text.replace(/[\p{L}\p{M}]+|[^\p{L}\p{M}]+/gu, (run) =>
            INTERFACE_WORDS.has(run.toLowerCase()) ? run : shape(run));
    }

    // Names that selectors need: kept, but e-mail addresses, IBANs, card numbers and
    // digit runs of four or more lose their letters and digits.
    function maskPersonal(text) {
        return text.replace(EMAIL, shape)
            .replace(IBAN, shape)
            .replace(CARD, shape)
            .replace(LONG_DIGITS, (digits) => '0'.repeat(digits.length));
    }

    // A URL as its path only, each segment decoded, masked like a name and encoded again;
    // other schemes keep only their name.
    function maskPath(raw) {
        let url;
        try {
            url = new URL(raw, document.baseURI);
        } catch (_) {
            return '';
        }
        if (url.protocol !== 'http:' && url.protocol !== 'https:') {
            return url.protocol;
        }
        const segments = url.pathname.split('/').map((segment) => {
            let decoded = segment;
            try {
                decoded = decodeURIComponent(segment);
            } catch (_) {
                // Kept as it came; it is masked all the same.
            }
            return encodeURIComponent(maskPersonal(decoded));
        });
        return segments.join('/').slice(0, PATH_CHARS);
    }

    // Element and attribute names as markup can hold them.
    function safeName(name) {
        return name.replace(/[^A-Za-z0-9._:-]/gu, 'x');
    }

    function tagName(element) {
        const name = element.localName;
        return safeName(name.includes('-') ? name.replace(/\d/gu, '0') : name);
    }

    function escapeText(text) {
        return text.replace(/&/gu, '&amp;').replace(/</gu, '&lt;').replace(/>/gu, '&gt;');
    }

    function escapeAttribute(text) {
        return escapeText(text).replace(/"/gu, '&quot;');
    }

    function attributes(element, tag, control) {
        let out = '';
        for (const attribute of Array.from(element.attributes)) {
            const name = attribute.name.toLowerCase();
            const value = attribute.value;
            let kept = null;
            if (KEPT_ATTRIBUTES.has(name)) {
                kept = maskPersonal(value);
            } else if (WORDED_ATTRIBUTES.has(name)) {
                kept = maskWords(value, control);
            } else if (name === 'value' && (tag === 'button' ||
                (tag === 'input' && VALUE_BUTTONS.has((element.getAttribute('type') || '').toLowerCase())))) {
                kept = maskWords(value, true);
            } else if (PATH_ATTRIBUTES.has(name) || (name === 'src' && tag === 'iframe')) {
                kept = maskPath(value);
            } else if (name === 'download') {
                kept = shape(value);
            } else if (FLAG_ATTRIBUTES.has(name)) {
                kept = '';
            } else if (name.startsWith('data-')) {
                out += ' ' + safeName(maskPersonal(name)) + '="' + escapeAttribute(shape(value)) + '"';
                continue;
            }
            if (kept !== null) {
                out += ' ' + name + '="' + escapeAttribute(kept) + '"';
            }
        }
        return out;
    }

    function utf8Length(text) {
        let bytes = text.length;
        for (let i = 0; i < text.length; i++) {
            const unit = text.charCodeAt(i);
            if (unit >= 0x80) {
                bytes += unit < 0x800 || (unit >= 0xD800 && unit <= 0xDFFF) ? 1 : 2;
            }
        }
        return bytes;
    }

    const out = [];
    let size = 0;
    let closing = 0;  // bytes of the end tags of the elements still open
    let cut = false;
    let shadowRoots = 0;

    function fits(text) {
        return size + utf8Length(text) + closing + PROLOGUE_ROOM <= LIMIT;
    }

    function emit(text) {
        out.push(text);
        size += utf8Length(text);
    }

    // Walks without recursion, so that a deep page cannot exhaust the stack. Each frame
    // is a list of nodes still to write and the end tag that follows them.
    const frames = [{ nodes: [document.documentElement], next: 0, end: '', control: false }];
    while (frames.length > 0) {
        const frame = frames[frames.length - 1];
        if (cut || frame.next >= frame.nodes.length) {
            frames.pop();
            emit(frame.end);
            closing -= utf8Length(frame.end);
            continue;
        }
        const node = frame.nodes[frame.next++];
        if (node.nodeType === Node.TEXT_NODE) {
            const text = escapeText(maskWords(node.data, frame.control));
            if (!fits(text)) {
                cut = true;
                continue;
            }
            emit(text);
            continue;
        }
        if (node.nodeType !== Node.ELEMENT_NODE) {
            continue;  // comments, processing instructions
        }
        const tag = tagName(node);
        if (DROPPED_ELEMENTS.has(tag)) {
            continue;
        }
        const control = frame.control || node.matches(CONTROLS);
        const open = '<' + tag + attributes(node, tag, control) + '>';
        const end = VOID_ELEMENTS.has(tag) ? '' : '</' + tag + '>';
        if (!fits(open + end)) {
            cut = true;
            continue;
        }
        emit(open);
        if (!end) {
            continue;
        }
        const children = EMPTIED_ELEMENTS.has(tag) ? [] : Array.from(node.childNodes);
        frames.push({ nodes: children, next: 0, end, control });
        closing += utf8Length(end);
        // An open shadow root goes first, as declarative shadow DOM, so that a replay
        // builds it again; closed ones are out of reach of every script but the page's.
        const root = node.shadowRoot;
        if (root) {
            shadowRoots++;
            const templateEnd = '</template>';
            const templateOpen = '<template shadowrootmode="open">';
            if (!fits(templateOpen + templateEnd)) {
                cut = true;
                continue;
            }
            emit(templateOpen);
            frames.push({ nodes: Array.from(root.childNodes), next: 0, end: templateEnd, control });
            closing += utf8Length(templateEnd);
        }
    }

    const meta = (name, content) =>
        '<meta name="' + name + '" content="' + escapeAttribute(content) + '">\n';
    let prologue = '<!DOCTYPE html>\n<meta charset="utf-8">\n' +
        meta('tarvish-capture', 'A masked copy of a page, taken when an export failed.') +
        meta('tarvish-capture-path', maskPath(location.href)) +
        meta('tarvish-capture-shadow-roots', 'Open shadow roots: ' + shadowRoots +
            '. Closed shadow roots cannot be seen from outside the page and are not in this capture.');
    if (cut) {
        prologue += meta('tarvish-capture-cut', 'The page was larger than ' + (LIMIT >> 20) +
            ' MiB after masking; this copy is cut where an element begins.');
    }
    return prologue + out.join('');
})();
