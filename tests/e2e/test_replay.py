"""tarvish-replay and the publishing gate on the corpus of masked page captures.

The built-in Wise script is replayed on every capture of tests/fixtures/captures, which
must end as expected.json says; a capture whose export button was renamed fails with
download_not_found, and the gate refuses that script and signs one with the new
selector. Each case is one launch of the tool, which runs its captures side by side.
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

with open(os.path.join(CAPTURES, "expected.json")) as _f:
    EXPECTED = json.load(_f)


def replay_binary():
    return os.environ["TARVISH_REPLAY"]


def replay(*args, env=None):
    done = subprocess.run([replay_binary(), *args], capture_output=True, text=True,
                          timeout=400, env=env)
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


class ReplayTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="replay-test-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def test_corpus_captures_yield_the_csv(self):
        """Every capture expected to yield the CSV does so in all three modes, a control
        in a shadow root and a handed-over download included; a capture that links an
        outside host reaches nothing, though the host is reachable from here."""
        outside = OutsideServer()
        self.addCleanup(outside.close)
        probe = os.path.join(self.work, "outside-probe.html")
        with open(probe, "w", encoding="utf-8") as f:
            f.write('<!DOCTYPE html><html><head>'
                    '<meta name="tarvish-capture-path" content="/transactions">'
                    '<link rel="stylesheet" href="%s/style.css"></head><body>'
                    '<img src="%s/pixel.gif"><span data-testid="nav-user"></span>'
                    '<button data-testid="download-button">Download</button>'
                    '<script>fetch("%s/beacon").catch(() => {});</script>'
                    '</body></html>' % (outside.url, outside.url, outside.url))
        # The server answers from here: only the replay's proxy keeps pages from it.
        with harness_urlopen(outside.url + "/reachable") as answer:
            self.assertEqual(answer.status, 200)
        outside.requests.clear()

        names = sorted(n for n, expected in EXPECTED.items() if expected == "csv")
        status, out, err = replay("--builtin", "wise",
                                  *[os.path.join(CAPTURES, n) for n in names], probe)
        self.assertEqual(status, 0, out + err)
        self.assertEqual(outside.requests, [])
        for name in names + ["outside-probe.html"]:
            block = capture_block(out, name)
            for mode in MODES:
                self.assertRegex(block, r"\n  %s +CSV captured; clicked " % mode, block)
            self.assertIn("=> meets the expectation", block)

        shadow = capture_block(out, "shadow-toolbar.html")
        self.assertIn('tv-toolbar >>> div > button:nth-of-type(2) "Download CSV"', shadow)
        handed = capture_block(out, "handed-over-download.html")
        self.assertIn('clicked html > body > main > p:nth-of-type(2) > a "Download statement (CSV)"', handed)
        links = capture_block(out, "outside-links.html")
        self.assertIn("refused outside request: http://tracker.outside.test/pixel.gif", links)
        self.assertIn("refused outside request: http://cdn.outside.test/site.css", links)
        self.assertIn("refused outside request: %s/pixel.gif" % outside.url,
                      capture_block(out, "outside-probe.html"))
        self.assertIn("captures meet the expectation", out.splitlines()[-1])

    def test_corpus_failures_are_reproduced(self):
        """The built-in script on the page whose export button was renamed fails as the
        live run did: download_not_found in every mode, nothing clicked."""
        names = sorted(n for n, expected in EXPECTED.items() if expected != "csv")
        self.assertIn(RENAMED, names)
        for expected in sorted({EXPECTED[n] for n in names}):
            group = [os.path.join(CAPTURES, n) for n in names if EXPECTED[n] == expected]
            status, out, err = replay("--builtin", "wise", "--expect", expected, *group)
            self.assertEqual(status, 0, out + err)
        block = capture_block(out, RENAMED)
        for mode in MODES:
            self.assertRegex(
                block, r"\n  %s +download_not_found: Could not find download button "
                r"\(failed step: download_not_found\); clicked nothing; " % mode, block)


    def test_replays_one_after_another_on_one_display(self):
        """Each replay leaves nothing behind that the next one on the same display waits
        for, as a publisher replays, fixes and replays again."""
        for _ in range(2):
            status, out, err = replay("--builtin", "wise", "--mode", "fetch", "--timeout", "60",
                                      os.path.join(CAPTURES, "transactions.html"))
            self.assertEqual(status, 0, out + err)
            self.assertIn("1 of 1 captures meet the expectation", out)

    def test_without_a_display_it_says_what_it_needs(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        status, out, err = replay("--builtin", "wise", os.path.join(CAPTURES, RENAMED), env=env)
        self.assertEqual(status, 2)
        self.assertIn("needs an\nX or Wayland display", err)
        self.assertIn("xvfb-run", err)
        self.assertEqual(out, "")

    def publish(self, script_text):
        release = os.path.join(self.work, "release")
        folder = os.path.join(release, "providers", "wise")
        os.makedirs(folder)
        with open(os.path.join(folder, "manifest.json"), "w") as f:
            json.dump(WISE_MANIFEST, f)
        with open(os.path.join(folder, "download.js"), "w", encoding="utf-8") as f:
            f.write(script_text)
        captures = os.path.join(self.work, "captures", "wise")
        os.makedirs(captures)
        shutil.copy(os.path.join(CAPTURES, RENAMED), captures)
        out = os.path.join(self.work, "bundle.tar")
        env = dict(os.environ, TARVISH_REPLAY=replay_binary(), TARVISH_SIGN=os.environ["TARVISH_SIGN"])
        done = subprocess.run(
            [PUBLISH, "--captures", os.path.dirname(captures), "--key",
             os.path.join(KEYS, "test-asset-key.pem"), "--version", "3", "--out", out, release],
            capture_output=True, text=True, timeout=400, env=env)
        return done, out

    def test_gate_refuses_the_old_script(self):
        """The replay expects the CSV, fails the capture, and the gate signs nothing."""
        with open(WISE_SCRIPT, encoding="utf-8") as f:
            done, out = self.publish(f.read())
        self.assertNotEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("download_not_found", done.stdout)
        self.assertIn("=> FAILS the expectation: the CSV in every mode", done.stdout)
        self.assertIn("not signed: the script of wise does not yield the CSV", done.stderr)
        self.assertFalse(os.path.exists(out))

    def test_gate_signs_the_fixed_script(self):
        """A script with the new selector captures the CSV on the same capture in all
        three modes, clicking the renamed control, and the gate signs it."""
        script = fixed_script()
        done, out = self.publish(script)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        block = capture_block(done.stdout, RENAMED)
        for mode in MODES:
            self.assertRegex(block, r"\n  %s +CSV captured; clicked "
                             r'button\[data-testid="statement-menu-trigger"\] "Get statement"'
                             % mode, block)
        with tarfile.open(out) as bundle:
            signed = bundle.extractfile("providers/wise/download.js").read().decode("utf-8")
        self.assertEqual(signed, script)


def harness_urlopen(url):
    import urllib.request
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    return opener.open(url, timeout=10)


if __name__ == "__main__":
    harness.run_cases(ReplayTest, timeout=840)
