"""The built-in Wise Download script under the Bootstrap script, in real WebKitGTK
windows on the stand-in provider site, with a recording Upload server.

Each export mode runs in its own window, all side by side, since one flow takes about
12 seconds of fixed waits."""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.environ["TARVISH_STANDIN_DIR"])

import harness  # noqa: E402
import standin_site as site_data  # noqa: E402
from script_uploads import fill_script, step_names  # noqa: E402
from servers import UploadRecorder, is_capture, is_report  # noqa: E402

CSV_NAME = re.compile(r"^wise-transactions-\d{13}\.csv$")
FLOW = ["intercept_setup", "navigate", "page_loaded", "find_download", "dom_snapshot"]
UPLOAD_TAIL = ["upload_start", "upload_complete", "download_complete", "diagnostics_upload"]

# Lane -> the page the window opens on.
LANES = {
    "login": "/login?mode=blob",
    "fetch": "/transactions?mode=fetch",
    "nonascii": "/transactions?mode=nonascii",
    "pushstate": "/transactions?mode=pushstate",
    "text": "/transactions?mode=text",
    "none": "/transactions?mode=none",
    "late": "/transactions?mode=late",
    "mixed": "/transactions?mode=mixed",
}
# Lanes on a site of their own, whose every page behaves in the lane's mode.
SITE_LANES = ("csp", "locale", "applink", "slowcontrol", "shadow", "expire")


def subsequence(names, wanted):
    it = iter(names)
    return all(name in it for name in wanted)


class WiseScriptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = site_data.StandinSite().__enter__()
        cls.recorder = UploadRecorder(lanes=True)
        refused = []

        def refuse_first_mixed_csv(lane, filename):
            if lane == "mixed" and filename.endswith(".csv") and not refused:
                refused.append(filename)
                return True
            return False

        cls.recorder.refuse = refuse_first_mixed_csv
        cls.host = harness.TestHost(capture_stderr=False)
        fill = os.environ["TARVISH_SCRIPT_FILL"]
        cls.mode_sites = {mode: site_data.StandinSite(mode).__enter__() for mode in SITE_LANES}
        lanes = [(lane, cls.site.base_url, path) for lane, path in LANES.items()]
        lanes += [(lane, cls.mode_sites[lane].base_url, "/home") for lane in SITE_LANES]
        for lane, base, path in lanes:
            server_url = cls.recorder.server_url(lane)
            cls.host.open(lane, base + path,
                          init_script=fill_script(fill, server_url, "wise", builtin="wise"),
                          patterns=[base + "/*"], server_url=server_url, wait=False)
        # A person signs in: the form posts, the site answers with the home page.
        cls.host.wait_loaded("login")
        cls.host.eval("login", "document.querySelector('[name=email]').value = 'pat@example.com';"
                      "document.querySelector('[name=password]').value = 'secret';"
                      "setTimeout(() => document.getElementById('sign-in').click(), 0);"
                      "return true;")

    @classmethod
    def tearDownClass(cls):
        cls.host.quit()
        cls.recorder.close()
        cls.site.__exit__()
        for site in cls.mode_sites.values():
            site.__exit__()

    def script_uploads(self, lane):
        """What the page's scripts sent on the lane, without the native side's masked copy
        of a failed run's page."""
        return [u for u in self.recorder.of(lane) if not is_capture(u)]

    def finished(self, lane, timeout=90):
        """The lane's uploads once its report has arrived: (csv uploads, report)."""
        reports = self.recorder.wait_for_report(lane, timeout)
        self.assertEqual(len(reports), 1, lane)
        uploads = self.script_uploads(lane)
        self.assertIs(uploads[-1], reports[0], "the report comes last")
        return [u for u in uploads if not is_report(u)], reports[0].json()

    def assert_one_csv(self, lane, expected_text, found_step):
        csvs, report = self.finished(lane)
        self.assertEqual(len(csvs), 1, lane)
        self.assertRegex(csvs[0].filename, CSV_NAME)
        self.assertEqual(csvs[0].data, expected_text.encode("utf-8"))
        names = step_names(report)
        self.assertTrue(subsequence(names, FLOW + [found_step] + UPLOAD_TAIL), names)
        self.assertEqual(names[-4:], UPLOAD_TAIL)
        self.assertEqual(report["errors"], [])
        steps = {s["name"]: s for s in report["steps"]}
        self.assertEqual(steps["upload_complete"]["detail"], {"name": csvs[0].filename})
        self.assertEqual(steps["upload_start"]["detail"]["name"], csvs[0].filename)
        return report, steps

    def test_login_then_blob_export(self):
        report, steps = self.assert_one_csv("login", site_data.CSV_BLOB, "download_found_selector")
        base = self.site.base_url
        # This report is from the transactions page that the first run went to.
        self.assertEqual(step_names(report)[:2], ["init", "logged_in"])
        self.assertEqual(steps["page_loaded"]["detail"], {"url": base + "/transactions", "title": "Transactions"})
        self.assertEqual(steps["download_found_selector"]["detail"], {
            "selector": '[data-testid="download-button"]', "text": "Get statement", "tag": "BUTTON"})
        self.assertEqual(steps["blob_created"]["detail"]["type"], "text/csv")
        self.assertEqual(steps["blob_created"]["detail"]["size"], len(site_data.CSV_BLOB))
        self.assertTrue(steps["blob_created"]["detail"]["url"].startswith("blob:" + base + "/"))
        self.assertEqual(steps["download_link_click"]["detail"], {
            "href": steps["blob_created"]["detail"]["url"], "download": "statement.csv", "text": "save"})
        self.assertEqual(steps["csv_captured_blob"]["detail"], {
            "bytes": len(site_data.CSV_BLOB), "firstLine": "Date,Description,Amount,Currency"})
        self.assertEqual(steps["dom_snapshot"]["detail"]["sel"], "body")

    def test_fetch_export(self):
        _, steps = self.assert_one_csv("fetch", site_data.CSV_FETCH, "download_found_selector")
        self.assertEqual(steps["download_found_selector"]["detail"]["selector"], '[aria-label*="Export"]')
        self.assertEqual(steps["fetch"]["detail"], {
            "url": "/export/statement.csv", "status": 200, "contentType": "text/csv; charset=utf-8"})
        self.assertEqual(steps["csv_captured_fetch"]["detail"]["firstLine"], "ID,Date,Amount")

    def test_non_ascii_crlf_export_arrives_byte_exact(self):
        _, steps = self.assert_one_csv("nonascii", site_data.CSV_NONASCII, "download_found_selector")
        captured = steps["csv_captured_fetch"]["detail"]
        utf16_units = len(site_data.CSV_NONASCII.encode("utf-16-le")) // 2
        self.assertEqual(captured["bytes"], utf16_units)
        self.assertLess(captured["bytes"], len(site_data.CSV_NONASCII.encode("utf-8")))
        self.assertEqual(captured["firstLine"], "Date,Description,Amount\r")

    def test_export_after_push_state(self):
        report, _ = self.assert_one_csv("pushstate", site_data.CSV_BLOB, "download_found_selector")
        self.assertEqual([(n["type"], n.get("url")) for n in report["navigations"]],
                         [("pushState", "/transactions/all")])

    def test_control_found_by_text(self):
        _, steps = self.assert_one_csv("text", site_data.CSV_TEXT, "download_found_text")
        self.assertEqual(steps["download_found_text"]["detail"], {"text": "DOWNLOAD CSV", "tag": "DIV"})
        # A blob without a type that holds a comma and a line feed is captured.
        self.assertEqual(steps["blob_created"]["detail"]["type"], "")

    def test_no_control_reports_candidates_and_uploads_nothing(self):
        csvs, report = self.finished("none")
        self.assertEqual(csvs, [])
        names = step_names(report)
        self.assertNotIn("upload_start", names)
        [not_found] = [s for s in report["steps"] if s["name"] == "download_not_found"]
        candidates = not_found["detail"]["candidates"]
        self.assertEqual(len(candidates), 30)
        self.assertEqual(candidates[0], {"tag": "A", "text": "home"})
        self.assertEqual(candidates[1], {"tag": "A", "text": "help topic 0"})
        self.assertEqual([(e["name"], e["error"]) for e in report["errors"]],
                         [("download_not_found", "Could not find download button")])
        self.assertEqual(names[-2:], ["download_complete", "diagnostics_upload"])

    def test_late_capture_is_waited_for_and_uploaded_once(self):
        reports = self.recorder.wait_for_report("late", 90)
        self.assertEqual(len(reports), 1)
        report = reports[0].json()
        # The click brought nothing for 5 s; the run waited, and the blob made 6 s after
        # the click is the run's file.
        self.assertIn("csv_captured_blob", step_names(report))
        self.assertEqual(report["errors"], [])
        # The page's click on its link also hands the file over as a download; the same
        # text goes out once.
        time.sleep(3)
        uploads = self.script_uploads("late")
        csvs = [u for u in uploads if not is_report(u)]
        self.assertEqual([u.data for u in csvs], [site_data.CSV_LATE.encode("utf-8")])
        self.assertRegex(csvs[0].filename, r"^wise-transactions-\d{13}\.csv$")
        self.assertLess(uploads.index(csvs[0]), uploads.index(reports[0]))

    def test_mixed_exports_and_a_refused_upload(self):
        csvs, report = self.finished("mixed")
        steps = report["steps"]
        blobs = [s["detail"] for s in steps if s["name"] == "blob_created"]
        self.assertEqual([(b["type"], b["size"]) for b in blobs[:2]],
                         [("application/pdf", len("%PDF-1.4 a,b\n")), ("text/csv", len("no comma here\n"))])
        # Only the fetch of the export URL and the last blob were captured.
        fetches = [s["detail"]["url"] for s in steps if s["name"] == "fetch"]
        self.assertEqual(fetches, ["/api/Transactions", "", "/export/statement.csv"])
        captured = [s["name"] for s in steps if s["name"].startswith("csv_captured")]
        # The saved blob is also handed over as a download, which is reported and, being
        # the same export, not sent again.
        self.assertEqual(sorted(captured),
                         ["csv_captured_blob", "csv_captured_download", "csv_captured_fetch"])
        self.assertLess(captured.index("csv_captured_fetch"), captured.index("csv_captured_blob"))

        starts = [s["detail"]["name"] for s in steps if s["name"] == "upload_start"]
        self.assertEqual(len(starts), 2)
        [failure] = report["errors"]
        self.assertEqual(failure["name"], "upload_failed")
        self.assertEqual(failure["error"],
                         starts[0] + ": Upload failed (500 Internal Server Error): refused by test")
        self.assertEqual([u.filename for u in self.recorder.refused], [starts[0]])
        self.assertEqual([(u.filename, u.data) for u in csvs],
                         [(starts[1], site_data.CSV_MIXED_BLOB.encode("utf-8"))])
        self.assertEqual([s["detail"] for s in steps if s["name"] == "upload_complete"],
                         [{"name": starts[1]}])

    def test_export_under_a_strict_content_security_policy(self):
        report, _ = self.assert_one_csv("csp", site_data.CSV_BLOB, "download_found_selector")
        # The policy is in force: the page itself may not evaluate strings.
        self.assertIn("eval refused: EvalError", [r["msg"] for r in report["console"]])

    def test_locale_redirect_goes_on_in_place(self):
        _, steps = self.assert_one_csv("locale", site_data.CSV_BLOB, "download_found_selector")
        self.assertEqual(steps["page_loaded"]["detail"]["url"],
                         self.mode_sites["locale"].base_url + "/en-gb/transactions")

    def test_late_rendered_control_is_waited_for(self):
        self.assert_one_csv("slowcontrol", site_data.CSV_BLOB, "download_found_selector")

    def test_navigating_download_link_ends_in_a_named_error(self):
        csvs, report = self.finished("applink")
        self.assertEqual(csvs, [])
        self.assertEqual([e["name"] for e in report["errors"]], ["navigation_loop"])
        self.assertTrue(report["url"].startswith(self.mode_sites["applink"].base_url + "/download/app"))
        # One report for the whole loop, and no new run after it.
        time.sleep(8)
        self.assertEqual(len(self.script_uploads("applink")), 1)
        # The page it failed on went to the server once, masked.
        self.assertEqual(len([u for u in self.recorder.of("applink") if is_capture(u)]), 1)

    def test_control_inside_a_shadow_root_is_found(self):
        report, steps = self.assert_one_csv("shadow", site_data.CSV_SHADOW, "download_found_text")
        # The light DOM gave nothing; the text search found the button in the toolbar's
        # shadow root after passing its other button.
        self.assertEqual(steps["download_found_text"]["detail"], {"text": "Download CSV", "tag": "BUTTON"})
        self.assertEqual([(n["type"], n.get("url")) for n in report["navigations"]],
                         [("pushState", "/transactions")])
        # The snapshot shows the shadow children under the host.
        main = [c for c in report["domSkeleton"]["children"] if c["sel"] == "main#app"][0]
        toolbar = [c for c in main["children"] if c["sel"] == "tx-toolbar"][0]
        self.assertEqual(toolbar["children"][0]["sel"], "#shadow-root")
        self.assertEqual(toolbar["children"][0]["children"][0]["sel"], "div.toolbar")

    def test_signed_out_run_says_so_and_the_next_sign_in_exports(self):
        lane = "expire"
        reports = self.recorder.wait_for_report(lane, 90)
        self.assertEqual(len(reports), 1, lane)
        first = reports[0].json()
        self.assertEqual([(e["name"], e["error"]) for e in first["errors"]],
                         [("signed_out", "You were signed out before the export finished. "
                                         "Sign in again to export.")])
        self.assertIn("/login", first["url"])
        self.assertEqual(step_names(first)[-1], "diagnostics_upload")
        # The person signs in again: the run goes to the transactions page and exports.
        self.host.eval(lane, "document.querySelector('[name=email]').value = 'pat@example.com';"
                       "setTimeout(() => document.getElementById('sign-in').click(), 0);"
                       "return true;")
        self.recorder.wait_for(lane, lambda uploads: len([u for u in uploads if is_report(u)]) >= 2, 90)
        uploads = self.script_uploads(lane)
        csvs = [u for u in uploads if not is_report(u)]
        self.assertEqual([u.data for u in csvs], [site_data.CSV_BLOB.encode("utf-8")])
        second = [u for u in uploads if is_report(u)][1].json()
        self.assertEqual(second["errors"], [])
        self.assertEqual(second["url"], self.mode_sites[lane].base_url + "/transactions")


if __name__ == "__main__":
    unittest.main(verbosity=2)
