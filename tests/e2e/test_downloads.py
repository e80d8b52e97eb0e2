"""Exports that a provider's site hands over as downloads, on the shipped binary: a blob
link whose click goes through, a link answered as an attachment, a form POST answered
the same way, a data: link, a CSV labelled as Excel and one labelled as octet-stream, a
link and a form aimed at a new tab, a pop-up that starts the download and closes
itself, and statements in UTF-16, Windows-1252 and with ';' separators.
Each arrives on the Upload server byte-exact and exactly once, the person sees it on
the Launcher, the report tells how it was taken, and the program's home folder holds
no copy of it, nor of anything else. Each case prints what the person saw and how long
it took from the click on the card.

Each case is a test of its own, so that ctest can run them side by side: `--list`
prints their names, and one name as the argument runs that case alone."""

import json
import os
import re
import sys
import time

import a11y
import harness
from harness import wait_until
from servers import UploadServer, manifest_for
from windows import ShippedBinaryTest

sys.path.insert(0, os.path.join(harness.REPO_ROOT, "tests", "fixtures", "standin"))
import standin_site  # noqa: E402
import standin_upload  # noqa: E402

UPLOADED = re.compile(r"^Uploaded (wise-transactions-\d{13}\.csv) \((\d+) bytes\) to 127\.0\.0\.1$")
NO_FILES = "Export stopped: No CSV files were captured during download"
# A file that is not sent is named in the run's last outcome.
PDF_NOT_SENT = NO_FILES + ". statement.pdf (a PDF document) was not sent"
CLOSED_MID_DOWNLOAD = ("Export stopped: the window was closed while the site was still sending a "
                       "file; nothing of it was kept or sent")
# Several files from one click, in other encodings: (site mode, the files that must arrive,
# the step that tells how each was taken, their encodings, the end of the last outcome).
ENCODED_CASES = [
    ("encodings", [body for _, _, body in standin_site.ENCODED], "csv_captured_download",
     ["UTF-16LE", "UTF-8", "Windows-1252"], ""),
    ("blobencodings", [body for _, _, body in standin_site.BLOB_ENCODED[:2]], "csv_captured_blob",
     ["UTF-16LE", "Windows-1252"], ". statement.zip (a ZIP archive) was not sent"),
]
OUTCOME_TIMEOUT = 120

# name, site mode, the file that must arrive (None: none may), the step that tells how
# it was taken
CASES = [
    ("blob link clicked through", "blob", standin_site.CSV_BLOB.encode("utf-8"), "csv_captured_blob"),
    ("attachment link", "attachment", standin_site.HANDED_OVER["attachment"][3], "csv_captured_download"),
    ("form POST attachment", "formpost", standin_site.HANDED_OVER["formpost"][3], "csv_captured_download"),
    ("data: link", "dataurl", standin_site.HANDED_OVER["dataurl"][3], "csv_captured_download"),
    ("CSV labelled as Excel", "excel", standin_site.HANDED_OVER["excel"][3], "csv_captured_download"),
    ("CSV as octet-stream", "octet", standin_site.HANDED_OVER["octet"][3], "csv_captured_download"),
    ("PDF attachment only", "pdfonly", None, "download_dropped"),
    ("pop-up download", "popupdl", standin_site.HANDED_OVER["popupdl"][3], "csv_captured_download"),
    ("new tab link", "newtab", standin_site.HANDED_OVER["newtab"][3], "csv_captured_download"),
    ("new tab form POST", "newtabform", standin_site.HANDED_OVER["newtabform"][3],
     "csv_captured_download"),
]
SHOT = "attachment link"


def page_text(data):
    """The file as the page's scripts would read it: UTF-8 without a byte-order mark."""
    return data.decode("utf-8").removeprefix("\ufeff")


