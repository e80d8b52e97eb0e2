"""tools/run-headless.sh: each run's accessibility bus has its socket in a folder of the
run's own, gone once the run ends, so that a run that ends on one display number never
takes the bus of the next run given the same number; the command sees the runtime folder
it was given, or none."""

import os
import subprocess
import sys
import tempfile
import unittest

import harness

SCRIPT = os.path.join(harness.REPO_ROOT, "tools", "run-headless.sh")
# Asks the session bus for the accessibility bus's address, as a program that reads
# windows does, then says which runtime folder the command itself was given.
ASK = """
import os
from gi.repository import Gio
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
print(bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None, None,
                    Gio.DBusCallFlags.NONE, 30000, None).unpack()[0])
print(os.environ.get("XDG_RUNTIME_DIR", "(unset)"))
"""


def socket_path(address):
    fields = dict(part.split("=", 1) for part in address.split(":", 1)[1].split(","))
    return fields["path"]


class HeadlessRunTest(unittest.TestCase):
    def run_headless(self, runtime_dir):
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.pop("XDG_RUNTIME_DIR", None)
        if runtime_dir is not None:
            env["XDG_RUNTIME_DIR"] = runtime_dir
        done = subprocess.run([SCRIPT, sys.executable, "-c", ASK], env=env, capture_output=True,
                              text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        address, seen = done.stdout.split()
        return socket_path(address), seen

    def test_each_run_has_a_bus_of_its_own(self):
        with tempfile.TemporaryDirectory() as given:
            os.chmod(given, 0o700)
            for runtime_dir, expected in ((None, "(unset)"), (given, given)):
                with self.subTest(runtime_dir=runtime_dir):
                    path, seen = self.run_headless(runtime_dir)
                    self.assertEqual(seen, expected)
                    folder = os.path.dirname(os.path.dirname(path))
                    for shared in (os.path.expanduser("~"), given):
                        self.assertFalse(path.startswith(shared + os.sep), path)
                    self.assertFalse(os.path.exists(folder), "%s outlived its run" % folder)


if __name__ == "__main__":
    unittest.main()
