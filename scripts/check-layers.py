#!/usr/bin/python3
"""Fails on an #include that reaches a library the including library does not link.

Each folder below is one library; DEPENDS lists what its CMake target links (directly).
A file may include its own library's headers and those of every library its library reaches
through DEPENDS, so an include of a higher layer, or of a sibling it does not link, is refused.
A library's tests (its tests/, fuzz/ folders) belong to the library.

Usage: check-layers.py [ROOT]   (ROOT: the top of the tree, by default this script's parent's)
"""

import os
import re
import sys

# Folder (relative to the top) -> library name. The longest matching folder wins.
LIBRARIES = {
    "valtren-dev/src/callstack": "callstack",
    "valtren-dev/src/paths": "paths",
    "valtren-dev/src/gzip": "gzip",
    "valtren-dev/src/npz": "npz",
    "kwantmul": "kwantmul",
    "valtren-dev/src/common": "common",
    "valtren-dev/src/tensors": "tensors",
    "valtren-dev/src/tensors/cpu": "tensors_cpu",
    "valtren-dev/src/functional": "functional",
    "valtren-dev/src/data": "data",
    "valtren-dev/src/graph": "graph",
    "valtren-dev/src/layers": "layers",
    "valtren-dev/src/rnn": "rnn",
    "valtren-dev/src/models": "models",
    "valtren-dev/src/translator": "translator",
    "skerrow": "skerrow",
    "kestrune-translator/src/translator": "kestrune",
    "src/files": "files",
    "src/settings": "settings",
    "src/model_management": "model_management",
    "src/engine_front": "engine_front",
    "src": "app",
    "src/cli": "cli",
    "src/ui": "ui",
    "src/main.cpp": "quillmere",
}

# What each library's CMake target links, lowest first.
DEPENDS = {
    "callstack": [],
    "paths": [],
    "gzip": [],
    "npz": [],
    "kwantmul": [],
    "common": ["callstack", "paths", "gzip", "npz", "kwantmul"],
    # The device factory and the tensor entries call into the CPU backend, so the two tensor
    # libraries link each other (tensors/cpu/CMakeLists.txt): one layer in two folders.
    "tensors": ["common", "tensors_cpu"],
    "tensors_cpu": ["tensors", "functional"],
    "functional": ["common"],
    "data": ["common"],
    "graph": ["tensors_cpu", "tensors", "functional", "common"],
    "layers": ["graph", "data"],
    "rnn": ["layers", "graph"],
    "models": ["layers", "paths", "rnn"],
    "translator": ["models", "tensors_cpu"],
    "skerrow": [],
    "kestrune": ["skerrow", "translator", "data", "common"],
    # The application core, lowest first; the model management and the engine's front stand side
    # by side over the settings store, and only the composition root (src/) links both.
    "files": [],
    "settings": ["files"],
    "model_management": ["settings", "files"],
    "engine_front": ["settings", "files", "kestrune"],
    "app": ["model_management", "engine_front", "settings", "files", "kestrune"],
    "cli": ["app", "common", "kestrune"],
    "ui": ["app", "cli"],
    "quillmere": ["cli", "app", "ui", "common"],
}

# Folders whose includes resolve against themselves (-I of their target), in search order.
INCLUDE_ROOTS = [
    "valtren-dev/src",
    ".",
    "skerrow",
    "kestrune-translator/src/translator",
    "src",
    "src/cli",
    "src/ui",
]

# Known upward includes, each with the reason it stays: (including file, included file).
ALLOWED = {
}

SOURCE = re.compile(r"\.(h|hpp|cpp|cc)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def library_of(rel):
    best = None
    for folder, lib in LIBRARIES.items():
        if rel == folder or rel.startswith(folder + "/"):
            if best is None or len(folder) > len(best[0]):
                best = (folder, lib)
    return best[1] if best else None


def reach(lib):
    seen, todo = {lib}, [lib]
    while todo:
        for dep in DEPENDS[todo.pop()]:
            if dep not in seen:
                seen.add(dep)
                todo.append(dep)
    return seen


def candidates(root, rel_file, name):
    """Files an include may name: beside the includer first, then under each include root."""
    found = []
    for base in [os.path.dirname(rel_file)] + INCLUDE_ROOTS:
        path = os.path.normpath(os.path.join(base, name))
        if not path.startswith("..") and os.path.isfile(os.path.join(root, path)):
            found.append(path)
    return found


def sources(root):
    seen = set()
    for folder in sorted(set(LIBRARIES)):
        top = os.path.join(root, folder)
        if not os.path.isdir(top):
            continue
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith(".") and d != "build")
            for fn in sorted(filenames):
                rel = os.path.relpath(os.path.join(dirpath, fn), root)
                if SOURCE.search(fn) and rel not in seen:
                    seen.add(rel)
                    yield rel


def check(root):
    problems = []
    for rel in sorted(sources(root)):
        lib = library_of(rel)
        visible = reach(lib)
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for name in INCLUDE.findall(text):
            found = candidates(root, rel, name)
            libs = {library_of(p) for p in found} - {None}
            if not libs or libs & visible:
                continue  # outside the libraries (generated, system) or visible
            if (rel, found[0]) in ALLOWED:
                continue
            problems.append(f"{rel}: includes {found[0]} ({'/'.join(sorted(libs))}), which {lib} does not link")
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    problems = check(os.path.abspath(root))
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"{len(problems)} include(s) reach a layer above their library", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
