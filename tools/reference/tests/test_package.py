#!/usr/bin/python3
"""A package holds what its configuration names, the shortlist included, and nothing else."""
import os
import shutil
import sys
import tarfile
import tempfile
import unittest

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
sys.path.insert(0, TOOLS)
import package  # noqa: E402

MODELS = os.path.join(TOOLS, "models")


class PackageTest(unittest.TestCase):
    def entries(self, model_dir):
        with tempfile.TemporaryDirectory() as out:
            path = package.write_package(model_dir, "m-x-y", out)
            with tarfile.open(path) as tar:
                return {m.name[len("m-x-y/"):]: tar.extractfile(m).read() for m in tar.getmembers() if m.isfile()}

    def test_trained_models_ship_their_shortlist(self):
        for name in ("en-de", "de-en", "en-fr"):
            d = os.path.join(MODELS, name)
            got = self.entries(d)
            self.assertEqual(sorted(got), ["config.kwantmul8bitalpha.yml", "lex.bin", "model.kwantmul8alpha.bin",
                                           "model_info.json", "vocab.spm"], name)
            conf = yaml.safe_load(got["config.kwantmul8bitalpha.yml"])
            self.assertEqual(conf["shortlist"][0], "lex.bin", name)
            with open(os.path.join(d, "lex.bin"), "rb") as f:
                self.assertEqual(got["lex.bin"], f.read(), name)

    def test_without_a_named_shortlist_none_is_shipped(self):
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(MODELS, "en-de")
            for f in ("config.kwantmul8bitalpha.yml", "model_info.json", "vocab.spm", "model.kwantmul8alpha.bin",
                      "lex.bin"):
                shutil.copy(os.path.join(src, f), d)
            conf_path = os.path.join(d, "config.kwantmul8bitalpha.yml")
            with open(conf_path, encoding="utf-8") as f:
                conf = yaml.safe_load(f)
            del conf["shortlist"]
            with open(conf_path, "w", encoding="utf-8") as f:
                yaml.safe_dump(conf, f)
            self.assertNotIn("lex.bin", self.entries(d))


if __name__ == "__main__":
    unittest.main()
