"""A failed run brings its page home, masked: on the shipped binary, a stand-in page full
of one person's data, whose script tampers with its own script world, ends in
"download_not_found"; the masked copy that reaches the built Upload server holds none of
that data in any encoding, still shows the export control, and the server's run page
previews it and offers it for a bug report. A run that ends well sends no copy.

With TARVISH_SCREENSHOT_DIR set, the capture's preview is saved there as PNG."""

import base64
import html
import json
import os
import re
import sys
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

import harness
from harness import wait_until
from servers import UploadServer, manifest_for
from windows import ShippedBinaryTest

sys.path.insert(0, os.path.join(harness.REPO_ROOT, "tests", "fixtures", "standin"))
import hostile_page  # noqa: E402
import standin_site  # noqa: E402

NOT_FOUND = "Export stopped: Could not find download button"
SENT = ". A masked copy of this page went to your server for diagnosis."
CAPTURE = re.compile(r"^wise-capture-\d{13}\.html$")
UPLOADED = re.compile(r"^Uploaded wise-transactions-\d{13}\.csv \(\d+ bytes\) to 127\.0\.0\.1$")
RUN_TIMEOUT = 120


def encodings(secret):
    """The forms a text can take in an HTML document: as it is, as HTML entities (named
    and numeric), percent-encoded, and base64 at each of the three alignments."""
    forms = {secret, html.escape(secret), urllib.parse.quote(secret), urllib.parse.quote_plus(secret),
             urllib.parse.quote(secret, safe=""),
             "".join("&#%d;" % ord(c) for c in secret), "".join("&#x%x;" % ord(c) for c in secret)}
    raw = secret.encode("utf-8")
    for pad in range(3):
        encoded = base64.b64encode(b"\0" * pad + raw).decode()
        # The characters that depend on the secret alone, away from the edges.
        start = (pad * 4 + 2) // 3 + 1
        core = encoded[start:len(encoded) - 3]
        if len(core) >= 6:
            forms.add(core)
    return forms


def words_of(secret):
    """The words of a name or a typed text, and the digit runs of an IBAN or an amount."""
    return [w for w in re.findall(r"[A-Za-z]{5,}|\d{4,}", secret)]


