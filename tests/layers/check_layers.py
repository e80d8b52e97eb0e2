"""Each library sees only its own headers and those of the layers below it.

A probe file is compiled with the very command the build uses for a source file of each
layer (from compile_commands.json), only preprocessing: its own layer's public header
must be found, and every higher layer's header, every header of the other program's
layers and every library's private header must be out of reach. A library whose public
header is a facade over its parts keeps its other headers below it: none includes it.
Within the application's top library, files do not include each other in a loop, so that
what one file holds never waits on the file that uses it; nor do the files of each server
library, where no header includes one above it.

The application and the Upload server are two stacks on the same core; the tools sit on
the few libraries they need.
"""

import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

# Each stack lowest first: (name, source folder, a public header of its own).
APP = [
    ("core", "src/core", "core/result.h"),
    ("net", "src/net", "net/http.h"),
    ("providers", "src/providers", "providers/providers.h"),
    ("shell", "src/shell", "shell/shell.h"),
    ("lib", "src/lib", "lib/app.h"),
]
SERVER = [
    ("ledger", "server/ledger", "ledger/ledger.h"),
    ("storage", "server/storage", "storage/upload_store.h"),
    ("http", "server/http", "http/server.h"),
]
# The signing tool links core and the signature check, nothing else. The replay tool runs
# scripts in the application's own windows, so it sits on the whole application stack
# and on none of the server's libraries.
TOOLS = [("sign", "tools/sign", None,
          ["core/result.h", "providers/providers.h", "providers/public_key.h"]),
         ("replay", "tools/replay", None,
          ["core/result.h", "net/http.h", "providers/providers.h", "shell/shell.h",
           "lib/app.h"])]

# Headers private to their library, under the names a higher layer would try.
PRIVATE = ["core/url_internal.h", "net/http_internal.h", "shell/bridge_protocol.h",
           "url_internal.h", "http_internal.h", "bridge_protocol.h",
           "ledger/store.h", "store.h", "db.h", "layouts.h", "summary.h", "exports_for_tests.h",
           "access.h", "ledger_pages.h", "http/access.h"]

# Libraries whose files may not include each other in a loop: (folder, include prefix).
# A file's unit is its name without the extension, so a header and its source are one.
ACYCLIC = [("src/lib", "lib/")]

# Libraries whose public header is a facade over their parts: (folder, facade).
FACADES = [("server/ledger", "ledger/ledger.h")]

# Server libraries whose files may not include each other round a loop; their headers are
# included by file name or, the public ones, by their path under include/.
SERVER_ACYCLIC = ["server/ledger", "server/storage", "server/http"]


def rules():
    """(name, folder, headers it must reach, headers it must not reach)."""
    core = APP[0]
    stacks = [APP, [core] + SERVER]
    every = {header for stack in stacks for _, _, header in stack}
    out = []
    for stack in stacks:
        for index, (name, folder, own) in enumerate(stack):
            if name == "core" and stack is not APP:
                continue
            below = {header for _, _, header in stack[:index + 1]}
            out.append((name, folder, [own], sorted(every - below) + PRIVATE))
    for name, folder, _, allowed in TOOLS:
        out.append((name, folder, allowed, sorted(every - set(allowed)) + PRIVATE))
    return out


def command_for(entries, source_dir, folder):
    folder = os.path.join(source_dir, folder)
    for entry in entries:
        if os.path.dirname(os.path.abspath(entry["file"])) == folder:
            return entry
    return None


def preprocess(entry, text, probe_dir):
    """Preprocesses `text` as a source file of the entry's folder would be: (whether it
    succeeded, its output, its errors)."""
    probe = os.path.join(probe_dir, "probe.cpp")
    with open(probe, "w", encoding="utf-8") as out:
        out.write(text)
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    kept = []
    skip = False
    for arg in args:
        if skip:
            skip = False
        elif arg in ("-o", "-c", "-MF", "-MT", "-MQ"):
            skip = True
        elif arg not in ("-MD", "-MMD"):
            kept.append(arg)
    # The source file's own path is dropped with "-c"; the probe stands in its place.
    done = subprocess.run(kept + ["-E", probe], cwd=entry["directory"],
                          capture_output=True, text=True, env=dict(os.environ, LC_ALL="C"))
    return done.returncode == 0, done.stdout, done.stderr


def reachable_headers(entry, headers, probe_dir):
    """Those of `headers` the entry's command finds, asked of the preprocessor in one run:
    __has_include searches exactly where #include does. None, and the errors, when that
    run failed."""
    marks = "".join(f'#if __has_include("{header}")\ntarvish_reaches_{index}\n#endif\n'
                    for index, header in enumerate(headers))
    ok, output, errors = preprocess(entry, marks, probe_dir)
    if not ok:
        return None, errors
    found = {int(index) for index in re.findall(r"\btarvish_reaches_(\d+)\b", output)}
    return [header for index, header in enumerate(headers) if index in found], errors


