"""tarvish-replay and the publishing gate on the corpus of masked page captures.

The corpus in tests/fixtures/captures is made by the application's own masker from the
stand-in site; it is made again here and must come out as committed. The built-in Wise
script is replayed on every capture and must end as expected.json says: a capture whose
export button was renamed fails with download_not_found, and the gate refuses that
script and signs one with the new selector.

The cases are independent and spend their time in the pages' own waits, so they all
start at once on one display, in setUpClass, and each test waits for its own.
"""

import http.server
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
import unittest
import urllib.request

import harness

CAPTURES = os.path.join(harness.REPO_ROOT, "tests", "fixtures", "captures")
KEYS = os.path.join(harness.REPO_ROOT, "tests", "fixtures", "keys")
WISE_SCRIPT = os.path.join(harness.REPO_ROOT, "scripts", "providers", "wise.js")
PUBLISH = os.path.join(harness.REPO_ROOT, "tools", "publish")
RENAMED = "renamed-export-button.html"
NEW_SELECTOR = '[data-testid="statement-menu-trigger"]'
MODES = ("blob", "fetch", "attachment")
WISE_MANIFEST = {"id": "wise", "name": "Wise", "url": "https://wise.com/login",
                 "match_patterns": ["https://wise.com/*"]}
# Every run of a replay ends within its own time limit (90 s); this is for a hang.
WAIT = 400

sys.path.insert(0, CAPTURES)
import make_captures  # noqa: E402

with open(os.path.join(CAPTURES, "expected.json")) as _f:
    EXPECTED = json.load(_f)


def replay_binary():
    return os.environ["TARVISH_REPLAY"]


def replay(*args, env=None):
    done = subprocess.run([replay_binary(), *args], capture_output=True, text=True,
                          timeout=WAIT, env=env)
    return done.returncode, done.stdout, done.stderr


def capture_block(stdout, name):
    """The lines that tarvish-replay printed for the capture file called `name`."""
    lines = stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if os.path.basename(line.split("  (")[0]) == name)
    block = [lines[start]]
    for line in lines[start + 1:]:
        if not line.startswith("  "):
            break
        block.append(line)
    return "\n".join(block)


def fixed_script():
    """The built-in script with the renamed control's selector first, as a publisher
    would fix it."""
    with open(WISE_SCRIPT, encoding="utf-8") as f:
        text = f.read()
    marker = "const DOWNLOAD_SELECTORS = [\n"
    assert marker in text
    return text.replace(marker, marker + "    '" + NEW_SELECTOR + "',\n")


class OutsideServer:
    """An HTTP server on an address of this namespace that is not loopback: reachable
    from here unless something stops the request. It counts what it is asked."""

    ADDRESS = "10.254.254.1"

    def __init__(self):
        subprocess.run(["ip", "addr", "add", self.ADDRESS + "/32", "dev", "lo"],
                       capture_output=True)
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append(self.path)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((self.ADDRESS, 0), Handler)
        self.url = "http://%s:%d" % (self.ADDRESS, self.server.server_address[1])
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Background:
    """Work started at once and waited for by the test that needs it; what it raised is
    raised there."""

    def __init__(self, work):
        self.value = None
        self.error = None

        def run():
            try:
                self.value = work()
            except BaseException as error:  # handed to the test that waits for it
                self.error = error

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def result(self):
        self.thread.join(WAIT)
        if self.thread.is_alive():
            raise TimeoutError("still running after %d s" % WAIT)
        if self.error is not None:
            raise self.error
        return self.value


class ReplayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="replay-test-")
        cls.outside = OutsideServer()
        cls.probe = os.path.join(cls.work, "outside-probe.html")
        with open(cls.probe, "w", encoding="utf-8") as f:
            f.write('<!DOCTYPE html><html><head>'
                    '<meta name="tarvish-capture-path" content="/transactions">'
                    '<link rel="stylesheet" href="%s/style.css">'
                    '<link rel="stylesheet" href="http://cdn.outside.test/site.css"></head><body>'
                    '<img src="%s/pixel.gif"><span data-testid="nav-user"></span>'
                    '<button data-testid="download-button">Download</button>'
                    '<script>fetch("%s/beacon").catch(() => {});</script>'
                    '</body></html>' % (cls.outside.url, cls.outside.url, cls.outside.url))
        # The server answers from here: only the replay's proxy keeps pages from it.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(cls.outside.url + "/reachable", timeout=10) as answer:
            assert answer.status == 200
        cls.outside.requests.clear()

        captures = [os.path.join(CAPTURES, name) for name in sorted(EXPECTED)]
        cls.corpus = Background(lambda: replay(
            "--builtin", "wise", "--expected", os.path.join(CAPTURES, "expected.json"),
            "--jobs", str(3 * (len(captures) + 1)), *captures, cls.probe))
        cls.remade = Background(make_captures.make_captures)
        cls.gate = Background(cls.publish_old_then_fixed)

    @classmethod
    def tearDownClass(cls):
        for work in (cls.corpus, cls.remade, cls.gate):
            work.thread.join(WAIT)
        cls.outside.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_the_corpus_is_made_by_the_masker_from_the_stand_in_site(self):
        """Made again, every capture and expected.json come out byte for byte as they
        are in the repository."""
        remade = self.remade.result()
        committed = {name: open(os.path.join(CAPTURES, name), "rb").read()
                     for name in sorted(EXPECTED) + ["expected.json"]}
        self.assertEqual(sorted(remade), sorted(committed))
        for name, data in committed.items():
            self.assertEqual(remade[name].decode("utf-8"), data.decode("utf-8"),
                             "%s differs from what make_captures.py makes now: remake the corpus "
                             "as tests/fixtures/captures/README.md says" % name)

    def test_the_built_in_script_meets_each_captures_expectation(self):
        """The CSV in all three modes, a control in a shadow root and a handed-over
        download included; download_not_found in every mode, nothing clicked, on the
        page whose export button was renamed."""
        status, out, err = self.corpus.result()
        self.assertEqual(status, 0, out + err)
        self.assertIn("%d of %d captures meet the expectation" % (len(EXPECTED) + 1, len(EXPECTED) + 1),
                      out.splitlines()[-1])
        for name, expected in EXPECTED.items():
            block = capture_block(out, name)
            for mode in MODES:
                if expected == "csv":
                    self.assertRegex(block, r"\n  %s +CSV captured; clicked " % mode, block)
                else:
                    self.assertRegex(block, r"\n  %s +%s: .*; clicked nothing; " % (mode, expected),
                                     block)
            self.assertIn("=> meets the expectation: " + (
                "the CSV in every mode" if expected == "csv"
                else "the error %s in every mode" % expected), block)

        self.assertIn('tx-toolbar >>> div > button:nth-of-type(2) "Download CSV"',
                      capture_block(out, "shadow-toolbar.html"))
        self.assertIn('clicked a[data-testid="download-button"] "Get statement"',
                      capture_block(out, "handed-over-download.html"))
        renamed = capture_block(out, RENAMED)
        for mode in MODES:
            self.assertRegex(
                renamed, r"\n  %s +download_not_found: Could not find download button "
                r"\(failed step: download_not_found\); clicked nothing; " % mode, renamed)

    def test_a_capture_reaches_nothing_outside(self):
        """A capture that links outside hosts yields the CSV and reaches none of them,
        though one is reachable from here; each refused request is listed."""
        status, out, err = self.corpus.result()
        probe = capture_block(out, "outside-probe.html")
        for mode in MODES:
            self.assertRegex(probe, r"\n  %s +CSV captured; clicked " % mode, probe)
        self.assertEqual(self.outside.requests, [])
        self.assertIn("refused outside request: %s/pixel.gif" % self.outside.url, probe)
        self.assertIn("refused outside request: http://cdn.outside.test/site.css", probe)

    @classmethod
    def publish(cls, folder, script_text):
        """tools/publish on a release of `script_text` and the renamed page's capture."""
        release = os.path.join(folder, "release")
        provider = os.path.join(release, "providers", "wise")
        os.makedirs(provider)
        with open(os.path.join(provider, "manifest.json"), "w") as f:
            json.dump(WISE_MANIFEST, f)
        with open(os.path.join(provider, "download.js"), "w", encoding="utf-8") as f:
            f.write(script_text)
        captures = os.path.join(folder, "captures", "wise")
        os.makedirs(captures)
        shutil.copy(os.path.join(CAPTURES, RENAMED), captures)
        out = os.path.join(folder, "bundle.tar")
        env = dict(os.environ, TARVISH_REPLAY=replay_binary(), TARVISH_SIGN=os.environ["TARVISH_SIGN"])
        done = subprocess.run(
            [PUBLISH, "--captures", os.path.dirname(captures), "--key",
             os.path.join(KEYS, "test-asset-key.pem"), "--version", "3", "--out", out, release],
            capture_output=True, text=True, timeout=WAIT, env=env)
        return done, out

    @classmethod
    def publish_old_then_fixed(cls):
        """As a publisher does: the gate refuses the script, which is then fixed and
        replayed again on the same display."""
        with open(WISE_SCRIPT, encoding="utf-8") as f:
            old = cls.publish(os.path.join(cls.work, "old"), f.read())
        return old, cls.publish(os.path.join(cls.work, "fixed"), fixed_script())

    def test_the_gate_refuses_the_old_script_and_signs_the_fixed_one(self):
        """The old script fails the renamed page's capture and nothing is signed; a
        script with the new selector captures the CSV on it in all three modes, clicking
        the renamed control, and is signed as it is."""
        (old, old_out), (fixed, fixed_out) = self.gate.result()
        self.assertNotEqual(old.returncode, 0, old.stdout + old.stderr)
        self.assertIn("download_not_found", old.stdout)
        self.assertIn("=> FAILS the expectation: the CSV in every mode", old.stdout)
        self.assertIn("not signed: the script of wise does not yield the CSV", old.stderr)
        self.assertFalse(os.path.exists(old_out))

        self.assertEqual(fixed.returncode, 0, fixed.stdout + fixed.stderr)
        block = capture_block(fixed.stdout, RENAMED)
        for mode in MODES:
            self.assertRegex(block, r"\n  %s +CSV captured; clicked "
                             r'button\[data-testid="statement-menu-trigger"\] "Get statement"'
                             % mode, block)
        with tarfile.open(fixed_out) as bundle:
            signed = bundle.extractfile("providers/wise/download.js").read().decode("utf-8")
        self.assertEqual(signed, fixed_script())

    def test_without_a_display_it_says_what_it_needs(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        status, out, err = replay("--builtin", "wise", os.path.join(CAPTURES, RENAMED), env=env)
        self.assertEqual(status, 2)
        self.assertIn("needs an\nX or Wayland display", err)
        self.assertIn("xvfb-run", err)
        self.assertEqual(out, "")


if __name__ == "__main__":
    harness.run_cases(ReplayTest, timeout=840)
