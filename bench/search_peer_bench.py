"""The peer engine's side of the search benchmark against it (bench/search_peer_bench.cpp), run
from the peer's own folder, which QUILLMERE_PEER names: conversions of our models into its form,
and a timing server that translates the very sentences our side does.

    search_peer_bench.py npz MODEL.bin OUT.npz
        the float weights of an 8-bit model file (stored value / its multiplier), through the
        peer folder's own converter
    search_peer_bench.py model MODEL.npz VOCAB LEX.bin OUT_DIR
        a peer model folder of the same weights, holding the peer's vocabulary map (vmap.txt) with
        the candidates of the lexical shortlist: the first words always, each source word itself
        and its list
    search_peer_bench.py serve PEER_MODEL_DIR VOCAB COMPUTE INTRA INTER BEAM BATCH FACTOR SOURCES [vmap]
        loads the model, translates every sentence once untimed, prints "ready <level>", with the
        instruction level the peer's log says its own kernels run at, then answers each "run" line
        on its input with "<wall seconds> <target words>" of one pass over all the sentences, until
        the input ends; with "vmap", on the candidates of the folder's map. Where CT2_FORCE_CPU_ISA
        names a level the peer did not take, it refuses to time it.

VOCAB is a vocab.spm, or a word count for a model without one (its words are then w0, w1, ...).
SOURCES holds one sentence a line as word ids, the end of sentence included, as our side feeds
them. Sentences go to the peer in the groups of BATCH our side translates; at batch 1 one at a
time. FACTOR is our maximum target length per source length: a group's limit is FACTOR times its
longest source.
"""
import concurrent.futures
import logging
import math
import os
import re
import struct
import subprocess
import sys
import tempfile
import time

PEER = os.environ.get("QUILLMERE_PEER", "")
HERE = os.path.dirname(os.path.abspath(__file__))
REFERENCE = os.path.join(HERE, "..", "tools", "reference")
# The peer reads its vocabulary map under this name from the model folder it loads, and from
# nowhere else: without the file there, asking for the map translates on the full vocabulary.
VMAP = "vmap.txt"
# The peer's variable for the instruction level of its own kernels.
FORCED_LEVEL = "CT2_FORCE_CPU_ISA"


def import_peer():
    # The folder's library links may be plain files naming their target: load the libraries
    # themselves first, so that the extension finds them already loaded. Its Python package is
    # the one folder under python/.
    import ctypes
    import importlib
    lib = os.path.join(PEER, "lib")
    for f in sorted(os.listdir(lib)):
        if os.path.getsize(os.path.join(lib, f)) > 4096:
            ctypes.CDLL(os.path.join(lib, f), mode=ctypes.RTLD_GLOBAL)
    python = os.path.join(PEER, "python")
    sys.path.insert(0, python)
    package = [d for d in os.listdir(python) if os.path.isdir(os.path.join(python, d)) and not d.startswith("_")]
    if len(package) != 1:
        sys.exit("expected one Python package in %s" % python)
    return importlib.import_module(package[0])


def pieces_of(vocab):
    if vocab.isdigit():
        return ["w%d" % i for i in range(int(vocab))]
    import sentencepiece as spm
    sp = spm.SentencePieceProcessor(model_file=vocab)
    return [sp.id_to_piece(i) for i in range(sp.get_piece_size())]


def to_npz(model_bin, out):
    env = dict(os.environ, PROJECT_REFERENCE=REFERENCE)
    subprocess.run([sys.executable, os.path.join(PEER, "bin_to_npz.py"), model_bin, out], env=env, check=True,
                   stdout=subprocess.DEVNULL)


def to_model(npz, vocab, out_dir):
    sys.path.insert(0, REFERENCE)
    sys.path.insert(0, PEER)
    import_peer()
    import engine_io
    import twin_spec
    from model import ModelConfig
    items, opts = engine_io.load_model(npz)
    cfg = ModelConfig.from_options(opts)
    twin_spec.save_spec(twin_spec.make_spec(items, cfg, pieces_of(vocab)), out_dir)


