"""Helpers for the end-to-end tests (standard library only).

TestHost drives tarvish-test-host (the application's own libraries: shell, command
registry, access rule, commands) through JSON lines; App starts the shipped binary.
The X helpers find, move, click, type into and photograph windows with xdotool and
ImageMagick's import, as a person at the keyboard would.

Paths come from the environment that tests/e2e/CMakeLists.txt sets: TARVISH_BINARY,
TARVISH_TEST_HOST. Without a DISPLAY, ensure_display() re-runs the calling script under
tools/run-headless.sh.
"""

import ctypes
import faulthandler
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_TIMEOUT = 60


def ensure_display():
    """Re-executes the running script on a private Xvfb display when none is set."""
    if os.environ.get("DISPLAY"):
        os.environ.setdefault("NO_AT_BRIDGE", "1")
        os.environ.setdefault("WEBKIT_A11Y_BUS_ADDRESS", "")
        return
    script = os.path.join(REPO_ROOT, "tools", "run-headless.sh")
    os.execv(script, [script, sys.executable] + sys.argv)


def add_case_tests(test_class, cases, what):
    """Adds one test per row of `cases` to the class, named after the row's first field
    and calling the class's run_case with the row."""
    def case_test(case):
        def test(self):
            self.run_case(*case)
        test.__doc__ = "%s: %s" % (case[0], what)
        return test

    for case in cases:
        name = "test_" + re.sub(r"[^a-z0-9]+", "_", case[0].lower()).strip("_")
        setattr(test_class, name, case_test(case))


def run_cases(test_class, timeout):
    """The main program of a test file whose cases ctest runs one by one: `--list` prints
    the names of the class's tests, one a line; a name as the argument runs that test
    alone on a display of its own; no argument runs them all. Should a run ever hang, the
    log says where after `timeout` seconds, before ctest's time limit ends it."""
    import unittest
    if sys.argv[1:] == ["--list"]:
        for name in unittest.TestLoader().getTestCaseNames(test_class):
            print(name)
        return
    faulthandler.dump_traceback_later(timeout)
    ensure_display()
    names = [test_class.__name__ + "." + name for name in sys.argv[1:]]
    unittest.main(module=sys.modules[test_class.__module__], argv=[sys.argv[0], "-v"] + names)


def binary_path():
    return os.environ["TARVISH_BINARY"]


def test_host_path():
    return os.environ["TARVISH_TEST_HOST"]


