"""The Debian package as a person installs it: made by CPack from this build tree,
unpacked into a scratch root, its files where the desktop looks for them and accepted by
the desktop's own validators, and the installed program started to its Launcher."""

import glob
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import a11y
import harness

APP_ID = "app.tarvish.scraper"
VERSION = os.environ["TARVISH_VERSION"]
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256, 512]


def run(*args, **kwargs):
    return subprocess.run([str(a) for a in args], check=True, text=True, capture_output=True,
                          timeout=kwargs.pop("timeout", 120), **kwargs)


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tarvish-package-")
        build = os.environ["TARVISH_BUILD_DIR"]
        made = subprocess.run([os.environ["TARVISH_CPACK"], "-G", "DEB", "-B", cls.work,
                               "--config", os.path.join(build, "CPackConfig.cmake")],
                              text=True, capture_output=True, timeout=900)
        if made.returncode != 0:
            raise AssertionError("cpack failed:\n" + made.stdout + made.stderr)
        debs = glob.glob(os.path.join(cls.work, "*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]
        cls.root = os.path.join(cls.work, "root")
        run("dpkg", "-x", cls.deb, cls.root)
        cls.usr = os.path.join(cls.root, "usr")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def field(self, name):
        return run("dpkg-deb", "--field", self.deb, name).stdout.strip()

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "tarvish-scraper")
        self.assertEqual(self.field("Version"), VERSION)
        self.assertEqual(self.field("Section"), "utils")
        self.assertTrue(self.field("Homepage").startswith("https://"))
        self.assertRegex(self.field("Maintainer"), r"^.+ <.+@.+>$")
        description = self.field("Description").splitlines()
        self.assertGreater(len(description), 3, description)
        # Dependencies come from the linked libraries, the web engine among them.
        depends = self.field("Depends")
        for library in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "libcurl4", "libssl3", "libc6"):
            self.assertIn(library, depends)

    def test_files_land_where_the_desktop_looks(self):
        expected = [
            "bin/tarvish-scraper", "bin/tarvish-sign", "bin/tarvish-upload-server",
            f"share/applications/{APP_ID}.desktop",
            f"share/metainfo/{APP_ID}.metainfo.xml",
            f"share/icons/hicolor/scalable/apps/{APP_ID}.svg",
            "share/man/man1/tarvish-scraper.1.gz", "share/man/man1/tarvish-sign.1.gz",
            "share/man/man1/tarvish-upload-server.1.gz",
        ] + [f"share/icons/hicolor/{s}x{s}/apps/{APP_ID}.png" for s in ICON_SIZES]
        for path in expected:
            self.assertTrue(os.path.isfile(os.path.join(self.usr, path)), path)
        for program in ("tarvish-scraper", "tarvish-sign", "tarvish-upload-server"):
            self.assertTrue(os.access(os.path.join(self.usr, "bin", program), os.X_OK))
        extensions = glob.glob(os.path.join(self.usr, "lib", "**", "libtarvish_webext.so"),
                               recursive=True)
        self.assertEqual(len(extensions), 1, extensions)
        # Nothing but /usr, and no stray build or test files.
        self.assertEqual(os.listdir(self.root), ["usr"])
        self.assertEqual(sorted(os.listdir(self.usr)), ["bin", "lib", "share"])

        # The icon theme finds the icon at every size the desktop asks for.
        for size in ICON_SIZES:
            result = subprocess.run(
                [sys.executable, "-c", ICON_LOOKUP, os.path.join(self.usr, "share", "icons"),
                 APP_ID, str(size)], text=True, capture_output=True, timeout=60,
                env=dict(os.environ, GDK_BACKEND="x11"))
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout.strip(), os.path.join(
                self.usr, f"share/icons/hicolor/{size}x{size}/apps/{APP_ID}.png"))

        with gzip.open(os.path.join(self.usr, "share/man/man1/tarvish-sign.1.gz"), "rt") as page:
            text = page.read()
        self.assertIn(".TH \"tarvish-sign\" \"1\"", text)
        self.assertIn(VERSION, text)
        self.assertIn("--version", text)

    def test_validators_accept_the_installed_files(self):
        desktop = os.path.join(self.usr, "share/applications", APP_ID + ".desktop")
        result = subprocess.run(["desktop-file-validate", desktop], text=True,
                                capture_output=True, timeout=60)
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
        metainfo = os.path.join(self.usr, "share/metainfo", APP_ID + ".metainfo.xml")
        result = subprocess.run(["appstreamcli", "validate", "--no-net", "--pedantic", metainfo],
                                text=True, capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Validation was successful", result.stdout)
        self.assertNotRegex(result.stdout, r"(?m)^[WEI]: ")
        with open(metainfo, encoding="utf-8") as file:
            self.assertIn(f'<release version="{VERSION}"', file.read())

    def test_installed_programs_say_their_version(self):
        for program in ("tarvish-sign", "tarvish-upload-server"):
            result = run(os.path.join(self.usr, "bin", program), "--version")
            self.assertEqual(result.stdout, f"{program} {VERSION}\n")

    def test_installed_application_starts_to_the_launcher(self):
        with open(os.path.join(self.usr, "share/applications", APP_ID + ".desktop")) as file:
            entry = dict(line.split("=", 1) for line in file.read().splitlines() if "=" in line)
        self.assertEqual(entry["Icon"], APP_ID)
        binary = os.path.join(self.usr, "bin", entry["Exec"])
        env = a11y.accessible_env()
        proc = subprocess.Popen([binary], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, env=env, cwd=self.work)
        try:
            xid = harness.find_window("tarvish scraper", pid=proc.pid)
            card = a11y.wait_for(proc.pid, "tarvish scraper", lambda n: n.name == "Wise",
                                 what="Wise card")
            self.assertEqual(card.role, "push button")
            wm_class = run("xprop", "-id", xid, "WM_CLASS").stdout
            self.assertIn('"%s"' % entry["StartupWMClass"], wm_class)
            harness.close_window(xid)
            self.assertEqual(proc.wait(timeout=30), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
            stderr = proc.communicate()[1].decode("utf-8", "replace")
        self.assertNotIn("not found", stderr)


# GTK's own icon lookup, in a child process of its own, over the scratch root and the
# system's hicolor theme description. PNGs only, so that each size finds its own file.
ICON_LOOKUP = """
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
theme = Gtk.IconTheme.new()
theme.set_search_path([sys.argv[1], "/usr/share/icons"])
info = theme.lookup_icon(sys.argv[2], int(sys.argv[3]), Gtk.IconLookupFlags.NO_SVG)
if info is None:
    sys.exit("no icon " + sys.argv[2])
print(info.get_filename())
"""


if __name__ == "__main__":
    harness.ensure_display()
    unittest.main()
