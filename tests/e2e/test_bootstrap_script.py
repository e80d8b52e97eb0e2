"""The Bootstrap script in real WebKitGTK windows: login detection, the diagnostics
harness, the Download script contract and the report that reaches the Upload server.

All windows run side by side; each has its own lane on the recording Upload server."""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.environ["TARVISH_STANDIN_DIR"])

import harness  # noqa: E402
import standin_site  # noqa: E402
from harness import wait_until  # noqa: E402
from script_uploads import fill_script, step_names  # noqa: E402
from servers import UploadRecorder  # noqa: E402

PROVIDER = "standin"
ISO_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
REPORT_KEYS = [
    "provider", "startedAt", "finishedAt", "url", "userAgent", "steps", "errors", "console",
    "navigations", "domSkeleton", "scriptSources", "inlineScripts",
]

# Download scripts, one per window. Each is the body of a plain function.
SCRIPTS = {
    # Synchronous: records every kind of harness entry, returns nothing.
    "sync": r"""
__diag.logStep('no_detail');
__diag.logStep('object_detail', { a: 1 });
__diag.logStep('zero_detail', 0);
__diag.logError('as_error', new Error('bad thing'));
__diag.logError('as_text', 'plain text');
for (let i = 0; i < 150; i++) console.warn('warn ' + i);
history.pushState({ n: 1 }, '');
history.pushState({ n: 2 }, '', '/diag/next');
const msg = (name) => __diag.console.find((r) => r.msg.startsWith('[tarvish:step] ' + name)).msg;
window.seen = {
  noDetail: msg('no_detail'), objectDetail: msg('object_detail'), zeroDetail: msg('zero_detail'),
  errorRecord: __diag.console.find((r) => r.level === 'error'),
  skeleton0: __diag.captureDomSkeleton(0), skeletonNone: __diag.captureDomSkeleton(),
  inline0: __diag.captureInlineScripts(0), inline10: __diag.captureInlineScripts(10),
  userAgent: navigator.userAgent,
  isWindowGlobal: typeof window.__diag + typeof window.SERVER_URL + typeof window.downloadScript,
};
""",
    # A promise: the run waits for it, and sees a popstate on the way.
    "promise": r"""
return (async () => {
  history.pushState({}, '', '/home#one');
  history.back();
  await new Promise((resolve) => setTimeout(resolve, 800));
  __diag.logStep('waited', 'after 800 ms');
  return 'ignored value';
})();
""",
    "syntax": "return (;",
    "throw": "__diag.logStep('before_throw');\nthrow new TypeError('boom');",
    "reject": "return Promise.reject('nope');",
    "never": "window.neverStarted = true;\nreturn new Promise(() => {});",
    "refused": "window.refusedRan = (window.refusedRan || 0) + 1;",
    "gate": "window.gateRan = location.pathname;",
    "already": "",
    # Under a policy without 'unsafe-eval' the script runs; the page itself cannot eval.
    "csp": r"""
let evalError = 'none';
try { Function('return 1'); } catch (e) { evalError = e.name; }
__diag.logStep('under_policy', evalError);
""",
    # Values and a document that make reading them throw: the page's console calls go
    # through, and the report is still built.
    "hostile": r"""
const { proxy, revoke } = Proxy.revocable({}, {});
revoke();
const tagged = { get [Symbol.toStringTag]() { throw new Error('tag'); }, toString: null };
let thrown = 'none';
try {
  console.log('revoked', proxy);
  console.warn(tagged);
  console.error(Object.create(null));
} catch (e) { thrown = String(e); }
window.consoleThrew = thrown;
__diag.logStep('console_done', thrown);
Array.prototype.map = function () { throw new Error('map'); };
Element.prototype.getAttribute = function () { throw new Error('attribute'); };
document.documentElement.removeChild(document.body);
""",
}


class BootstrapScriptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = standin_site.StandinSite().__enter__()
        cls.recorder = UploadRecorder(lanes=True)
        cls.recorder.refuse = lambda lane, name: lane == "refused" and cls.refusing
        cls.refusing = True
        cls.host = harness.TestHost(capture_stderr=False)
        fill = os.environ["TARVISH_SCRIPT_FILL"]
        cls.filled = {
            lane: fill_script(fill, cls.recorder.server_url(lane), PROVIDER, script_text=text)
            for lane, text in SCRIPTS.items()
        }
        pages = {
            "sync": "/diag", "promise": "/home", "syntax": "/home", "throw": "/home",
            "reject": "/home", "never": "/home", "refused": "/home", "gate": "/authorize",
        }
        for lane, path in pages.items():
            cls.open(lane, path, cls.filled[lane])
        cls.strict_site = standin_site.StandinSite(mode="csp").__enter__()
        cls.host.open("csp", cls.strict_site.base_url + "/home", init_script=cls.filled["csp"],
                      patterns=[cls.strict_site.base_url + "/*"],
                      server_url=cls.recorder.server_url("csp"), wait=False)
        cls.open("hostile", "/diag", cls.filled["hostile"])
        # No injected script here: the filled script is run once the page already
        # shows the marker, as when it is injected into a page that is ready.
        cls.open("already", "/home", None)

    @classmethod
    def open(cls, lane, path, init_script):
        cls.host.open(lane, cls.site.base_url + path, init_script=init_script,
                      patterns=[cls.site.base_url + "/*"],
                      server_url=cls.recorder.server_url(lane), wait=False)

    @classmethod
    def tearDownClass(cls):
        cls.host.quit()
        cls.recorder.close()
        cls.site.__exit__()
        cls.strict_site.__exit__()

    def report_of(self, lane):
        reports = self.recorder.wait_for_report(lane, timeout=90)
        self.assertEqual(len(reports), 1, lane)
        return reports[0]

    def test_report_shape_and_harness_records(self):
        upload = self.report_of("sync")
        base = self.site.base_url
        self.assertRegex(upload.filename, r"^scrape-diagnostics-standin-\d{13}\.json$")
        self.assertTrue(upload.data.startswith(b'{\n  "provider": "standin",\n  "startedAt": '))
        report = upload.json()
        self.assertEqual(list(report), REPORT_KEYS)
        self.assertRegex(report["startedAt"], ISO_TIME)
        self.assertRegex(report["finishedAt"], ISO_TIME)
        self.assertLessEqual(report["startedAt"], report["finishedAt"])
        self.assertEqual(report["url"], base + "/diag/next")
        seen = self.host.eval("sync", "return window.seen;")
        self.assertEqual(report["userAgent"], seen["userAgent"])
        self.assertEqual(seen["isWindowGlobal"], "undefinedundefinedundefined")

        self.assertEqual(step_names(report), [
            "init", "logged_in", "download_start", "no_detail", "object_detail", "zero_detail",
            "download_complete", "diagnostics_upload"])
        steps = {step["name"]: step for step in report["steps"]}
        self.assertEqual(list(steps["init"]), ["t", "name", "detail"])
        self.assertEqual(steps["init"]["detail"], "Waiting for login")
        self.assertEqual(steps["logged_in"]["detail"], base + "/diag")
        self.assertEqual(list(steps["no_detail"]), ["t", "name"])
        self.assertEqual(steps["object_detail"]["detail"], {"a": 1})
        self.assertEqual(steps["zero_detail"]["detail"], 0)
        self.assertEqual(steps["download_start"]["detail"], "Injecting download script")
        self.assertEqual(steps["download_complete"]["detail"], "Download script finished")
        self.assertEqual(steps["diagnostics_upload"]["detail"], "Uploading diagnostics")
        # The run starts 2 s after the poll first saw the marker.
        self.assertGreaterEqual(steps["download_start"]["t"] - steps["logged_in"]["t"], 1990)
        self.assertEqual(seen["noDetail"], "[tarvish:step] no_detail ")
        self.assertEqual(seen["objectDetail"], "[tarvish:step] object_detail [object Object]")
        self.assertEqual(seen["zeroDetail"], "[tarvish:step] zero_detail ")

        as_error, as_text = report["errors"]
        self.assertEqual(as_error["name"], "as_error")
        self.assertEqual(as_error["error"], "Error: bad thing")
        self.assertIsInstance(as_error["stack"], str)
        self.assertEqual(as_text, {"t": as_text["t"], "name": "as_text", "error": "plain text"})
        self.assertEqual(list(as_text), ["t", "name", "error"])
        self.assertEqual(seen["errorRecord"]["msg"], "[tarvish:error] as_error Error: bad thing")

        # The last 100 console records in order: warnings 52..149, then the two steps.
        records = report["console"]
        self.assertEqual(len(records), 100)
        self.assertEqual([r["msg"] for r in records[:98]], ["warn %d" % i for i in range(52, 150)])
        self.assertTrue(all(r["level"] == "warn" for r in records[:98]))
        self.assertEqual([r["msg"] for r in records[98:]], [
            "[tarvish:step] download_complete Download script finished",
            "[tarvish:step] diagnostics_upload Uploading diagnostics"])
        self.assertEqual(list(records[0]), ["t", "level", "msg"])

        first, second = report["navigations"]
        self.assertEqual(list(first), ["t", "type"])
        self.assertEqual(first["type"], "pushState")
        self.assertEqual(second["url"], "/diag/next")

        self.assertEqual(report["scriptSources"], [base + "/static/one.js", base + "/static/two.js?v=1"])
        inline = report["inlineScripts"]
        self.assertEqual(len(inline), 3)  # recorder, long one, data block; the empty one dropped
        self.assertTrue(inline[0].startswith("\nwindow.seenConsole"))
        self.assertEqual(inline[1], ("window.longInline = '" + "x" * 600)[:500])
        self.assertEqual(inline[2], '{"data": "block"}')
        self.assertEqual(seen["inline0"], inline)
        self.assertEqual(seen["inline10"][1], "window.lon")

        nav = {"sel": "nav", "children": [{"sel": "span[data-testid=nav-user]"}, {"sel": "a"}]}
        deep = lambda tail: {"sel": "section.", "children": [{"sel": "div", "children": [
            {"sel": "p", "children": [tail]}]}]}
        svg = {"sel": "svg[data-testid=download-icon]", "children": [{"sel": "path"}]}
        scripts = [{"sel": "script"}] * 5
        body = lambda tail: {"sel": "body", "children": [nav, {
            "sel": "div#main.a.b.c[data-testid=x]", "children": [deep(tail), svg]}] + scripts}
        # Depth 5 in the report: span sits at 5, so its one child is "...".
        self.assertEqual(report["domSkeleton"], body({"sel": "span", "children": ["..."]}))
        # 0 and a missing depth mean 4: p sits at 4, its span is "...".
        self.assertEqual(seen["skeleton0"], body("..."))
        self.assertEqual(seen["skeletonNone"], body("..."))

    def test_promise_is_awaited_and_popstate_recorded(self):
        report = self.report_of("promise").json()
        self.assertEqual(step_names(report), [
            "init", "logged_in", "download_start", "waited", "download_complete",
            "diagnostics_upload"])
        waited, complete = report["steps"][3], report["steps"][4]
        self.assertGreaterEqual(complete["t"] - report["steps"][2]["t"], 790)
        self.assertGreaterEqual(complete["t"], waited["t"])
        base = self.site.base_url
        self.assertEqual([(n["type"], n.get("url")) for n in report["navigations"]],
                         [("pushState", "/home#one"), ("popstate", base + "/home")])

    def test_failing_download_scripts_still_report(self):
        expectations = {
            "syntax": ("SyntaxError", True),
            "throw": ("TypeError: boom", True),
            "reject": ("nope", False),
        }
        for lane, (error_text, has_stack) in expectations.items():
            with self.subTest(lane=lane):
                report = self.report_of(lane).json()
                names = step_names(report)
                self.assertNotIn("download_complete", names)
                self.assertEqual(names[-1], "diagnostics_upload")
                [error] = report["errors"]
                self.assertEqual(error["name"], "download_script_error")
                self.assertTrue(error["error"].startswith(error_text), error["error"])
                self.assertEqual("stack" in error, has_stack)
        self.assertIn("before_throw", step_names(self.report_of("throw").json()))

    def test_download_script_runs_under_a_policy_without_eval(self):
        report = self.report_of("csp").json()
        steps = {s["name"]: s for s in report["steps"]}
        self.assertEqual(steps["under_policy"]["detail"], "EvalError")
        self.assertIn("download_complete", steps)
        self.assertEqual(report["errors"], [])

    def test_hostile_values_and_document_never_stop_the_report(self):
        report = self.report_of("hostile").json()
        self.assertEqual(self.host.eval("hostile", "return window.consoleThrew;"), "none")
        msgs = [r["msg"] for r in report["console"]]
        self.assertIn("revoked [value that cannot be shown as text]", msgs)
        self.assertIn("[value that cannot be shown as text]", msgs)
        self.assertIn("[object Object]", msgs)
        self.assertEqual(step_names(report)[-3:],
                         ["console_done", "download_complete", "diagnostics_upload"])
        self.assertEqual(report["domSkeleton"], {"sel": "?"})
        self.assertEqual(report["errors"], [])

    def test_never_settling_script_uploads_nothing(self):
        self.report_of("sync")  # by now the other runs have long finished
        self.assertTrue(self.host.eval("never", "return window.neverStarted === true;"))
        self.assertEqual(self.recorder.of("never"), [])

    def test_refused_report_is_reported_once_and_the_next_load_reports_again(self):
        wait_until(lambda: self.recorder.refused, 30, interval=0.2)
        self.assertEqual([u.lane for u in self.recorder.refused], ["refused"])
        time.sleep(1.0)
        lines = self.host.eval("refused", "return window.seenConsole;")
        failures = [l for l in lines if "[tarvish] Failed to upload diagnostics:" in l]
        self.assertEqual(len(failures), 1, lines)
        self.assertTrue(failures[0].startswith("error: [tarvish] Failed to upload diagnostics: "
                                               "Upload failed (500"), failures[0])
        self.assertEqual(self.recorder.of("refused"), [])

        type(self).refusing = False
        self.host.eval("refused", "location.reload(); return true;")
        report = self.report_of("refused").json()
        self.assertEqual(step_names(report)[:2], ["init", "logged_in"])

    def test_login_only_counts_outside_login_and_auth_paths(self):
        base = self.site.base_url
        for path in ("/authorize", "/login-help", "/account/authorize", "/auth", "/login"):
            with self.subTest(path=path):
                if path != "/authorize":
                    self.host.eval("gate", "location.assign(%r); return true;" % (base + path))
                    time.sleep(0.3)
                self.host.wait_loaded("gate")
                time.sleep(1.6)  # more than one poll tick
                state = self.host.eval(
                    "gate", "return {path: location.pathname, lines: window.seenConsole,"
                    " marker: !!document.querySelector('[data-testid=\"nav-user\"]'),"
                    " injected: !String(history.pushState).includes('[native code]')};")
                self.assertEqual(state["path"], path)
                if path != "/login":
                    self.assertTrue(state["marker"])
                self.assertTrue(state["injected"])
                self.assertFalse([l for l in state["lines"] if "logged_in" in l], state["lines"])
        self.assertEqual(self.recorder.of("gate"), [])

    def test_marker_present_at_injection_counts_at_once(self):
        self.host.wait_loaded("already")
        self.host.eval("already", self.filled["already"] + "\nreturn true;")
        report = self.report_of("already").json()
        self.assertEqual(step_names(report), [
            "init", "already_logged_in", "download_start", "download_complete",
            "diagnostics_upload"])
        already = report["steps"][1]
        self.assertEqual(already["detail"], self.site.base_url + "/home")
        self.assertGreaterEqual(report["steps"][2]["t"] - already["t"], 1990)


if __name__ == "__main__":
    unittest.main(verbosity=2)