def wait_until(predicate, timeout=30, interval=0.1):
    """Polls `predicate` until it returns a true value or `timeout` seconds pass; returns
    its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


class HostError(Exception):
    """The test host answered a request with {"error": text}."""


class TestHost:
    """One tarvish-test-host process. Requests are answered in any order; each reply
    is matched to its request by id. Window closings arrive as events."""

    def __init__(self, main_window=False, env=None, capture_stderr=True):
        """Without `capture_stderr` the host writes to the test's own standard error."""
        args = [test_host_path()] + (["--main"] if main_window else [])
        self.stderr_file = tempfile.TemporaryFile() if capture_stderr else None
        self.proc = subprocess.Popen(
            args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr_file,
            env=env, text=True, encoding="utf-8", bufsize=1)
        self._next_id = 0
        self._replies = {}
        self._events = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            if not line:
                continue
            try:
                message = json.loads(line)
            except ValueError:
                continue
            with self._cond:
                if "event" in message:
                    self._events.append(message)
                else:
                    self._replies[message.get("id")] = message
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def request(self, op, timeout=DEFAULT_TIMEOUT, check=True, **fields):
        with self._cond:
            self._next_id += 1
            request_id = self._next_id
        message = dict(fields, op=op, id=request_id)
        self.proc.stdin.write(json.dumps(message) + "\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        with self._cond:
            while request_id not in self._replies:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError(f"no reply to {op} within {timeout} s")
                if self.proc.poll() is not None and request_id not in self._replies:
                    raise HostError(f"test host exited with {self.proc.returncode}")
                self._cond.wait(min(remaining, 0.5))
            reply = self._replies.pop(request_id)
        if check and "error" in reply:
            raise HostError(reply["error"])
        return reply

    def open(self, label, url, builtin=False, title=None, width=800, height=600,
             init_script=None, patterns=None, server_url=None, wait=True, popups=False):
        fields = dict(label=label, url=url, builtin=builtin, title=title or label,
                      width=width, height=height, popups=popups)
        if init_script is not None:
            fields["init_script"] = init_script
        if patterns is not None:
            fields["patterns"] = patterns
            fields["server_url"] = server_url or ""
        self.request("open", **fields)
        if wait:
            self.wait_loaded(label)

    def open_launcher(self, label="main"):
        """The Launcher page in a window with the given label (the main window's)."""
        self.open(label, "index.html", builtin=True, title="tarvish scraper",
                  width=480, height=640)

    def wait_loaded(self, label, timeout=DEFAULT_TIMEOUT):
        self.request("wait_loaded", timeout=timeout, label=label)

    def eval(self, label, js, timeout=DEFAULT_TIMEOUT):
        """Runs `js` as the body of an async function in the window's top frame and
        returns the JSON value it returns."""
        return self.request("eval", timeout=timeout, label=label, js=js)["value"]

    def peek(self, label, js, timeout=10):
        """Like `eval` for a script that only reads, while the page may be navigating:
        None when the page that was asked was replaced before answering."""
        try:
            return self.eval(label, js, timeout=timeout)
        except HostError as error:
            if "replaced before the script finished" in str(error):
                return None
            raise

    def invoke(self, label, command, args_js="{}", timeout=DEFAULT_TIMEOUT):
        """Calls the bridge from the window's top frame. Returns ("resolved", value) or
        ("rejected", value); `args_js` is a JavaScript expression."""
        js = ("try { return ['resolved', await window.__BRIDGE__.core.invoke(%s, %s)]; }"
              " catch (e) { return ['rejected', e]; }" % (json.dumps(command), args_js))
        outcome = self.eval(label, js, timeout=timeout)
        return outcome[0], outcome[1]

    def info(self, label):
        return self.request("info", label=label)

    def popups(self, label):
        """The window's open pop-ups, oldest first: dicts of label, title, uri, shown."""
        return self.request("popups", label=label)["value"]

    def exists(self, label):
        return self.request("exists", label=label)["value"]

    def close(self, label):
        self.request("close", label=label)

    def wait_destroyed(self, label, timeout=DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not any(e.get("event") == "destroyed" and e.get("label") == label
                          for e in self._events):
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError(f"window {label} was not destroyed")
                self._cond.wait(min(remaining, 0.5))

    def longest_stall_ms(self):
        """The main loop's longest stall since the previous call, in milliseconds."""
        return self.request("stall")["value"]

    def stderr_text(self):
        self.stderr_file.seek(0)
        return self.stderr_file.read().decode("utf-8", "replace")

    def quit(self, timeout=30):
        if self.proc.poll() is None:
            try:
                self.request("quit", timeout=timeout)
            except (HostError, TimeoutError, BrokenPipeError, OSError):
                pass
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self._reader.join(timeout=5)
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass
        return status

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.quit()
        if self.stderr_file is not None:
            self.stderr_file.close()


# Where the web engine, GTK and the graphics stack keep their own data under a home
# folder; the program itself may add nothing anywhere in it.
ENGINE_DATA_FOLDERS = (".cache/", ".local/share/tarvish-scraper/", ".local/share/webkitgtk/")


def new_home_files(home):
    """Files and links under `home` outside the engine's data folders, relative paths."""
    found = []
    for root, dirs, files in os.walk(home):
        for name in files:
            relative = os.path.relpath(os.path.join(root, name), home)
            if not relative.startswith(ENGINE_DATA_FOLDERS):
                found.append(relative)
    return sorted(found)


class App:
    """The shipped binary, started as a person would start it: no options, with a home
    folder of its own that must hold no new file once it has stopped."""

    def __init__(self, env=None):
        self.stderr_file = tempfile.TemporaryFile()
        self.home = tempfile.mkdtemp(prefix="tarvish-home-")
        env = dict(env if env is not None else os.environ)
        env["HOME"] = self.home
        for name in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"):
            env.pop(name, None)
        self.proc = subprocess.Popen([binary_path()], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.stderr_file,
                                     env=env)
        self.home_checked = False

    def wait(self, timeout=DEFAULT_TIMEOUT):
        return self.proc.wait(timeout=timeout)

    def stderr_text(self):
        self.stderr_file.seek(0)
        return self.stderr_file.read().decode("utf-8", "replace")

    def stop(self):
        """Stops the binary, then fails when it left a file in its home folder."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not self.home_checked:
            self.home_checked = True
            left = new_home_files(self.home)
            shutil.rmtree(self.home, ignore_errors=True)
            if left:
                raise AssertionError("the program left files in its home folder: %s" % left)

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        try:
            if exc_type is not None:
                # What the binary said is the first thing to read when a test of it fails.
                status = self.proc.poll()
                print("The binary %s; its standard error:\n%s" % (
                    "still runs" if status is None else "ended with status %s" % status,
                    self.stderr_text()), file=sys.stderr)
            self.stop()
        finally:
            self.stderr_file.close()


# --- X helpers -------------------------------------------------------------------

def xdotool(*args, timeout=DEFAULT_TIMEOUT):
    return subprocess.run(["xdotool"] + [str(a) for a in args], check=True, text=True,
                          capture_output=True, timeout=timeout).stdout.strip()


def find_window(title, pid=None, timeout=DEFAULT_TIMEOUT):
    """The X id of the visible window with exactly this title (owned by `pid` if given)."""
    deadline = time.monotonic() + timeout
    pattern = "^" + "".join("\\" + c if not c.isalnum() and c != " " else c for c in title) + "$"
    while time.monotonic() < deadline:
        # Conditions are or-ed unless --all is given; the pattern comes last.
        args = ["search", "--all", "--onlyvisible"]
        if pid is not None:
            args += ["--pid", str(pid)]
        args += ["--name", pattern]
        result = subprocess.run(["xdotool"] + args, text=True, capture_output=True)
        ids = [int(x) for x in result.stdout.split()]
        if ids:
            return ids[-1]
        time.sleep(0.1)
    raise TimeoutError(f"no window titled {title!r}")


def window_geometry(xid):
    """(x, y, width, height) of the window."""
    out = xdotool("getwindowgeometry", "--shell", xid)
    values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def move_window(xid, x, y):
    xdotool("windowmove", "--sync", xid, x, y)


def click(xid, x, y, button=1):
    """A real pointer click at page coordinates (x, y) inside the window."""
    xdotool("mousemove", "--window", xid, x, y)
    time.sleep(0.05)
    xdotool("click", button)


def type_text(text, delay_ms=20):
    """Types into whatever has the keyboard focus (without a window manager: the window
    under the pointer)."""
    xdotool("type", "--delay", delay_ms, text)


def key(*names):
    xdotool("key", *names)


def screenshot(xid, path):
    subprocess.run(["import", "-window", str(xid), path], check=True, timeout=DEFAULT_TIMEOUT,
                   capture_output=True)


class Image:
    """An RGB screenshot: width, height and pixel(x, y) -> (r, g, b)."""

    def __init__(self, width, height, data):
        self.width, self.height, self.data = width, height, data

    def pixel(self, x, y):
        offset = (y * self.width + x) * 3
        return tuple(self.data[offset:offset + 3])

    def count(self, colour, tolerance=2):
        n = 0
        for offset in range(0, len(self.data), 3):
            if all(abs(self.data[offset + i] - colour[i]) <= tolerance for i in range(3)):
                n += 1
        return n

    def rows_with(self, colour, tolerance=2):
        rows = set()
        for y in range(self.height):
            start = y * self.width * 3
            row = self.data[start:start + self.width * 3]
            for offset in range(0, len(row), 3):
                if all(abs(row[offset + i] - colour[i]) <= tolerance for i in range(3)):
                    rows.add(y)
                    break
        return rows


def capture(xid):
    """Screenshot of the window as an Image (through a binary PPM)."""
    with tempfile.NamedTemporaryFile(suffix=".ppm") as f:
        subprocess.run(["import", "-window", str(xid), "-depth", "8", "ppm:" + f.name], check=True,
                       timeout=DEFAULT_TIMEOUT, capture_output=True)
        with open(f.name, "rb") as image:
            raw = image.read()
    fields = []
    pos = 0
    while len(fields) < 4:
        while raw[pos:pos + 1].isspace():
            pos += 1
        if raw[pos:pos + 1] == b"#":
            pos = raw.index(b"\n", pos) + 1
            continue
        end = pos
        while not raw[end:end + 1].isspace():
            end += 1
        fields.append(raw[pos:end])
        pos = end
    pos += 1
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise ValueError("unexpected screenshot format")
    width, height = int(fields[1]), int(fields[2])
    return Image(width, height, raw[pos:pos + width * height * 3])


# Xlib's default error handler ends the process; a window may be gone by the time a
# request reaches the server, which is no error for a test.
_X_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(
    lambda display, event: 0)


def close_window(xid, times=1):
    """Asks the window to close as its title-bar close button would (WM_DELETE_WINDOW),
    `times` times in a row as an impatient person does; there is no window manager to
    do it."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XSetErrorHandler.argtypes = [ctypes.c_void_p]
    x11.XSetErrorHandler(ctypes.cast(_X_ERROR_HANDLER, ctypes.c_void_p))
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                    ("pad", ctypes.c_long * 16)]

    display = x11.XOpenDisplay(None)
    if not display:
        raise RuntimeError("cannot open the X display")
    try:
        event = ClientMessage()
        event.type = 33  # ClientMessage
        event.window = xid
        event.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.format = 32
        event.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.data[1] = 0  # CurrentTime
        for _ in range(times):
            x11.XSendEvent(display, xid, 0, 0, ctypes.byref(event))
        x11.XSync(display, 0)
    finally:
        x11.XCloseDisplay(display)
