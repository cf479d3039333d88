"""Model files in the engine's layout: an .npz archive of stored .npy members, written
byte for byte as the engine writes it (local headers without extra fields, no data
descriptors, a central directory, 16-byte aligned NPY headers), with the model
configuration as the NUL-terminated int8 item "special:model.yml".
"""
import struct
import zlib

import numpy as np
import yaml

CONFIG_ITEM = "special:model.yml"
VERSION_TEXT = "v1.0.0 0000000 2026-12-26 00:00:00 +0000"

_KINDS = {np.dtype(np.int8): ("i", 1), np.dtype(np.int32): ("i", 4), np.dtype(np.uint32): ("u", 4),
          np.dtype(np.float32): ("f", 4), np.dtype(np.float64): ("f", 8)}


def npy_header(kind, word, shape):
    dims = ", ".join(str(d) for d in shape)
    if len(shape) == 1:
        dims += ","
    text = "{'descr': '<%s%d', 'fortran_order': False, 'shape': (%s), }" % (kind, word, dims)
    pad = 16 - ((len(text) + 10) % 16)
    text = text + " " * (pad - 1) + "\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(text)) + text.encode("ascii")


def write_npz(path, items):
    """items: list of (name, numpy array) in archive order."""
    out = bytearray()
    central = bytearray()
    for name, arr in items:
        arr = np.ascontiguousarray(arr)
        kind, word = _KINDS[arr.dtype]
        body = npy_header(kind, word, arr.shape) + arr.astype(arr.dtype.newbyteorder("<"), copy=False).tobytes()
        fname = (name + ".npy").encode("utf-8")
        crc = zlib.crc32(body) & 0xFFFFFFFF
        local = struct.pack("<4sHHHHHIIIHH", b"PK\x03\x04", 20, 0, 0, 0, 0, crc, len(body), len(body),
                            len(fname), 0)
        offset = len(out)
        out += local + fname + body
        central += struct.pack("<4sH", b"PK\x01\x02", 20) + local[4:30] + struct.pack("<HHHII", 0, 0, 0, 0, offset) + fname
    cd_offset = len(out)
    out += central
    out += struct.pack("<4sHHHHIIH", b"PK\x05\x06", 0, 0, len(items), len(items), len(central), cd_offset, 0)
    with open(path, "wb") as f:
        f.write(bytes(out))


def read_npz(path):
    """Reads an archive of stored .npy members; returns {name: array} (arrays keep their stored type)."""
    with open(path, "rb") as f:
        data = f.read()
    pos = 0
    res = {}
    while pos + 30 <= len(data) and data[pos:pos + 4] == b"PK\x03\x04":
        (_, _, flags, method, _, _, _, _, _, nlen, xlen) = struct.unpack("<4sHHHHHIIIHH", data[pos:pos + 30])
        if method != 0 or flags & 8:
            raise ValueError("%s: member is compressed or streamed" % path)
        name = data[pos + 30:pos + 30 + nlen].decode("utf-8")
        p = pos + 30 + nlen + xlen
        if data[p:p + 6] != b"\x93NUMPY":
            raise ValueError("%s: member %s is not an NPY array" % (path, name))
        hlen = struct.unpack("<H", data[p + 8:p + 10])[0]
        header = yaml.safe_load(data[p + 10:p + 10 + hlen].decode("latin-1").replace("(", "[").replace(")", "]")
                                .replace("False", "false").replace("True", "true"))
        dt = np.dtype(header["descr"])
        shape = tuple(header["shape"])
        count = int(np.prod(shape)) if shape else 1
        start = p + 10 + hlen
        arr = np.frombuffer(data, dtype=dt, count=count, offset=start).reshape(shape).copy()
        res[name[:-4] if name.endswith(".npy") else name] = arr
        pos = start + count * dt.itemsize
    return res


def config_item(text):
    return np.frombuffer(text.encode("utf-8") + b"\0", dtype=np.int8).copy()


def config_text(arr):
    raw = arr.astype(np.int8).tobytes()
    return raw.split(b"\0", 1)[0].decode("utf-8")


def _scalar(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (int, float)):
        return repr(v)
    s = str(v)
    if s == "" or s != s.strip() or any(c in s for c in ":#{}[],&*!|>'\"%@`") or \
            s.lower() in ("true", "false", "yes", "no", "on", "off", "null", "~"):
        return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'
    try:
        float(s)
        return '"' + s + '"'
    except ValueError:
        return s


def emit_sorted_yaml(tree):
    """Block-style YAML with the keys of every map in sorted byte order; sequences keep their order."""
    lines = []
    for key in sorted(tree, key=lambda k: k.encode("utf-8")):
        v = tree[key]
        if isinstance(v, (list, tuple)):
            if not v:
                lines.append("%s: []" % key)
            else:
                lines.append("%s:" % key)
                lines.extend("  - %s" % _scalar(x) for x in v)
        elif isinstance(v, dict):
            raise ValueError("nested maps are not used in model configurations")
        else:
            lines.append("%s: %s" % (key, _scalar(v)))
    return "\n".join(lines) + "\n"


def save_model(path, param_items, model_options):
    """Writes parameters plus the embedded configuration; parameters in byte order of their names."""
    opts = dict(model_options)
    opts["version"] = VERSION_TEXT
    items = [(n, param_items[n].astype(np.float32)) for n in sorted(param_items, key=lambda k: k.encode())]
    items.append((CONFIG_ITEM, config_item(emit_sorted_yaml(opts))))
    write_npz(path, items)


def load_model(path):
    """Returns (parameter arrays, model options) of a model file."""
    arrays = read_npz(path)
    if CONFIG_ITEM not in arrays:
        raise ValueError("%s has no %s item" % (path, CONFIG_ITEM))
    opts = yaml.safe_load(config_text(arrays.pop(CONFIG_ITEM)))
    return arrays, opts
