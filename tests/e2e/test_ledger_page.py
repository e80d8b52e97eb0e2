"""The ledger's web page in a real WebKitGTK window of the test host, served by the built
tarvish-upload-server on 127.0.0.1 with exports uploaded as the application uploads them:
filtering, paging, a run's report timeline, a download, and the login form of a server
that requires its token.

With TARVISH_SCREENSHOT_DIR set, the Ledger page, the Runs list and a run's page are also
saved there as PNG."""

import json
import os
import sys
import unittest

import harness
from harness import wait_until
from servers import UploadServer

TOKEN = "a-token-for-the-page-test-0123456789"

STATEMENT = (
    "TransferWise ID,Date,Amount,Currency,Description,Running Balance,Total fees\r\n"
    "TRANSFER-9001,2024-03-01,2500.00,EUR,Salary March,2500.00,0.00\r\n"
    "TRANSFER-9002,2024-03-02,-42.10,EUR,\"Bakery \"\"Zum L\u00f6wen\"\"\",2457.90,0.00\r\n"
    "TRANSFER-9003,2024-03-03,-19.99,USD,Streaming service,-19.99,0.49\r\n"
)

REPORT = {
    "provider": "wise",
    "startedAt": "2024-03-04T09:00:00Z",
    "finishedAt": "2024-03-04T09:00:09Z",
    "url": "https://wise.example/balances",
    "steps": [
        {"t": 1000, "name": "download_start", "detail": "Injecting download script"},
        {"t": 2500, "name": "open_statements", "detail": "Statements page"},
        {"t": 9000, "name": "diagnostics_upload", "detail": "Uploading diagnostics"},
    ],
    "errors": [{"t": 4000, "name": "download_script_error", "error": "Error: no export button",
                "stack": "at download (download.js:12)"}],
    "navigations": [{"t": 2000, "type": "pushState", "url": "/balances/statements"}],
}


# A run whose export went wrong: the script found no export control and uploaded only
# its report.
FAILED_REPORT = {
    "provider": "wise",
    "startedAt": "2024-03-08T09:00:00.000Z",
    "finishedAt": "2024-03-08T09:00:41.000Z",
    "url": "https://wise.com/balances/statements",
    "userAgent": "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15",
    "steps": [
        {"t": 1709888400000, "name": "init", "detail": "Waiting for login"},
        {"t": 1709888402000, "name": "logged_in", "detail": "https://wise.com/home"},
        {"t": 1709888404000, "name": "download_start", "detail": "Injecting download script"},
        {"t": 1709888409000, "name": "find_download", "detail": "Looking for download button"},
        {"t": 1709888439000, "name": "download_not_found", "detail": {"candidates": []}},
        {"t": 1709888440000, "name": "diagnostics_upload", "detail": "Uploading diagnostics"},
    ],
    "errors": [{"t": 1709888439001, "name": "download_not_found",
                "error": "Could not find download button"}],
    "console": [], "navigations": [], "domSkeleton": {"sel": "body"},
    "scriptSources": [], "inlineScripts": [],
}

# A run that went through.
GOOD_REPORT = {
    "provider": "wise",
    "startedAt": "2024-03-06T09:00:00.000Z",
    "finishedAt": "2024-03-06T09:00:20.000Z",
    "url": "https://wise.com/balances/statements",
    "steps": [
        {"t": 1709715600000, "name": "download_start", "detail": "Injecting download script"},
        {"t": 1709715615000, "name": "upload_complete", "detail": {"name": "statement.csv"}},
        {"t": 1709715616000, "name": "download_complete", "detail": "Download script finished"},
        {"t": 1709715617000, "name": "diagnostics_upload", "detail": "Uploading diagnostics"},
    ],
    "errors": [], "console": [], "navigations": [],
}


def fixture(name):
    with open(os.path.join(harness.REPO_ROOT, "tests", "fixtures", "ledger", name),
              encoding="utf-8") as f:
        return f.read()


def generic_export(rows):
    """An export of a layout the ledger reads by its column names."""
    lines = ["Date,Amount,Currency,Description"]
    for i in range(rows):
        lines.append("2023-%02d-%02d,-%d.%02d,EUR,Card payment %03d"
                     % (1 + i % 12, 1 + i % 28, 1 + i % 90, i % 100, i))
    return "\n".join(lines) + "\n"


class LedgerPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.ensure_display()
        cls.server = UploadServer(token=TOKEN)
        cls.server.upload("wise-transactions-1709542800000.csv", STATEMENT)
        cls.server.upload("scrape-diagnostics-wise-1709542809000.json", json.dumps(REPORT))
        cls.server.upload("bank-transactions-1709000000000.csv", generic_export(250))
        # A login page saved under an export's name is set aside with its reason.
        cls.server.upload("wise-transactions-1709100000000.csv",
                          "<!DOCTYPE html>\n<html><body>Log in to Wise</body></html>\n")
        cls.host = harness.TestHost()

    @classmethod
    def tearDownClass(cls):
        cls.host.quit()
        cls.server.close()

    def setUp(self):
        # A window of each test's own, so that no test waits for another's to go.
        self.label = self._testMethodName
        self.host.open(self.label, self.server.url + "/", width=1100, height=900)
        self.addCleanup(self.host.close, self.label)

    def go(self, path):
        """Opens a page of the server in the window and waits until it has loaded."""
        self.act("location.href = %s" % json.dumps(self.server.url + path))
        self.settle(path)

    def shoot(self, name):
        """Saves the window as TARVISH_SCREENSHOT_DIR/name once the page has painted."""
        if not os.environ.get("TARVISH_SCREENSHOT_DIR"):
            return
        self.host.eval(self.label, """
            await new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done)));
            return true;""")
        harness.screenshot(harness.find_window(self.label),
                           os.path.join(os.environ["TARVISH_SCREENSHOT_DIR"], name))

    def act(self, js):
        """Runs `js`, which leaves the page, after marking the page it leaves."""
        self.host.eval(self.label, "window.__left = true;" + js + "; return true;")

    def settle(self, path_prefix, query_part=""):
        """Waits until the window shows a loaded page at this path whose query holds
        `query_part`."""
        state = ("return [location.pathname + location.search, document.readyState, "
                 "window.__left === true];")

        def loaded():
            seen = self.host.peek(self.label, state)
            if seen is None:
                return False
            where, ready, left = seen
            return where.startswith(path_prefix) and query_part in where and ready == "complete" and not left

        self.assertTrue(wait_until(loaded, timeout=30), "%s%s did not load" % (path_prefix, query_part))

    def rows(self):
        return self.host.eval(self.label, """
            return Array.from(document.querySelectorAll('table.ledger tbody tr'),
                              tr => Array.from(tr.cells, td => td.textContent.trim()));""")

    def test_ledger_filters_pages_and_downloads(self):
        self.settle("/")
        rows = self.rows()
        self.assertEqual(len(rows), 100)
        self.assertEqual(self.host.eval(self.label, "return document.querySelector('.pager .count').textContent"),
                         "Transactions 1\u2013100 of 253")
        # Newest first: the statement of March 2024 leads.
        self.assertEqual(rows[0][0], "2024-03-03")

        # Paging by the page's own link.
        first_page = rows
        self.act("document.querySelector('a[rel=next]').click()")
        self.settle("/", "page=2")
        second_page = self.rows()
        self.assertEqual(len(second_page), 100)
        self.assertFalse(set(map(tuple, first_page)) & set(map(tuple, second_page)))

        # Filtering by text and currency through the form, as submitting it does.
        self.act("""
            const form = document.querySelector('form.filter');
            form.q.value = 'bakery';
            form.requestSubmit()""")
        self.settle("/?", "q=bakery")
        rows = self.rows()
        self.assertEqual(rows, [["2024-03-02", 'Bakery "Zum L\u00f6wen"', "-42.10", "EUR"]])
        # The currency list holds the currencies of the current filter: start from all.
        self.go("/")
        self.act("""
            const form = document.querySelector('form.filter');
            form.currency.value = 'USD';
            form.currency.dispatchEvent(new Event('change'))""")
        self.settle("/?", "currency=USD")
        self.assertEqual([r[1] for r in self.rows()], ["Streaming service"])
        totals = self.host.eval(self.label, """
            return Array.from(document.querySelectorAll('table.totals tbody tr'),
                              tr => Array.from(tr.cells, td => td.textContent));""")
        self.assertEqual(totals, [["USD", "-19.99", "1"]])

        # The CSV link carries the same filter; fetched as the browser would download it.
        download = self.host.eval(self.label, """
            const link = document.querySelector('a[href^="/ledger.csv"]');
            const answer = await fetch(link.href);
            return [answer.status, answer.headers.get('content-disposition'), await answer.text()];""")
        self.assertEqual(download[0], 200)
        self.assertEqual(download[1], 'attachment; filename="ledger.csv"')
        self.assertIn("Streaming service", download[2])
        self.assertNotIn("Salary", download[2])
        self.assertNotIn("Card payment", download[2])

        if os.environ.get("TARVISH_SCREENSHOT_DIR"):
            self.go("/")
            self.shoot("ledger-page.png")

    def test_runs_and_a_reports_timeline(self):
        self.go("/runs")
        runs = self.host.eval(self.label, """
            return Array.from(document.querySelectorAll('table.runs tbody tr'),
                              tr => Array.from(tr.cells, td => td.textContent.trim()));""")
        files = [r[2] for r in runs]
        self.assertIn("wise-transactions-1709542800000.csv", files)
        self.assertIn("bank-transactions-1709000000000.csv", files)
        wise = runs[files.index("wise-transactions-1709542800000.csv")]
        self.assertEqual(wise[3:5], ["3", "0"])
        # Its report records an error, so the run failed although its file was read.
        self.assertEqual(wise[5], "Failed: Error: no export button (failed step: open_statements)"
                                  " \u00b7 3 rows read \u00b7 report")
        html = runs[files.index("wise-transactions-1709100000000.csv")]
        self.assertTrue(html[5].startswith("Set aside: the first line names no export the ledger "
                                           "knows"), html[5])
        self.assertTrue(html[5].endswith("(line 1)"), html[5])

        self.act("""
            const row = Array.from(document.querySelectorAll('table.runs tbody tr'))
                .find(tr => tr.cells[2].textContent === 'wise-transactions-1709542800000.csv');
            row.querySelector('a').click()""")
        self.settle("/runs/")
        timeline = self.host.eval(self.label, """
            return Array.from(document.querySelectorAll('ol.timeline li'), li => ({
                cls: li.className,
                name: li.querySelector('.name').textContent,
                background: getComputedStyle(li).backgroundColor}));""")
        self.assertEqual([t["name"] for t in timeline],
                         ["download_start", "pushState", "open_statements",
                          "download_script_error", "diagnostics_upload"])
        failed = [t for t in timeline if "failed" in t["cls"]]
        self.assertEqual([t["name"] for t in failed], ["open_statements"])
        plain = timeline[0]["background"]
        self.assertNotEqual(failed[0]["background"], plain)
        self.assertNotEqual(timeline[3]["background"], plain)
        self.shoot("run-report.png")

    def test_runs_list_says_what_became_of_each_run(self):
        """Every state a run can be in, on a server of its own: read and checked against
        its running balance, failed with no file, set aside, stored without being read,
        and removed, greyed and brought back by its Re-ingest button."""
        server = UploadServer(token=TOKEN)
        self.addCleanup(server.close)
        server.upload("wise-transactions-1709715600000.csv",
                      fixture("wise-statement-missing-row.csv"))
        server.upload("scrape-diagnostics-wise-1709715617000.json", json.dumps(GOOD_REPORT))
        server.upload("wise-transactions-1709802000000.csv", STATEMENT)
        server.upload("scrape-diagnostics-wise-1709888440000.json", json.dumps(FAILED_REPORT))
        server.upload("wise-transactions-1709900000000.csv",
                      "<!DOCTYPE html>\n<html><body>Log in to Wise</body></html>\n")
        server.upload("statement-march.csv", STATEMENT)
        server.upload("bank-transactions-1709000000000.csv", generic_export(3))

        def open_page(path, query_part=""):
            self.act("location.href = %s" % json.dumps(server.url + path))
            self.settle(path.split("?")[0], query_part)

        def listed():
            return self.host.eval(self.label, """
                return Array.from(document.querySelectorAll('table.runs tbody tr'), tr => ({
                    file: tr.cells[2].textContent,
                    status: tr.cells[5].textContent.trim(),
                    removed: tr.classList.contains('removed'),
                    opacity: getComputedStyle(tr).opacity,
                    reingest: !!tr.querySelector('form[action$="/reingest"] button')}));""")

        # The bank run is removed through its page's own form.
        open_page("/runs")
        bank = [r for r in listed() if r["file"] == "bank-transactions-1709000000000.csv"]
        self.assertEqual(len(bank), 1)
        self.act("""
            const row = Array.from(document.querySelectorAll('table.runs tbody tr'))
                .find(tr => tr.cells[2].textContent === 'bank-transactions-1709000000000.csv');
            row.querySelector('a').click()""")
        self.settle("/runs/")
        self.act("document.querySelector('form[action$=\"/remove\"]').submit()")
        self.settle("/runs/", "done=remove")

        open_page("/runs")
        runs = {r["file"]: r for r in listed()}
        expected = {
            "wise-transactions-1709715600000.csv": "Uploaded and read: 6 rows \u00b7 report",
            "wise-transactions-1709802000000.csv": "Uploaded and read: 3 rows",
            "scrape-diagnostics-wise-1709888440000.json":
                "Failed: Could not find download button (failed step: download_not_found)",
            "statement-march.csv": "Stored, not read: only files named "
                                   "{provider}-transactions-{milliseconds}.csv are read into "
                                   "the ledger",
            "bank-transactions-1709000000000.csv": "Removed Re-ingest",
        }
        for name, status in expected.items():
            self.assertEqual(runs[name]["status"], status, name)
        self.assertTrue(runs["wise-transactions-1709900000000.csv"]["status"].startswith(
            "Set aside: the first line names no export the ledger knows"))
        self.assertNotIn("scrape-diagnostics-wise-1709715617000.json", runs)
        for name, run in runs.items():
            removed = name == "bank-transactions-1709000000000.csv"
            self.assertEqual((run["removed"], run["reingest"]), (removed, removed), name)
            self.assertEqual(run["opacity"] != "1", removed, name)
        self.shoot("runs-page.png")

        # The statement's page: what it brought, the break in its running balance, and
        # the ledger filtered to it.
        self.act("""
            Array.from(document.querySelectorAll('table.runs tbody tr'))
                .find(tr => tr.cells[2].textContent === 'wise-transactions-1709715600000.csv')
                .querySelector('a').click()""")
        self.settle("/runs/")
        page = self.host.eval(self.label, """
            return {
                rows: document.querySelectorAll('#run-transactions tbody tr').length,
                marks: Array.from(document.querySelectorAll('#run-transactions tbody tr'),
                                  tr => tr.cells[4].textContent),
                balance: Array.from(document.querySelectorAll('h2 + p.error, ul.breaks li'),
                                    e => e.textContent)};""")
        self.assertEqual(page["rows"], 5)
        self.assertEqual(set(page["marks"]), {"New"})
        self.assertEqual(page["balance"], [
            "The running balance breaks once: a row is missing or was merged where the balance "
            "does not follow.",
            "In EUR, before the row of 2024-02-05 (TRANSFER-1005, Received money from Employer "
            "GmbH): its balance and amount say the balance was 845.80 EUR before it, but the "
            "rows before it bring the balance to 850.00 EUR (on 2024-02-01): a row of -4.20 EUR "
            "is missing or was merged."])
        self.shoot("run-balance.png")
        self.act("document.querySelector('a[href^=\"/?run=\"]').click()")
        self.settle("/", "run=")
        self.assertEqual(len(self.rows()), 5)

        # Re-ingest, pressed in the Runs list, brings the removed run back.
        open_page("/runs")
        self.act("""
            Array.from(document.querySelectorAll('table.runs tbody tr'))
                .find(tr => tr.cells[2].textContent === 'bank-transactions-1709000000000.csv')
                .querySelector('form[action$="/reingest"] button').click()""")
        self.settle("/runs/", "done=reingest")
        open_page("/runs")
        runs = {r["file"]: r for r in listed()}
        self.assertEqual(runs["bank-transactions-1709000000000.csv"]["status"],
                         "Uploaded and read: 3 rows")
        self.assertFalse(runs["bank-transactions-1709000000000.csv"]["removed"])

    def test_login_form_of_a_server_that_needs_its_token(self):
        guarded = UploadServer(["--token-file", "{root}/token"], token=TOKEN)
        try:
            guarded.upload("wise-transactions-1709542800000.csv", STATEMENT)
            self.host.open("login", guarded.url + "/runs", width=900, height=700)
            state = "return [location.pathname, document.readyState];"
            wait_until(lambda: self.host.peek("login", state) == ["/login", "complete"])
            self.host.eval("login", """
                const form = document.querySelector('form.login');
                form.token.value = %s;
                form.requestSubmit();
                return true;""" % json.dumps(TOKEN))
            self.assertTrue(wait_until(lambda: self.host.peek("login", state) == ["/runs", "complete"]),
                            self.host.eval("login", "return document.body.innerText"))
            # The session cookie is out of the page's reach.
            self.assertEqual(self.host.eval("login", "return document.cookie"), "")
            self.assertEqual(self.host.eval("login", "return document.querySelector('h1').textContent"),
                             "Runs")
        finally:
            self.host.close("login")
            guarded.close()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
