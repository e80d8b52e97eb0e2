"""Two instances of the shipped binary in separate PID namespaces that share one runtime
folder, as in containers and sandboxes: neither may take the other's private download
folder for one left behind, while a folder that no live instance holds is still
cleared at start-up."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from harness import wait_until

PREFIX = "tarvish-downloads-"


def in_pid_namespace(command, env, busy=0):
    """`command` in a PID namespace of its own. With `busy`, that many short processes
    run there first, so that the command's pid is one the other namespace never has."""
    shell = ('i=0; while [ "$i" -lt %d ]; do /bin/true; i=$((i+1)); done; "$@"; exit $?'
             % busy)
    # --kill-child: when unshare is killed (it ignores SIGTERM while it waits), the
    # namespace's first process goes, and with it every process of the namespace.
    return subprocess.Popen(["unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                             "sh", "-c", shell, "sh"] + command,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=env)


class PrivateFolderTest(unittest.TestCase):
    def setUp(self):
        self.runtime = tempfile.mkdtemp(prefix="tarvish-runtime-")
        self.home = tempfile.mkdtemp(prefix="tarvish-home-")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, HOME=self.home)
        for name in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"):
            self.env.pop(name, None)
        self.started = []

    def tearDown(self):
        for proc in self.started:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
            proc.stderr.close()
        left = harness.new_home_files(self.home)
        shutil.rmtree(self.runtime, ignore_errors=True)
        shutil.rmtree(self.home, ignore_errors=True)
        self.assertEqual(left, [])

    def folders(self):
        return sorted(name for name in os.listdir(self.runtime) if name.startswith(PREFIX))

    def start(self, busy):
        before = set(self.folders())
        proc = in_pid_namespace([harness.binary_path()], self.env, busy)
        self.started.append(proc)
        made = wait_until(lambda: set(self.folders()) - before, 60)
        self.assertTrue(made, "no private folder was made; standard error:\n%s" % (
            proc.stderr.read1().decode("utf-8", "replace") if proc.poll() is not None else ""))
        [folder] = made
        return proc, folder

    def test_instances_in_separate_pid_namespaces_keep_their_folders(self):
        # A run that ended without clearing up: no live instance holds its folder.
        stale = os.path.join(self.runtime, PREFIX + "999999-AbCdEf")
        os.mkdir(stale, 0o700)
        first, first_folder = self.start(busy=60)
        self.assertFalse(os.path.exists(stale), "a folder nobody holds was kept")
        second, second_folder = self.start(busy=0)
        # The second instance has made its own folder, so it has cleared up by now.
        time.sleep(0.5)
        self.assertIsNone(first.poll())
        self.assertIsNone(second.poll())
        self.assertEqual(self.folders(), sorted([first_folder, second_folder]),
                         "an instance removed the other one's private folder")


if __name__ == "__main__":
    harness.ensure_display()
    unittest.main(argv=[sys.argv[0], "-v"])
