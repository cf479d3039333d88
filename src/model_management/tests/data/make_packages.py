#!/usr/bin/python3
"""Writes small model packages, good and bad, for the installer tests.

    make_packages.py OUT_DIR ABSOLUTE_TARGET

ABSOLUTE_TARGET is the path the absolute-path package tries to write to.
"""
import gzip
import io
import json
import os
import sys
import tarfile
import zipfile

INFO = json.dumps({"shortName": "xx-yy-tiny", "version": 1, "API": 1, "src": "X", "trg": "Y"}).encode()


def entry(name, data=b"", kind=tarfile.REGTYPE, link=""):
    ti = tarfile.TarInfo(name)
    ti.type, ti.linkname, ti.mode = kind, link, 0o644 if kind == tarfile.REGTYPE else 0o755
    if kind == tarfile.REGTYPE:
        ti.size = len(data)
    return ti, io.BytesIO(data) if kind == tarfile.REGTYPE else None


def write(out, name, entries):
    with tarfile.open(os.path.join(out, name), "w:gz", format=tarfile.GNU_FORMAT) as tar:
        for e in entries:
            tar.addfile(*entry(*e))


def damaged(out, name, entries, which):
    """A plain tar, gzip-compressed, whose header number `which` has a wrong checksum."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
        offsets = []
        for e in entries:
            offsets.append(raw.tell())
            tar.addfile(*entry(*e))
    data = bytearray(raw.getvalue())
    data[offsets[which] + 148:offsets[which] + 156] = b"0000000\0"
    with gzip.open(os.path.join(out, name), "wb") as f:
        f.write(bytes(data))


def main():
    out, absolute = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    info = ("m/model_info.json", INFO)
    write(out, "dotdot.tar.gz", [("m/", b"", tarfile.DIRTYPE), info, ("../evil", b"x")])
    write(out, "inner-dotdot.tar.gz", [info, ("m/a/../../../evil", b"x")])
    write(out, "absolute.tar.gz", [info, (absolute, b"x")])
    write(out, "symlink-out.tar.gz", [info, ("m/link", b"", tarfile.SYMTYPE, "../../.."), ("m/link/escaped", b"x")])
    write(out, "symlink-abs.tar.gz", [info, ("m/link", b"", tarfile.SYMTYPE, "/tmp")])
    write(out, "hardlink-out.tar.gz", [info, ("m/hard", b"", tarfile.LNKTYPE, "../../outside")])
    write(out, "device.tar.gz", [info, ("m/dev", b"", tarfile.CHRTYPE)])
    write(out, "fifo.tar.gz", [info, ("m/pipe", b"", tarfile.FIFOTYPE)])
    write(out, "no-shortname.tar.gz", [("m/model_info.json", json.dumps({"modelName": "n"}).encode())])
    write(out, "empty.tar.gz", [])
    write(out, "toplevel.tar.gz", [("model_info.json", INFO), ("x.bin", b"x")])
    write(out, "two-dirs.tar.gz", [("model_info.json", INFO), ("a/x", b"x"), ("b/y", b"y")])
    write(out, "symlink-in.tar.gz", [info, ("m/data.bin", b"d"), ("m/alias", b"", tarfile.SYMTYPE, "data.bin")])
    # Each link alone looks harmless as text; together e leads three levels above m.
    write(out, "link-chain.tar.gz", [("m/a/b/", b"", tarfile.DIRTYPE), info,
                                     ("m/a/b/d", b"", tarfile.SYMTYPE, "../.."),
                                     ("m/a/b/e", b"", tarfile.SYMTYPE, "d/../../..")])
    write(out, "hardlink-in.tar.gz", [info, ("m/data.bin", b"d"), ("m/twin", b"", tarfile.LNKTYPE, "m/data.bin")])
    write(out, "block-device.tar.gz", [info, ("m/disk", b"", tarfile.BLKTYPE)])
    # One entry over the bound of 10,000: the description and 10,000 empty files.
    write(out, "many-small.tar.gz", [info] + [("m/s%02d" % i, b"s") for i in range(40)])
    write(out, "many-files.tar.gz", [info] + [("m/f%05d" % i, b"") for i in range(10000)])
    # Names a folder cannot hold: one of 300 bytes, and 25 folders of 200 bytes, longer than any path.
    write(out, "long-name.tar.gz", [info, ("m/" + "n" * 300, b"x")])
    write(out, "deep.tar.gz", [info, ("m/" + "/".join("%03d" % i + "d" * 197 for i in range(25)) + "/f", b"x")])
    damaged(out, "damaged-header.tar.gz", [info, ("m/x.bin", b"x")], 1)
    with zipfile.ZipFile(os.path.join(out, "model.zip"), "w") as z:
        z.writestr("m/model_info.json", INFO)


if __name__ == "__main__":
    main()
