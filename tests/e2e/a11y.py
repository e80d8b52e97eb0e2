"""Reads what a person sees in the shipped binary's windows through the accessibility
tree (AT-SPI), and finds on-screen controls to click. Needs Debian's python3-gi and
gir1.2-atspi-2.0, and a process started with the accessibility bus enabled
(`accessible_env()`)."""

import os
import subprocess
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

DEFAULT_TIMEOUT = 30


def accessible_env(base=None):
    """The environment for a process whose windows the tests read: the accessibility
    bus switched back on."""
    env = dict(base if base is not None else os.environ)
    env.pop("NO_AT_BRIDGE", None)
    env.pop("WEBKIT_A11Y_BUS_ADDRESS", None)
    return env


class Node:
    def __init__(self, accessible, depth):
        self.accessible = accessible
        self.depth = depth
        self.role = accessible.get_role_name()
        self.name = accessible.get_name() or ""
        self.focused = accessible.get_state_set().contains(Atspi.StateType.FOCUSED)
        self.text = ""
        text = accessible.get_text_iface()
        if text is not None:
            self.text = Atspi.Text.get_text(text, 0, Atspi.Text.get_character_count(text))

    def center(self):
        """Screen coordinates of the node's middle."""
        component = self.accessible.get_component_iface()
        extents = Atspi.Component.get_extents(component, Atspi.CoordType.SCREEN)
        return extents.x + extents.width // 2, extents.y + extents.height // 2

    def __repr__(self):
        return "%s%s %r %r" % ("  " * self.depth, self.role, self.name, self.text)


def _walk(accessible, depth, out):
    if accessible is None or depth > 60:
        return
    try:
        node = Node(accessible, depth)
    except Exception:  # A node that vanished while it was read.
        return
    out.append(node)
    try:
        children = [accessible.get_child_at_index(i) for i in range(accessible.get_child_count())]
    except Exception:  # The tree changed under the walk; the caller reads it again.
        return
    for child in children:
        _walk(child, depth + 1, out)


def frame_nodes(pid, title):
    """Every node of the window titled `title` of process `pid`, in document order."""
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        application = desktop.get_child_at_index(index)
        if application is None or application.get_process_id() != pid:
            continue
        for window_index in range(application.get_child_count()):
            window = application.get_child_at_index(window_index)
            if window is not None and window.get_name() == title:
                out = []
                _walk(window, 0, out)
                return out
    return []


def wait_for(pid, title, predicate, timeout=DEFAULT_TIMEOUT, what="node"):
    """The first node of the window that satisfies `predicate`, waiting for it."""
    deadline = time.monotonic() + timeout
    nodes = []
    while time.monotonic() < deadline:
        nodes = frame_nodes(pid, title)
        for node in nodes:
            if predicate(node):
                return node
        time.sleep(0.2)
    raise TimeoutError("no %s in %r; tree:\n%s" % (what, title, "\n".join(map(repr, nodes))))


def status_text(pid, title="tarvish scraper"):
    """The Launcher's status bar: the section right after the page's heading."""
    nodes = frame_nodes(pid, title)
    for index, node in enumerate(nodes):
        if node.role == "heading" and node.text == "tarvish scraper":
            following = nodes[index + 1] if index + 1 < len(nodes) else None
            # Hidden until its first message, the bar is then a childless section.
            if (following is not None and following.depth == node.depth
                    and following.accessible.get_child_count() == 0):
                return following.text
            return ""
    raise LookupError("no Launcher page in %r" % title)


def wait_status(pid, expected, timeout=DEFAULT_TIMEOUT):
    deadline = time.monotonic() + timeout
    seen = None
    while time.monotonic() < deadline:
        try:
            seen = status_text(pid)
        except LookupError:
            seen = None
        if seen == expected:
            return seen
        time.sleep(0.2)
    raise AssertionError("status bar shows %r, expected %r" % (seen, expected))


def click(node):
    """A real pointer click in the middle of the node, in screen coordinates."""
    x, y = node.center()
    subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y)], check=True, timeout=30)
    time.sleep(0.05)
    subprocess.run(["xdotool", "click", "1"], check=True, timeout=30)
