// Wise: captures the transaction-history CSV export inside the page and sends it to
// the Upload server. This text is the body of a function with the parameters
// SERVER_URL, PROVIDER_ID and __diag; the Bootstrap script awaits what it returns.
//
// Continuing after the change of location: assigning a new location ends this run
// together with its interceptors and captures, and the Bootstrap script runs the
// script afresh in the new page. So the run changes the location only when the window
// does not already show the transactions page, and a run that starts there goes on
// without changing it. The window shows the transactions page when the current
// location's path is exactly "/transactions" or begins with "/transactions/", on
// whatever host the window is on. The transactions page is "/transactions" on the
// origin of the current page, which is the provider's site the user logged in to (the
// login page's HTTPS host in production).
//
// A site may answer "/transactions" somewhere else (a locale-prefixed path, say), and
// a run that changed the location again there would never end. So a run in a tab that
// has already changed the location once goes on in place; the tab remembers this in its
// sessionStorage until a run reaches the upload step.

const capturedFiles = [];

const TRANSACTIONS_PATH = '/transactions';
const NAVIGATED_KEY = 'tarvish:wise:navigated';
const CONTROL_WAIT_MS = 10000;
const WAIT_AFTER_LOCATION_MS = 3000;
const WAIT_BEFORE_SEARCH_MS = 2000;
const WAIT_AFTER_CLICK_MS = 2000;
const WAIT_BEFORE_UPLOAD_MS = 3000;
// A site may take long to make a statement: after the fixed waits, a run whose click
// brought no file yet waits this long for a download under way, or for the control that
// the site shows once the statement is ready.
const SLOW_EXPORT_WAIT_MS = 120000;
const SLOW_EXPORT_POLL_MS = 500;
const URL_TEXT_LENGTH = 200;
const FIRST_LINE_LENGTH = 100;
const ELEMENT_TEXT_LENGTH = 50;
const CANDIDATE_TEXT_LENGTH = 40;
const REPORTED_CANDIDATES = 30;
const SNAPSHOT_DEPTH = 3;

// The encodings the native side reads files in, by the engine's names for them, with the
// names the report gives them.
const ENCODING_NAMES = {
    'utf-8': 'UTF-8',
    'utf-16le': 'UTF-16LE',
    'utf-16be': 'UTF-16BE',
    'windows-1252': 'Windows-1252',
};

const DOWNLOAD_SELECTORS = [
    '[data-testid="download-button"]',
    '[aria-label*="Download"]',
    '[aria-label*="Export"]',
    'button:has(svg[data-testid="download-icon"])',
    'a[href*="download"]',
    'a[href*="export"]',
];
const FETCH_URL_WORDS = ['statement', 'download', 'export', 'transaction', 'csv'];
const CONTROL_TEXT_WORDS = ['download', 'export', 'csv'];

function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
}

function firstLineOf(text) {
    const end = text.indexOf('\n');
    return (end === -1 ? text : text.slice(0, end)).slice(0, FIRST_LINE_LENGTH);
}

// A file is sent with the bytes the site made, as a browser would save them; its text,
// read in the file's own encoding, is what the run checks and reports. The native side
// reads a download the same way, so that one export compares equal whichever way it came.
function captureFile(capture) {
    capturedFiles.push({ name: 'wise-transactions-' + Date.now() + '.csv', ...capture });
}

// The encoding of a file: its byte-order mark's, else the charset its type names, else
// UTF-8 when the bytes are well-formed UTF-8, else Windows-1252, as spreadsheet programs
// on Windows write them.
function encodingOf(bytes, type) {
    if (bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) {
        return 'utf-8';
    }
    if (bytes[0] === 0xff && bytes[1] === 0xfe) {
        return 'utf-16le';
    }
    if (bytes[0] === 0xfe && bytes[1] === 0xff) {
        return 'utf-16be';
    }
    const named = /;\s*charset\s*=\s*"?([^";\s]+)/i.exec(type || '');
    if (named) {
        try {
            const encoding = new TextDecoder(named[1]).encoding;
            if (Object.hasOwn(ENCODING_NAMES, encoding)) {
                return encoding;
            }
        } catch (_) {
            // Passed over, as the native side passes over a charset it does not read.
        }
    }
    try {
        new TextDecoder('utf-8', { fatal: true }).decode(bytes);
        return 'utf-8';
    } catch (_) {
        return 'windows-1252';
    }
}

// Reads a blob or a response whole, with its text in its own encoding.
async function readCapture(source, type) {
    const bytes = new Uint8Array(await source.arrayBuffer());
    const charset = encodingOf(bytes, type);
    // The decoder drops a byte-order mark of its own encoding.
    return { bytes: bytes, text: new TextDecoder(charset).decode(bytes), charset: charset };
}

