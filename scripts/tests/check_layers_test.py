#!/usr/bin/python3
"""The layers check over small trees: sound ones pass, each one with a single bad include fails
and names it."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check-layers.py")

# Files every tree has: headers in common, graph and functional, one in the service, one in the
# window, one in each layer of the application core and the start-up above them.
BASE = {
    "valtren-dev/src/common/shape.h": "",
    "valtren-dev/src/graph/node.h": '#include "common/shape.h"\n',
    "valtren-dev/src/functional/lanes.h": '#include "common/shape.h"\n',
    "kestrune-translator/src/translator/request.h": "",
    "src/ui/main_window.h": "",
    "src/files/atomic_file.h": "",
    "src/files/tests/test_support.h": "",
    "src/settings/settings.h": '#include "files/atomic_file.h"\n',
    "src/model_management/model_manager.h": '#include "settings/settings.h"\n',
    "src/engine_front/translation.h": "",
    "src/startup.h": "",
}


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in {**BASE, **files}.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        return done.returncode, done.stderr


class LayersCheck(unittest.TestCase):
    def test_sound_trees_pass(self):
        cases = {
            "down and own": {"valtren-dev/src/graph/node.cpp": '#include "graph/node.h"\n#include "common/shape.h"\n'},
            "a library's tests include it": {"valtren-dev/src/graph/tests/node_test.cpp": '#include "graph/node.h"\n'},
            "a flat include beside the file": {"kestrune-translator/src/translator/request.cpp": '#include "request.h"\n'},
            "a core layer's tests use the shared test support below them":
                {"src/settings/tests/settings_test.cpp": '#include "files/tests/test_support.h"\n#include "settings/settings.h"\n'},
            "the composition root over both upper layers":
                {"src/startup.cpp": '#include "model_management/model_manager.h"\n#include "engine_front/translation.h"\n'},
            "system and unknown headers": {"valtren-dev/src/common/a.cpp": '#include <vector>\n#include "generated.h"\n'},
        }
        for name, files in cases.items():
            with self.subTest(name):
                rc, err = run(files)
                self.assertEqual(rc, 0, err)

    def test_one_bad_include_fails_and_is_named(self):
        cases = {
            "common reaches up to graph": ("valtren-dev/src/common/io.cpp", '#include "graph/node.h"\n', "graph/node.h"),
            "data reaches functional, which it does not link":
                ("valtren-dev/src/data/vocab.cpp", '#include "functional/lanes.h"\n', "functional/lanes.h"),
            "a library's tests reach above it":
                ("valtren-dev/src/common/tests/io_test.cpp", '#include "graph/node.h"\n', "graph/node.h"),
            "the command line includes the window by its flat name":
                ("src/cli/iface.cpp", '#include "main_window.h"\n', "src/ui/main_window.h"),
            "the settings store reaches up to the model management":
                ("src/settings/settings.cpp", '#include "model_management/model_manager.h"\n', "src/model_management/model_manager.h"),
            "the model management reaches the engine's front beside it":
                ("src/model_management/model.cpp", '#include "engine_front/translation.h"\n', "src/engine_front/translation.h"),
            "a core layer's tests reach the composition root":
                ("src/settings/tests/settings_test.cpp", '#include "startup.h"\n', "src/startup.h"),
            "the service reaches the application":
                ("kestrune-translator/src/translator/request.cpp", '#include "ui/main_window.h"\n', "main_window.h"),
        }
        for name, (rel, text, target) in cases.items():
            with self.subTest(name):
                rc, err = run({rel: text})
                self.assertEqual(rc, 1, err)
                lines = [l for l in err.splitlines() if l.startswith(rel + ":")]
                self.assertEqual(len(lines), 1, err)
                self.assertIn(target, lines[0])


if __name__ == "__main__":
    unittest.main()
