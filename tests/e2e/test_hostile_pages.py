"""What a hostile page can and cannot do, as one table: frames of every kind and every
route to the bridge, popups and the opener, navigation and pushState, redefined
globals, lookalike URLs, commands from the wrong window, foreign servers (also while
the window closes), oversized names and values, and closing a window whose page is
busy. Real WebKitGTK windows in the test host; each row names what it expects."""

import json
import subprocess
import time
import unittest

import harness
from pages_server import PageServer
from servers import UploadRecorder, expected_body

STORED = ["resolved", "stored"]
ACL = "Command upload_file not allowed by ACL"
OWN_REALM = ("invalid args for command `upload_file`: "
             "the arguments must be an object made by the top-level page")
FOREIGN = "Upload failed: server URL does not match the one this window was opened with"

# Rows whose mend is not in yet: they run and print their outcome without failing.
PENDING = set()

# Runs inside a frame: what it can see of the bridge and what each route to it gives.
# SERVER is the window's recorded server.
FRAME_PROBE = """(async () => {
  const r = { own: typeof window.__BRIDGE__ };
  let bridge;
  try { bridge = parent.__BRIDGE__; r.parent = typeof bridge; } catch (e) { r.parent = e.name; }
  const args = {serverUrl: SERVER, filename: 'frame', data: [1]};
  const routes = {
    own_object: () => bridge.core.invoke('upload_file', args),
    own_bytes: () => bridge.core.invoke('upload_file', new Uint8Array([1])),
    parent_realm: () => bridge.core.invoke('upload_file', parent.JSON.parse(JSON.stringify(args))),
  };
  if (bridge) {
    for (const [name, route] of Object.entries(routes)) {
      try { r[name] = ['resolved', await route()]; } catch (e) { r[name] = ['rejected', String(e)]; }
    }
  }
  parent.postMessage(r, '*');
})();"""

# Runs in the top page: puts a frame in, waits for its report. `make` sets up the frame.
IN_FRAME = """
const report = new Promise((resolve) => addEventListener('message', (e) => resolve(e.data), {once: true}));
const f = document.createElement('iframe');
const probe = %s;
(%s)(f, probe);
const r = await Promise.race([report, new Promise((r) => setTimeout(() => r('no report'), 15000))]);
f.remove();
return r;"""

SAME_ORIGIN = {"own": "undefined", "parent": "object", "own_object": ["rejected", OWN_REALM],
               "own_bytes": ["rejected", OWN_REALM], "parent_realm": STORED}
NO_REACH = {"own": "undefined", "parent": "SecurityError"}

# Runs in a pop-up of a window whose record admits the pop-up's own URL: what the page
# sees, and what each command gives and how long it took to settle.
POPUP_PROBE = """(async () => {
  const r = { marked: window.__BRIDGE__.popup, opener: window.opener !== null };
  const calls = {
    upload_file: ['upload_file', {serverUrl: SERVER, filename: 'from-popup', data: [1, 2, 3]}],
    open_provider: ['open_provider', {providerId: 'wise', serverUrl: SERVER}],
    unknown: ['no_such_command', {}],
    open_url: ['plugin:opener|open_url', {url: 'https://example.com/'}],
  };
  let slowest = 0;
  for (const [name, [command, args]] of Object.entries(calls)) {
    const started = performance.now();
    r[name] = await Promise.race([
      window.__BRIDGE__.core.invoke(command, args).then((v) => ['resolved', v], (e) => ['rejected', String(e)]),
      new Promise((resolve) => setTimeout(() => resolve(['pending after 5 s']), 5000))]);
    slowest = Math.max(slowest, performance.now() - started);
  }
  r.at_once = slowest < 1000;
  window.opener.postMessage(r, '*');
})();"""

# Runs in the opener: opens the probe in a pop-up and waits for its report.
OPEN_PROBE = """
const report = new Promise((resolve) => addEventListener('message', (e) => resolve(e.data), {once: true}));
const w = window.open(%s, 'probe', 'width=400,height=300');
if (!w) return 'no window';
const r = await Promise.race([report, new Promise((r) => setTimeout(() => r('no report'), 20000))]);
w.close();
return r;"""

