"""The page bridge and the command registry in real WebKitGTK windows, driven through
the test host (the application's own shell, registry, access rule and commands)."""

import json
import time
import unittest

import harness
from pages_server import PageServer

# Runs in a frame: what the frame can see of the bridge, posted to the top page.
FRAME_PROBE = """<!doctype html><script>
(async () => {
  const r = { own: typeof window.__BRIDGE__, webkit: typeof window.webkit };
  let bridge;
  try { bridge = parent.__BRIDGE__; r.parent = typeof bridge; }
  catch (e) { r.parent = e.name; }
  if (bridge) {
    const tries = {
      plain: () => bridge.core.invoke('upload_file', {serverUrl: 'http://x', filename: 'a', data: [1]}),
      bytes: () => bridge.core.invoke('upload_file', new Uint8Array([1, 2])),
      array: () => bridge.core.invoke('upload_file', []),
      none: () => bridge.core.invoke('upload_file'),
      opener: () => bridge.core.invoke('plugin:opener|open_url', {url: 'https://example.com'}),
    };
    for (const [name, f] of Object.entries(tries)) {
      try { r[name] = ['resolved', await f()]; } catch (e) { r[name] = ['rejected', String(e)]; }
    }
  }
  parent.postMessage({ host: location.host, r }, '*');
})();
</script>"""

TOP_PAGE = """<!doctype html><script>
window.firstScriptSaw = typeof window.__BRIDGE__;
window.frameReports = [];
addEventListener('message', (e) => window.frameReports.push(e.data));
</script>
<iframe src="{same}"></iframe><iframe src="{cross}"></iframe>"""


class BridgeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = PageServer()
        cls.server.pages["/frame.html"] = FRAME_PROBE
        cls.server.pages["/top.html"] = TOP_PAGE.format(
            same=cls.server.url("/frame.html"),
            cross=cls.server.url("/frame.html", host="localhost"))
        cls.server.pages["/other.html"] = "<!doctype html><p>other</p>"
        cls.host = harness.TestHost()
        cls.host.open_launcher("main")

    @classmethod
    def tearDownClass(cls):
        status = cls.host.quit()
        cls.server.close()
        if status != 0:
            raise AssertionError(f"test host exited with {status}: {cls.host.stderr_text()}")

    def test_launcher_calls_get_the_registry_texts(self):
        # None: invoke() is called without an argument object.
        cases = [
            ("upload_file", "{serverUrl: 'http://127.0.0.1:9', filename: 'a.csv', data: [1]}",
             "Command upload_file not allowed by ACL"),
            ("upload_file", None, "Command upload_file not allowed by ACL"),
            ("nope", None, "Command nope not found"),
            ("open_provider", None,
             "invalid args `providerId` for command `open_provider`: "
             "command open_provider missing required key providerId"),
            # The name is compared whole, a NUL and what follows it included.
            ("upload_file\0x", "{}", "Command upload_file\0x not found"),
            ("open_provider\0", None, "Command open_provider\0 not found"),
            ("\u00e9" * 256, "{}", "Command " + "\u00e9" * 256 + " not found"),
            # A longer name is never a command; only its start is echoed.
            ("\u00e9" * 257, "{}", "Command " + "\u00e9" * 64 + "\u2026 not found"),
            ("Upload_file", "{}", "Command Upload_file not found"),
            ("open_provider ", "{}", "Command open_provider  not found"),
            ("open_provider", "{}",
             "invalid args `providerId` for command `open_provider`: "
             "command open_provider missing required key providerId"),
            ("open_provider", "{providerId: 'wise'}",
             "invalid args `serverUrl` for command `open_provider`: "
             "command open_provider missing required key serverUrl"),
        ]
        for command, args, expected in cases:
            with self.subTest(command=command[:20], args=args):
                if args is None:
                    outcome = self.host.eval("main", """
                        try { return ['resolved', await window.__BRIDGE__.core.invoke(%s)]; }
                        catch (e) { return ['rejected', e]; }""" % json.dumps(command))
                    outcome = tuple(outcome)
                else:
                    outcome = self.host.invoke("main", command, args)
                self.assertEqual(outcome, ("rejected", expected))
        # A name of 64 MiB is answered the same way.
        self.assertEqual(self.host.invoke("main", "", "{}"), ("rejected", "Command  not found"))
        huge = self.host.eval("main", """
            try { await window.__BRIDGE__.core.invoke('open_provider'.repeat(6 << 20), {}); }
            catch (e) { return e; }""")
        self.assertEqual(huge, "Command " + ("open_provider" * 5)[:64] + "\u2026 not found")

    def test_rejection_is_a_plain_string(self):
        kind = self.host.eval("main", """
            try { await window.__BRIDGE__.core.invoke('nope', {}); return 'resolved'; }
            catch (e) { return [typeof e, e instanceof Error]; }""")
        self.assertEqual(kind, ["string", False])

    def test_bridge_cannot_be_replaced_by_the_page(self):
        result = self.host.eval("main", """
            const before = window.__BRIDGE__;
            try { window.__BRIDGE__ = {}; } catch (e) {}
            try { delete window.__BRIDGE__; } catch (e) {}
            try { window.__BRIDGE__.core.invoke = () => 'fake'; } catch (e) {}
            return [window.__BRIDGE__ === before,
                    window.__BRIDGE__.core.invoke('x', {}) instanceof Promise,
                    typeof window.webkit];""")
        self.assertEqual(result, [True, True, "undefined"])

    def test_no_frame_reaches_a_command(self):
        # A window whose top page may call upload_file, holding a same-origin and a
        # cross-origin frame: neither frame may reach it by any route.
        label = "provider-frames"
        self.host.open(label, self.server.url("/top.html"),
                       patterns=[self.server.url("/*")],
                       server_url=self.server.url(""))
        reports = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            reports = self.host.eval(label, "return window.frameReports;")
            if len(reports) == 2:
                break
            time.sleep(0.2)
        self.assertEqual(len(reports), 2, reports)
        self.assertEqual(self.host.eval(label, "return window.firstScriptSaw;"), "object")
        by_host = {r["host"].split(":")[0]: r["r"] for r in reports}

        cross = by_host["localhost"]
        self.assertEqual((cross["own"], cross["webkit"], cross["parent"]),
                         ("undefined", "undefined", "SecurityError"))

        same = by_host["127.0.0.1"]
        self.assertEqual((same["own"], same["webkit"], same["parent"]),
                         ("undefined", "undefined", "object"))
        for route in ("plain", "bytes", "array", "opener"):
            with self.subTest(route=route):
                outcome, text = same[route]
                self.assertEqual(outcome, "rejected")
                self.assertIn("the arguments must be an object made by the top-level page",
                              text)
        # Without an argument object the bridge sends its own empty one: nothing of the
        # frame's crosses, and binding finds no key.
        self.assertEqual(same["none"], ["rejected",
                                        "invalid args `serverUrl` for command `upload_file`: "
                                        "command upload_file missing required key serverUrl"])
        self.host.close(label)
        self.host.wait_destroyed(label)

    def test_upload_file_follows_the_pattern_record_of_the_window(self):
        label = "provider-acl"
        self.host.open(label, self.server.url("/other.html"),
                       patterns=[self.server.url("/top.html*")],
                       server_url=self.server.url(""))
        # The page does not match the recorded pattern.
        self.assertEqual(self.host.invoke(label, "upload_file", "{}"),
                         ("rejected", "Command upload_file not allowed by ACL"))
        # open_provider is for the Launcher page in the main window only.
        self.assertEqual(self.host.invoke(label, "open_provider", "{}"),
                         ("rejected", "Command open_provider not allowed by ACL"))
        self.host.eval(label, "location.href = %s; return 1;" % json.dumps(
            self.server.url("/top.html")))
        time.sleep(0.5)
        self.host.wait_loaded(label)
        # Admitted: the command's own outcome answers now.
        outcome = self.host.invoke(label, "upload_file", "{}")
        self.assertNotEqual(outcome, ("rejected", "Command upload_file not allowed by ACL"))
        self.host.close(label)
        self.host.wait_destroyed(label)
        # A new window of the same label does not inherit the old record.
        self.host.open(label, self.server.url("/top.html"))
        self.assertEqual(self.host.invoke(label, "upload_file", "{}"),
                         ("rejected", "Command upload_file not allowed by ACL"))
        self.host.close(label)
        self.host.wait_destroyed(label)

    def test_page_url_is_the_calling_documents_own(self):
        # The window's record admits only /hang pages, whose requests never get an
        # answer. A page elsewhere cannot pass for one: not by redefining what it can
        # reach, and not while a navigation to such a page has started but not committed.
        label = "provider-url"
        self.host.open(label, self.server.url("/other.html"),
                       patterns=[self.server.url("/hang*")], server_url=self.server.url(""),
                       init_script="window.initSaw = typeof window.__BRIDGE__;")
        # The window's own script at document start already finds the bridge.
        self.assertEqual(self.host.eval(label, "return window.initSaw;"), "object")
        refused = ("rejected", "Command upload_file not allowed by ACL")
        target = json.dumps(self.server.url("/hang/next"))
        spoofed = self.host.eval(label, """
            const target = %s;
            const realCall = Function.prototype.call;
            const attempts = [
              () => { Function.prototype.call = function () { return target; }; },
              () => { Object.defineProperty(document, 'URL', { get: () => target }); },
              () => { Object.defineProperty(Document.prototype, 'URL', { get: () => target }); },
            ];
            const outcomes = [];
            for (const attempt of attempts) {
              try { attempt(); } catch (e) {}
              try { outcomes.push(['resolved', await window.__BRIDGE__.core.invoke('upload_file', {})]); }
              catch (e) { outcomes.push(['rejected', e]); }
            }
            Function.prototype.call = realCall;
            return outcomes;""" % target)
        self.assertEqual(spoofed, [list(refused)] * 3)

        during = self.host.eval(label, """
            location.href = %s;
            await new Promise((r) => setTimeout(r, 500));
            try { return ['resolved', await window.__BRIDGE__.core.invoke('upload_file', {})]; }
            catch (e) { return ['rejected', e]; }""" % target)
        self.assertEqual(during, list(refused))
        self.host.eval(label, "window.stop(); return 1;")

        # A same-document URL change is the document's URL.
        moved = self.host.invoke(label, "upload_file", "(history.pushState(null, '', '/hang/x'), {})")
        self.assertNotEqual(moved, refused)
        self.host.close(label)
        self.host.wait_destroyed(label)

    def test_arguments_arrive_intact_inline_and_as_a_sealed_file(self):
        # open_provider puts providerId into the asset request path, so the server sees
        # exactly what the page sent, for a small argument object and one far above the
        # inline limit (an extra member that binding ignores makes it big).
        for size, padding in ((10, 0), (5000, 300_000)):
            with self.subTest(size=size, padding=padding):
                before = len(self.server.recorded())
                provider_id = "p" + "\u00e9" * size
                args = "{providerId: %s, serverUrl: %s, padding: 'x'.repeat(%d)}" % (
                    json.dumps(provider_id), json.dumps(self.server.url("")), padding)
                self.host.invoke("main", "open_provider", args)
                paths = self.server.recorded()[before:]
                self.assertTrue(paths, "no asset request reached the server")
                expected = "/providers/p" + "%C3%A9" * size + "/manifest.json"
                self.assertEqual(paths[0].upper(), expected.upper())

    def test_window_labels(self):
        with self.assertRaises(harness.HostError) as taken:
            self.host.request("open", label="main", url="index.html", builtin=True)
        self.assertIn("already exists", str(taken.exception))
        with self.assertRaises(harness.HostError) as bad:
            self.host.request("open", label="bad label!", url="index.html", builtin=True)
        self.assertIn("invalid window label", str(bad.exception))

    def test_main_window_attributes(self):
        info = self.host.info("main")
        self.assertEqual((info["title"], info["width"], info["height"], info["zoom"]),
                         ("tarvish scraper", 480, 640, 1.0))


if __name__ == "__main__":
    harness.ensure_display()
    unittest.main()
