"""Each library sees only its own headers and those of the layers below it.

A probe file is compiled with the very command the build uses for a source file of each
layer (from compile_commands.json), only preprocessing: its own layer's public header
must be found, and every higher layer's header and every library's private header must
be out of reach.
"""

import json
import os
import shlex
import subprocess
import sys
import tempfile

# Lowest first, each with a public header of its own.
LAYERS = [
    ("core", "core/result.h"),
    ("net", "net/http.h"),
    ("providers", "providers/providers.h"),
    ("shell", "shell/shell.h"),
    ("lib", "lib/app.h"),
]
# Headers private to their library, under the names a higher layer would try.
PRIVATE = ["core/url_internal.h", "net/http_internal.h", "shell/bridge_protocol.h",
           "url_internal.h", "http_internal.h", "bridge_protocol.h"]


def command_for(entries, source_dir, layer):
    folder = os.path.join(source_dir, "src", layer)
    for entry in entries:
        if os.path.dirname(os.path.abspath(entry["file"])) == folder:
            return entry
    sys.exit(f"no source of {layer} in compile_commands.json")


def preprocess(entry, header, probe_dir):
    probe = os.path.join(probe_dir, "probe.cpp")
    with open(probe, "w", encoding="utf-8") as out:
        out.write(f'#include "{header}"\n')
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
    done = subprocess.run(kept + ["-E", "-o", os.devnull, probe], cwd=entry["directory"],
                          capture_output=True, text=True, env=dict(os.environ, LC_ALL="C"))
    return done.returncode == 0, done.stderr


def main():
    build_dir, source_dir = sys.argv[1], os.path.abspath(sys.argv[2])
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    faults = []
    with tempfile.TemporaryDirectory() as probe_dir:
        for index, (layer, own) in enumerate(LAYERS):
            entry = command_for(entries, source_dir, layer)
            found, errors = preprocess(entry, own, probe_dir)
            if not found:
                faults.append(f"{layer} cannot include its own {own}:\n{errors}")
            for header in [h for _, h in LAYERS[index + 1:]] + PRIVATE:
                found, errors = preprocess(entry, header, probe_dir)
                if found:
                    faults.append(f"{layer} can include {header}")
                elif "No such file" not in errors:
                    faults.append(f"{layer} including {header} failed otherwise:\n{errors}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
