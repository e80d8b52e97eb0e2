"""The URL opener: its link handler in the top frame of every window, the grant that
only the main window's built-in pages hold, and the scope of URLs it may open. The
desktop's default browser is a stand-in .desktop entry that records what it was given."""

import json
import os
import shutil
import tempfile
import time
import unittest

import harness
from pages_server import PageServer

LINKS_JS = """
document.body.insertAdjacentHTML('beforeend', `
  <a id="blank" href="https://example.com/blank?q=1" target="_blank">blank</a>
  <a id="ctrl" href="https://example.com/ctrl">ctrl</a>
  <a id="mail" href="mailto:someone@example.com" target="_blank">mail</a>
  <a id="file" href="file:///etc/hostname" target="_blank">file</a>
  <a id="nohref" target="_blank">no href</a>
  <a id="prevented" href="https://example.com/prevented" target="_blank">prevented</a>`);
document.getElementById('prevented').addEventListener('click', (e) => e.preventDefault());
return 1;"""


def click_js(element_id, **modifiers):
    init = dict(bubbles=True, cancelable=True, composed=True, button=0, **modifiers)
    return ("const e = new MouseEvent('click', %s);"
            "document.getElementById(%s).dispatchEvent(e); return e.defaultPrevented;"
            % (json.dumps(init), json.dumps(element_id)))


class OpenerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp()
        cls.record = os.path.join(cls.home, "opened.txt")
        apps = os.path.join(cls.home, "data", "applications")
        os.makedirs(apps)
        recorder = os.path.join(cls.home, "record.sh")
        with open(recorder, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> %s\n' % cls.record)
        os.chmod(recorder, 0o755)
        with open(os.path.join(apps, "recorder.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\n"
                    f"Exec={recorder} %u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;"
                    "x-scheme-handler/mailto;x-scheme-handler/tel;\n")
        config = os.path.join(cls.home, "config")
        os.makedirs(config)
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n" + "".join(
                f"x-scheme-handler/{s}=recorder.desktop\n"
                for s in ("http", "https", "mailto", "tel")))
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(cls.home, "data"),
                   XDG_CONFIG_HOME=config, XDG_DATA_DIRS=os.path.join(cls.home, "none"))
        cls.server = PageServer({"/page.html": "<!doctype html><p>remote</p>"})
        cls.host = harness.TestHost(env=env)
        cls.host.open_launcher("main")

    @classmethod
    def tearDownClass(cls):
        cls.host.quit()
        cls.server.close()
        shutil.rmtree(cls.home)

    def opened(self, expected_count, timeout=10):
        deadline = time.monotonic() + timeout
        lines = []
        while time.monotonic() < deadline:
            if os.path.exists(self.record):
                with open(self.record) as f:
                    lines = f.read().split()
                if len(lines) >= expected_count:
                    break
            time.sleep(0.1)
        return lines

    def test_link_handler_and_grant(self):
        self.host.eval("main", LINKS_JS)
        # Which clicks the handler takes over (default prevented) and which it leaves.
        cases = [
            ("blank", {}, True),
            ("ctrl", {"ctrlKey": True}, True),
            ("mail", {}, True),
            ("file", {}, False),
            ("nohref", {}, False),
            ("blank", {"altKey": True}, False),
            ("blank", {"metaKey": True}, False),
            ("blank", {"button": 1}, False),
        ]
        for element_id, modifiers, taken in cases:
            with self.subTest(element_id=element_id, modifiers=modifiers):
                js = click_js(element_id, **{k: v for k, v in modifiers.items()
                                             if k != "button"})
                if "button" in modifiers:
                    js = js.replace('"button": 0', '"button": %d' % modifiers["button"])
                self.assertEqual(self.host.eval("main", js), taken)
        # A page's own preventDefault keeps the handler out.
        self.assertTrue(self.host.eval("main", click_js("prevented")))
        # Each open is its own launcher process, so they may finish in any order.
        self.assertEqual(sorted(self.opened(3)), ["https://example.com/blank?q=1",
                                                  "https://example.com/ctrl",
                                                  "mailto:someone@example.com"])

    def test_scope_and_windows(self):
        self.assertEqual(
            self.host.invoke("main", "plugin:opener|open_url", "{url: 'file:///etc/hostname'}"),
            ("rejected", "Not allowed to open url file:///etc/hostname"))
        self.assertEqual(
            self.host.invoke("main", "plugin:opener|open_url", "{url: 'javascript:alert(1)'}"),
            ("rejected", "Not allowed to open url javascript:alert(1)"))
        # The URL is bound as every command's argument is, with the same texts.
        for args, detail in (("{}", "command open_url missing required key url"),
                             ("{url: 5}", "invalid type: integer `5`, expected a string")):
            self.assertEqual(self.host.invoke("main", "plugin:opener|open_url", args),
                             ("rejected", "invalid args `url` for command `open_url`: " + detail))
        self.assertEqual(self.host.invoke("main", "plugin:opener|open_path", "{path: '/'}"),
                         ("rejected", "Command plugin:opener|open_path not found"))
        # A remote page gets the same global, but no grant.
        label = "provider-opener"
        self.host.open(label, self.server.url("/page.html"), patterns=[self.server.url("/*")])
        self.assertEqual(
            self.host.invoke(label, "plugin:opener|open_url", "{url: 'https://example.com/'}"),
            ("rejected", "Command plugin:opener|open_url not allowed by ACL"))
        self.host.eval(label, LINKS_JS)
        before = self.opened(0, timeout=0)
        # The handler still cancels the click; the refused request opens nothing.
        self.assertTrue(self.host.eval(label, click_js("blank")))
        time.sleep(1)
        self.assertEqual(self.opened(0, timeout=0), before)
        self.host.close(label)
        self.host.wait_destroyed(label)


if __name__ == "__main__":
    harness.ensure_display()
    unittest.main()
