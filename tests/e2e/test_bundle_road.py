"""A fixed script reaching a person through their own server, on the shipped binary
built as the tests build it (the test key compiled in): the server holds only the
publisher's public key, bundle v1 is installed and then v2 over it, and a click on the
Wise card runs v2, with the Provider window's bar naming it. A pair that fails the
server's own checks is answered 404, and the built-in script runs instead."""

import json
import os
import sys
import time
import unittest
import urllib.error
import urllib.request

import a11y
import harness
from bundles import TEST_KEY_HEX, install, make_bundle, members
from harness import wait_until
from servers import UploadServer, manifest_for
from windows import PROVIDER, ShippedBinaryTest

sys.path.insert(0, os.path.join(harness.REPO_ROOT, "tests", "fixtures", "standin"))
import standin_site  # noqa: E402

LOG_IN = "Log in to Wise. The export starts once you are signed in."


def script(version):
    return ("__diag.logStep('bundle_v%d');\n" % version).encode()


class BundleRoadTest(ShippedBinaryTest):
    @classmethod
    def setUpClass(cls):
        cls.site = standin_site.StandinSite().__enter__()
        cls.server = UploadServer(extra=["--publisher-key", TEST_KEY_HEX], key=None)
        cls.start_app()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.server.close()
        cls.site.__exit__(None, None, None)

    def sign_in(self):
        def fields():
            return [n for n in a11y.frame_nodes(self.pid, PROVIDER)
                    if n.role in ("entry", "password text")]

        typed = ("person@example.com", "correct horse")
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
        a11y.click(a11y.wait_for(self.pid, PROVIDER,
                                 lambda n: n.role == "push button" and n.name == "Sign in",
                                 timeout=30, what="Sign in button"))

    def served(self, name):
        with urllib.request.urlopen(self.server.url + "/providers/wise/" + name) as answer:
            return answer.read(), answer.headers["x-signature"]

    def test_1_v2_installed_over_v1_runs(self):
        manifest = manifest_for(self.site).encode()
        v1 = make_bundle(1, {"wise": (manifest, script(1))})
        v2 = make_bundle(2, {"wise": (manifest, script(2))}, expires="2099-12-31")
        for bundle in (v1, v2):
            status, out, err = install(self.server.assets_dir, bundle)
            self.assertEqual(status, 0, err)
        files = dict(members(v2))
        for name in ("manifest.json", "download.js"):
            self.assertEqual(self.served(name), (files["providers/wise/" + name],
                                                 files["providers/wise/%s.sig" % name].decode()))

        self.open_wise(self.server.url)
        a11y.wait_status(self.pid, "Opened Wise. Please log in.")
        self.assertTrue(wait_until(
            lambda: "[wise] Loaded signed download script from server (%d bytes, signature "
                    "verified)" % len(script(2)) in self.app.stderr_text(), 30),
            self.app.stderr_text())
        self.provider_window()
        bar = "Running your server's signed Wise script, version 2. " + LOG_IN
        self.assertTrue(wait_until(lambda: self.bar_text() == bar, 15), self.bar_text())

        a11y.wait_for(self.pid, PROVIDER, lambda n: n.role == "push button" and n.name == "Sign in",
                      timeout=30, what="Sign in button")
        self.sign_in()
        report = wait_until(lambda: next((json.loads(data) for name, data in self.server.files().items()
                                          if name.startswith("scrape-diagnostics-wise-")), None),
                            90, interval=0.5)
        self.assertTrue(report, "no diagnostics report arrived:\n" + self.app.stderr_text())
        steps = [s["name"] for s in report["steps"]]
        self.assertIn("bundle_v2", steps)
        self.assertNotIn("bundle_v1", steps)
        self.close_provider_windows()

    def test_2_a_pair_failing_the_servers_checks_is_404_and_the_built_in_script_runs(self):
        current = os.path.join(self.server.assets_dir, "bundle", "current", "providers", "wise")
        path = os.path.join(current, "download.js")
        with open(path, "ab") as f:
            f.write(b"// changed on the server's disk\n")
        with self.assertRaises(urllib.error.HTTPError) as refused:
            self.served("download.js")
        self.assertEqual(refused.exception.code, 404)

        self.open_wise(self.server.url)
        a11y.wait_status(self.pid, "Opened Wise. Please log in.")
        self.provider_window()
        # The manifest of the pair is refused with its script: both halves are built in.
        with self.assertRaises(urllib.error.HTTPError) as refused:
            self.served("manifest.json")
        self.assertEqual(refused.exception.code, 404)
        bar = "Your server has no Wise script; using the built-in one. " + LOG_IN
        self.assertTrue(wait_until(lambda: self.bar_text() == bar, 15), self.bar_text())
        self.close_provider_windows()


if __name__ == "__main__":
    unittest.main()
