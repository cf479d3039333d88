"""A PyTorch twin of the engine's transformer translation model.

Parameters carry the engine's names and shapes, so a state dictionary is a model
file's item list. The arithmetic follows the engine step by step:

* embeddings are scaled by sqrt(dim-emb) and then get the sinusoidal signal
  (sines in the first half of the row, cosines in the second, rate
  exp(-k * ln(10000) / (half - 1)));
* the first decoder position is fed a zero vector, later ones the previous word;
* every sub-layer is followed by the letters of "transformer-postprocess"
  (d = dropout, a = residual add, n = layer norm with epsilon 1e-6 inside the root);
* attention logits are scaled by 1 / sqrt(depth per head), masked additively with -1e8;
* the output layer is tied to the transposed embedding matrix "Wemb", plus a bias;
* with "transformer-decoder-autoreg" "rnn" and "dec-cell" "ssru" each decoder layer
  replaces self-attention by a one-layer SSRU over time: x = in·W, f = in·Wf + bf,
  c_t = sigmoid(f_t)*c_{t-1} + (1 - sigmoid(f_t))*x_t from c_0 = 0, output relu(c_t),
  then the layer's post-processing (its layer norm is named "<prefix>_ffn").
"""
import math

import numpy as np
import torch
import torch.nn.functional as F

LN_EPS = 1e-6
MASK_VALUE = -1e8


class ModelConfig:
    """Architecture options, under the engine's option names."""

    def __init__(self, dim_emb, heads, dim_ffn, enc_depth, dec_depth, vocab_size,
                 activation="relu", ffn_depth=2, preprocess="", postprocess="dan",
                 postprocess_emb="d", postprocess_top="", autoreg="self-attention", dec_cell="gru"):
        self.dim_emb = dim_emb
        self.heads = heads
        self.dim_ffn = dim_ffn
        self.enc_depth = enc_depth
        self.dec_depth = dec_depth
        self.vocab_size = vocab_size
        self.activation = activation
        self.ffn_depth = ffn_depth
        self.preprocess = preprocess
        self.postprocess = postprocess
        self.postprocess_emb = postprocess_emb
        self.postprocess_top = postprocess_top
        self.autoreg = autoreg
        self.dec_cell = dec_cell

    def model_options(self):
        """The saved model configuration: every option the engine stores with a model."""
        d = self
        return {
            "bert-train-type-embeddings": True,
            "bert-type-vocab-size": 2,
            "dec-cell": d.dec_cell,
            "dec-cell-base-depth": 2,
            "dec-cell-high-depth": 1,
            "dec-depth": d.dec_depth,
            "dim-emb": d.dim_emb,
            "dim-rnn": 1024,
            "dim-vocabs": [d.vocab_size, d.vocab_size],
            "enc-cell": "gru",
            "enc-cell-depth": 1,
            "enc-depth": d.enc_depth,
            "enc-type": "bidirectional",
            "input-types": [],
            "layer-normalization": False,
            "lemma-dim-emb": 0,
            "output-omit-bias": False,
            "right-left": False,
            "skip": False,
            "special-vocab": [],
            "tied-embeddings": False,
            "tied-embeddings-all": True,
            "tied-embeddings-src": False,
            "transformer-aan-activation": "swish",
            "transformer-aan-depth": 2,
            "transformer-aan-nogate": False,
            "transformer-decoder-autoreg": d.autoreg,
            "transformer-dim-aan": 2048,
            "transformer-dim-ffn": d.dim_ffn,
            "transformer-ffn-activation": d.activation,
            "transformer-ffn-depth": d.ffn_depth,
            "transformer-guided-alignment-layer": "last",
            "transformer-heads": d.heads,
            "transformer-no-projection": False,
            "transformer-pool": False,
            "transformer-postprocess": d.postprocess,
            "transformer-postprocess-emb": d.postprocess_emb,
            "transformer-postprocess-top": d.postprocess_top,
            "transformer-preprocess": d.preprocess,
            "transformer-tied-layers": [],
            "transformer-train-position-embeddings": False,
            "type": "transformer",
            "ulr": False,
            "ulr-dim-emb": 0,
            "ulr-trainable-transformation": False,
        }

    @staticmethod
    def from_options(opts):
        autoreg = opts.get("transformer-decoder-autoreg", "self-attention")
        if autoreg not in ("self-attention", "rnn"):
            raise ValueError("unsupported model option transformer-decoder-autoreg: %r" % autoreg)
        if autoreg == "rnn" and opts.get("dec-cell") != "ssru":
            raise ValueError("the recurrent decoder layer is built for dec-cell ssru only, not %r"
                             % opts.get("dec-cell"))
        if autoreg == "rnn" and opts.get("layer-normalization", False):
            raise ValueError("layer-normalization inside the recurrent cell is not supported here")
        for key, want in (("type", "transformer"), ("tied-embeddings-all", True),
                          ("output-omit-bias", False), ("transformer-no-projection", False),
                          ("transformer-pool", False), ("transformer-train-position-embeddings", False)):
            if opts.get(key, want) != want:
                raise ValueError("unsupported model option %s: %r" % (key, opts.get(key)))
        vocabs = opts["dim-vocabs"]
        if vocabs[0] != vocabs[1]:
            raise ValueError("tied embeddings need one joint vocabulary")
        return ModelConfig(opts["dim-emb"], opts["transformer-heads"], opts["transformer-dim-ffn"],
                           opts["enc-depth"], opts["dec-depth"], vocabs[0],
                           opts["transformer-ffn-activation"], opts["transformer-ffn-depth"],
                           opts.get("transformer-preprocess", "") or "", opts["transformer-postprocess"],
                           opts["transformer-postprocess-emb"], opts.get("transformer-postprocess-top", "") or "",
                           autoreg, opts.get("dec-cell", "gru"))


