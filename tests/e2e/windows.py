"""The shipped binary's windows as a person meets them: the Launcher with its Server URL
field, Wise card and status line, and the Provider windows with their status bar.

ShippedBinaryTest starts the binary once per test class, with the accessibility tree
on, and gives its tests the person's actions on those windows.
"""

import subprocess
import sys
import time
import unittest

import a11y
import harness
from harness import wait_until
from pages_server import PageServer

LAUNCHER = "tarvish scraper"
PROVIDER = "tarvish - Wise"
CLOSED = "Export stopped: the window was closed before the export finished"

GREEN = (0xE8, 0xF5, 0xE9)
RED = (0xFF, 0xEB, 0xEE)
BACKGROUND = (0xF5, 0xF5, 0xF5)
WHITE = (0xFF, 0xFF, 0xFF)


def windows_titled(pid, title):
    """X ids of the visible windows of `pid` with exactly this title, oldest first."""
    pattern = "^" + "".join("\\" + c if not c.isalnum() and c != " " else c for c in title) + "$"
    result = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid),
                             "--name", pattern], capture_output=True, text=True)
    return [int(x) for x in result.stdout.split()]


def display_answers():
    """Whether the X server of $DISPLAY takes a connection now."""
    return subprocess.run(["xdpyinfo"], capture_output=True, timeout=30).returncode == 0


def wait_painted(xid, layout):
    """Waits until the window shows the Launcher page with its cards in place, rather than
    the blank view or the page before its script has added the cards, so that clicks and
    keys reach the controls where the layout says they are."""
    def ready():
        shot = harness.capture(xid)
        return (shot.count(BACKGROUND) > 10000
                and shot.pixel(layout["card"][0] + 200, layout["card"][1]) == WHITE
                and shot.pixel(*layout["field"]) == WHITE)
    assert wait_until(ready, timeout=30), "the Launcher page never showed"


def card_and_field(host, label):
    """Centres of the Wise card and of the Server URL field, in page coordinates."""
    return host.eval(label, """
        const centre = (el) => { const r = el.getBoundingClientRect();
                                 return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; };
        return { card: centre(document.querySelector('.provider-card')),
                 field: centre(document.getElementById('server-url')) };""")


def type_server_url(xid, layout, url, pid=None):
    """Clicks the Server URL field at its place in `layout` and types `url` over its text;
    with the binary's `pid`, reads the field back through the accessibility tree."""
    harness.click(xid, *layout["field"])
    time.sleep(0.3)  # Focus follows the click before the keys arrive.
    harness.key("ctrl+a")
    time.sleep(0.1)
    harness.type_text(url)
    if pid is not None:
        # Read back, so that no click goes out with the default, outside server.
        a11y.wait_for(pid, LAUNCHER, lambda n: n.role == "entry" and n.text == url,
                      what="Server URL field holding " + url)


class LauncherLayoutTest(unittest.TestCase):
    """Tests that click and type into the shipped binary's Launcher at places measured
    once in the test host (`cls.layout`), with a page server whose paths never answer
    or are recorded (`cls.server`)."""

    @classmethod
    def setUpClass(cls):
        cls.server = PageServer()
        with harness.TestHost() as host:
            host.open_launcher("main")
            cls.layout = card_and_field(host, "main")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()


class ShippedBinaryTest(unittest.TestCase):
    """One shipped binary per test class, its Launcher at the top left corner."""

    @classmethod
    def start_app(cls):
        # With many tests side by side on a loaded machine, the binary now and then
        # cannot open the display at start-up, or the accessibility tree of its Launcher
        # never comes up, which leaves the test blind: the binary is then started once
        # more, and the log says why.
        for attempt in (1, 2):
            cls.app = harness.App(env=a11y.accessible_env())
            cls.pid = cls.app.proc.pid
            try:
                cls.launcher = harness.find_window(LAUNCHER, pid=cls.pid)
                a11y.wait_for(cls.pid, LAUNCHER, lambda n: n.role == "entry", what="Server URL field")
                break
            except TimeoutError as error:
                status = cls.app.proc.poll()
                why = "%s; the binary %s; the display %s; its standard error:\n%s" % (
                    str(error).splitlines()[0],
                    "still runs" if status is None else "ended with status %s" % status,
                    "answers" if display_answers() else "does not answer", cls.app.stderr_text())
                cls.app.proc.kill()
                cls.app.proc.wait()
                if attempt == 2:
                    raise AssertionError(why) from None
                print("Starting the binary again: " + why, file=sys.stderr)
                try:
                    cls.app.stop()
                except AssertionError:
                    pass  # Files a killed binary left are no finding of the test.
        harness.move_window(cls.launcher, 0, 0)

    def launcher_node(self, predicate, what):
        return a11y.wait_for(self.pid, LAUNCHER, predicate, what=what)

    def open_wise(self, server_url):
        """Puts `server_url` into the Server URL field and clicks the Wise card."""
        # As a person would, look at the field after typing and type again if a key
        # went astray (X input under load now and then loses the select-all).
        def field_text():
            return self.launcher_node(lambda n: n.role == "entry", "Server URL field").text

        for _ in range(3):
            if field_text() == server_url:
                break
            a11y.click(self.launcher_node(lambda n: n.role == "entry", "Server URL field"))
            time.sleep(0.3)  # Focus follows the click before the keys arrive.
            harness.key("ctrl+a")
            time.sleep(0.1)
            harness.type_text(server_url)
            # The page may take a moment to take in the last keys.
            if wait_until(lambda: field_text() == server_url, 5):
                break
            print("Server URL field holds %r; typing again" % field_text(), file=sys.stderr)
        self.assertEqual(field_text(), server_url, "the Server URL field did not take the text")
        card = self.launcher_node(lambda n: n.role == "push button" and n.name == "Wise",
                                  "Wise card")
        a11y.click(card)

    def provider_windows(self):
        return windows_titled(self.pid, PROVIDER)

    def provider_window(self):
        """The Provider window, moved off the Launcher (without a window manager every
        window opens at 0,0)."""
        xid = harness.find_window(PROVIDER, pid=self.pid)
        harness.move_window(xid, 500, 0)
        return xid

    def close_provider_windows(self):
        for xid in self.provider_windows():
            harness.close_window(xid)
        self.assertTrue(wait_until(lambda: not self.provider_windows(), 15),
                        "the Provider window did not close")

    def bar_text(self):
        """The Provider window's status bar: the first label of the window."""
        for node in a11y.frame_nodes(self.pid, PROVIDER):
            if node.role == "label":
                return node.text
        return None

    def status(self):
        """The Launcher's status line, or "" while it cannot be read."""
        try:
            return a11y.status_text(self.pid)
        except LookupError:
            return ""