class FailureCaptureTest(ShippedBinaryTest):
    @classmethod
    def setUpClass(cls):
        cls.server = UploadServer()
        cls.start_app()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.server.close()

    def run_on(self, mode):
        site = standin_site.StandinSite(mode).__enter__()
        self.addCleanup(site.__exit__, None, None, None)
        self.server.set_assets(manifest_for(site, url=site.base_url + "/home"), None)
        self.open_wise(self.server.url)
        self.provider_window()
        return site

    def captures(self):
        return {name: data for name, data in self.server.files().items() if CAPTURE.match(name)}

    def test_a_failed_run_sends_a_masked_copy_and_a_good_one_none(self):
        # The hostile page first: the run ends without an export.
        self.run_on("hostile")
        text = wait_until(lambda: (lambda t: t if t.startswith("Export stopped") else None)(self.status()),
                          RUN_TIMEOUT, interval=0.5)
        self.assertEqual(text, NOT_FOUND)
        self.assertTrue(wait_until(lambda: len(self.captures()) == 1, 30), self.server.files().keys())
        self.assertTrue(wait_until(lambda: self.bar_text() == NOT_FOUND + SENT, 10), self.bar_text())
        [(name, data)] = self.captures().items()
        capture = data.decode("utf-8")

        # Nothing of the person, in any encoding, nor any word of it.
        flat = re.sub(r"<[^>]*>", "", capture)
        for secret in hostile_page.PERSONAL:
            for form in encodings(secret):
                self.assertNotIn(form.lower(), capture.lower(), "%r as %r" % (secret, form))
            for word in words_of(secret) if secret not in hostile_page.TOKENS else ():
                self.assertNotIn(word.lower(), capture.lower(), "a word of %r" % secret)
        # An IBAN split across elements does not come together in the text either.
        self.assertNotIn(hostile_page.SPLIT_IBAN[4:], re.sub(r"\s", "", flat))
        # The export control as the Download script would look for it, the page's path,
        # the open shadow root as declarative shadow DOM, and what cannot be seen.
        self.assertRegex(capture, r'<button type="button" data-testid="statement-request">'
                                  r'Request statement</button>')
        self.assertIn('<meta name="tarvish-capture-path" content="/transactions">', capture)
        # Placeholders keep the shape: capitals, digits, punctuation.
        self.assertIn("<h1>Xxxxx, Xxxx Xxx-Xxxxxxxxx</h1>", capture)
        self.assertIn("<td>-0,000.00 XXX</td>", capture)
        self.assertIn('<account-card-0000 data-testid="account-card"><template shadowrootmode="open">',
                      capture)
        self.assertIn("Closed shadow roots cannot be seen", capture)
        self.assertIn('<a href="mailto:">', capture)
        self.assertIn('<a href="/u/xxxx.xxx%40xxxxxxx.xxx/profile">', capture)
        self.assertNotIn("<script", capture)
        self.assertNotIn("tarvish-capture-cut", capture)

        # The server shows it with the run, finds nothing personal and offers it.
        page = self.server_page("/runs")
        # The run of the report; the capture is listed on its own too.
        run = re.search(r'href="(/runs/\d+)">(?:(?!</tr>).)*<td>scrape-diagnostics-wise-\d+\.json</td>',
                        page).group(1)
        detail = self.server_page(run)
        self.assertIn("Masked page", detail)
        self.assertIn("Download for a bug report", detail)
        preview = re.search(r'<iframe[^>]*src="([^"]+)"', detail).group(1)
        with urllib.request.urlopen(self.server.url + html.unescape(preview), timeout=30) as answer:
            self.assertEqual(answer.headers["Content-Security-Policy"],
                             "sandbox; default-src 'none'; style-src 'unsafe-inline'")
            self.assertEqual(answer.headers["X-Content-Type-Options"], "nosniff")
            self.assertEqual(answer.read(), data)
        shots = os.environ.get("TARVISH_SCREENSHOT_DIR")
        if shots:
            self.screenshot_run(run, os.path.join(shots, "capture-preview.png"))
        self.close_provider_windows()

        # A run that ends well sends its export and its report, and no copy of its page.
        self.server.clear()
        self.run_on("blob")
        self.assertTrue(wait_until(lambda: UPLOADED.match(self.status()), RUN_TIMEOUT, interval=0.5),
                        self.status())
        self.assertTrue(wait_until(lambda: any(n.startswith("scrape-diagnostics-")
                                               for n in self.server.files()), 30))
        # A copy would follow the report within a moment.
        time.sleep(3)
        self.assertEqual(self.captures(), {})
        self.assertTrue(UPLOADED.match(self.bar_text() or ""), self.bar_text())
        self.close_provider_windows()

    def server_page(self, path):
        with urllib.request.urlopen(self.server.url + path, timeout=30) as answer:
            return answer.read().decode("utf-8")

    def screenshot_run(self, run, path):
        host = harness.TestHost()
        try:
            host.open("run", self.server.url + run, title="capture run", width=1000, height=900)
            host.eval("run", """
                const heading = [...document.querySelectorAll('h2')]
                    .find((h) => h.textContent === 'Masked page');
                heading.scrollIntoView();
                await new Promise((done) => setTimeout(done, 500));
                await new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done)));
                return true;""")
            harness.screenshot(harness.find_window("capture run"), path)
        finally:
            host.quit()


# The person's ledger: one Wise statement, uploaded long before any of the reports below.
LEDGER_START_MS = 1709280000000
STATEMENT = (
    "TransferWise ID,Date,Amount,Currency,Description,Running Balance,Total fees\r\n"
    "TRANSFER-9001,2024-03-01,2500.00,EUR,Salary March,2500.00,0.00\r\n"
    "TRANSFER-9002,2024-03-02,-42.10,EUR,Bakery Zum Loewen,2457.90,0.00\r\n"
)
MASKED_BODY = ('<p>xxxx.xxx@xxxxxxx.xxx XX00 0000 0000 0000 0000 00 0000 0000 0000 0000 '
               '-0,000.00 Xxxxxx Xxx Xxxxxx</p><button data-testid="statement-request">Request '
               'statement</button>')
# What a capture holds, and what the scan must name in it (nothing: it may be downloaded).
SCAN_CASES = [
    ("masked only", MASKED_BODY, []),
    ("a ledger description", "<td>Bakery Zum Loewen</td>", [("description", "Bakery Zum Loewen")]),
    ("a description as entities", "<td>&#66;akery Zum&#x20;Loewen</td>",
     [("description", "Bakery Zum Loewen")]),
    ("a description percent-encoded", '<a href="/p/Bakery%20Zum%20Loewen">x</a>',
     [("description", "Bakery Zum Loewen")]),
    ("an amount with a thousands separator", "<td>2,500.00</td>", [("amount", "2500.00")]),
    ("an e-mail address", "<p>pat@example.org</p>", [("e-mail address", "pat@example.org")]),
    ("an IBAN", "<p>DE89 3704 0044 0532 0130 00</p>", [("IBAN", "DE89370400440532013000")]),
    ("a card number", "<p>4111 1111 1111 1111</p>", [("card number", "4111 1111 1111 1111")]),
]


