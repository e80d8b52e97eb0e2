// The stub export's page script and its names.

#include "stub_export.h"

#include "core/js_literal.h"

namespace tarvish::replay {
namespace {

// A page script, as the site's own would be: it sees only what the page sees. The click
// listener runs in the bubbling phase, after any capture-phase listener of the run's
// script, and takes the element from the composed path, so that a control inside an open
// shadow root is named as itself rather than its host.
constexpr std::string_view kScript = R"JS(
(function () {
    'use strict';
    const DELIVERY = @DELIVERY@;
    const CSV = @CSV@;
    const EXPORT_URL = @EXPORT@;
    const CLICKED_URL = @CLICKED@;
    let ownLink = null;

    function quoted(text) {
        return '"' + text.replace(/["\\]/g, '\\$&') + '"';
    }

    function selectorOf(element) {
        const parts = [];
        let node = element;
        while (node instanceof Element) {
            const tag = node.localName;
            if (node.id) {
                parts.unshift(tag + '#' + CSS.escape(node.id));
                break;
            }
            const testId = node.getAttribute('data-testid');
            if (testId !== null) {
                parts.unshift(tag + '[data-testid=' + quoted(testId) + ']');
                break;
            }
            let part = tag;
            const parent = node.parentNode;
            if (parent && parent.children) {
                const same = Array.from(parent.children).filter((c) => c.localName === tag);
                if (same.length > 1) {
                    part += ':nth-of-type(' + (same.indexOf(node) + 1) + ')';
                }
            }
            parts.unshift(part);
            if (node.parentElement) {
                node = node.parentElement;
            } else if (parent instanceof ShadowRoot) {
                return selectorOf(parent.host) + ' >>> ' + parts.join(' > ');
            } else {
                break;
            }
        }
        return parts.join(' > ');
    }

    function wordsOf(element) {
        const words = [];
        const sources = [element.getAttribute('aria-label'), element.getAttribute('title'),
                         element.textContent, element.value];
        for (const source of sources) {
            const text = typeof source === 'string'
                ? source.replace(/\s+/g, ' ').trim().slice(0, 80) : '';
            if (text !== '' && !words.includes(text)) {
                words.push(text);
            }
        }
        return words;
    }

    function clickOwnLink(link) {
        ownLink = link;
        document.body.appendChild(link);
        link.click();
        link.remove();
        ownLink = null;
    }

    function deliver() {
        if (DELIVERY === 'blob') {
            const url = URL.createObjectURL(new Blob([CSV], { type: 'text/csv' }));
            const link = document.createElement('a');
            link.href = url;
            link.download = 'transactions.csv';
            clickOwnLink(link);
            setTimeout(() => URL.revokeObjectURL(url), 60000);
        } else if (DELIVERY === 'fetch') {
            fetch(EXPORT_URL, { credentials: 'same-origin' })
                .then((response) => response.text())
                .then((text) => { window.__replayExport = text; })
                .catch(() => {});
        } else {
            const link = document.createElement('a');
            link.href = EXPORT_URL;
            clickOwnLink(link);
        }
    }

    document.addEventListener('click', (event) => {
        const target = event.composedPath()[0];
        if (!(target instanceof Element) || target === ownLink) {
            return;
        }
        // The site's script would have done the work; its link or form goes nowhere.
        event.preventDefault();
        navigator.sendBeacon(CLICKED_URL,
                             JSON.stringify({ selector: selectorOf(target), words: wordsOf(target) }));
        deliver();
    });
})();
)JS";

// Puts `value` in place of the first occurrence of `mark` and leaves any later one alone, which
// suffices because kScript holds each mark once. With the mark "@DELIVERY@" and the value "blob"
// in its quotes, the script's line becomes const DELIVERY = "blob";.
void replace(std::string& text, std::string_view mark, const std::string& value) {
    const auto at = text.find(mark);
    // A mark that is not found leaves the text as it was and reports nothing, so a mark renamed in
    // kScript must be renamed in stub_script too, or the page gets a script that does not parse.
    if (at != std::string::npos) {
        text.replace(at, mark.size(), value);
    }
}

}  // namespace

// These words have two readers: parse_delivery matches names against them, and the page script
// compares its DELIVERY constant with 'blob' and 'fetch'. If one of those two changed here alone,
// the script would fall through to its last branch and deliver by the attachment link instead.
std::string_view delivery_name(Delivery delivery) {
    switch (delivery) {
        case Delivery::Blob:
            return "blob";
        case Delivery::Fetch:
            return "fetch";
        case Delivery::Attachment:
            return "attachment";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // that warns about unhandled enumerators can point here when a delivery is added.
    return "?";
}

// Finds the delivery by running delivery_name over kDeliveries, so there is no second table of
// names to keep in step. The match is exact: "blob" is found, while "Blob" and the empty string
// are not. A new enumerator is parsed only once it is in kDeliveries as well.
std::optional<Delivery> parse_delivery(std::string_view name) {
    for (Delivery delivery : kDeliveries) {
        if (delivery_name(delivery) == name) {
            return delivery;
        }
    }
    return std::nullopt;
}

std::string stub_script(Delivery delivery) {
    // Works on a copy, since kScript is a constant shared by the three deliveries.
    std::string script(kScript);
    // The marks stand without quotes in kScript, so each value has to come as a complete
    // JavaScript string literal. Every search starts at the beginning of the text, values already
    // filled in included; this works because neither the names, the CSV nor the paths contain a
    // mark.
    replace(script, "@DELIVERY@", json_string_literal(delivery_name(delivery)));
    replace(script, "@CSV@", json_string_literal(kStubCsv));
    replace(script, "@EXPORT@", json_string_literal(kExportPath));
    replace(script, "@CLICKED@", json_string_literal(kClickedPath));
    // Wrapped as an inline classic script, which the page runs as soon as the parser reaches it,
    // so the click listener is in place from that point on.
    return "<script>" + script + "</script>";
}

}  // namespace tarvish::replay