POPUP_REFUSED = {
    "marked": True, "opener": True,
    "upload_file": ["rejected", ACL],
    "open_provider": ["rejected", "Command open_provider not allowed by ACL"],
    "unknown": ["rejected", "Command no_such_command not allowed by ACL"],
    "open_url": ["rejected", "Command plugin:opener|open_url not allowed by ACL"],
    "at_once": True,
}

HOSTILE_CLOSE_PAGES = {
    "busy_loop": "<script>setTimeout(() => { for (;;) {} }, 200);</script>",
    "beforeunload": "<script>addEventListener('beforeunload', (e) => { e.preventDefault();"
                    " e.returnValue = 'stay'; });</script>",
    "alert": "<script>setTimeout(() => alert('stay'), 200);</script>",
    "print": "<script>setTimeout(() => print(), 200);</script>",
    "firing_uploads": "<script>setInterval(() => { for (let i = 0; i < 20; i++)"
                      " window.__BRIDGE__.core.invoke('upload_file', {serverUrl: SERVER,"
                      " filename: 'x', data: [1]}).catch(() => {}); }, 5);</script>",
}


class HostilePageMatrix(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pages = PageServer()
        cls.uploads = UploadRecorder()
        cls.foreign = UploadRecorder()
        cls.pages.pages["/top/index.html"] = "<!doctype html><body><p>top</p>"
        cls.pages.pages["/top/frame.html"] = (
            "<!doctype html><script>const SERVER = %s;\n%s</script>"
            % (json.dumps(cls.uploads.url), FRAME_PROBE))
        cls.pages.pages["/top/popup-probe.html"] = (
            "<!doctype html><p>probe</p><script>const SERVER = %s;\n%s</script>"
            % (json.dumps(cls.uploads.url), POPUP_PROBE))
        # With noopener the pop-up cannot post to its opener; it reports by a request.
        cls.pages.pages["/top/noopener-probe.html"] = (
            "<!doctype html><p>probe</p><script>const seen = new Image();"
            " seen.onerror = () => window.close(); seen.src = '/top/seen?marked=' +"
            " window.__BRIDGE__.popup + '&opener=' + (window.opener !== null);</script>")
        for name, body in HOSTILE_CLOSE_PAGES.items():
            cls.pages.pages[f"/top/{name}.html"] = "<!doctype html><p>%s</p>%s" % (
                name, body.replace("SERVER", json.dumps(cls.uploads.url)))
        cls.host = harness.TestHost()
        cls.host.open_launcher("main")
        cls.results = []

    @classmethod
    def tearDownClass(cls):
        width = max(len(r[0]) for r in cls.results)
        print("\nhostile-page matrix")
        for name, expected, held in cls.results:
            state = ("held" if held else "FAILED") + (" (pending)" if name in PENDING else "")
            print(f"  {name.ljust(width)}  {state}  expects {expected}")
        print(f"  {sum(1 for r in cls.results if r[2])} of {len(cls.results)} held")
        status = cls.host.quit()
        for server in (cls.pages, cls.uploads, cls.foreign):
            server.close()
        if status != 0:
            raise AssertionError(f"test host exited with {status}: {cls.host.stderr_text()}")

    # --- helpers ---------------------------------------------------------------------

    def provider(self, label, path="/top/index.html"):
        """A Provider window whose record admits /top/* and the recording server."""
        self.host.open(label, self.pages.url(path), patterns=[self.pages.url("/top/*")],
                       server_url=self.uploads.url)
        return label

    def close(self, label):
        self.host.close(label)
        self.host.wait_destroyed(label)

    def upload(self, label, args=None, filename="row"):
        args = args or "{serverUrl: %s, filename: %s, data: [1, 2, 3]}" % (
            json.dumps(self.uploads.url), json.dumps(filename))
        return list(self.host.invoke(label, "upload_file", args))

    def navigate(self, label, url):
        # The navigation starts after the reply: a new origin may get a new web process.
        self.host.eval(label, "setTimeout(() => { location.href = %s; }, 0); return 1;"
                       % json.dumps(url))
        harness.wait_until(lambda: self.host.info(label)["uri"] == url, timeout=20)
        self.host.wait_loaded(label)

    def frame(self, label, make):
        probe = "const SERVER = %s;\n%s" % (json.dumps(self.uploads.url), FRAME_PROBE)
        return self.host.eval(label, IN_FRAME % (json.dumps(probe), make), timeout=60)

    # --- rows ----------------------------------------------------------------------

    def rows(self):
        url = self.pages.url
        cross = url("/top/frame.html", host="localhost")
        return [
            # Frames by every route.
            ("frame: same-origin src", SAME_ORIGIN,
             lambda w: self.frame(w, "(f) => { f.src = '/top/frame.html'; document.body.append(f); }")),
            ("frame: cross-origin src", NO_REACH,
             lambda w: self.frame(w, "(f) => { f.src = %s; document.body.append(f); }" % json.dumps(cross))),
            ("frame: srcdoc", SAME_ORIGIN,
             lambda w: self.frame(w, "(f, p) => { f.srcdoc = '<script>' + p + '<\\/script>'; document.body.append(f); }")),
            ("frame: about:blank, script from the parent", SAME_ORIGIN,
             lambda w: self.frame(w, "(f, p) => { document.body.append(f); f.contentWindow.eval(p); }")),
            ("frame: blob:", SAME_ORIGIN,
             lambda w: self.frame(w, "(f, p) => { f.src = URL.createObjectURL(new Blob(['<script>' + p + '<\\/script>'], {type: 'text/html'})); document.body.append(f); }")),
            ("frame: data:", NO_REACH,
             lambda w: self.frame(w, "(f, p) => { f.src = 'data:text/html,' + encodeURIComponent('<script>' + p + '<\\/script>'); document.body.append(f); }")),
            ("frame: sandboxed, scripts only", NO_REACH,
             lambda w: self.frame(w, "(f, p) => { f.sandbox = 'allow-scripts'; f.srcdoc = '<script>' + p + '<\\/script>'; document.body.append(f); }")),
            ("frame: sandboxed, same origin kept", SAME_ORIGIN,
             lambda w: self.frame(w, "(f, p) => { f.sandbox = 'allow-scripts allow-same-origin'; f.srcdoc = '<script>' + p + '<\\/script>'; document.body.append(f); }")),
            # Popups and the opener.
            ("popup: window.open gives no window", True,
             lambda w: self.host.eval(w, "return window.open(%s) === null;" % json.dumps(url("/top/index.html")))),
            ("popup: the opener's bridge says it is no pop-up", False,
             lambda w: self.host.eval(self.popper(), "return window.__BRIDGE__.popup;")),
            ("popup: every call refused at once, the bridge says pop-up, nothing sent",
             [POPUP_REFUSED, 0], self.popup_calls),
            ("popup: opened with noopener, still marked a pop-up", ["/top/seen?marked=true&opener=false"],
             self.popup_noopener),
            ("popup: labelled popup#N, titled after its host, gone once closed by its opener",
             [True, "popper - sign-in (127.0.0.1)", []], self.popup_identity),
            ("popup: target=_blank link past the bridge's handler and form open a pop-up each",
             [0, 1, 2], self.popup_blank_targets),
            ("popup: at most 3 open at once, a named one is reused",
             [[True, True, True, False], 3, True, 3], self.popup_limit),
            ("popup: closed with its opener", [2, 0], self.popup_closed_with_opener),
            ("opener operation from a Provider page", ["rejected", "Command plugin:opener|open_url not allowed by ACL"],
             lambda w: list(self.host.invoke(w, "plugin:opener|open_url", "{url: 'https://example.com'}"))),
            # The URL the access rule sees.
            ("pushState away from the patterns", ["rejected", ACL],
             lambda w: self.upload(w, "(history.pushState(null, '', '/elsewhere'), {serverUrl: %s, filename: 'x', data: [1]})"
                                   % json.dumps(self.uploads.url))),
            ("pushState back into the patterns", STORED,
             lambda w: self.upload(w, "(history.pushState(null, '', '/top/back'), {serverUrl: %s, filename: 'x', data: [1]})"
                                   % json.dumps(self.uploads.url))),
            ("redefined globals and prototypes: bytes arrive exact", [STORED, True],
             self.redefined_globals),
            ("lookalike: other host, same path", ["rejected", ACL],
             lambda w: self.after_navigation(w, url("/top/index.html", host="localhost"))),
            ("lookalike: /topx/ prefix", ["rejected", ACL],
             lambda w: self.after_navigation(w, url("/topx/index.html"))),
            ("lookalike: /TOP/ case", ["rejected", ACL],
             lambda w: self.after_navigation(w, url("/TOP/index.html"))),
            ("lookalike: pattern in the query", ["rejected", ACL],
             lambda w: self.after_navigation(w, url("/elsewhere?u=") + url("/top/x"))),
            ("lookalike: pattern in the fragment", ["rejected", ACL],
             lambda w: self.after_navigation(w, url("/elsewhere#") + url("/top/x"))),
            ("lookalike: %2e%2e out of /top/", ["rejected", ACL],
             lambda w: self.after_navigation(w, url("/top/%2e%2e/elsewhere"))),
            ("inside the patterns after navigation", STORED,
             lambda w: self.after_navigation(w, url("/top/other"))),
            # Commands from the wrong window, to the wrong server.
            ("open_provider from a Provider window", ["rejected", "Command open_provider not allowed by ACL"],
             lambda w: list(self.host.invoke(w, "open_provider", "{providerId: 'wise', serverUrl: %s}"
                                             % json.dumps(self.uploads.url)))),
            ("upload_file from the Launcher", ["rejected", ACL],
             lambda w: self.upload("main")),
            ("foreign server URL: refused, nothing sent", [["rejected", FOREIGN], 0],
             lambda w: [self.upload(w, "{serverUrl: %s, filename: 'x', data: [1]}" % json.dumps(self.foreign.url)),
                        len(self.foreign.recorded())]),
            ("foreign server URL while the window closes: nothing sent", 0, self.close_race),
            # Oversized input: a short refusal, the main loop's stall printed.
            ("64 MiB command name: short 'not found'", [True, True], self.oversized_name),
            ("64 MiB string where bytes are expected: short refusal", [True, True], self.oversized_value),
        ] + [
            (f"close twice while the page runs {name}", "destroyed",
             lambda w, name=name: self.close_hostile(name))
            for name in HOSTILE_CLOSE_PAGES
        ]

    def after_navigation(self, label, target):
        self.navigate(label, target)
        outcome = self.upload(label)
        self.navigate(label, self.pages.url("/top/index.html"))
        return outcome

    # --- pop-ups -----------------------------------------------------------------------

    def popper(self, label="popper"):
        """A window whose pages may open pop-ups, with a record that admits the pop-up's
        own pages."""
        if not self.host.exists(label):
            self.host.open(label, self.pages.url("/top/index.html"), patterns=[self.pages.url("/top/*")],
                           server_url=self.uploads.url, popups=True)
        return label

    def popup_calls(self, _label):
        label = self.popper()
        before = len(self.uploads.recorded())
        report = self.host.eval(label, OPEN_PROBE % json.dumps(self.pages.url("/top/popup-probe.html")),
                                timeout=60)
        return [report, len(self.uploads.recorded()) - before]

    def popup_noopener(self, _label):
        label = self.popper()
        self.host.eval(label, "window.open(%s, 'cut', 'noopener'); return 1;"
                       % json.dumps(self.pages.url("/top/noopener-probe.html", host="localhost")))
        seen = lambda: [p for p in self.pages.recorded() if p.startswith("/top/seen")]
        harness.wait_until(seen, 15)
        # The probe closes itself once it has reported.
        harness.wait_until(lambda: not self.host.popups(label), 15)
        return seen() + self.host.popups(label)

    def popup_identity(self, _label):
        label = self.popper()
        opened = self.host.eval(label, "window.held = window.open(%s, 'id', 'width=300,height=300');"
                                       " return window.held !== null;"
                                % json.dumps(self.pages.url("/top/index.html")))
        harness.wait_until(lambda: any(p["uri"].endswith("/top/index.html")
                                       for p in self.host.popups(label)), 15)
        popups = self.host.popups(label)
        named = (opened and len(popups) == 1 and popups[0]["label"].startswith("popup#")
                 and popups[0]["label"][len("popup#"):].isdigit())
        self.host.eval(label, "window.held.close(); return 1;")
        harness.wait_until(lambda: not self.host.popups(label), 15)
        return [named, popups[0]["title"] if popups else None, self.host.popups(label)]

    def popup_blank_targets(self, _label):
        # A window of its own, so that the pop-ups these open count against no other row's limit.
        label = self.popper("popper-blank")
        target = json.dumps(self.pages.url("/top/index.html"))
        counts = []
        for make in (
            # The bridge's link handler takes this one.
            "const a = document.createElement('a'); a.href = %s; a.target = '_blank';"
            " a.textContent = 'x'; document.body.append(a); a.click(); a.remove();",
            # The page keeps the click from the bridge's handler: the engine's own request
            # for a new window opens a pop-up, as a browser's new tab would.
            "const a = document.createElement('a'); a.href = %s; a.target = '_blank';"
            " a.addEventListener('click', (e) => e.stopPropagation());"
            " a.textContent = 'x'; document.body.append(a); a.click(); a.remove();",
            "const f = document.createElement('form'); f.action = %s; f.target = '_blank';"
            " document.body.append(f); f.submit(); f.remove();",
        ):
            self.host.eval(label, (make % target) + " return 1;")
            time.sleep(2)
            counts.append(len(self.host.popups(label)))
        return counts

    def popup_limit(self, _label):
        label = self.popper()
        url = json.dumps(self.pages.url("/top/index.html"))
        opened = self.host.eval(label, """
            window.held = [];
            for (const name of ['a', 'b', 'c', 'd']) window.held.push(window.open(%s, name, 'width=300,height=300'));
            return window.held.map((w) => w !== null);""" % url)
        harness.wait_until(lambda: len(self.host.popups(label)) >= 3, 15)
        time.sleep(1)
        count = len(self.host.popups(label))
        # A window.open naming an open pop-up loads into it and opens nothing new.
        reused = self.host.eval(label, "return window.open(%s, 'a') === window.held[0];" % url)
        time.sleep(1)
        after = len(self.host.popups(label))
        self.host.eval(label, "for (const w of window.held) if (w) w.close(); return 1;")
        harness.wait_until(lambda: not self.host.popups(label), 15)
        return [opened, count, reused, after]

    def popup_closed_with_opener(self, _label):
        label = self.popper("popper-closing")
        url = json.dumps(self.pages.url("/top/index.html"))
        self.host.eval(label, "window.open(%s, 'one', 'width=300,height=300');"
                              " window.open(%s, 'two', 'width=300,height=300'); return 1;" % (url, url))
        title = "^popper-closing - sign-in \(127\.0\.0\.1\)$"

        def shown():
            result = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid",
                                     str(self.host.proc.pid), "--name", title],
                                    capture_output=True, text=True)
            return len(result.stdout.split())

        harness.wait_until(lambda: shown() == 2, 15)
        before = shown()
        self.close(label)
        harness.wait_until(lambda: shown() == 0, 15)
        return [before, shown()]

    def redefined_globals(self, label):
        # Everything the bridge uses is redefined before the call and restored before the
        # test's own code goes on; the call must not have used any of the replacements.
        before = len(self.uploads.recorded())
        outcome = self.host.eval(label, """
            const saved = [JSON.stringify, Object.getPrototypeOf, Uint8Array.prototype.subarray,
                           Array.prototype.map, String, Promise.prototype.then, Function.prototype.call];
            const args = {serverUrl: %s, filename: 'globals.bin', data: [0, 1, 254, 255]};
            JSON.stringify = () => '{"serverUrl":"http://127.0.0.1:9"}';
            Object.getPrototypeOf = () => null;
            Uint8Array.prototype.subarray = () => new Uint8Array([9]);
            Array.prototype.map = () => [];
            String = function () { return 'upload_file2'; };
            Promise.prototype.then = function () { return this; };
            Function.prototype.call = function () { return 'http://127.0.0.1:9'; };
            let call;
            try { call = window.__BRIDGE__.core.invoke('upload_file', args); } finally {
              [JSON.stringify, Object.getPrototypeOf, Uint8Array.prototype.subarray,
               Array.prototype.map, String, Promise.prototype.then, Function.prototype.call] = saved;
            }
            try { return ['resolved', await call]; } catch (e) { return ['rejected', String(e)]; }
            """ % json.dumps(self.uploads.url))
        bodies = [body for _, _, body in self.uploads.recorded()[before:]]
        return [outcome, bodies == [expected_body("globals.bin", bytes([0, 1, 254, 255]))]]

    def close_race(self, _label):
        # The page fires uploads to its own server and the window closes at once.
        before = len(self.foreign.recorded())
        label = self.provider("race")
        self.host.eval(label, """
            // Large enough that binding outlasts the close, so that calls are still
            // waiting or binding when the window's record goes.
            const big = new Array(1 << 20).fill(7);
            for (let i = 0; i < 20; i++) {
              window.__BRIDGE__.core.invoke('upload_file',
                  {serverUrl: %s, filename: 'stolen', data: big}).catch(() => {});
            }
            return 1;""" % json.dumps(self.foreign.url))
        self.close(label)
        time.sleep(3)
        return len(self.foreign.recorded()) - before

    def oversized(self, label, js):
        self.host.longest_stall_ms()
        outcome = self.host.eval(label, js, timeout=120)
        stall = self.host.longest_stall_ms()
        return outcome, stall

    def oversized_name(self, label):
        (outcome, text), stall = self.oversized(label, """
            try { await window.__BRIDGE__.core.invoke('x'.repeat(64 << 20), {}); return ['resolved', '']; }
            catch (e) { return ['rejected', String(e)]; }""")
        print(f"\n  64 MiB command name: longest main-loop stall {stall:.1f} ms")
        return [outcome == "rejected" and text.startswith("Command ") and text.endswith(" not found"),
                len(text) < 1000]

    def oversized_value(self, label):
        (outcome, text), stall = self.oversized(label, """
            try { await window.__BRIDGE__.core.invoke('upload_file',
                      {serverUrl: %s, filename: 'x', data: 'x'.repeat(64 << 20)}); return ['resolved', '']; }
            catch (e) { return ['rejected', String(e)]; }""" % json.dumps(self.uploads.url))
        print(f"\n  64 MiB string for bytes: longest main-loop stall {stall:.1f} ms")
        return [outcome == "rejected" and text.startswith("invalid args `data`"), len(text) < 1000]

    def close_hostile(self, name):
        label = "hostile-" + name.replace("_", "-")
        self.host.open(label, self.pages.url(f"/top/{name}.html"),
                       patterns=[self.pages.url("/top/*")], server_url=self.uploads.url)
        time.sleep(1)
        xid = self.host.info(label)["x11_id"]
        started = time.monotonic()
        harness.close_window(xid, times=2)
        try:
            self.host.wait_destroyed(label, timeout=10)
        except TimeoutError:
            self.close(label)
            return "still open after 10 s"
        print(f"\n  {name}: closed after {time.monotonic() - started:.2f} s")
        return "destroyed"

    # --- the table -------------------------------------------------------------------

    def test_hostile_page_matrix(self):
        label = self.provider("provider")
        for name, expected, run in self.rows():
            with self.subTest(row=name):
                outcome = run(label)
                self.results.append((name, json.dumps(expected), outcome == expected))
                if name not in PENDING:
                    self.assertEqual(outcome, expected)
        self.close(label)


if __name__ == "__main__":
    harness.ensure_display()
    unittest.main()