class CaptureScanTest(unittest.TestCase):
    """The server's scan of a capture against the person's own ledger and personal
    shapes, on the built server: it names what it finds and then offers no download."""

    @classmethod
    def setUpClass(cls):
        cls.server = UploadServer()
        cls.server.upload("wise-transactions-%d.csv" % LEDGER_START_MS, STATEMENT)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def get(self, path):
        try:
            with urllib.request.urlopen(self.server.url + path, timeout=30) as answer:
                return answer.status, dict(answer.headers), answer.read()
        except urllib.error.HTTPError as error:
            return error.code, dict(error.headers), error.read()

    def run_of(self, name):
        runs = self.get("/runs")[2].decode("utf-8")
        match = re.search(r'href="(/runs/\d+)">(?:(?!</tr>).)*<td>%s</td>' % re.escape(name), runs)
        self.assertTrue(match, "no run of %s listed" % name)
        return match.group(1)

    def test_scan_names_what_it_finds_and_offers_no_download_then(self):
        for i, (what, body, expected) in enumerate(SCAN_CASES):
            with self.subTest(what):
                # Each failed run its own twenty minutes, so that each report has one capture.
                report_ms = LEDGER_START_MS + (i + 1) * 20 * 60 * 1000
                report = json.dumps({"provider": "wise", "url": "https://wise.example/transactions",
                                     "steps": [], "errors": [{"t": report_ms, "name": "download_not_found",
                                                             "error": "Could not find download button"}]})
                report_name = "scrape-diagnostics-wise-%d.json" % report_ms
                self.server.upload(report_name, report)
                capture = ('<!DOCTYPE html>\n<meta name="tarvish-capture-path" content="/transactions">\n'
                           "<html><body>%s</body></html>" % body)
                self.server.upload("wise-capture-%d.html" % (report_ms + 700), capture)
                run = self.run_of(report_name)
                page = self.get(run)[2].decode("utf-8")
                self.assertIn("<h2>Masked page</h2>", page)
                found = re.findall(r"<li>([^<:]+): <code>([^<]*)</code></li>", page)
                self.assertEqual([(k, html.unescape(t)) for k, t in found], expected)
                status, headers, data = self.get(run + "/capture/download")
                if expected:
                    self.assertNotIn("Download for a bug report", page)
                    self.assertEqual(status, 409)
                else:
                    self.assertIn("Download for a bug report", page)
                    self.assertEqual(status, 200)
                    self.assertEqual(headers["Content-Disposition"],
                                     'attachment; filename="wise-capture-%d.html"' % (report_ms + 700))
                    self.assertEqual(data, capture.encode("utf-8"))


MASKER = os.path.join(harness.REPO_ROOT, "scripts", "capture_mask.js")


class MaskerLimitTest(unittest.TestCase):
    """The masker on a page larger than its limit, in a window of the test host: the copy
    stays within 2 MiB, is cut where an element begins, says so, and closes every element
    it opened."""

    def test_a_large_page_is_cut_at_an_element_boundary(self):
        host = harness.TestHost()
        try:
            host.open("big", "about:blank")
            with open(MASKER, encoding="utf-8") as f:
                masker = f.read()
            copy = host.eval("big", """
                const rows = [];
                for (let i = 0; i < 40000; i++) {
                  rows.push('<section class="row"><div><p>Payment number ' + i +
                            ' to a shop in a faraway town</p></div></section>');
                }
                document.body.innerHTML = rows.join('');
                return (%s
                );""" % masker.strip().rstrip(";"), timeout=120)
        finally:
            host.quit()
        self.assertLessEqual(len(copy.encode("utf-8")), 2 * 1024 * 1024)
        self.assertGreater(len(copy.encode("utf-8")), 2 * 1024 * 1024 - 64 * 1024)
        self.assertIn('<meta name="tarvish-capture-cut"', copy)
        self.assertTrue(copy.endswith("</section></body></html>"), copy[-200:])
        body = copy[copy.index("<body>"):]
        # Whole rows only: every row that was begun is also ended, and the last one holds
        # its text.
        self.assertEqual(body.count("<section"), body.count("</section>"))
        self.assertEqual(body.count("<p>"), body.count("</p>"))
        self.assertNotIn("Payment", copy)


if __name__ == "__main__":
    unittest.main()