def to_vmap(lex, vocab, out):
    import numpy as np
    pieces = pieces_of(vocab)
    with open(lex, "rb") as f:
        raw = f.read()
    _, _, first, _, offsets, targets = struct.unpack_from("<6Q", raw, 0)
    offs = np.frombuffer(raw, dtype="<u8", count=offsets, offset=48)
    trg = np.frombuffer(raw, dtype="<u4", count=targets, offset=48 + 8 * offsets)
    with open(out, "w", encoding="utf-8") as f:
        f.write("\t" + " ".join(pieces[i] for i in range(first)) + "\n")
        for w in range(offsets - 1):
            ids = [w] + [int(x) for x in trg[offs[w]:offs[w + 1]]]
            f.write(pieces[w] + "\t" + " ".join(pieces[i] for i in ids) + "\n")


def model_folder(npz, vocab, lex, out_dir, convert=to_model):
    """The peer's model folder of our weights, with the map of the shortlist in it."""
    convert(npz, vocab, out_dir)
    # After the conversion, which may make the folder anew.
    to_vmap(lex, vocab, os.path.join(out_dir, VMAP))
    return out_dir


def check_served(model_dir, use_vmap):
    if use_vmap and not os.path.isfile(os.path.join(model_dir, VMAP)):
        sys.exit("%s holds no %s: the peer would translate on its full vocabulary" % (model_dir, VMAP))


def at_level(peer, make, forced=""):
    """What make() returns, made with the peer's log on, and the instruction level the log says
    the peer chose for its own kernels ("?" where it names none). Where forced names a level the
    peer did not take, it is refused: an unknown name stops the peer by itself, a known one it
    might pass over. The peer writes its log from native code straight to file descriptor 2, so
    that is where it is caught."""
    saved_level = peer.get_log_level()
    saved_stderr = os.dup(2)
    with tempfile.TemporaryFile() as log:
        os.dup2(log.fileno(), 2)
        try:
            peer.set_log_level(logging.INFO)
            made = make()
        finally:
            peer.set_log_level(saved_level)
            os.dup2(saved_stderr, 2)
            os.close(saved_stderr)
        log.seek(0)
        named = re.search(rb"Selected ISA: (\w+)", log.read())
    level = named.group(1).decode() if named else "?"
    if forced and forced != level:
        sys.exit("the peer was asked to run at %s and runs at %s" % (forced, level))
    return made, level


def serve(model_dir, vocab, compute, intra, inter, beam, batch, factor, sources, use_vmap=False):
    check_served(model_dir, use_vmap)
    peer = import_peer()
    pieces = pieces_of(vocab)
    with open(sources, encoding="utf-8") as f:
        sentences = [[pieces[int(i)] for i in line.split()] for line in f if line.strip()]
    translator, level = at_level(peer, lambda: peer.Translator(model_dir, device="cpu", compute_type=compute,
                                                               intra_threads=intra, inter_threads=inter),
                                 os.environ.get(FORCED_LEVEL, ""))
    groups = [sentences[i:i + batch] for i in range(0, len(sentences), batch)]
    options = dict(beam_size=beam, length_penalty=1.0, min_decoding_length=0, disable_unk=True,
                   use_vmap=use_vmap)

    def limit(group):
        return int(math.ceil(factor * max(len(s) for s in group)))

    def translate(group):
        results = translator.translate_batch(group, max_batch_size=batch, max_decoding_length=limit(group), **options)
        return sum(len(r.hypotheses[0]) for r in results)

    def one_pass():
        if inter == 1:
            return sum(translate(group) for group in groups)
        # One caller a translator, each taking the next of our groups, as our workers take our
        # batches. Handed all the sentences at once, the peer would sort them by length into
        # batches of its own, with less padding than the groups our side translates.
        with concurrent.futures.ThreadPoolExecutor(max_workers=inter) as callers:
            return sum(callers.map(translate, groups))

    one_pass()
    print("ready " + level, flush=True)
    for line in sys.stdin:
        if line.strip() != "run":
            break
        start = time.perf_counter()
        words = one_pass()
        print("%.9f %d" % (time.perf_counter() - start, words), flush=True)


def main():
    if not PEER:
        sys.exit("QUILLMERE_PEER does not name the peer engine's folder")
    args = sys.argv[1:]
    if len(args) == 3 and args[0] == "npz":
        to_npz(args[1], args[2])
    elif len(args) == 5 and args[0] == "model":
        model_folder(args[1], args[2], args[3], args[4])
    elif len(args) == 10 and args[0] == "serve" or len(args) == 11 and args[0] == "serve" and args[10] == "vmap":
        serve(args[1], args[2], args[3], int(args[4]), int(args[5]), int(args[6]), int(args[7]), float(args[8]),
              args[9], len(args) == 11)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