class DownloadTest(ShippedBinaryTest):
    @classmethod
    def setUpClass(cls):
        cls.assets = UploadServer()
        cls.start_app()
        cls.seen = []

    @classmethod
    def tearDownClass(cls):
        try:
            cls.app.stop()  # Fails when the binary left a file in its home folder.
        finally:
            cls.assets.close()
            print("\nWhat the person sees (Launcher line, seconds from the click):", file=sys.stderr)
            for name, text, seconds in cls.seen:
                print("  %-26s %6.1f s  %s" % (name, seconds, text), file=sys.stderr)

    def assert_home_untouched(self, name):
        self.assertEqual(harness.new_home_files(self.app.home), [],
                         "%s: a file was left in the home folder" % name)

    def run_case(self, name, mode, expected, step):
        site = standin_site.StandinSite(mode).__enter__()
        upload = standin_upload.StandinUpload("store", self.assets.url)
        try:
            # Signed in already: the run starts on the site's home page.
            self.assets.set_assets(manifest_for(site, url=site.base_url + "/home"), None)
            self.open_wise(upload.url)
            started = time.monotonic()
            a11y.wait_status(self.pid, "Opened Wise. Please log in.")
            xid = self.provider_window()

            def reports():
                return [f for f in upload.stored if f and f[0].startswith("scrape-diagnostics-")]

            def final():
                text = self.status()
                # The accessibility tree may hand over a text still being replaced, so a
                # stopped run is done only at its whole outcome, which the case checks.
                done = UPLOADED.match(text) if expected is not None else text == PDF_NOT_SENT
                return text if done and reports() else None

            text = wait_until(final, OUTCOME_TIMEOUT, interval=0.5)
            seconds = time.monotonic() - started
            self.assertTrue(text, "%s: no outcome on the Launcher; it shows %r" % (name, self.status()))
            self.seen.append((name, text, seconds))
            time.sleep(3)  # Anything sent twice would have arrived by now.
            csvs = [f for f in upload.stored if f and f[0].endswith(".csv")]
            [report] = [json.loads(f[1]) for f in reports()]
            steps = [s for s in report["steps"] if s["name"] == step]
            if expected is None:
                self.assertEqual(text, PDF_NOT_SENT)
                # The bar goes on to tell of the masked copy of the page.
                self.assertTrue(wait_until(lambda: self.bar_text().startswith(text), 10),
                                "%s: the Provider window's bar shows %r" % (name, self.bar_text()))
                self.assertEqual(csvs, [])
                path, content_type, _, body = standin_site.HANDED_OVER[mode]
                self.assertEqual([s["detail"] for s in steps], [
                    {"url": site.base_url + path, "type": content_type, "size": len(body)}])
            else:
                self.assertEqual([f[1] for f in csvs], [expected], "%s: not exactly once" % name)
                self.assertEqual(UPLOADED.match(text).group(1), csvs[0][0])
                self.assertEqual(int(UPLOADED.match(text).group(2)), len(expected))
                self.assertTrue(wait_until(lambda: self.bar_text() == text, 10),
                                "%s: the Provider window's bar shows %r" % (name, self.bar_text()))
                self.assertEqual(report["errors"], [])
                self.assertEqual(len(steps), 1, [s["name"] for s in report["steps"]])
                if step == "csv_captured_download":
                    content = page_text(expected)
                    detail = steps[0]["detail"]
                    self.assertEqual(detail["bytes"], len(content.encode("utf-16-le")) // 2)
                    self.assertEqual(detail["firstLine"], content.split("\n")[0][:100])
                    if mode == "dataurl":
                        self.assertTrue(detail["url"].startswith("data:text/csv;charset=utf-8,"))
                    else:
                        self.assertEqual(detail["url"], site.base_url + standin_site.HANDED_OVER[mode][0])
            self.assert_home_untouched(name)
            shots = os.environ.get("TARVISH_SCREENSHOT_DIR")
            if shots and name == SHOT:
                harness.screenshot(self.launcher, os.path.join(shots, "download-launcher.png"))
                harness.screenshot(xid, os.path.join(shots, "download-provider.png"))
            self.close_provider_windows()
        finally:
            upload.close()
            site.__exit__(None, None, None)

    def test_statements_in_other_encodings_arrive_unchanged(self):
        """Several files from one click, handed over as downloads or made by the page as
        blobs: each CSV arrives once with its bytes as the site made them, whatever its
        encoding; the last outcome, on both lines, names every file sent and the one that
        was not."""
        for mode, bodies, step, encodings, end in ENCODED_CASES:
            with self.subTest(mode=mode):
                self.run_encoded(mode, bodies, step, encodings, end)

    def run_encoded(self, mode, bodies, step, encodings, end):
        site = standin_site.StandinSite(mode).__enter__()
        upload = standin_upload.StandinUpload("store", self.assets.url)
        try:
            self.assets.set_assets(manifest_for(site, url=site.base_url + "/home"), None)
            self.open_wise(upload.url)
            started = time.monotonic()
            a11y.wait_status(self.pid, "Opened Wise. Please log in.")
            self.provider_window()

            def csvs():
                return [f for f in upload.stored if f and f[0].endswith(".csv")]

            def outcome():
                # Every file, in the order the server took them.
                return ("Uploaded " + " and ".join(
                    ", ".join("%s (%d bytes)" % (f[0], len(f[1])) for f in csvs()).rsplit(", ", 1))
                    + " to 127.0.0.1" + end)

            def done():
                reports = [f for f in upload.stored if f and f[0].startswith("scrape-diagnostics-")]
                return reports and self.status().startswith("Uploaded ")

            self.assertTrue(wait_until(done, OUTCOME_TIMEOUT, interval=0.5),
                            "%s: no outcome; the Launcher shows %r" % (mode, self.status()))
            self.seen.append((mode, self.status(), time.monotonic() - started))
            time.sleep(3)  # Anything sent twice would have arrived by now.
            self.assertEqual(sorted(f[1] for f in csvs()), sorted(bodies))
            self.assertEqual(self.status(), outcome())
            self.assertTrue(wait_until(lambda: self.bar_text() == outcome(), 10),
                            "%s: the Provider window's bar shows %r" % (mode, self.bar_text()))
            [report] = [json.loads(f[1]) for f in upload.stored
                        if f and f[0].startswith("scrape-diagnostics-")]
            self.assertEqual(report["errors"], [])
            captured = [s["detail"] for s in report["steps"] if s["name"] == step]
            self.assertEqual(sorted(d.get("encoding", "UTF-8") for d in captured), encodings)
            self.assert_home_untouched(mode)
            self.close_provider_windows()
        finally:
            upload.close()
            site.__exit__(None, None, None)

    def test_a_page_outside_the_patterns_keeps_nothing(self):
        site = standin_site.StandinSite("attachment").__enter__()
        upload = standin_upload.StandinUpload("store", self.assets.url)
        try:
            # The transactions page is not one the export may use.
            self.assets.set_assets(manifest_for(site, url=site.base_url + "/home",
                                                patterns=[site.base_url + "/home"]), None)
            self.open_wise(upload.url)
            a11y.wait_status(self.pid, "Opened Wise. Please log in.")
            self.provider_window()
            self.assertTrue(wait_until(lambda: site.server.handed_over, 60),
                            "the script never asked for the export")
            time.sleep(3)
            self.assertEqual([f for f in upload.stored if f and f[0].endswith(".csv")], [])
            self.assert_home_untouched("page outside the patterns")
            self.close_provider_windows()
        finally:
            upload.close()
            site.__exit__(None, None, None)

    def test_a_window_closed_mid_download_keeps_nothing(self):
        site = standin_site.StandinSite("stalled").__enter__()
        upload = standin_upload.StandinUpload("store", self.assets.url)
        try:
            self.assets.set_assets(manifest_for(site, url=site.base_url + "/home"), None)
            self.open_wise(upload.url)
            a11y.wait_status(self.pid, "Opened Wise. Please log in.")
            self.provider_window()
            self.assertTrue(wait_until(lambda: site.server.handed_over, 60),
                            "the script never asked for the export")
            time.sleep(1)  # Half the file has arrived in the private folder.
            self.close_provider_windows()
            # What is true: the file was still coming, and none of it went anywhere.
            a11y.wait_status(self.pid, CLOSED_MID_DOWNLOAD)
            time.sleep(2)
            self.assertEqual([f for f in upload.stored if f and f[0].endswith(".csv")], [])
            self.assert_home_untouched("window closed mid-download")
            # Nor does any part of it stay in the private folder.
            left = []
            for base in (os.environ.get("XDG_RUNTIME_DIR"), "/dev/shm", "/tmp"):
                if base and os.path.isdir(base):
                    for folder in os.listdir(base):
                        if folder.startswith("tarvish-downloads-%d-" % self.pid):
                            for root, _, files in os.walk(os.path.join(base, folder)):
                                left += [os.path.join(root, name) for name in files]
            self.assertEqual(left, [])
        finally:
            upload.close()
            site.__exit__(None, None, None)


harness.add_case_tests(DownloadTest, CASES, "arrives once, and no copy stays")


if __name__ == "__main__":
    harness.run_cases(DownloadTest, timeout=840)
