"""Sign-in through a pop-up window, on the shipped binary, as a person does it: the
stand-in site's "Log in with Google" opens the identity page of another loopback origin
in a pop-up; the person clicks "Continue as Pat Example" there; the page posts a token
to its opener and closes itself; the Provider window signs in with it and the export
runs to the CSV on the reference Upload server. Prints what the person saw and how
long each part took."""

import os
import sys
import time
import unittest

import a11y
import harness
from harness import wait_until
from servers import WISE_SCRIPT, UploadServer, manifest_for
from windows import PROVIDER, ShippedBinaryTest, windows_titled

sys.path.insert(0, os.path.join(harness.REPO_ROOT, "tests", "fixtures", "standin"))
import standin_site  # noqa: E402

# The site is on 127.0.0.1, its identity provider on localhost.
POPUP = "tarvish - Wise - sign-in (localhost)"
# Sign-in, two page loads with their 2 s delays and the Wise script's fixed waits.
ROAD_TIMEOUT = 90


class PopupSignInTest(ShippedBinaryTest):
    @classmethod
    def setUpClass(cls):
        cls.site = standin_site.StandinSite("popup").__enter__()
        cls.server = UploadServer()
        with open(WISE_SCRIPT, "rb") as f:
            cls.server.set_assets(manifest_for(cls.site), f.read())
        cls.start_app()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.server.close()
        cls.site.__exit__(None, None, None)

    def node(self, title, predicate, what, timeout=30):
        return a11y.wait_for(self.pid, title, predicate, timeout=timeout, what=what)

    def windows_titled(self, title):
        return windows_titled(self.pid, title)

    def sso_status(self):
        for node in a11y.frame_nodes(self.pid, PROVIDER):
            if node.text in ("Pop-up blocked", "Waiting for Google...", "Sign-in failed"):
                return node.text
        return None

    def test_sign_in_through_a_popup_ends_with_the_csv_on_the_server(self):
        self.open_wise(self.server.url)
        started = time.monotonic()
        a11y.wait_status(self.pid, "Opened Wise. Please log in.")
        provider = harness.find_window(PROVIDER, pid=self.pid)
        harness.move_window(provider, 500, 0)

        google = self.node(PROVIDER, lambda n: n.role == "push button" and n.name == "Log in with Google",
                           "Log in with Google button")
        a11y.click(google)
        clicked = time.monotonic()
        try:
            popup = harness.find_window(POPUP, pid=self.pid, timeout=15)
        except TimeoutError:
            self.fail("no pop-up window; the sign-in page says %r" % self.sso_status())
        opened = time.monotonic()
        # The size the page asked for, over its opener.
        self.assertEqual(harness.window_geometry(popup)[2:], (480, 560))
        self.assertEqual(self.windows_titled(PROVIDER), [provider])

        a11y.click(self.node(POPUP, lambda n: n.role == "push button"
                             and n.name == "Continue as Pat Example", "account button"))
        self.assertTrue(wait_until(lambda: not self.windows_titled(POPUP), 15),
                        "the identity page could not close its pop-up")
        closed = time.monotonic()
        # The identity page ran without the Provider window's Bootstrap.
        self.assertTrue(wait_until(lambda: self.site.server.sso_harnessed, 15))
        self.assertEqual(self.site.server.sso_harnessed, ["false"])

        files = wait_until(lambda: (lambda f: f if any(n.startswith("scrape-diagnostics-wise-")
                                                          for n in f) else None)(self.server.files()),
                           ROAD_TIMEOUT, interval=0.5)
        self.assertTrue(files, "no report arrived; the sign-in page says %r; stderr:\n%s"
                        % (self.sso_status(), self.app.stderr_text()))
        done = time.monotonic()
        csvs = [n for n in files if n.startswith("wise-transactions-")]
        self.assertEqual([files[n] for n in csvs], [standin_site.CSV_BLOB.encode("utf-8")])
        launcher_line = wait_until(lambda: (lambda t: t if t.startswith("Uploaded wise-transactions-")
                                            else None)(a11y.status_text(self.pid)), 15)
        self.assertTrue(launcher_line, a11y.status_text(self.pid))

        print("\nPop-up sign-in, seconds from the click on the Wise card:\n"
              "  pop-up %r shown %.1f s after the click on Log in with Google\n"
              "  pop-up closed itself at %.1f s\n"
              "  CSV and report on the server at %.1f s (%.1f s after the pop-up closed)\n"
              "  Launcher line: %s"
              % (POPUP, opened - clicked, closed - started, done - started, done - closed,
                 launcher_line), file=sys.stderr)


if __name__ == "__main__":
    harness.ensure_display()
    unittest.main(verbosity=2)
