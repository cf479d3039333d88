#!/usr/bin/python3
"""Packs a model directory into the .tar.gz package that the model manager installs.

    package.py models/en-de OUT_DIR     -> OUT_DIR/<shortName>.tar.gz

The archive holds one directory named after the model's short name with the
configuration, the vocabulary, the model description and the model and shortlist
files the configuration names (the 8-bit model where it exists; reference outputs excluded). Entries are sorted and carry no
owner, clock or host data, so the same directory always gives the same bytes.
"""
import gzip
import io
import json
import os
import sys
import tarfile

SHIPPED = ("config.kwantmul8bitalpha.yml", "model_info.json", "vocab.spm")


def shipped_files(model_dir):
    """The fixed files, the models and the shortlist the configuration names, sorted."""
    import yaml
    with open(os.path.join(model_dir, "config.kwantmul8bitalpha.yml"), encoding="utf-8") as f:
        conf = yaml.safe_load(f)
    named = set(conf.get("models", []))
    # Only the first value of "shortlist" is a file; the rest are the generator's settings.
    named |= set(str(v) for v in conf.get("shortlist", [])[:1])
    return sorted(set(SHIPPED) | named)


def write_package(model_dir, short_name, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        def add(name, data, is_dir=False):
            ti = tarfile.TarInfo(name)
            ti.mtime, ti.uid, ti.gid, ti.uname, ti.gname = 0, 0, 0, "", ""
            if is_dir:
                ti.type, ti.mode = tarfile.DIRTYPE, 0o755
                tar.addfile(ti)
            else:
                ti.size, ti.mode = len(data), 0o644
                tar.addfile(ti, io.BytesIO(data))
        add(short_name + "/", b"", True)
        for f in shipped_files(model_dir):
            with open(os.path.join(model_dir, f), "rb") as fh:
                add(short_name + "/" + f, fh.read())
    path = os.path.join(out_dir, short_name + ".tar.gz")
    with open(path, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0, compresslevel=9) as gz:
            gz.write(buf.getvalue())
    return path


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(os.path.join(sys.argv[1], "model_info.json"), encoding="utf-8") as f:
        short = json.load(f)["shortName"]
    print(write_package(sys.argv[1], short, sys.argv[2]))


if __name__ == "__main__":
    main()
