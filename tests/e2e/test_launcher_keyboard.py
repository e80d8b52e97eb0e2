"""The Launcher from the keyboard in the shipped binary: Tab to the Wise card, a visible
focus ring, Enter and Space, read back through the accessibility tree. A process of its
own, since the tree of a second application started by one test process is not always
found."""

import time
import unittest

import a11y
import harness
from harness import wait_until
from windows import LauncherLayoutTest, type_server_url, wait_painted

FOCUS_RING = (0x1A, 0x73, 0xE8)


class KeyboardTest(LauncherLayoutTest):
    def test_wise_card_from_the_keyboard_in_the_shipped_binary(self):
        with harness.App(env=a11y.accessible_env()) as app:
            xid = harness.find_window("tarvish scraper", pid=app.proc.pid)
            harness.move_window(xid, 1400, 100)
            wait_painted(xid, self.layout)
            type_server_url(xid, self.layout, self.server.url("/hang"), app.proc.pid)
            # Leave the field with a click on the heading; Tab then goes on from there.
            harness.click(xid, 240, 28)
            time.sleep(0.3)
            self.assertEqual(harness.capture(xid).count(FOCUS_RING), 0)

            harness.key("Tab")
            card = a11y.wait_for(app.proc.pid, "tarvish scraper",
                                 lambda n: n.name == "Wise" and n.focused, what="focused Wise card")
            self.assertEqual(card.role, "push button")
            self.assertGreater(wait_until(lambda: harness.capture(xid).count(FOCUS_RING)), 500,
                               "no focus ring around the card")

            earlier = len(self.server.recorded())
            hang = lambda: [p for p in self.server.recorded()[earlier:] if p.startswith("/hang/")]
            harness.key("Return")
            self.assertEqual(wait_until(hang), ["/hang/providers/wise/manifest.json"])
            bar = a11y.wait_for(app.proc.pid, "tarvish scraper",
                                lambda n: n.text == "Opening Wise...", what="status text")
            self.assertEqual(bar.role, "status bar")
            harness.key("space")
            self.assertEqual(wait_until(lambda: len(hang()) == 2 and hang()),
                             ["/hang/providers/wise/manifest.json"] * 2)

            harness.close_window(xid)
            self.assertEqual(app.wait(timeout=30), 0, app.stderr_text())


if __name__ == "__main__":
    harness.ensure_display()
    unittest.main()