// A blob's text that reads as CSV: a line feed and a separator (',', ';' or a tab).
function looksLikeCsv(text) {
    return /[,;\t]/.test(text) && text.includes('\n');
}

function capturedStep(capture, detail) {
    const step = { ...detail, bytes: capture.text.length, firstLine: firstLineOf(capture.text) };
    if (capture.charset !== 'utf-8') {
        step.encoding = ENCODING_NAMES[capture.charset];
    }
    return step;
}

function shortText(element, length) {
    return (element.textContent || '').trim().slice(0, length);
}

function interceptDownloads() {
    __diag.logStep('intercept_setup', 'Installing download interceptors');

    // The page gets its object URL unchanged and at once; reading the blob happens
    // on the side, and nothing that fails here reaches the page.
    const originalCreateObjectURL = URL.createObjectURL.bind(URL);
    URL.createObjectURL = function (object) {
        const url = originalCreateObjectURL(object);
        try {
            if (object instanceof Blob) {
                const type = object.type || '';
                __diag.logStep('blob_created', { type: type, size: object.size, url: url });
                if (type.includes('csv') || type.includes('octet-stream') || type === '') {
                    readCapture(object, type)
                        .then((capture) => {
                            if (looksLikeCsv(capture.text)) {
                                captureFile(capture);
                                __diag.logStep('csv_captured_blob', capturedStep(capture, {}));
                            }
                        })
                        .catch(() => {});
                }
            }
        } catch (_) {
            // The page must not notice the interceptor.
        }
        return url;
    };

    // A captured response reaches the page only after its clone has been read, so
    // the capture is complete before the page can act on the download.
    const originalFetch = window.fetch;
    window.fetch = async function (...args) {
        const response = await originalFetch.apply(this, args);
        try {
            const input = args[0];
            let urlText = '';
            if (typeof input === 'string') {
                urlText = input;
            } else if (input && typeof input.url === 'string') {
                urlText = input.url;
            }
            __diag.logStep('fetch', {
                url: urlText.slice(0, URL_TEXT_LENGTH),
                status: response.status,
                contentType: response.headers.get('content-type'),
            });
            if (FETCH_URL_WORDS.some((word) => urlText.includes(word))) {
                const clone = response.clone();
                const contentType = clone.headers.get('content-type') || '';
                if (contentType.includes('csv') || contentType.includes('octet-stream')) {
                    const capture = await readCapture(clone, contentType);
                    captureFile(capture);
                    __diag.logStep('csv_captured_fetch', capturedStep(capture, {
                        url: urlText.slice(0, URL_TEXT_LENGTH),
                    }));
                }
            }
        } catch (_) {
            // The page gets its response whatever happened while examining it.
        }
        return response;
    };

    // Capture phase, so that the page's own handlers cannot hide the click.
    document.addEventListener(
        'click',
        (event) => {
            try {
                const target = event.target;
                const link =
                    target instanceof Element
                        ? target.closest("a[download], a[href*='download']")
                        : null;
                if (link) {
                    __diag.logStep('download_link_click', {
                        href: String(link.href || '').slice(0, URL_TEXT_LENGTH),
                        download: link.download,
                        text: shortText(link, ELEMENT_TEXT_LENGTH),
                    });
                }
            } catch (_) {
                // Reporting only; the click goes on unchanged.
            }
        },
        true,
    );
}

function showsTransactionsPage() {
    const path = location.pathname;
    return path === TRANSACTIONS_PATH || path.startsWith(TRANSACTIONS_PATH + '/');
}

// sessionStorage may be refused (a sandboxed or opaque origin); the run then behaves
// as in a fresh tab.
function tabNavigated() {
    try {
        return sessionStorage.getItem(NAVIGATED_KEY) === '1';
    } catch (_) {
        return false;
    }
}

function setTabNavigated(navigated) {
    try {
        if (navigated) {
            sessionStorage.setItem(NAVIGATED_KEY, '1');
        } else {
            sessionStorage.removeItem(NAVIGATED_KEY);
        }
    } catch (_) {
        // Nothing to remember then.
    }
}

// Every open shadow root under `root`, each in the order its host stands in the
// document; a root inside a shadow tree follows its own host there.
function openShadowRoots(root) {
    const roots = [];
    const walk = (node) => {
        for (const element of node.querySelectorAll('*')) {
            if (element.shadowRoot) {
                roots.push(element.shadowRoot);
                walk(element.shadowRoot);
            }
        }
    };
    walk(root);
    return roots;
}

