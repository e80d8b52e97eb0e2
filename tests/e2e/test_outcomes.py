"""What a person sees at the end of every export, on the shipped binary: the stand-in
provider site and a stand-in Upload server each behave like a real one in some way,
and every run ends with the file byte-exact on the server or a named failure, shown in
the Provider window's own status bar and on the Launcher's status line, within a
bounded time and without a reload loop.

Each case is a test of its own, so that ctest can run them side by side: `--list`
prints their names, and one name as the argument runs that case alone (no argument
runs them all). Each case prints what the person saw and how long it took from the
click on the card."""

import contextlib
import os
import re
import sys
import time

import a11y
import harness
from harness import wait_until
from servers import UploadServer, manifest_for
from windows import CLOSED, GREEN, PROVIDER, RED, ShippedBinaryTest

sys.path.insert(0, os.path.join(harness.REPO_ROOT, "tests", "fixtures", "standin"))
import standin_site  # noqa: E402
import standin_upload  # noqa: E402

UPLOADED = re.compile(r"^Uploaded (wise-transactions-\d{13}\.csv) \(([\d.]+)[ \xa0](bytes|kB)\) to 127\.0\.0\.1$")
SIGNED_OUT = "You were signed out before the export finished. Sign in again to export."
NO_SCRIPT = "Your server has no Wise script; using the built-in one. "
LOG_IN = "Log in to Wise. The export starts once you are signed in."
# The text a page's confirm() or alert() puts in the bar while it waits.
DIALOG = "The page is waiting for your answer"
# The HTML page of a proxy's error answer shows as its status line only.
HTML_413 = re.compile(r"^Export stopped: wise-transactions-\d{13}\.csv: Upload failed \(413 [A-Za-z ]+\)$")
CSV_OF_MODE = {"shadow": standin_site.CSV_SHADOW.encode("utf-8"),
               "generate": standin_site.CSV_GENERATED, "trickle": standin_site.CSV_TRICKLE}
# What the bar adds after a failure about the masked copy of the page.
CAPTURE_NEWS = ("A masked copy of this page went to your server for diagnosis.",
                "The masked copy of this page was not sent: ")

# name, site mode (the provider's pages behave like a real site in some way), upload
# mode (the Upload server behaves like a real one, or misbehaves), what the Launcher
# line ends with: "uploaded" or the start of a failure text
CASES = [
    ("strict policy", "csp", "store", "uploaded"),
    ("locale redirect", "locale", "store", "uploaded"),
    ("late control", "slowcontrol", "store", "uploaded"),
    ("navigating link", "applink", "store",
     "Export stopped: The page navigated away 3 times before the export could finish"),
    ("server refuses", "blob", "reject",
     "Export stopped: wise-transactions-"),
    ("web component toolbar", "shadow", "store", "uploaded"),
    ("session expired", "expire", "store", "Export stopped: " + SIGNED_OUT),
    ("upload redirected", "blob", "redirect", "Export stopped: wise-transactions-"),
    ("error with a huge body", "blob", "hugeerror", "Export stopped: wise-transactions-"),
    ("server never answers", "blob", "silent", "Export stopped: wise-transactions-"),
    ("error body stalls", "blob", "stallerror", "Export stopped: wise-transactions-"),
    ("proxy's HTML 413", "blob", "htmlerror", "Export stopped: wise-transactions-"),
    ("server went down", "blob", "gone", "Export stopped: the connection to 127.0.0.1:"),
    ("slow session check", "slowsession", "store", "uploaded"),
    ("statement prepared later", "generate", "store", "uploaded"),
    ("slow download", "trickle", "store", "uploaded"),
]
# While a slow download comes, the bar says how far it is.
PREPARING = re.compile(r"^The site is preparing the file \(\d[\d.]*[ \xa0](bytes|kB) so far\)\u2026$")
WATCH_BAR = ("trickle",)
# From the click to the outcome: the page loads and the script's fixed waits take
# about 20 s; a server that stops answering is given up after a minute without a byte.
OUTCOME_TIMEOUT = 240
SHOTS = {"strict policy": "outcome-uploaded", "server refuses": "outcome-upload-failed",
         "navigating link": "outcome-export-stopped"}


