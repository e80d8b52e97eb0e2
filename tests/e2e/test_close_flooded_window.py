"""Closing a Provider window whose page floods the bridge, on the shipped binary, as a
person does it: type the Upload server's URL, click the Wise card, close the Provider
window with its close request (WM_DELETE_WINDOW), click the card again, close again,
then close the Launcher, and the process ends with status 0.

The Download script comes signed from the reference Upload server. Its first call
sends a small file to the window's own server; then, every 120 ms, it builds an array
of three million byte values and sends it to a server the window was not opened for,
each call refused by the window's record. Every close must take effect at once: the
test prints how long each took and fails only past a bound that tells "closed" from
"never closed". Set TARVISH_CLOSE_ROUNDS to run the click-and-close sequence more
often in one process."""

import faulthandler
import json
import os
import sys
import time
import unittest

import a11y
import harness
from harness import wait_until
from servers import UploadServer, manifest_for
from windows import ShippedBinaryTest

sys.path.insert(0, os.path.join(harness.REPO_ROOT, "tests", "fixtures", "standin"))
import standin_site  # noqa: E402

FOREIGN = "Upload failed: server URL does not match the one this window was opened with"
FOREIGN_SERVER = "http://127.0.0.1:9"
# Far above a close that takes effect (a few hundredths of a second), far below the
# minutes a close that is ignored stays ignored.
CLOSE_BOUND = 10
# From the click to the first call: the page loads, the Bootstrap script sees the user
# signed in and waits its 2 s before it runs the Download script.
FIRST_CALL_BOUND = 40

FLOODING_SCRIPT = """
const FOREIGN = %s;
// The first call goes to the window's own server and must arrive there.
window.__BRIDGE__.core.invoke('upload_file', {serverUrl: SERVER_URL,
    filename: 'first-call-' + Date.now() + '.txt', data: [102, 105, 114, 115, 116]})
  .catch((e) => console.log('[tarvish] first call: ' + e));
setInterval(() => {
  const data = [];
  for (let i = 0; i < 3000000; i++) {
    data.push(i & 255);
  }
  window.__BRIDGE__.core.invoke('upload_file', {serverUrl: FOREIGN, filename: 'away.bin',
      data: data}).catch(() => {});
}, 120);
return new Promise(() => {});
""" % json.dumps(FOREIGN_SERVER)


class CloseFloodedWindowTest(ShippedBinaryTest):
    @classmethod
    def setUpClass(cls):
        cls.site = standin_site.StandinSite().__enter__()
        cls.server = UploadServer()
        # Signed in already: the script runs on the site's home page.
        cls.server.set_assets(manifest_for(cls.site, url=cls.site.base_url + "/home"),
                              FLOODING_SCRIPT)
        cls.start_app()
        cls.closes = []
        cls.first_calls = []

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.server.close()
        cls.site.__exit__(None, None, None)
        print("\nFirst call stored, seconds after the click: %s"
              % ", ".join("%.1f" % s for s in cls.first_calls), file=sys.stderr)
        print("Close request to window gone, seconds: %s"
              % ", ".join("%.3f" % s for s in cls.closes), file=sys.stderr)

    def first_calls_stored(self):
        return sum(1 for name in self.server.files() if "first-call-" in name)

    def open_flooding_window(self, round_number):
        stored_before = self.first_calls_stored()
        self.open_wise(self.server.url)
        clicked = time.monotonic()
        xid = wait_until(lambda: (self.provider_windows() or [None])[-1], 30)
        self.assertTrue(xid, "no Provider window opened; stderr:\n%s" % self.app.stderr_text())
        harness.move_window(xid, 500, 0)
        arrived = wait_until(lambda: self.first_calls_stored() > stored_before,
                             FIRST_CALL_BOUND, interval=0.2)
        self.assertTrue(arrived, "round %d: the page's first call did not reach the server "
                        "within %d s" % (round_number, FIRST_CALL_BOUND))
        self.first_calls.append(time.monotonic() - clicked)
        # The refused calls are under way once the Launcher names the first of them.
        a11y.wait_status(self.pid, FOREIGN, timeout=30)
        time.sleep(2)
        return xid

    def close_and_time(self, xid, what):
        started = time.monotonic()
        harness.close_window(xid)
        gone = wait_until(lambda: xid not in self.provider_windows(), CLOSE_BOUND, interval=0.01)
        seconds = time.monotonic() - started
        self.closes.append(seconds)
        self.assertTrue(gone, "%s: the close request was ignored for %d s" % (what, CLOSE_BOUND))
        print("  %s closed %.3f s after the close request" % (what, seconds), file=sys.stderr)

    def test_each_close_request_closes_the_flooded_window_at_once(self):
        rounds = int(os.environ.get("TARVISH_CLOSE_ROUNDS", "2"))
        for number in range(1, rounds + 1):
            xid = self.open_flooding_window(number)
            self.close_and_time(xid, "Provider window %d" % number)
        harness.close_window(self.launcher)
        self.assertEqual(self.app.wait(timeout=CLOSE_BOUND), 0, self.app.stderr_text())


if __name__ == "__main__":
    # Should a run ever hang, the log says where before the test's time limit ends it.
    faulthandler.dump_traceback_later(540)
    harness.ensure_display()
    unittest.main(verbosity=2)
