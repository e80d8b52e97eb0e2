// Injected at document start into every top-level page of a Provider window. It keeps
// a diagnostics harness, waits for the user to log in to the provider, runs the
// provider's Download script and uploads a Diagnostics report of the run.
//
// The native side fills the two data insertion points below with JSON string literals;
// each is a comment followed by an empty literal so that this file is a valid script
// before filling too. The Download script is carried as code, not as a string that the
// page would have to evaluate (a strict Content-Security-Policy forbids that): its text
// becomes the body of the function expression at the end of this file, which sits
// outside this function so that it sees the page's globals and its three parameters
// and nothing of this script. The native side checks that the text is a function body
// on its own before filling it in.
(function (download) {
    'use strict';

    // The engine injects this script into the pop-ups a Provider page opens as well;
    // none of the harness and no Download script runs there. The bridge, which no page
    // can redefine, says whether this page is a pop-up once the native side has named
    // it, which it does before the pop-up's first page loads. A blank document (a
    // pop-up's first moments, or one that its opener writes into) has no provider page
    // to export from, and is where that answer may not be known yet.
    if (location.href === 'about:blank' ||
        (window.__BRIDGE__ !== undefined && window.__BRIDGE__.popup === true)) {
        return;
    }

    const SERVER_URL = /*@SERVER_URL@*/"";
    const PROVIDER_ID = /*@PROVIDER_ID@*/"";

    const DEFAULT_SKELETON_DEPTH = 4;
    const DEFAULT_INLINE_SCRIPT_LENGTH = 500;
    const REPORT_CONSOLE_RECORDS = 100;
    const REPORT_SKELETON_DEPTH = 5;
    const LOGIN_POLL_MS = 1000;
    const DOWNLOAD_DELAY_MS = 2000;
    // Runs started in this tab without finishing in their own page; a page that keeps
    // navigating away would otherwise start a new run on every load for ever.
    const RUNS_KEY = 'tarvish:unfinished-runs';
    const MAX_UNFINISHED_RUNS = 3;
    // Every key this script or a Download script keeps in the tab begins so; a sign-out
    // forgets them all, so that the next sign-in starts a run from the beginning.
    const TAB_KEY_PREFIX = 'tarvish:';
    const SIGNED_OUT_TEXT =
        'You were signed out before the export finished. Sign in again to export.';
    const UNPRINTABLE = '[value that cannot be shown as text]';

    // Captured before any page script can replace them.
    const apply = Reflect.apply;
    const now = Date.now;
    const objectToString = Object.prototype.toString;

    // A hostile page may make any DOM getter throw; a node that cannot be read is
    // shown as "?" so that the report is still built.
    function skeletonOf(element, depth, limit) {
        if (depth > limit) {
            return '...';
        }
        try {
            return skeletonNode(element, depth, limit);
        } catch (_) {
            return { sel: '?' };
        }
    }

    function skeletonNode(element, depth, limit) {
        let sel = element.tagName ? element.tagName.toLowerCase() : '?';
        if (element.id) {
            sel += '#' + element.id;
        }
        // An SVG element's className is an SVGAnimatedString, not a text.
        if (typeof element.className === 'string' && element.className !== '') {
            sel += '.' + element.className.trim().split(/\s+/).slice(0, 3).join('.');
        }
        const testId = element.getAttribute('data-testid');
        if (testId) {
            sel += '[data-testid=' + testId + ']';
        }
        const node = { sel: sel };
        const children = Array.from(element.children).map(
            (child) => skeletonOf(child, depth + 1, limit));
        // An open shadow root shows as a first child "#shadow-root" holding the root's
        // own elements, one level deeper, as a browser's inspector shows it.
        const shadow = element.shadowRoot;
        if (shadow) {
            children.unshift(depth + 1 > limit ? '...' : shadowNode(shadow, depth + 1, limit));
        }
        if (children.length > 0) {
            node.children = children;
        }
        return node;
    }

    function shadowNode(root, depth, limit) {
        const node = { sel: '#shadow-root' };
        const children = Array.from(root.children);
        if (children.length > 0) {
            node.children = children.map((child) => skeletonOf(child, depth + 1, limit));
        }
        return node;
    }

    // Methods refer to __diag by name, so a Download script may also call them detached.
    const __diag = {
        steps: [],
        errors: [],
        console: [],
        navigations: [],
        startedAt: new Date().toISOString(),

        logStep(name, detail) {
            __diag.steps.push({ t: Date.now(), name: name, detail: detail });
            // The page may have replaced the console with something that throws.
            orElse(() => console.log('[tarvish:step] ' + name, detail || ''), undefined);
        },

        logError(name, error) {
            const stack = error === undefined || error === null ? undefined : error.stack;
            __diag.errors.push({ t: Date.now(), name: name, error: String(error), stack: stack });
            orElse(() => console.error('[tarvish:error] ' + name, error), undefined);
        },

        captureDomSkeleton(maxDepth) {
            const body = document.body;
            if (!body) {
                return { sel: '?' };
            }
            return skeletonOf(body, 0, maxDepth || DEFAULT_SKELETON_DEPTH);
        },

        captureScriptSources() {
            return Array.from(document.querySelectorAll('script[src]'))
                .map((script) => script.src)
                .filter((src) => typeof src === 'string' && src !== '');
        },

        captureInlineScripts(maxLen) {
            const limit = maxLen || DEFAULT_INLINE_SCRIPT_LENGTH;
            return Array.from(document.querySelectorAll('script:not([src])'))
                .map((script) => (script.textContent || '').slice(0, limit))
                .filter((text) => text !== '');
        },

        // Never throws: whatever the page has done to its DOM, a report is attempted.
        buildReport() {
            return {
                provider: PROVIDER_ID,
                startedAt: __diag.startedAt,
                finishedAt: orElse(() => new Date().toISOString(), null),
                url: orElse(() => location.href, null),
                userAgent: orElse(() => navigator.userAgent, null),
                steps: __diag.steps,
                errors: __diag.errors,
                console: orElse(() => __diag.console.slice(-REPORT_CONSOLE_RECORDS), []),
                navigations: __diag.navigations,
                domSkeleton: orElse(() => __diag.captureDomSkeleton(REPORT_SKELETON_DEPTH), null),
                scriptSources: orElse(() => __diag.captureScriptSources(), []),
                inlineScripts: orElse(
                    () => __diag.captureInlineScripts(DEFAULT_INLINE_SCRIPT_LENGTH), []),
            };
        },
    };

    function orElse(compute, fallback) {
        try {
            return compute();
        } catch (_) {
            return fallback;
        }
    }

    // Some values (an object without a prototype) cannot be turned into text and are
    // recorded by their type tag; a value whose tag cannot be read either (a revoked
    // Proxy, a throwing Symbol.toStringTag) is recorded as a fixed text.
    function argumentText(value) {
        try {
            return String(value);
        } catch (_) {
            try {
                return apply(objectToString, value, []);
            } catch (_) {
                return UNPRINTABLE;
            }
        }
    }

    // The page's console call always goes through, and recording it never throws into
    // the page.
    for (const level of ['log', 'error', 'warn']) {
        const original = console[level];
        console[level] = function (...args) {
            try {
                let msg = '';
                for (let i = 0; i < args.length; i++) {
                    msg += (i > 0 ? ' ' : '') + argumentText(args[i]);
                }
                __diag.console.push({ t: now(), level: level, msg: msg });
            } catch (_) {
                // Recording is best effort; the page's own call matters more.
            }
            return apply(original, console, args);
        };
    }

    const originalPushState = history.pushState;
    history.pushState = function (...args) {
        __diag.navigations.push({ t: Date.now(), type: 'pushState', url: args[2] });
        return originalPushState.apply(this, args);
    };
    window.addEventListener('popstate', () => {
        __diag.navigations.push({ t: Date.now(), type: 'popstate', url: location.href });
    });

    // The native side takes every file the page hands over as a download, without the
    // page seeing its bytes, and says here what it took, for the report. An event the
    // page makes up itself reaches only this report, never an upload.
    const HANDED_OVER_DETAILS = {
        download_started: ['url'],
        csv_captured_download: ['url', 'bytes', 'firstLine', 'encoding'],
        download_dropped: ['url', 'type', 'size'],
        download_failed: ['url', 'error'],
    };
    document.addEventListener('tarvish:download', (event) => {
        try {
            const news = event.detail;
            if (!Object.prototype.hasOwnProperty.call(HANDED_OVER_DETAILS, news.name)) {
                return;
            }
            const detail = {};
            for (const key of HANDED_OVER_DETAILS[news.name]) {
                detail[key] = news[key];
            }
            __diag.logStep(news.name, detail);
        } catch (_) {
            // News that cannot be read is left out of the report.
        }
    });

    function onSignInPath() {
        const path = location.pathname;
        return path.includes('/login') || path.includes('/register') || path.includes('/auth');
    }

    function isLoggedIn() {
        if (onSignInPath()) {
            return false;
        }
        return document.querySelector('[data-testid="nav-user"]') !== null;
    }

    function unfinishedRuns() {
        return orElse(() => Number(sessionStorage.getItem(RUNS_KEY)) || 0, 0);
    }

    function setUnfinishedRuns(count) {
        orElse(() => sessionStorage.setItem(RUNS_KEY, String(count)), undefined);
    }

    function forgetTabState() {
        orElse(() => {
            const keys = [];
            for (let i = 0; i < sessionStorage.length; i++) {
                keys.push(sessionStorage.key(i));
            }
            for (const key of keys) {
                if (typeof key === 'string' && key.startsWith(TAB_KEY_PREFIX)) {
                    sessionStorage.removeItem(key);
                }
            }
        }, undefined);
    }

    // A run that left its page without finishing, followed by a page that shows the
    // person signed out: the session ended during the export (a site sends an expired
    // session back to its sign-in page). The run that clicked ended with its page, so
    // this page says why. Only a positive sign counts: a sign-in path, or a password
    // field while the user marker is absent. A marker that is slow to come is no sign,
    // as a single-page site may check the session for many seconds first, and a password
    // field alone is no sign either, as sites ask for it again in step-up dialogs.
    let signedOutReported = false;
    function showsSignedOut() {
        if (onSignInPath()) {
            return true;
        }
        return document.querySelector('[data-testid="nav-user"]') === null &&
            document.querySelector('input[type="password"]') !== null;
    }

    function checkSignedOut() {
        if (signedOutReported || document.readyState === 'loading' || unfinishedRuns() === 0 ||
            !showsSignedOut()) {
            return;
        }
        signedOutReported = true;
        forgetTabState();
        __diag.logError('signed_out', SIGNED_OUT_TEXT);
        uploadReport();
    }

    // The person signed in again in the same page: what was said of the sign-out no
    // longer holds, and the report of the run that follows does not repeat it.
    function withdrawSignedOut() {
        if (!signedOutReported) {
            return;
        }
        signedOutReported = false;
        const kept = __diag.errors.filter((error) => error.name !== 'signed_out');
        __diag.errors.length = 0;
        __diag.errors.push(...kept);
        __diag.logStep('signed_out_withdrawn', 'Signed in again');
    }

    async function runDownload() {
        __diag.logStep('download_start', 'Injecting download script');
        const started = unfinishedRuns();
        if (started >= MAX_UNFINISHED_RUNS) {
            __diag.logError('navigation_loop', 'The page navigated away ' + started +
                            ' times before the export could finish');
        } else {
            // Counted before the run starts: a run that navigates away never comes back
            // to count itself. A run that finishes in its own page clears the count.
            setUnfinishedRuns(started + 1);
            try {
                await download(SERVER_URL, PROVIDER_ID, __diag);
                __diag.logStep('download_complete', 'Download script finished');
            } catch (error) {
                __diag.logError('download_script_error', error);
            }
            setUnfinishedRuns(0);
        }
        await uploadReport();
    }

    async function uploadReport() {
        __diag.logStep('diagnostics_upload', 'Uploading diagnostics');
        try {
            const report = __diag.buildReport();
            const bytes = new TextEncoder().encode(JSON.stringify(report, null, 2));
            const data = Array.from(bytes);
            const filename = 'scrape-diagnostics-' + PROVIDER_ID + '-' + Date.now() + '.json';
            await window.__BRIDGE__.core.invoke('upload_file', {
                serverUrl: SERVER_URL,
                filename: filename,
                data: data,
            });
        } catch (error) {
            orElse(() => console.error('[tarvish] Failed to upload diagnostics:', error), undefined);
        }
    }

    __diag.logStep('init', 'Waiting for login');
    const loginPoll = setInterval(() => {
        if (isLoggedIn()) {
            clearInterval(loginPoll);
            withdrawSignedOut();
            __diag.logStep('logged_in', location.href);
            setTimeout(runDownload, DOWNLOAD_DELAY_MS);
        } else {
            checkSignedOut();
        }
    }, LOGIN_POLL_MS);
    if (isLoggedIn()) {
        clearInterval(loginPoll);
        __diag.logStep('already_logged_in', location.href);
        setTimeout(runDownload, DOWNLOAD_DELAY_MS);
    }
})(function (SERVER_URL, PROVIDER_ID, __diag) {
/*@DOWNLOAD_SCRIPT@*/
});