// The light DOM first, exactly as a page without web components is searched; open
// shadow roots only when it gives nothing.
function queryControl(selector) {
    const found = document.querySelector(selector);
    if (found) {
        return found;
    }
    for (const root of openShadowRoots(document)) {
        const element = root.querySelector(selector);
        if (element) {
            return element;
        }
    }
    return null;
}

// Resolves with the first element that matches `selector`, at once when one is there,
// else after the batch of DOM changes that adds it; rejects after `timeoutMs`. Changes
// inside a shadow root never reach an observer of the body, so every open shadow root
// seen so far is observed too.
function waitForElement(selector, timeoutMs = CONTROL_WAIT_MS) {
    return new Promise((resolve, reject) => {
        const found = queryControl(selector);
        if (found) {
            resolve(found);
            return;
        }
        const observed = new WeakSet();
        const observeShadowRoots = () => {
            for (const root of openShadowRoots(document)) {
                if (!observed.has(root)) {
                    observed.add(root);
                    observer.observe(root, { childList: true, subtree: true });
                }
            }
        };
        const observer = new MutationObserver(() => {
            const element = queryControl(selector);
            if (element) {
                observer.disconnect();
                clearTimeout(timer);
                resolve(element);
                return;
            }
            observeShadowRoots();
        });
        const timer = setTimeout(() => {
            observer.disconnect();
            reject(new Error('Timeout waiting for: ' + selector));
        }, timeoutMs);
        observer.observe(document.body, { childList: true, subtree: true });
        observeShadowRoots();
    });
}

// A control that the page renders late is waited for; when none comes, the search
// runs anyway and reports what it found.
async function waitForControl() {
    const selector = DOWNLOAD_SELECTORS.filter((s) => !s.includes(':has')).join(', ');
    try {
        await waitForElement(selector);
    } catch (_) {
        // The search below reports what it finds, or that nothing matched.
    }
}

async function navigateToTransactions() {
    __diag.logStep('navigate', 'Going to transactions page');
    if (!showsTransactionsPage() && !tabNavigated()) {
        setTabNavigated(true);
        location.assign(location.origin + TRANSACTIONS_PATH);
    }
    await sleep(WAIT_AFTER_LOCATION_MS);
    __diag.logStep('page_loaded', { url: location.href, title: document.title });
}

// One search of one tree: the selectors in order, then the text search. Returns the
// element to click, or null after adding the tree's candidates to `candidates`.
function searchTree(root, candidates) {
    for (const selector of DOWNLOAD_SELECTORS) {
        try {
            const element = root.querySelector(selector);
            if (element) {
                __diag.logStep('download_found_selector', {
                    selector: selector,
                    text: shortText(element, ELEMENT_TEXT_LENGTH),
                    tag: element.tagName,
                });
                return element;
            }
        } catch (_) {
            // An engine may reject a selector (such as :has); the next one is tried.
        }
    }
    for (const element of root.querySelectorAll("button, a, [role='button']")) {
        const text = (element.textContent || '').toLowerCase().trim();
        candidates.push({ tag: element.tagName, text: text.slice(0, CANDIDATE_TEXT_LENGTH) });
        if (CONTROL_TEXT_WORDS.some((word) => text.includes(word))) {
            __diag.logStep('download_found_text', {
                text: shortText(element, ELEMENT_TEXT_LENGTH),
                tag: element.tagName,
            });
            return element;
        }
    }
    return null;
}

// Every element that the search would take for an export control, in the document and
// its open shadow roots.
function exportControls() {
    const found = [];
    for (const root of [document, ...openShadowRoots(document)]) {
        for (const selector of DOWNLOAD_SELECTORS) {
            try {
                found.push(...root.querySelectorAll(selector));
            } catch (_) {
                // As in the search, a selector the engine rejects is passed over.
            }
        }
        for (const element of root.querySelectorAll("button, a, [role='button']")) {
            const text = (element.textContent || '').toLowerCase().trim();
            if (CONTROL_TEXT_WORDS.some((word) => text.includes(word))) {
                found.push(element);
            }
        }
    }
    return found;
}

// Clicks a control as the page's own handlers expect. A link aimed at a new window does
// nothing when a script clicks it (the engine follows such a link only on the person's
// own click, and marks a script's click on it as prevented), so unless the page's own
// handler opened a window for it, the run opens the link's address in a new window
// itself, as the person's click would have.
function clickControl(element) {
    const link = element.closest('a[href]');
    const pageOpen = window.open;
    let opened = false;
    window.open = function (...args) {
        opened = true;
        return Reflect.apply(pageOpen, this, args);
    };
    try {
        element.click();
    } finally {
        window.open = pageOpen;
    }
    if (!opened && link && String(link.target).toLowerCase() === '_blank' &&
        /^https?:$/.test(link.protocol)) {
        const rel = String(link.rel).toLowerCase();
        Reflect.apply(pageOpen, window, [link.href, '_blank', rel.includes('noopener') ? 'noopener' : '']);
    }
}

