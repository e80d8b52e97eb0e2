"""The whole export as a person does it, on the shipped binary: type the Upload server's
URL into the Launcher, click the Wise card, sign in on the provider's page in the
Provider window, and find the CSV file and the diagnostics report on the reference
Upload server. Around that road: the fallbacks and refusals a person would meet.

Everything runs on 127.0.0.1: tarvish-upload-server signing with the test key (the
binary under test trusts only that key), the stand-in provider site, and a small
server that answers a manifest without a signature. The status bar and the controls
are found through the accessibility tree; every click and keystroke is a real X
input event."""

import json
import os
import sys
import time
import unittest

import a11y
import harness
from harness import wait_until
from servers import WISE_SCRIPT, UnsignedAssets, UploadServer, manifest_for
from windows import PROVIDER, RED, ShippedBinaryTest

sys.path.insert(0, os.path.join(harness.REPO_ROOT, "tests", "fixtures", "standin"))
import standin_site  # noqa: E402

# From a click on the card to the report: sign-in, two page loads with their 2 s
# delays, and the Wise script's fixed waits (3 + 2 + 2 + 3 s).
ROAD_TIMEOUT = 90


class ProviderRoadTest(ShippedBinaryTest):
    """The steps run in their numbered order on one binary: the second and the third
    need the Provider window that the first one leaves open."""

    @classmethod
    def setUpClass(cls):
        cls.site = standin_site.StandinSite().__enter__()
        cls.server = UploadServer()
        with open(WISE_SCRIPT, "rb") as f:
            cls.wise_script = f.read()
        cls.start_app()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.server.close()
        cls.site.__exit__(None, None, None)

    # --- what a person does -------------------------------------------------------

    def sign_in(self):
        def fields():
            return [n for n in a11y.frame_nodes(self.pid, PROVIDER) if n.role in ("entry", "password text")]

        typed = ("person@example.com", "correct horse")
        # As a person would, look at the form after typing and type again if keys went
        # astray; the password shows as one mark per character.
        for _ in range(3):
            self.assertEqual(len(fields()), 2, "the stand-in sign-in form has two fields")
            for node, text in zip(fields(), typed):
                a11y.click(node)
                time.sleep(0.3)
                harness.key("ctrl+a")
                harness.type_text(text)
            if wait_until(lambda: [len(n.text) for n in fields()] == [len(t) for t in typed]
                          and fields()[0].text == typed[0], 5):
                break
            print("The sign-in form holds %r; typing again" % [n.text for n in fields()],
                  file=sys.stderr)
        button = a11y.wait_for(self.pid, PROVIDER,
                               lambda n: n.role == "push button" and n.name == "Sign in",
                               what="Sign in button")
        a11y.click(button)

    def wait_for_sign_in_form(self):
        a11y.wait_for(self.pid, PROVIDER, lambda n: n.role == "push button" and n.name == "Sign in",
                      timeout=30, what="Sign in button")

    def stderr_lines(self):
        return self.app.stderr_text().splitlines()

    def wait_stderr(self, line, timeout=30):
        self.assertTrue(wait_until(lambda: line in self.stderr_lines(), timeout),
                        "standard error lacks %r:\n%s" % (line, self.app.stderr_text()))

    # --- the road and its turnings ---------------------------------------------------

    def test_1_signed_assets_road_from_click_to_report(self):
        self.server.set_assets(manifest_for(self.site), self.wise_script)
        self.open_wise(self.server.url)
        a11y.wait_status(self.pid, "Opened Wise. Please log in.")
        self.wait_stderr("[wise] Loaded signed download script from server (%d bytes, signature "
                         "verified)" % len(self.wise_script))
        xid = self.provider_window()
        self.assertEqual(harness.window_geometry(xid)[2:], (1024, 768))

        self.wait_for_sign_in_form()
        self.sign_in()
        files = wait_until(lambda: (lambda f: f if any(n.startswith("scrape-diagnostics-wise-")
                                                          for n in f) else None)(self.server.files()),
                           ROAD_TIMEOUT, interval=0.5)
        self.assertTrue(files, "no diagnostics report arrived; server log and stderr:\n%s"
                        % self.app.stderr_text())
        csvs = [n for n in files if n.startswith("wise-transactions-") and n.endswith(".csv")]
        self.assertEqual(len(csvs), 1, sorted(files))
        self.assertEqual(files[csvs[0]], standin_site.CSV_BLOB.encode("utf-8"))

        # With TARVISH_SCREENSHOT_DIR set, keep pictures of both windows for the README.
        shots = os.environ.get("TARVISH_SCREENSHOT_DIR")
        if shots:
            harness.screenshot(self.launcher, os.path.join(shots, "launcher-opened.png"))
            harness.screenshot(xid, os.path.join(shots, "provider-window.png"))

        report_name = next(n for n in files if n.startswith("scrape-diagnostics-wise-"))
        report = json.loads(files[report_name])
        steps = [s["name"] for s in report["steps"]]
        for expected in ("intercept_setup", "navigate", "page_loaded", "find_download",
                         "download_found_selector", "upload_start", "upload_complete",
                         "download_complete", "diagnostics_upload"):
            self.assertIn(expected, steps)
        self.assertTrue(report["url"].startswith(self.site.base_url + "/transactions"))
        # The CSV went out before the report that describes it.
        self.assertLess(int(csvs[0][len("wise-transactions-"):-len(".csv")]),
                        int(report_name[len("scrape-diagnostics-wise-"):-len(".json")]))

    def test_2_unsigned_manifest_is_refused_and_the_open_window_stays(self):
        self.assertTrue(self.provider_windows(), "needs the window of the previous step")
        unsigned = UnsignedAssets(manifest_for(self.site))
        try:
            self.open_wise(unsigned.url)
            a11y.wait_status(self.pid,
                             "Error: Server did not provide a signature for wise/manifest.json")
            shot = harness.capture(self.launcher)
            self.assertGreater(shot.count(RED), 1000, "the status bar is not red-tinted")
            time.sleep(1)
            self.assertTrue(self.provider_windows(), "the open Provider window was closed")
        finally:
            unsigned.close()

    def test_3_relative_manifest_url_closes_the_old_window_and_fails(self):
        self.assertTrue(self.provider_windows(), "needs the window of the first step")
        self.server.set_assets(manifest_for(self.site, url="/login"), self.wise_script)
        self.open_wise(self.server.url)
        a11y.wait_status(self.pid, "Error: relative URL without a base")
        self.assertTrue(wait_until(lambda: not self.provider_windows(), 15),
                        "the old Provider window was not sent a close request")

    def test_4_script_answered_404_runs_the_built_in_script(self):
        self.server.clear()
        self.server.set_assets(manifest_for(self.site), None)
        self.open_wise(self.server.url)
        a11y.wait_status(self.pid, "Opened Wise. Please log in.")
        self.wait_stderr("[wise] Server returned 404 Not Found for script, using built-in")
        self.provider_window()
        self.wait_for_sign_in_form()
        self.sign_in()
        files = wait_until(lambda: (lambda f: f if len(f) >= 2 else None)(self.server.files()),
                           ROAD_TIMEOUT, interval=0.5)
        self.assertTrue(files, "nothing arrived from the built-in script")
        csvs = [n for n in files if n.startswith("wise-transactions-")]
        self.assertEqual([files[n] for n in csvs], [standin_site.CSV_BLOB.encode("utf-8")])
        self.close_provider_windows()

    def test_5_empty_patterns_let_no_page_upload(self):
        self.server.clear()
        quick_script = b"__diag.logStep('noop');"
        self.server.set_assets(manifest_for(self.site, patterns=[]), quick_script)
        self.open_wise(self.server.url)
        a11y.wait_status(self.pid, "Opened Wise. Please log in.")
        self.provider_window()
        self.wait_for_sign_in_form()
        self.sign_in()
        # Signed in, the script runs 2 s after the first poll tick and its report upload
        # is refused at once; give it ample time to have arrived were it allowed.
        a11y.wait_for(self.pid, PROVIDER, lambda n: n.role == "heading" and n.text == "Balances",
                      what="signed-in page")
        time.sleep(6)
        self.assertEqual(self.server.files(), {})
        self.close_provider_windows()

    def test_6_unreachable_server_falls_back_to_built_in_assets(self):
        dead = "http://127.0.0.1:9"
        self.open_wise(dead)
        a11y.wait_status(self.pid, "Opened Wise. Please log in.")
        self.wait_stderr("[wise] Could not reach server (error sending request for url "
                         "(%s/providers/wise/download.js)), using built-in script" % dead)
        self.provider_window()  # Titled "tarvish - Wise", on Wise's (unreachable) login page.
        self.close_provider_windows()

    def test_7_two_quick_clicks_then_every_window_closed_ends_the_process(self):
        self.server.set_assets(manifest_for(self.site), self.wise_script)
        self.open_wise(self.server.url)
        card = self.launcher_node(lambda n: n.role == "push button" and n.name == "Wise",
                                  "Wise card")
        a11y.click(card)  # The second click, right after the first.
        self.assertTrue(wait_until(lambda: self.provider_windows(), 30))
        time.sleep(4)  # Both calls settle: one window remains, or the second reports.
        status = a11y.status_text(self.pid)
        self.assertTrue(status == "Opened Wise. Please log in." or
                        status.startswith("Error: Failed to open window: "), status)
        self.assertLessEqual(len(self.provider_windows()), 1)
        self.assertIsNone(self.app.proc.poll(), "the application ended")

        self.close_provider_windows()
        harness.close_window(self.launcher)
        self.assertEqual(self.app.wait(timeout=30), 0, self.app.stderr_text())


if __name__ == "__main__":
    harness.ensure_display()
    unittest.main(verbosity=2)
