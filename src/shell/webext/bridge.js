// The page side of the bridge, evaluated by the web-process extension once per
// top-level document with the native entry as its argument; the completion value
// is the function below.
//
// Everything it relies on is captured here, before any page script can replace it.
// A call is refused unless its argument object was made in this realm: a same-origin
// frame can reach parent.__BRIDGE__, but its own objects carry its own realm's
// prototypes.
// A frame that builds its argument in this realm on purpose (parent.JSON.parse,
// parent.eval) acts as the top document, as the web platform's same-origin rule
// already lets it; a call never gains more than the top document has.
(function (native) {
    'use strict';
    const getPrototypeOf = Object.getPrototypeOf;
    const defineProperty = Object.defineProperty;
    const freeze = Object.freeze;
    const isArray = Array.isArray;
    const objectPrototype = Object.prototype;
    const arrayPrototype = Array.prototype;
    const bytesPrototype = Uint8Array.prototype;
    const bufferPrototype = ArrayBuffer.prototype;
    const Bytes = Uint8Array;
    const stringify = JSON.stringify;
    const PromiseType = Promise;
    const StringType = String;
    const URLType = URL;
    const sliceString = Function.prototype.call.bind(String.prototype.slice);
    // The document's own URL, read with the engine's getter captured now, so that a page
    // cannot redefine what the bridge sees.
    const documentUrl = Function.prototype.call.bind(
        Object.getOwnPropertyDescriptor(Document.prototype, 'URL').get, document);
    const openUrlOperation = 'plugin:opener|open_url';
    // No command has a longer name; a longer one is refused here, echoing only its start,
    // so that neither process copies or quotes it whole.
    const maxNameLength = 256;
    const echoedNameLength = 64;
    // What native() takes as the call's argument.
    const kindJson = 0;
    const kindBytes = 1;
    const kindJsonWithBytes = 2;

    // Sends the argument object with its `data` array as bytes when that array is a plain
    // array of this realm whose every element is an integer from 0 to 255, and nothing on
    // the way can run page code that JSON.stringify would not run. Answers false, having
    // sent nothing, for anything else; the caller then takes the JSON path, which gives
    // the same outcome.
    function sendWithDataBytes(name, args, resolve, reject) {
        let text;
        let bytes;
        try {
            if (args.toJSON !== undefined) {
                return false;
            }
            const data = args.data;
            if (data === null || typeof data !== 'object' || getPrototypeOf(data) !== arrayPrototype ||
                !isArray(data) || data.toJSON !== undefined || !native(data)) {
                return false;
            }
            const length = data.length;
            bytes = new Bytes(length);
            for (let i = 0; i < length; i++) {
                const value = data[i];
                if (typeof value !== 'number' || (value & 255) !== value) {
                    return false;
                }
                bytes[i] = value;
            }
            let placed = false;
            text = stringify(args, function (key, value) {
                if (this === args && key === 'data' && value === data) {
                    placed = true;
                    return 0;
                }
                return value;
            });
            if (!placed) {
                return false;
            }
        } catch (error) {
            return false;
        }
        native(name, kindJsonWithBytes, text, bytes, resolve, reject, documentUrl());
        return true;
    }

    function invoke(command, args) {
        return new PromiseType(function (resolve, reject) {
            const name = StringType(command);
            if (name.length > maxNameLength) {
                reject('Command ' + sliceString(name, 0, echoedNameLength) + '\u2026 not found');
                return;
            }
            if (args === undefined) {
                native(name, kindJson, '{}', null, resolve, reject, documentUrl());
                return;
            }
            if (args === null || typeof args !== 'object') {
                reject('invalid args for command `' + name +
                       '`: the arguments must be an object made by the top-level page');
                return;
            }
            const prototype = getPrototypeOf(args);
            if (prototype === bytesPrototype) {
                native(name, kindBytes, null, args, resolve, reject, documentUrl());
            } else if (prototype === bufferPrototype) {
                native(name, kindBytes, null, new Bytes(args), resolve, reject, documentUrl());
            } else if (prototype === objectPrototype || prototype === arrayPrototype) {
                if (prototype === objectPrototype && sendWithDataBytes(name, args, resolve, reject)) {
                    return;
                }
                let text;
                try {
                    text = stringify(args);
                } catch (error) {
                    reject('invalid args for command `' + name + '`: ' + StringType(error));
                    return;
                }
                native(name, kindJson, text, null, resolve, reject, documentUrl());
            } else {
                reject('invalid args for command `' + name +
                       '`: the arguments must be an object made by the top-level page');
            }
        });
    }

    function openUrl(url) {
        return invoke(openUrlOperation, { url: StringType(url) });
    }

    const bridge = freeze({
        core: freeze({ invoke: invoke }),
        opener: freeze({ openUrl: openUrl }),
        // Whether the native side has named this page a pop-up that a window.open made;
        // the Bootstrap, which the engine injects into such pages too, stops on it.
        get popup() { return native() === true; },
    });
    defineProperty(window, '__BRIDGE__', {
        value: bridge, writable: false, configurable: false, enumerable: false,
    });

    // The URL opener's link handler: a link meant for a new window goes to the
    // desktop's default application instead.
    window.addEventListener('click', function (event) {
        if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) {
            return;
        }
        const path = event.composedPath();
        let anchor = null;
        for (let i = 0; i < path.length; i++) {
            const node = path[i];
            if (node && typeof node.nodeName === 'string' && node.nodeName.toUpperCase() === 'A') {
                anchor = node;
                break;
            }
        }
        if (!anchor || !anchor.href) {
            return;
        }
        if (anchor.target !== '_blank' && !event.ctrlKey && !event.shiftKey) {
            return;
        }
        let url;
        try {
            url = new URLType(anchor.href);
        } catch (error) {
            return;
        }
        const protocol = url.protocol;
        if (protocol !== 'http:' && protocol !== 'https:' && protocol !== 'mailto:' &&
            protocol !== 'tel:') {
            return;
        }
        event.preventDefault();
        openUrl(url.href).catch(function () {});
    });
})
