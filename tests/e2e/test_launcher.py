"""The shipped binary as a person uses it: its window, a real click on the Wise card,
typing into the Server URL field, closing windows; plus the Launcher page's status bar
read back through the test host after the same kind of click."""

import json
import os
import subprocess
import time
import unittest

import a11y
import harness
from harness import wait_until
from windows import GREEN, RED, LauncherLayoutTest, type_server_url, wait_painted


class LauncherTest(LauncherLayoutTest):
    def type_server_url(self, xid, url, pid=None):
        type_server_url(xid, self.layout, url, pid)

    def test_click_on_wise_card_in_the_shipped_binary(self):
        with harness.App(env=a11y.accessible_env()) as app:
            xid = harness.find_window("tarvish scraper", pid=app.proc.pid)
            harness.move_window(xid, 1400, 100)
            self.assertEqual(harness.window_geometry(xid)[2:], (480, 640))
            wait_painted(xid, self.layout)
            before = harness.capture(xid)
            self.assertLess(before.count(GREEN), 50, "the status bar shows before any click")

            # The asset request of this server URL never gets an answer, so the call
            # stays pending and the bar keeps "Opening Wise...".
            # As a person would, look at the field after typing and type again if the
            # keys went astray (under load the first keys may arrive before focus).
            url = self.server.url("/hang")
            for _ in range(3):
                self.type_server_url(xid, url)
                field = a11y.wait_for(app.proc.pid, "tarvish scraper",
                                      lambda n: n.role == "entry", what="Server URL field")
                if field.text == url:
                    break
            self.assertEqual(field.text, url, "the Server URL field did not take the text")
            harness.click(xid, *self.layout["card"])
            requests = wait_until(lambda: [p for p in self.server.recorded()
                                           if p.startswith("/hang/")])
            self.assertEqual(requests, ["/hang/providers/wise/manifest.json"])
            after = wait_until(lambda: (lambda shot: shot if shot.count(GREEN) > 1000 else None)(
                harness.capture(xid)), timeout=10)
            self.assertIsNotNone(after, "no green status bar after the click")
            self.assertEqual(after.count(RED), 0)
            a11y.wait_status(app.proc.pid, "Opening Wise...")

            harness.close_window(xid)
            self.assertEqual(app.wait(timeout=30), 0, app.stderr_text())

    def test_status_bar_text_after_a_real_click(self):
        with harness.TestHost() as host:
            host.open_launcher("main")
            xid = host.info("main")["x11_id"]
            harness.move_window(xid, 1400, 100)
            time.sleep(0.3)
            host.eval("main", "document.getElementById('server-url').value = %r; return 1;"
                      % self.server.url("/hang"))
            harness.click(xid, *self.layout["card"])
            status = wait_until(lambda: host.eval("main", """
                const bar = document.getElementById('status-bar');
                return bar.textContent ? [bar.textContent, bar.className,
                                          getComputedStyle(bar).display] : null;"""))
            self.assertEqual(status, ["Opening Wise...", "", "block"])

    def test_server_url_is_sent_without_the_blanks_and_line_breaks_around_it(self):
        # Pasted text goes in through the editing path, as a person's paste does; the
        # server's answer never comes, so no window opens.
        base = self.server.url("")
        cases = [
            ("  \t" + base + "/hang-a \n", "/hang-a/providers/wise/manifest.json"),
            # The engine's editing turns a pasted line break into a blank.
            ("\r\n" + base + "/hang-b\r\n\n", "/hang-b/providers/wise/manifest.json"),
            # A no-break space is no ASCII white space: it stays, as HTML prescribes.
            (base + "/hang-c\u00a0 ", "/hang-c%C2%A0/providers/wise/manifest.json"),
        ]
        with harness.TestHost() as host:
            host.open_launcher("main")
            for pasted, path in cases:
                with self.subTest(pasted=pasted):
                    host.eval("main", """
                        const field = document.getElementById('server-url');
                        field.focus();
                        field.select();
                        document.execCommand('insertText', false, %s);
                        document.querySelector('.provider-card').click();
                        return field.value;""" % json.dumps(pasted))
                    self.assertTrue(wait_until(lambda: path in self.server.recorded(), 15),
                                    self.server.recorded())

    def test_zoom_keys_and_wheel_leave_the_zoom_alone(self):
        with harness.TestHost() as host:
            host.open_launcher("main")
            xid = host.info("main")["x11_id"]
            harness.move_window(xid, 1400, 100)
            time.sleep(0.3)
            harness.xdotool("mousemove", "--window", xid, 240, 400)
            for keys in ("ctrl+plus", "ctrl+equal", "ctrl+KP_Add", "ctrl+minus", "ctrl+0"):
                harness.key(keys)
            harness.xdotool("keydown", "ctrl")
            harness.xdotool("click", "4")
            harness.xdotool("keyup", "ctrl")
            time.sleep(0.5)
            self.assertEqual(host.info("main")["zoom"], 1.0)
            self.assertEqual(host.eval("main", "return [innerWidth, visualViewport.scale];"),
                             [480, 1])

    def test_main_window_closed_while_a_provider_window_is_open(self):
        # The server answers 404, so open_provider falls back to the built-in Wise
        # manifest and opens the Provider window.
        with harness.App() as app:
            xid = harness.find_window("tarvish scraper", pid=app.proc.pid)
            harness.move_window(xid, 1400, 100)
            wait_painted(xid, self.layout)
            self.type_server_url(xid, self.server.url(""))
            self.assertIsNone(app.proc.poll(), app.stderr_text())
            harness.click(xid, *self.layout["card"])
            provider = harness.find_window("tarvish - Wise", pid=app.proc.pid)
            harness.move_window(provider, 1100, 760)

            harness.close_window(xid)
            time.sleep(2)
            self.assertIsNone(app.proc.poll(), "the process ended with a window still open: " + app.stderr_text())
            harness.close_window(provider)
            self.assertEqual(app.wait(timeout=30), 0, app.stderr_text())

    def test_no_display_is_a_start_up_failure(self):
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        result = subprocess.run([harness.binary_path()], env=env, capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(result.returncode, 101)
        self.assertRegex(result.stderr, r"^thread '.+' failed at .+:\d+:\d+:\n.*display")


if __name__ == "__main__":
    harness.ensure_display()
    unittest.main()
