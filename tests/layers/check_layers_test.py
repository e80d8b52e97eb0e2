"""The layer check itself: on a small tree laid out like the project's, it passes when
every library reaches only its own and lower headers, and names the fault when a lower
library's include path reaches a higher one, as an upward include would need."""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

ALL = check_layers.APP + check_layers.SERVER


def include_dir(root, header):
    folder = next(folder for _, folder, own in ALL if own == header)
    return os.path.join(root, folder, "include")


def make_tree(root, leak=None):
    """A source file and public headers for every layer; `leak` = (layer, header): that
    layer's command also gets the include folder of that higher header."""
    for _, folder, own in ALL:
        path = os.path.join(root, folder, "include", own)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "w").close()
    extra = os.path.join(root, "src/providers/include/providers/public_key.h")
    open(extra, "w").close()
    entries = []
    stacks = [check_layers.APP, [check_layers.APP[0]] + check_layers.SERVER]
    for stack in stacks:
        for index, (name, folder, _) in enumerate(stack):
            dirs = [os.path.join(root, f, "include") for _, f, _ in stack[:index + 1]]
            if leak and leak[0] == name:
                dirs.append(include_dir(root, leak[1]))
            entries.append(entry(root, folder, dirs))
    entries.append(entry(root, "tools/sign", [os.path.join(root, "src/core/include"),
                                              os.path.join(root, "src/providers/include")]))
    entries.append(entry(root, "tools/replay",
                         [os.path.join(root, f, "include") for _, f, _ in check_layers.APP]))
    with open(os.path.join(root, "compile_commands.json"), "w") as f:
        json.dump(entries, f)


def entry(root, folder, dirs):
    source = os.path.join(root, folder, "a.cpp")
    os.makedirs(os.path.dirname(source), exist_ok=True)
    open(source, "w").close()
    command = "c++ -std=c++17 " + " ".join("-I" + d for d in dirs) + " -o a.o -c " + source
    return {"directory": root, "command": command, "file": source}


class LayerCheckTest(unittest.TestCase):
    def run_check(self, leak=None, files=()):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, leak)
            for path, text in files:
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            return check_layers.check(root, root)

    def test_a_sound_tree_passes(self):
        self.assertEqual(self.run_check(), [])

    def test_an_upward_reach_is_named(self):
        cases = [("ledger", "http/server.h"), ("core", "net/http.h"),
                 ("storage", "lib/app.h"), ("net", "ledger/ledger.h")]
        for layer, header in cases:
            with self.subTest(layer=layer, header=header):
                self.assertIn(f"{layer} can include {header}", self.run_check((layer, header)))

    def test_a_private_header_climbing_to_its_facade_is_named(self):
        climb = ("server/ledger/store.h", '#include "db.h"\n#include "ledger/ledger.h"\n')
        self.assertEqual(self.run_check(files=[climb]),
                         ["server/ledger/store.h includes its library's facade ledger/ledger.h"])
        # A public header below the facade may not include it either.
        public = ("server/ledger/include/ledger/types.h", '#include "ledger/ledger.h"\n')
        self.assertEqual(self.run_check(files=[public]),
                         ["server/ledger/include/ledger/types.h includes its library's facade "
                          "ledger/ledger.h"])
        # The library's own sources may include the facade.
        below = [("server/ledger/store.h", '#include "ledger/types.h"\n'),
                 ("server/ledger/ledger.cpp", '#include "ledger/ledger.h"\n')]
        self.assertEqual(self.run_check(files=below), [])

    def test_files_of_a_library_that_include_each_other_are_named(self):
        # A private header that includes the public one whose source includes it back.
        loop = [("server/http/guarded.h", '#include "http/server.h"\n'),
                ("server/http/guarded.cpp", '#include "guarded.h"\n'),
                ("server/http/server.cpp", '#include "guarded.h"\n')]
        self.assertEqual(self.run_check(files=loop),
                         ["server/http: guarded -> server -> guarded include each other; the "
                          "lower one must not include the higher"])
        # Round a longer loop too; the files are named from the first in order.
        longer = [("server/ledger/a.h", '#include "b.h"\n'),
                  ("server/ledger/b.h", '#include "c.h"\n'),
                  ("server/ledger/c.cpp", '#include "a.h"\n'), ("server/ledger/c.h", "")]
        self.assertEqual(self.run_check(files=longer),
                         ["server/ledger: a -> b -> c -> a include each other; the lower one "
                          "must not include the higher"])
        # Including downwards only is no loop.
        down = [("server/http/guarded.h", ""), ("server/http/server.cpp", '#include "guarded.h"\n')]
        self.assertEqual(self.run_check(files=down), [])

    def test_an_include_loop_among_the_application_files_is_named(self):
        loop = [("src/lib/include/lib/outcome.h", ""),
                ("src/lib/outcome.cpp", '#include "lib/outcome.h"\n#include "lib/capture.h"\n'),
                ("src/lib/include/lib/capture.h", ""),
                ("src/lib/capture.cpp", '#include "lib/capture.h"\n#include "lib/outcome.h"\n')]
        self.assertEqual(self.run_check(files=loop),
                         ["src/lib includes in a loop: capture -> outcome -> capture"])
        # A longer loop through a header is one fault; a unit including its own header
        # and files sharing a lower one are none.
        longer = [("src/lib/include/lib/a.h", '#include "lib/b.h"\n'),
                  ("src/lib/b.cpp", '#include "lib/c.h"\n'),
                  ("src/lib/c.cpp", '#include "lib/a.h"\n')]
        self.assertEqual(self.run_check(files=longer),
                         ["src/lib includes in a loop: a -> b -> c -> a"])
        shared = [("src/lib/include/lib/run.h", '#include "lib/upload.h"\n'),
                  ("src/lib/run.cpp", '#include "lib/run.h"\n#include "lib/upload.h"\n'),
                  ("src/lib/upload.cpp", '#include "lib/upload.h"\n')]
        self.assertEqual(self.run_check(files=shared), [])


if __name__ == "__main__":
    unittest.main()