// The controls there were at the click, and when it was made.
let controlsAtClick = new Set();
let clickedAt = 0;

async function triggerDownload() {
    __diag.logStep('find_download', 'Looking for download button');
    __diag.logStep('dom_snapshot', __diag.captureDomSkeleton(SNAPSHOT_DEPTH));

    // A site built from web components keeps its toolbar in shadow roots, which the
    // document's own queries never enter; they are searched one by one after it.
    const candidates = [];
    let element = searchTree(document, candidates);
    if (!element) {
        for (const root of openShadowRoots(document)) {
            element = searchTree(root, candidates);
            if (element) {
                break;
            }
        }
    }
    if (element) {
        controlsAtClick = new Set(exportControls());
        clickedAt = Date.now();
        clickControl(element);
        await sleep(WAIT_AFTER_CLICK_MS);
        return true;
    }

    __diag.logStep('download_not_found', { candidates: candidates.slice(0, REPORTED_CANDIDATES) });
    __diag.logError('download_not_found', 'Could not find download button');
    return false;
}

// A file the site handed over as a download is taken by the native side, which tells
// the harness; the run then has a file although this script caught none.
function handedOverByDownload() {
    return __diag.steps.some((step) => step.name === 'csv_captured_download');
}

// The native side tells of each download the site hands over when it starts and when it
// has come (as a CSV or not) or failed.
const FILE_CAME_STEPS = ['csv_captured_blob', 'csv_captured_fetch', 'csv_captured_download',
    'download_dropped', 'download_failed'];

function downloadsUnderWay() {
    let started = 0;
    let ended = 0;
    for (const step of __diag.steps) {
        if (step.name === 'download_started') {
            started++;
        } else if (step.name === 'csv_captured_download' || step.name === 'download_dropped' ||
                   step.name === 'download_failed') {
            ended++;
        }
    }
    return started > ended;
}

function fileCameSinceClick() {
    return capturedFiles.length > 0 ||
        __diag.steps.some((step) => step.t >= clickedAt && FILE_CAME_STEPS.includes(step.name));
}

// A click that brought no file yet: a download under way is waited for, and a control
// that appears meanwhile (a "Download CSV" link once the statement is ready) is clicked,
// once, and only when it was not there at the first click. Bounded, so that a site that
// never answers still ends in a judgement.
async function awaitSlowExport() {
    const deadline = Date.now() + SLOW_EXPORT_WAIT_MS;
    let clickedAgain = false;
    while (Date.now() < deadline) {
        if (!downloadsUnderWay()) {
            if (fileCameSinceClick()) {
                return;
            }
            if (!clickedAgain) {
                const fresh = exportControls().find(
                    (element) => element.isConnected && !controlsAtClick.has(element));
                if (fresh) {
                    clickedAgain = true;
                    __diag.logStep('download_found_later', {
                        text: shortText(fresh, ELEMENT_TEXT_LENGTH),
                        tag: fresh.tagName,
                    });
                    clickControl(fresh);
                    await sleep(WAIT_AFTER_CLICK_MS);
                    continue;
                }
            }
        }
        await sleep(SLOW_EXPORT_POLL_MS);
    }
}

async function uploadCapturedFiles() {
    setTabNavigated(false);
    if (capturedFiles.length === 0 && !handedOverByDownload()) {
        __diag.logError('no_files', 'No CSV files were captured during download');
        return;
    }
    // The list is walked live: a file captured during an earlier upload goes too.
    for (let index = 0; index < capturedFiles.length; index++) {
        const file = capturedFiles[index];
        __diag.logStep('upload_start', { name: file.name, bytes: file.text.length });
        try {
            await window.__BRIDGE__.core.invoke('upload_file', {
                serverUrl: SERVER_URL,
                filename: file.name,
                data: Array.from(file.bytes),
                charset: file.charset,
            });
            __diag.logStep('upload_complete', { name: file.name });
        } catch (error) {
            __diag.logError('upload_failed', file.name + ': ' + String(error));
        }
    }
}

async function main() {
    try {
        interceptDownloads();
        await navigateToTransactions();
        await sleep(WAIT_BEFORE_SEARCH_MS);
        await waitForControl();
        if (await triggerDownload()) {
            await sleep(WAIT_BEFORE_UPLOAD_MS);
            await awaitSlowExport();
            await uploadCapturedFiles();
        }
    } catch (error) {
        __diag.logError('script_error', error);
    }
}

return main();