def sinusoid(start, length, dim):
    """Position signal rows start .. start+length-1, computed in single precision as the engine does."""
    num_timescales = np.float32(dim * 0.5)
    log_increment = np.float32(np.log(np.float32(10000.0))) / (num_timescales - np.float32(1.0))
    half = int(num_timescales)
    out = np.zeros((length, dim), dtype=np.float32)
    i = np.arange(half, dtype=np.float32)
    rates = np.exp(i * -log_increment).astype(np.float32)
    for r in range(length):
        v = (rates * np.float32(start + r)).astype(np.float32)
        out[r, :half] = np.sin(v)
        out[r, half:2 * half] = np.cos(v)
    return torch.from_numpy(out)


def parameter_shapes(cfg):
    """Engine parameter name -> shape, in a fixed order."""
    d, f, V = cfg.dim_emb, cfg.dim_ffn, cfg.vocab_size
    shapes = {"Wemb": (V, d)}

    def mha(p, dims_kv=d):
        for x in "qkv":
            shapes[p + "_W" + x] = (d, d)
            shapes[p + "_b" + x] = (1, d)
        shapes[p + "_Wo"] = (d, d)
        shapes[p + "_bo"] = (1, d)
        post(p + "_Wo")

    def post(p):
        if "n" in cfg.postprocess:
            shapes[p + "_ln_scale"] = (1, d)
            shapes[p + "_ln_bias"] = (1, d)
        if "h" in cfg.postprocess:
            raise ValueError("highway post-processing is not supported here")

    def pre(p):
        if "n" in cfg.preprocess:
            shapes[p + "_ln_scale_pre"] = (1, d)
            shapes[p + "_ln_bias_pre"] = (1, d)

    def ffn(p):
        pre(p + "_ffn")
        dims = [d] + [f] * (cfg.ffn_depth - 1) + [d]
        for k in range(1, cfg.ffn_depth + 1):
            shapes[p + "_W%d" % k] = (dims[k - 1], dims[k])
            shapes[p + "_b%d" % k] = (1, dims[k])
        post(p + "_ffn")

    def emb_top(side):
        if "n" in cfg.postprocess_emb:
            shapes[side + "_emb_ln_scale_pre"] = (1, d)
            shapes[side + "_emb_ln_bias_pre"] = (1, d)
        if "n" in cfg.postprocess_top:
            shapes[side + "_top_ln_scale"] = (1, d)
            shapes[side + "_top_ln_bias"] = (1, d)

    emb_top("encoder")
    for i in range(1, cfg.enc_depth + 1):
        pre("encoder_l%d_self_Wo" % i)
        mha("encoder_l%d_self" % i)
        ffn("encoder_l%d_ffn" % i)
    emb_top("decoder")
    for i in range(1, cfg.dec_depth + 1):
        if cfg.autoreg == "rnn":
            p = "decoder_l%d_rnn" % i
            pre(p)
            shapes[p + "_W"] = (d, d)
            shapes[p + "_Wf"] = (d, d)
            shapes[p + "_bf"] = (1, d)
            post(p + "_ffn")
        else:
            pre("decoder_l%d_self_Wo" % i)
            mha("decoder_l%d_self" % i)
        pre("decoder_l%d_context_Wo" % i)
        mha("decoder_l%d_context" % i)
        ffn("decoder_l%d_ffn" % i)
    shapes["decoder_ff_logit_out_b"] = (1, V)
    return shapes