def facade_climbs(source_dir):
    """Headers, public or private, that include their own library's facade."""
    faults = []
    for folder, facade in FACADES:
        root = os.path.join(source_dir, folder)
        own = os.path.join(root, "include", facade)
        pattern = re.compile(r'^\s*#\s*include\s*["<]' + re.escape(facade) + r'[">]', re.M)
        for parent, dirs, files in os.walk(root):
            for name in sorted(files):
                if os.path.join(parent, name) == own or not name.endswith((".h", ".hpp")):
                    continue
                path = os.path.join(parent, name)
                with open(path, encoding="utf-8") as f:
                    if pattern.search(f.read()):
                        faults.append(f"{os.path.relpath(path, source_dir)} includes its "
                                      f"library's facade {facade}")
    return faults


INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def include_loops(source_dir):
    """Files of one library that include each other, a header and its source counting as
    one file; the library's facade, which many sources carry out, stands apart."""
    faults = []
    facades = {os.path.join(source_dir, folder, "include", facade) for folder, facade in FACADES}
    for folder in SERVER_ACYCLIC:
        root = os.path.join(source_dir, folder)
        public = os.path.join(root, "include")
        headers = {}  # include text -> unit
        units = {}  # unit -> its files
        for parent, dirs, files in os.walk(root):
            for name in sorted(files):
                path = os.path.join(parent, name)
                if not name.endswith((".h", ".cpp")) or path in facades:
                    continue
                unit = os.path.splitext(name)[0]
                units.setdefault(unit, []).append(path)
                if name.endswith(".h"):
                    headers[os.path.relpath(path, public if path.startswith(public + os.sep)
                                            else parent)] = unit
        edges = {unit: set() for unit in units}
        for unit, paths in units.items():
            for path in paths:
                with open(path, encoding="utf-8") as f:
                    for included in INCLUDE.findall(f.read()):
                        target = headers.get(included)
                        if target and target != unit:
                            edges[unit].add(target)
        for loop in loops(edges):
            faults.append(f"{folder}: " + " -> ".join(loop + [loop[0]]) +
                          " include each other; the lower one must not include the higher")
    return faults


def loops(edges):
    """Each strongly connected group of more than one node, as one loop through it."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(edges[node]):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                found.append(path_through(sorted(group), edges))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return found


def path_through(group, edges):
    """A loop from the group's first member back to it, within the group."""
    start, members = group[0], set(group)
    previous, queue = {start: None}, [start]
    while queue:
        node = queue.pop(0)
        for nxt in sorted(edges[node] & members):
            if nxt == start:
                path = [node]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                return list(reversed(path))
            if nxt not in previous:
                previous[nxt] = node
                queue.append(nxt)
    return group


def include_cycles(source_dir):
    """Loops of includes among the units of one library, each named once."""
    faults = []
    for folder, prefix in ACYCLIC:
        pattern = re.compile(r'^\s*#\s*include\s*["<]' + re.escape(prefix) +
                             r'([^">]+)\.h[">]', re.M)
        edges = {}
        for parent, dirs, files in os.walk(os.path.join(source_dir, folder)):
            for name in sorted(files):
                unit, ext = os.path.splitext(name)
                if ext not in (".h", ".hpp", ".cpp"):
                    continue
                with open(os.path.join(parent, name), encoding="utf-8") as f:
                    found = set(pattern.findall(f.read())) - {unit}
                edges.setdefault(unit, set()).update(found)
        seen = set()
        for start in sorted(edges):
            path = []
            on_path = set()

            def visit(unit):
                if unit in on_path:
                    loop = path[path.index(unit):] + [unit]
                    # One loop is named once, from its least unit.
                    least = min(loop[:-1])
                    at = loop.index(least)
                    loop = loop[at:-1] + loop[:at] + [least]
                    if tuple(loop) not in seen:
                        seen.add(tuple(loop))
                        faults.append(f"{folder} includes in a loop: " + " -> ".join(loop))
                    return
                if unit in done:
                    return
                path.append(unit)
                on_path.add(unit)
                for child in sorted(edges.get(unit, ())):
                    visit(child)
                path.pop()
                on_path.discard(unit)
                done.add(unit)

            done = set()
            visit(start)
    return faults


def check(build_dir, source_dir):
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    faults = facade_climbs(source_dir) + include_cycles(source_dir) + include_loops(source_dir)
    with tempfile.TemporaryDirectory() as probe_dir:
        for name, folder, reachable, unreachable in rules():
            entry = command_for(entries, source_dir, folder)
            if entry is None:
                faults.append(f"no source of {name} ({folder}) in compile_commands.json")
                continue
            for header in reachable:
                found, _, errors = preprocess(entry, f'#include "{header}"\n', probe_dir)
                if not found:
                    faults.append(f"{name} cannot include its own {header}:\n{errors}")
            # Higher and private headers are only looked for, all in one run: each one
            # compiled on its own would cost a compiler start, hundreds in all.
            found, errors = reachable_headers(entry, unreachable, probe_dir)
            if found is None:
                faults.append(f"{name} looking for headers failed:\n{errors}")
                continue
            for header in found:
                faults.append(f"{name} can include {header}")
    return faults


def main():
    faults = check(sys.argv[1], os.path.abspath(sys.argv[2]))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
