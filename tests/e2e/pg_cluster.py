"""A throwaway PostgreSQL cluster for tests, the same as tests/support/pg_cluster.h.

initdb in a temporary directory, a Unix socket there and no TCP listener; under root
the cluster runs as "nobody", since PostgreSQL refuses to run as root. Use it as a
context manager:

    with PgCluster() as pg:
        url = pg.create_database("ledger")   # postgresql://postgres@/ledger?host=DIR

Run as a program, it starts or stops the one cluster a ctest run shares, in the folder
it is given: `pg_cluster.py start DIR`, `pg_cluster.py stop DIR`.
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile

NOBODY = 65534


def postgres_bin_dir():
    """The newest installed PostgreSQL server binaries, or None."""
    found = []
    for path in glob.glob("/usr/lib/postgresql/*/bin/postgres"):
        version = path.split("/")[4]
        if version.isdigit():
            found.append((int(version), os.path.dirname(path)))
    return max(found)[1] if found else None


class PgCluster:
    def __init__(self, directory=None):
        """In a new temporary folder, or in `directory`, made afresh."""
        self.bin = postgres_bin_dir()
        if self.bin is None:
            raise RuntimeError("no PostgreSQL server under /usr/lib/postgresql (package postgresql)")
        if directory is None:
            self.dir = tempfile.mkdtemp(prefix="tarvish-pg-", dir="/tmp")
        else:
            self.dir = directory
            os.makedirs(self.dir)
        self.running = False

    def _run(self, *args):
        as_nobody = os.geteuid() == 0

        def drop():
            if as_nobody:
                os.setgroups([])
                os.setgid(NOBODY)
                os.setuid(NOBODY)

        result = subprocess.run([os.path.join(self.bin, args[0]), *args[1:]], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, preexec_fn=drop,
                                timeout=120)
        if result.returncode != 0:
            raise RuntimeError(args[0] + " failed: " + result.stdout.decode(errors="replace"))

    def start(self):
        if os.geteuid() == 0:
            os.chown(self.dir, NOBODY, NOBODY)
        data = os.path.join(self.dir, "data")
        self._run("initdb", "-D", data, "-A", "trust", "-U", "postgres", "-E", "UTF8", "--locale=C",
                  "--no-sync")
        # Every test process of a run may hold connections at the same time.
        self._run("pg_ctl", "-D", data, "-l", os.path.join(self.dir, "server.log"), "-w", "-t", "60",
                  "-o", "-k " + self.dir + " -c listen_addresses='' -c fsync=off -c max_connections=200",
                  "start")
        self.running = True
        return self

    def stop(self):
        if self.running:
            self.running = False
            self._run("pg_ctl", "-D", os.path.join(self.dir, "data"), "-m", "immediate", "-w", "stop")
        shutil.rmtree(self.dir, ignore_errors=True)

    def connection_string(self, database):
        return "postgresql://postgres@/" + database + "?host=" + self.dir

    def create_database(self, name):
        self._run("createdb", "-h", self.dir, "-U", "postgres", name)
        return self.connection_string(name)

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.stop()
            raise

    def __exit__(self, *exc):
        self.stop()


def stop_left_over(directory):
    """Stops a cluster an earlier run left in `directory` and removes the folder."""
    data = os.path.join(directory, "data")
    if os.path.exists(os.path.join(data, "postmaster.pid")):
        cluster = PgCluster.__new__(PgCluster)
        cluster.bin, cluster.dir, cluster.running = postgres_bin_dir(), directory, True
        try:
            cluster.stop()
        except RuntimeError:
            pass
    shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        sys.exit("usage: pg_cluster.py start|stop DIR")
    stop_left_over(sys.argv[2])
    if sys.argv[1] == "start":
        started = PgCluster(sys.argv[2])
        try:
            started.start()
        except BaseException:
            started.stop()
            raise
        print("PostgreSQL cluster for this run: " + started.connection_string("postgres"))