class Transformer(torch.nn.Module):
    def __init__(self, cfg, seed=1234, random_biases=False):
        super().__init__()
        self.cfg = cfg
        self.shapes = parameter_shapes(cfg)
        g = torch.Generator().manual_seed(seed)
        params = {}
        for name, shape in self.shapes.items():
            params[name] = torch.nn.Parameter(self._init(name, shape, g, random_biases))
        self.p = torch.nn.ParameterDict(params)
        self.dropout = 0.0
        self.dropout_attention = 0.0
        self.dropout_ffn = 0.0

    @staticmethod
    def _init(name, shape, g, random_biases):
        rows, cols = shape
        if name == "Wemb":
            s = math.sqrt(3.0 / cols)
            return (torch.rand(shape, generator=g) * 2 - 1) * s
        if name.endswith("_ln_scale") or name.endswith("_ln_scale_pre"):
            if random_biases:
                return 1.0 + 0.2 * (torch.rand(shape, generator=g) * 2 - 1)
            return torch.ones(shape)
        if rows == 1:
            if random_biases:
                return 0.1 * (torch.rand(shape, generator=g) * 2 - 1)
            return torch.zeros(shape)
        s = math.sqrt(6.0 / (rows + cols))
        return (torch.rand(shape, generator=g) * 2 - 1) * s

    # ----- building blocks -----
    def _ln(self, x, prefix):
        return F.layer_norm(x, (x.shape[-1],), self.p[prefix + "_ln_scale"].view(-1),
                            self.p[prefix + "_ln_bias"].view(-1), LN_EPS)

    def _ln_pre(self, x, prefix):
        return F.layer_norm(x, (x.shape[-1],), self.p[prefix + "_ln_scale_pre"].view(-1),
                            self.p[prefix + "_ln_bias_pre"].view(-1), LN_EPS)

    def _drop(self, x, p):
        return F.dropout(x, p, True) if self.training and p > 0 else x

    def _pre(self, prefix, ops, x):
        for c in ops:
            if c == "d":
                x = self._drop(x, self.dropout)
            elif c == "n":
                x = self._ln_pre(x, prefix)
            else:
                raise ValueError("unknown pre-processing letter %r" % c)
        return x

    def _post(self, prefix, ops, x, prev):
        for c in ops:
            if c == "d":
                x = self._drop(x, self.dropout)
            elif c == "a":
                x = x + prev
            elif c == "n":
                x = self._ln(x, prefix)
            else:
                raise ValueError("unknown post-processing letter %r" % c)
        return x

    def _affine(self, x, w, b):
        return torch.matmul(x, self.p[w]) + self.p[b]

    def _act(self, x):
        a = self.cfg.activation
        if a == "relu":
            return F.relu(x)
        if a == "swish":
            return x * torch.sigmoid(x)
        if a == "gelu":
            return x * torch.sigmoid(1.702 * x)
        raise ValueError("unknown activation %r" % a)

    def _split(self, x):
        B, T, d = x.shape
        h = self.cfg.heads
        return x.view(B, T, h, d // h).transpose(1, 2)

    def _merge(self, x):
        B, h, T, dk = x.shape
        return x.transpose(1, 2).reshape(B, T, h * dk)

    def _attention(self, prefix, q_in, kv, add_mask, keep_weights=False):
        """Multi-head attention sub-layer. q_in: [B, T, d]; kv: [B, S, d]; add_mask broadcasts to [B, h, T, S]."""
        cfg = self.cfg
        q = self._pre(prefix + "_Wo", cfg.preprocess, q_in)
        qh = self._split(self._affine(q, prefix + "_Wq", prefix + "_bq"))
        kh = self._split(self._affine(kv, prefix + "_Wk", prefix + "_bk"))
        vh = self._split(self._affine(kv, prefix + "_Wv", prefix + "_bv"))
        dk = kh.shape[-1]
        z = torch.matmul(qh, kh.transpose(-1, -2)) * (1.0 / math.sqrt(dk)) + add_mask
        w = torch.softmax(z, dim=-1)
        weights = w[:, 0] if keep_weights else None
        w = self._drop(w, self.dropout_attention)
        out = self._merge(torch.matmul(w, vh))
        out = self._affine(out, prefix + "_Wo", prefix + "_bo")
        return self._post(prefix + "_Wo", cfg.postprocess, out, q_in), weights

    def _ffn(self, prefix, x):
        cfg = self.cfg
        y = self._pre(prefix + "_ffn", cfg.preprocess, x)
        for k in range(1, cfg.ffn_depth):
            y = self._drop(self._act(self._affine(y, prefix + "_W%d" % k, prefix + "_b%d" % k)), self.dropout_ffn)
        k = cfg.ffn_depth
        y = self._affine(y, prefix + "_W%d" % k, prefix + "_b%d" % k)
        return self._post(prefix + "_ffn", cfg.postprocess, y, x)

    def _ssru(self, prefix, x_in, cell):
        """SSRU layer over x_in [B, T, d] from the cell state cell [B, 1, d]; returns (output, last cell)."""
        cfg = self.cfg
        x = self._pre(prefix, cfg.preprocess, x_in)
        xw = torch.matmul(x, self.p[prefix + "_W"])
        g = torch.sigmoid(torch.matmul(x, self.p[prefix + "_Wf"]) + self.p[prefix + "_bf"])
        outs = []
        for t in range(x.shape[1]):
            gt = g[:, t:t + 1]
            cell = gt * cell + (1.0 - gt) * xw[:, t:t + 1]
            outs.append(F.relu(cell))
        out = torch.cat(outs, dim=1)
        return self._post(prefix + "_ffn", cfg.postprocess, out, x_in), cell

    def _positions(self, emb, start):
        d = self.cfg.dim_emb
        return emb * math.sqrt(d) + sinusoid(start, emb.shape[1], d).to(emb.dtype)

    # ----- encoder -----
    def encode(self, src, src_mask):
        """src: LongTensor [B, S]; src_mask: float [B, S] with 1 for real tokens. Returns [B, S, d]."""
        cfg = self.cfg
        x = self._positions(F.embedding(src, self.p["Wemb"]), 0)
        prev = x
        x = self._pre("encoder_emb", cfg.postprocess_emb, x)
        add_mask = ((1.0 - src_mask) * MASK_VALUE)[:, None, None, :]
        for i in range(1, cfg.enc_depth + 1):
            x, _ = self._attention("encoder_l%d_self" % i, x, x, add_mask)
            x = self._ffn("encoder_l%d_ffn" % i, x)
        return self._post("encoder_top", cfg.postprocess_top, x, prev)

    def _logits(self, x):
        return torch.matmul(x, self.p["Wemb"].t()) + self.p["decoder_ff_logit_out_b"]

    # ----- decoder over a whole target sequence (training) -----
    def decode_train(self, context, src_mask, trg):
        """Teacher-forced logits [B, T, V] for target ids trg [B, T] (position t predicts trg[:, t])."""
        cfg = self.cfg
        B, T = trg.shape
        emb = F.embedding(trg, self.p["Wemb"])
        emb = torch.cat([torch.zeros_like(emb[:, :1]), emb[:, :-1]], dim=1)
        x = self._positions(emb, 0)
        prev = x
        x = self._pre("decoder_emb", cfg.postprocess_emb, x)
        causal = torch.tril(torch.ones(T, T))
        self_mask = ((1.0 - causal) * MASK_VALUE)[None, None]
        ctx_mask = ((1.0 - src_mask) * MASK_VALUE)[:, None, None, :]
        for i in range(1, cfg.dec_depth + 1):
            if cfg.autoreg == "rnn":
                x, _ = self._ssru("decoder_l%d_rnn" % i, x, torch.zeros(B, 1, cfg.dim_emb))
            else:
                x, _ = self._attention("decoder_l%d_self" % i, x, x, self_mask)
            x, _ = self._attention("decoder_l%d_context" % i, x, context, ctx_mask)
            x = self._ffn("decoder_l%d_ffn" % i, x)
        x = self._post("decoder_top", cfg.postprocess_top, x, prev)
        return self._logits(x)

    def forward(self, src, src_mask, trg):
        return self.decode_train(self.encode(src, src_mask), src_mask, trg)

    # ----- step-wise decoding -----
    def start_state(self, context, src_mask):
        return {"context": context, "ctx_mask": ((1.0 - src_mask) * MASK_VALUE)[:, None, None, :],
                "history": [None] * self.cfg.dec_depth, "pos": 0}

    def step(self, state, words):
        """One decoder position for every row of the state. words: LongTensor [rows] or None at position 0.

        Returns (log-probabilities [rows, V], new state, first-head context attention of the last layer [rows, S]).
        """
        cfg = self.cfg
        pos = state["pos"]
        rows = state["context"].shape[0]
        if words is None:
            emb = torch.zeros(rows, 1, cfg.dim_emb)
        else:
            emb = F.embedding(words, self.p["Wemb"])[:, None, :]
        x = self._positions(emb, pos)
        prev = x
        x = self._pre("decoder_emb", cfg.postprocess_emb, x)
        new_hist = []
        align = None
        for i in range(1, cfg.dec_depth + 1):
            h = state["history"][i - 1]
            if cfg.autoreg == "rnn":
                # The layer's state is the SSRU cell of the previous position (zero at the start).
                c = torch.zeros(rows, 1, cfg.dim_emb) if h is None else h
                x, c = self._ssru("decoder_l%d_rnn" % i, x, c)
                new_hist.append(c)
            else:
                h = x if h is None else torch.cat([h, x], dim=1)
                new_hist.append(h)
                x, _ = self._attention("decoder_l%d_self" % i, x, h, torch.zeros(1))
            x, w = self._attention("decoder_l%d_context" % i, x, state["context"], state["ctx_mask"],
                                   keep_weights=(i == cfg.dec_depth))
            if w is not None:
                align = w[:, 0, :]
            x = self._ffn("decoder_l%d_ffn" % i, x)
        x = self._post("decoder_top", cfg.postprocess_top, x, prev)
        logp = torch.log_softmax(self._logits(x)[:, 0, :], dim=-1)
        return logp, {"context": state["context"], "ctx_mask": state["ctx_mask"], "history": new_hist,
                      "pos": pos + 1}, align

    @staticmethod
    def select(state, rows):
        idx = torch.as_tensor(rows, dtype=torch.long)
        return {"context": state["context"].index_select(0, idx),
                "ctx_mask": state["ctx_mask"].index_select(0, idx),
                "history": [h.index_select(0, idx) for h in state["history"]],
                "pos": state["pos"]}

    # ----- conversion to and from the engine's item list -----
    def items(self):
        return {name: self.p[name].detach().cpu().numpy().astype(np.float32) for name in self.shapes}

    def load_items(self, items):
        missing = [n for n in self.shapes if n not in items]
        if missing:
            raise ValueError("model file lacks parameters: %s" % ", ".join(missing[:5]))
        with torch.no_grad():
            for name, shape in self.shapes.items():
                a = np.asarray(items[name], dtype=np.float32).reshape(shape)
                self.p[name].copy_(torch.from_numpy(a))
