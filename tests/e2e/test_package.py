"""The Debian package as a person installs it: made by CPack from this build tree,
unpacked into a scratch root, its files where the desktop looks for them and accepted by
the desktop's own validators and by lintian, its copyright and changelog as Debian wants
them, and the installed programs started: the application to its Launcher (also on a
system without a colour emoji font, and without a display), the upload server on folders
that do not exist yet."""

import glob
import gzip
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import a11y
import harness
from harness import wait_until

APP_ID = "app.tarvish.scraper"
VERSION = os.environ["TARVISH_VERSION"]
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256, 512]
# Where the web engine keeps what websites store, as the package description says.
ENGINE_DIRS = ["~/.local/share/tarvish-scraper", "~/.cache/tarvish-scraper"]
# The banknote's green in the Wise card's picture (pages/wise.svg).
NOTE_GREEN = (0x43, 0xA0, 0x47)
# Fontconfig as the system has it, less every colour font: the emoji font is gone.
NO_EMOJI_FONTS = """<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <include ignore_missing="no">/etc/fonts/fonts.conf</include>
  <selectfont><rejectfont><pattern><patelt name="color"><bool>true</bool></patelt></pattern>
  </rejectfont></selectfont>
</fontconfig>
"""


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
        # What stays on the computer is said as exactly as the manual page says it.
        text = " ".join(line.strip() for line in description)
        for folder in ENGINE_DIRS:
            self.assertIn(folder, text)
        self.assertNotIn("stores nothing", text)
        # Dependencies come from the linked libraries, the web engine among them.
        depends = self.field("Depends")
        for library in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "libcurl4", "libssl3", "libc6"):
            self.assertIn(library, depends)

    def test_files_land_where_the_desktop_looks(self):
        expected = [
            "bin/tarvish-scraper", "bin/tarvish-sign", "bin/tarvish-upload-server",
            "bin/tarvish-replay", "share/man/man1/tarvish-replay.1.gz",
            "bin/tarvish-publish", "share/man/man1/tarvish-publish.1.gz",
            f"share/applications/{APP_ID}.desktop",
            f"share/metainfo/{APP_ID}.metainfo.xml",
            f"share/icons/hicolor/scalable/apps/{APP_ID}.svg",
            "share/man/man1/tarvish-scraper.1.gz", "share/man/man1/tarvish-sign.1.gz",
            "share/man/man1/tarvish-upload-server.1.gz",
        ] + [f"share/icons/hicolor/{s}x{s}/apps/{APP_ID}.png" for s in ICON_SIZES]
        for path in expected:
            self.assertTrue(os.path.isfile(os.path.join(self.usr, path)), path)
        for program in ("tarvish-scraper", "tarvish-sign", "tarvish-upload-server",
                        "tarvish-replay", "tarvish-publish"):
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
        with gzip.open(os.path.join(self.usr, "share/man/man1/tarvish-scraper.1.gz"), "rt") as page:
            text = " ".join(page.read().replace("\\&", "").split())
        self.assertIn("takes no options", text)
        for folder in ENGINE_DIRS:
            self.assertIn(folder, text)

    def test_copyright_and_changelog_as_debian_wants_them(self):
        doc = os.path.join(self.usr, "share/doc/tarvish-scraper")
        self.assertEqual(sorted(os.listdir(doc)), ["changelog.gz", "copyright"])
        with open(os.path.join(doc, "copyright"), encoding="utf-8") as file:
            raw = file.read().strip().split("\n\n")
        # Each paragraph's fields with the first line of their values.
        paragraphs = [dict(re.findall(r"(?m)^([A-Za-z-]+):[ \t]*(.*)$", p)) for p in raw]
        self.assertEqual(paragraphs[0]["Format"],
                         "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        files = {p["Files"]: p for p in paragraphs if "Files" in p}
        for paragraph in files.values():
            self.assertTrue(paragraph.get("Copyright") and paragraph.get("License"), paragraph)
        # The compiled-in root certificates keep their licence; the header-only code the
        # programs compile in has its licence text in the file.
        self.assertEqual(files["src/net/roots/mozilla-roots.pem"]["License"], "MPL-2.0")
        self.assertTrue(os.path.isfile("/usr/share/common-licenses/MPL-2.0"))
        self.assertIn("nlohmann/json", " ".join(raw[0].split()))
        self.assertIn({"License": "Expat"}, paragraphs)

        # gzip -9n: no file name, no time stamp, best compression.
        with open(os.path.join(doc, "changelog.gz"), "rb") as file:
            header = file.read(10)
        self.assertEqual(header[:3], b"\x1f\x8b\x08")
        self.assertEqual((header[3], header[4:8], header[8]), (0, b"\0\0\0\0", 2))
        with gzip.open(os.path.join(doc, "changelog.gz"), "rt") as file:
            changelog = file.read()
        self.assertRegex(changelog, r"^tarvish-scraper \(%s\) unstable; urgency=medium\n\n  \* "
                         % re.escape(VERSION))
        self.assertIn("\n -- %s  " % self.field("Maintainer"), changelog)

    def test_lintian_finds_no_fault(self):
        result = subprocess.run(["lintian", "--no-cfg", "--fail-on", "error,warning",
                                 "--suppress-tags", ",".join(LINTIAN_ACCEPTED), self.deb],
                                text=True, capture_output=True, timeout=600)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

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
            text = " ".join(file.read().split())
        self.assertIn(f'<release version="{VERSION}"', text)
        for folder in ENGINE_DIRS:
            self.assertIn(folder, text)

    def test_installed_programs_say_their_version(self):
        for program in ("tarvish-sign", "tarvish-upload-server"):
            result = run(os.path.join(self.usr, "bin", program), "--version")
            self.assertEqual(result.stdout, f"{program} {VERSION}\n")

    def test_start_up_failure_names_the_source_file_relative_to_the_tree(self):
        # The application takes no options: without a display, --help and --version end
        # in the same report as no option at all.
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        for args in ([], ["--help"], ["--version"]):
            result = subprocess.run([os.path.join(self.usr, "bin", "tarvish-scraper")] + args,
                                    env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 101, args)
            self.assertRegex(result.stderr,
                             r"\Athread 'tarvish-scraper' failed at src/shell/run\.cpp:\d+:\d+:\n"
                             r"Failed to initialize GTK: cannot open the display\n\Z")

    def test_installed_gate_runs_the_programs_beside_it(self):
        """tarvish-publish finds the replay and the signing tool installed with it, with
        none of them on PATH, and still signs nothing for a provider without captures."""
        release = os.path.join(self.work, "release", "providers", "wise")
        os.makedirs(release)
        for name in ("manifest.json", "download.js"):
            with open(os.path.join(release, name), "w") as file:
                file.write("{}" if name == "manifest.json" else "return 1;")
        captures = os.path.join(self.work, "captures")
        os.makedirs(captures)
        bundle = os.path.join(self.work, "gate-bundle.tar")
        env = {k: v for k, v in os.environ.items() if not k.startswith("TARVISH_")}
        env["PATH"] = "/usr/bin:/bin"
        gate = os.path.join(self.usr, "bin", "tarvish-publish")
        result = subprocess.run(
            [gate, "--captures", captures, "--key", "unused.pem", "--version", "1", "--out",
             bundle, os.path.dirname(os.path.dirname(release))],
            env=env, text=True, capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr, "tarvish-publish: no captures of wise in %s/wise: nothing "
                         "shows that its script works, so nothing is signed\n" % captures)
        self.assertFalse(os.path.exists(bundle))
        usage = subprocess.run([gate, "--help"], env=env, text=True, capture_output=True,
                               timeout=60)
        self.assertEqual(usage.returncode, 0)
        self.assertTrue(usage.stdout.startswith("Usage: tarvish-publish --captures DIR"),
                        usage.stdout)

    def test_upload_server_makes_its_folders(self):
        home = os.path.join(self.work, "server-home")
        data = os.path.join(home, "tarvish", "uploads")
        assets = os.path.join(home, "tarvish", "assets")
        key = os.path.join(harness.REPO_ROOT, "tests/fixtures/keys/test-asset-key.pem")
        proc = subprocess.Popen(
            [os.path.join(self.usr, "bin", "tarvish-upload-server"), "--listen", "127.0.0.1:0",
             "--data-dir", data, "--assets-dir", assets, "--key", key],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertTrue(proc.stdout.readline().startswith("listening on http://127.0.0.1:"))
        finally:
            proc.terminate()
            stderr = proc.communicate(timeout=30)[1]
        self.assertEqual(proc.returncode, 0, stderr)
        self.assertIn(f"tarvish-upload-server: created data directory {data} (mode 0700)\n",
                      stderr)
        self.assertIn(f"tarvish-upload-server: created assets directory {assets} (mode 0755)\n",
                      stderr)
        self.assertEqual(stat.S_IMODE(os.stat(data).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(assets).st_mode), 0o755)

    def start_installed_application(self, env):
        with open(os.path.join(self.usr, "share/applications", APP_ID + ".desktop")) as file:
            entry = dict(line.split("=", 1) for line in file.read().splitlines() if "=" in line)
        self.assertEqual(entry["Icon"], APP_ID)
        binary = os.path.join(self.usr, "bin", entry["Exec"])
        proc = subprocess.Popen([binary], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, env=env, cwd=self.work)
        return entry, proc

    def test_installed_application_starts_to_the_launcher(self):
        # A home of its own shows what the program and its web engine leave there.
        home = os.path.join(self.work, "launcher-home")
        os.mkdir(home)
        env = a11y.accessible_env()
        for name in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"):
            env.pop(name, None)
        env["HOME"] = home
        entry, proc = self.start_installed_application(env)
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
        # Nothing is left in the home folder outside the two folders that the description
        # names.
        engine = [folder.replace("~/", "") for folder in ENGINE_DIRS]
        left = sorted(os.path.relpath(os.path.join(folder, name), home)
                      for folder, dirs, files in os.walk(home) for name in files)
        for path in left:
            if path.startswith(".cache/at-spi"):
                continue  # The accessibility bus that this test reads the window through.
            self.assertTrue(any(path.startswith(folder + "/") for folder in engine), left)

    def test_wise_card_picture_without_an_emoji_font(self):
        config = os.path.join(self.work, "no-emoji-fonts.conf")
        with open(config, "w", encoding="utf-8") as file:
            file.write(NO_EMOJI_FONTS)
        env = dict(os.environ, FONTCONFIG_FILE=config)
        # No font on this system now draws the emoji U+1F4B8.
        self.assertEqual(run("fc-list", ":charset=1f4b8", env=env).stdout, "")
        _, proc = self.start_installed_application(env)
        shot_path = os.path.join(os.environ["TARVISH_BUILD_DIR"],
                                 "launcher-without-emoji-font.png")
        try:
            xid = harness.find_window("tarvish scraper", pid=proc.pid)
            harness.move_window(xid, 0, 0)

            def picture_drawn():
                shot = harness.capture(xid)
                return shot if shot.count(NOTE_GREEN, tolerance=8) > 25 else None
            shot = wait_until(picture_drawn, timeout=30) or harness.capture(xid)
            harness.screenshot(xid, shot_path)
            green = [(x, y) for y in range(shot.height) for x in range(shot.width)
                     if all(abs(a - b) <= 8 for a, b in zip(shot.pixel(x, y), NOTE_GREEN))]
            self.assertGreater(len(green), 25, "no banknote in the card: " + shot_path)
            # The banknote sits in the card's picture place, left of the name.
            xs = [x for x, _ in green]
            ys = [y for _, y in green]
            self.assertGreaterEqual(min(xs), 32, shot_path)
            self.assertLessEqual(max(xs), 72, shot_path)
            self.assertLess(max(ys) - min(ys), 40, shot_path)
            harness.close_window(xid)
            self.assertEqual(proc.wait(timeout=30), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.communicate()


# What lintian says of the package that comes from CPack rather than from the project.
# CPack's own maintainer scripts call ldconfig for the web extension's shared object.
LINTIAN_ACCEPTED = ["maintscript-calls-ldconfig"]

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