class OutcomeTest(ShippedBinaryTest):
    @classmethod
    def setUpClass(cls):
        cls.assets = UploadServer()
        cls.start_app()
        cls.seen = []

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.assets.close()
        print("\nWhat the person sees (Launcher line, seconds from the click):", file=sys.stderr)
        for name, text, seconds in cls.seen:
            print("  %-24s %6.1f s  %s" % (name, seconds, text), file=sys.stderr)

    @contextlib.contextmanager
    def standins(self, site_mode, upload_mode=None):
        """The stand-in site in `site_mode` and, when named, a stand-in Upload server in
        `upload_mode`, both gone when the case ends."""
        with standin_site.StandinSite(site_mode) as site:
            if upload_mode is None:
                yield site, None
                return
            upload = standin_upload.StandinUpload(upload_mode, self.assets.url)
            try:
                yield site, upload
            finally:
                upload.close()

    def run_case(self, name, site_mode, upload_mode, expected):
        with self.standins(site_mode, upload_mode) as (site, upload):
            # Signed in already: the run starts on the site's home page.
            started = self.open_on(site, upload)
            xid = harness.find_window(PROVIDER, pid=self.pid)
            self.assertEqual(harness.window_geometry(xid)[2:], (1024, 768))

            launcher_lines = []
            bar_lines = []

            def final():
                text = self.status()
                if text and (not launcher_lines or launcher_lines[-1] != text):
                    launcher_lines.append(text)
                if site_mode in WATCH_BAR:
                    bar = self.bar_text()
                    if bar and (not bar_lines or bar_lines[-1] != bar):
                        bar_lines.append(bar)
                if expected == "uploaded":
                    # The report follows the file; it adds nothing when all went well.
                    done = UPLOADED.match(text) and any(
                        f and f[0].startswith("scrape-diagnostics-") for f in upload.stored)
                    return text if done else None
                return text if text.startswith("Export stopped") else None

            text = wait_until(final, OUTCOME_TIMEOUT, interval=0.5)
            seconds = time.monotonic() - started
            self.assertTrue(text, "%s: no outcome on the Launcher; it shows %r" % (name, self.status()))
            self.seen.append((name, text, seconds))
            if site_mode in WATCH_BAR:
                self.assertTrue([b for b in bar_lines if PREPARING.match(b)], bar_lines)
            if expected == "uploaded":
                self.assertTrue(wait_until(lambda: self.bar_text() == text, 10),
                                "%s: the Provider window's bar shows %r" % (name, self.bar_text()))
            else:
                # A failed run sends a masked copy of its page; the bar adds what became of
                # it, at once unless the server keeps the upload waiting.
                self.assertTrue(wait_until(lambda: (self.bar_text() or "").startswith(text), 10),
                                "%s: the Provider window's bar shows %r" % (name, self.bar_text()))
                if upload_mode not in ("silent", "stallerror"):
                    self.assertTrue(wait_until(lambda: (self.bar_text() or "").startswith(text) and any(
                        news in self.bar_text() for news in CAPTURE_NEWS), 20),
                        "%s: the Provider window's bar shows %r" % (name, self.bar_text()))
            shot = harness.capture(self.launcher)
            if expected == "uploaded":
                filename = UPLOADED.match(text).group(1)
                csv = CSV_OF_MODE.get(site_mode, standin_site.CSV_BLOB.encode("utf-8"))
                self.assertEqual([f[1] for f in upload.stored if f and f[0] == filename], [csv])
                # Exactly once, and no failure was shown before the success.
                time.sleep(3)
                self.assertEqual([f[1] for f in upload.stored if f and f[0].endswith(".csv")], [csv])
                self.assertEqual([t for t in launcher_lines if t.startswith("Export stopped")], [])
                size, unit = UPLOADED.match(text).group(2, 3)
                self.assertEqual(size, str(len(csv)) if unit == "bytes" else "%.1f" % (len(csv) / 1000))
                self.assertGreater(shot.count(GREEN), 1000, "the status line is not green-tinted")
            else:
                self.assertTrue(text.startswith(expected), text)
                if upload_mode == "htmlerror":
                    self.assertRegex(text, HTML_413)
                self.assertGreater(shot.count(RED), 1000, "the status line is not red-tinted")
                self.assertFalse([f for f in upload.stored
                                  if f and f[0].startswith("wise-transactions-")])
            shots = os.environ.get("TARVISH_SCREENSHOT_DIR")
            if shots and name in SHOTS:
                harness.screenshot(self.launcher, os.path.join(shots, SHOTS[name] + "-launcher.png"))
                harness.screenshot(xid, os.path.join(shots, SHOTS[name] + "-provider.png"))
            # No reload loop: nothing more goes to the server once the outcome is shown.
            posts = len(upload.posts())
            time.sleep(4)
            self.assertEqual(len(upload.posts()), posts, "%s: uploads went on" % name)
            # Closing after the outcome changes nothing on the Launcher.
            self.close_provider_windows()
            time.sleep(0.5)
            self.assertEqual(self.status(), text)

    def test_window_closed_before_the_export_says_so(self):
        with self.standins("blob") as (site, _):
            self.assets.set_assets(manifest_for(site), None)  # the sign-in page
            self.open_wise(self.assets.url)
            a11y.wait_status(self.pid, "Opened Wise. Please log in.")
            harness.find_window(PROVIDER, pid=self.pid)
            # The server has the manifest but no script: the bar says which script runs.
            self.assertTrue(wait_until(lambda: self.bar_text() == NO_SCRIPT + LOG_IN, 15),
                            self.bar_text())
            self.close_provider_windows()
            a11y.wait_status(self.pid, CLOSED)

    def sign_in(self):
        """As a person at the keyboard would: into the page, Tab to the e-mail field, type,
        Tab to the password, type, Return. (The accessibility tree of a page in a
        window opened after many others may never come up.)"""
        xid = harness.find_window(PROVIDER, pid=self.pid)
        harness.click(xid, 700, 600)  # a blank part of the sign-in page
        time.sleep(0.5)
        harness.key("Tab")
        time.sleep(0.2)
        harness.type_text("person@example.com")
        harness.key("Tab")
        time.sleep(0.2)
        harness.type_text("correct horse")
        harness.key("Return")

    def open_on(self, site, upload):
        self.assets.set_assets(manifest_for(site, url=site.base_url + "/home"), None)
        self.open_wise(upload.url)
        started = time.monotonic()
        a11y.wait_status(self.pid, "Opened Wise. Please log in.")
        xid = harness.find_window(PROVIDER, pid=self.pid)
        harness.move_window(xid, 500, 0)
        return started

    def wait_launcher(self, predicate, what, timeout=OUTCOME_TIMEOUT):
        text = wait_until(lambda: (lambda t: t if predicate(t) else None)(self.status()),
                          timeout, interval=0.5)
        self.assertTrue(text, "%s: the Launcher shows %r" % (what, self.status()))
        return text

    def test_signed_out_then_the_next_sign_in_exports(self):
        with self.standins("expire", "store") as (site, upload):
            started = self.open_on(site, upload)
            text = self.wait_launcher(lambda t: t == "Export stopped: " + SIGNED_OUT, "signed out")
            self.seen.append(("signed out", text, time.monotonic() - started))
            self.assertTrue(wait_until(lambda: (self.bar_text() or "").startswith(text), 10),
                            self.bar_text())
            # The sign-in page is in front of the person; signing in again starts a run
            # that goes to the transactions page and exports.
            again = time.monotonic()
            self.sign_in()
            text = self.wait_launcher(lambda t: UPLOADED.match(t) is not None, "after signing in")
            self.seen.append(("signed in again", text, time.monotonic() - again))
            self.assertEqual([f[1] for f in upload.stored if f and f[0] == UPLOADED.match(text).group(1)],
                             [standin_site.CSV_BLOB.encode("utf-8")])
            self.close_provider_windows()

    def test_a_waiting_page_dialog_shows_on_the_bar(self):
        with self.standins("confirm", "store") as (site, upload):
            started = self.open_on(site, upload)
            self.assertTrue(wait_until(lambda: self.bar_text() == DIALOG, 30), self.bar_text())
            self.seen.append(("page dialog", self.bar_text(), time.monotonic() - started))
            # The engine's dialog holds the keyboard focus on its OK button.
            xid = harness.find_window(PROVIDER, pid=self.pid)
            harness.xdotool("mousemove", "--window", xid, 500, 400)
            time.sleep(0.3)
            harness.key("Return")
            # Answered: the bar says again what it said before the dialog, then goes on.
            self.assertTrue(wait_until(lambda: self.bar_text() != DIALOG, 15), self.bar_text())
            self.assertEqual(self.bar_text(), NO_SCRIPT + LOG_IN)
            self.wait_launcher(lambda t: UPLOADED.match(t) is not None, "after the dialog")
            self.close_provider_windows()

    def test_closed_window_with_an_upload_on_its_way_says_uploading(self):
        with self.standins("blob", "slowstore") as (site, upload):
            started = self.open_on(site, upload)
            self.assertTrue(wait_until(lambda: upload.posts(), OUTCOME_TIMEOUT), "no upload came")
            self.close_provider_windows()
            a11y.wait_status(self.pid, "Uploading\u2026")
            self.seen.append(("closed while uploading", "Uploading\u2026", time.monotonic() - started))
            text = self.wait_launcher(lambda t: t != "Uploading\u2026", "after the upload", 60)
            self.seen.append(("closed while uploading", text, time.monotonic() - started))
            self.assertRegex(text, UPLOADED)


harness.add_case_tests(OutcomeTest, CASES, "ends in an outcome the person sees")


if __name__ == "__main__":
    harness.run_cases(OutcomeTest, timeout=840)
