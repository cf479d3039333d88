"""A PyTorch twin of the engine's recurrent encoder-decoder (model type "s2s").

Parameters carry the engine's names and shapes. The arithmetic follows the engine:

* encoder: one bidirectional GRU layer over the plain embeddings ("encoder_bi" forward,
  "encoder_bi_r" backward, both from a zero state); a padded position keeps the state of
  the position before it; the context is [forward, backward], 2 * dim-rnn wide;
* GRU step with x = in·[W|Wx], u = s·[U|Ux], b = [b|bx] split into reset, update and
  candidate blocks: r = sigmoid(x_r + u_r + b_r), z = sigmoid(u_z + x_z + b_z),
  h~ = tanh(u_h * r + x_h + b_h), or tanh((u_h + b_h) * r + x_h) for a cell marked
  final; s' = (1 - z) * h~ + z * s;
* decoder start state: tanh(mean of the context over the real source positions
  · decoder_ff_state_W + decoder_ff_state_b);
* each decoder step is a conditional GRU: "decoder_cell1" over the previous word's
  embedding (zero at the first step), attention from its output, then the final cell
  "decoder_cell2" over the attended context; the second cell's output is the state;
* attention: score_j = sum_c tanh(s·W_comb_att + ctx_j·Wc_att + b_att)_c * U_att_c,
  softmax over the source positions, context = sum_j alpha_j ctx_j;
* output: tanh(emb·W0 + b0 + state·W1 + b1 + context·W2 + b2) ("decoder_ff_logit_l1"),
  then · Wemb^T + "decoder_ff_logit_l2_b" (embeddings tied across source, target and
  output), then log-softmax.
"""
import math

import numpy as np
import torch
import torch.nn.functional as F

MASK_VALUE = -1e30


class S2SConfig:
    """Architecture options, under the engine's option names."""

    def __init__(self, dim_emb, dim_rnn, vocab_size, type="s2s"):
        self.type = type
        self.dim_emb = dim_emb
        self.dim_rnn = dim_rnn
        self.vocab_size = vocab_size

    def model_options(self):
        """The saved model configuration: every option the engine stores with a model."""
        d = self
        return {
            "bert-train-type-embeddings": True,
            "bert-type-vocab-size": 2,
            "dec-cell": "gru",
            "dec-cell-base-depth": 2,
            "dec-cell-high-depth": 1,
            "dec-depth": 1,
            "dim-emb": d.dim_emb,
            "dim-rnn": d.dim_rnn,
            "dim-vocabs": [d.vocab_size, d.vocab_size],
            "enc-cell": "gru",
            "enc-cell-depth": 1,
            "enc-depth": 1,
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
            "transformer-decoder-autoreg": "self-attention",
            "transformer-dim-aan": 2048,
            "transformer-dim-ffn": 2048,
            "transformer-ffn-activation": "swish",
            "transformer-ffn-depth": 2,
            "transformer-guided-alignment-layer": "last",
            "transformer-heads": 8,
            "transformer-no-projection": False,
            "transformer-pool": False,
            "transformer-postprocess": "dan",
            "transformer-postprocess-emb": "d",
            "transformer-postprocess-top": "",
            "transformer-preprocess": "",
            "transformer-tied-layers": [],
            "transformer-train-position-embeddings": False,
            "type": "s2s",
            "ulr": False,
            "ulr-dim-emb": 0,
            "ulr-trainable-transformation": False,
        }

    @staticmethod
    def from_options(opts):
        # The twin covers one shape of the model; anything else would silently compute another one.
        for key, want in (("type", "s2s"), ("enc-type", "bidirectional"), ("enc-cell", "gru"), ("dec-cell", "gru"),
                          ("enc-depth", 1), ("enc-cell-depth", 1), ("dec-depth", 1), ("dec-cell-base-depth", 2),
                          ("layer-normalization", False), ("skip", False), ("tied-embeddings-all", True),
                          ("output-omit-bias", False), ("right-left", False)):
            if opts.get(key, want) != want:
                raise ValueError("unsupported model option %s: %r" % (key, opts.get(key)))
        vocabs = opts["dim-vocabs"]
        if vocabs[0] != vocabs[1]:
            raise ValueError("tied embeddings need one joint vocabulary")
        return S2SConfig(opts["dim-emb"], opts["dim-rnn"], vocabs[0])


def parameter_shapes(cfg):
    """Engine parameter name -> shape, in a fixed order."""
    e, r, V = cfg.dim_emb, cfg.dim_rnn, cfg.vocab_size
    shapes = {"Wemb": (V, e)}

    def gru(p, dim_in):
        shapes[p + "_U"] = (r, 2 * r)
        shapes[p + "_Ux"] = (r, r)
        shapes[p + "_W"] = (dim_in, 2 * r)
        shapes[p + "_Wx"] = (dim_in, r)
        shapes[p + "_b"] = (1, 2 * r)
        shapes[p + "_bx"] = (1, r)

    gru("encoder_bi", e)
    gru("encoder_bi_r", e)
    shapes["decoder_ff_state_W"] = (2 * r, r)
    shapes["decoder_ff_state_b"] = (1, r)
    gru("decoder_cell1", e)
    shapes["decoder_W_comb_att"] = (r, 2 * r)
    shapes["decoder_Wc_att"] = (2 * r, 2 * r)
    shapes["decoder_U_att"] = (2 * r, 1)
    shapes["decoder_b_att"] = (1, 2 * r)
    gru("decoder_cell2", 2 * r)
    for k, dim_in in enumerate((e, r, 2 * r)):
        shapes["decoder_ff_logit_l1_W%d" % k] = (dim_in, e)
        shapes["decoder_ff_logit_l1_b%d" % k] = (1, e)
    shapes["decoder_ff_logit_l2_b"] = (1, V)
    return shapes


class S2S(torch.nn.Module):
    def __init__(self, cfg, seed=1234):
        super().__init__()
        self.cfg = cfg
        self.shapes = parameter_shapes(cfg)
        g = torch.Generator().manual_seed(seed)
        self.p = torch.nn.ParameterDict(
            {name: torch.nn.Parameter(self._init(name, shape, g)) for name, shape in self.shapes.items()})
        self.dropout = 0.0

    @staticmethod
    def _init(name, shape, g):
        rows, cols = shape
        if name == "Wemb":
            return (torch.rand(shape, generator=g) * 2 - 1) * math.sqrt(3.0 / cols)
        if rows == 1:
            return torch.zeros(shape)
        return (torch.rand(shape, generator=g) * 2 - 1) * math.sqrt(6.0 / (rows + cols))

    def _drop(self, x):
        return F.dropout(x, self.dropout, True) if self.training and self.dropout > 0 else x

    def _mapped_input(self, p, x):
        return torch.matmul(x, torch.cat([self.p[p + "_W"], self.p[p + "_Wx"]], dim=1))

    def _gru(self, p, xw, s, final=False, keep=None):
        """One step from state s [B, r] with the mapped input xw [B, 3r]; rows where keep is 0 keep s."""
        r = self.cfg.dim_rnn
        u = torch.matmul(s, torch.cat([self.p[p + "_U"], self.p[p + "_Ux"]], dim=1))
        b = torch.cat([self.p[p + "_b"], self.p[p + "_bx"]], dim=1)[0]
        reset = torch.sigmoid(xw[:, :r] + u[:, :r] + b[:r])
        update = torch.sigmoid(u[:, r:2 * r] + xw[:, r:2 * r] + b[r:2 * r])
        if final:
            cand = torch.tanh((u[:, 2 * r:] + b[2 * r:]) * reset + xw[:, 2 * r:])
        else:
            cand = torch.tanh(u[:, 2 * r:] * reset + xw[:, 2 * r:] + b[2 * r:])
        out = (1.0 - update) * cand + update * s
        if keep is not None:
            out = keep * out + (1.0 - keep) * s
        return out

    # ----- encoder -----
    def encode(self, src, src_mask):
        """src: LongTensor [B, S]; src_mask: float [B, S] with 1 for real tokens. Returns [B, S, 2r]."""
        B, S = src.shape
        emb = self._drop(F.embedding(src, self.p["Wemb"]))
        keep = src_mask[:, :, None]
        outputs = []
        for p, order in (("encoder_bi", range(S)), ("encoder_bi_r", range(S - 1, -1, -1))):
            xw = self._mapped_input(p, emb)
            s = torch.zeros(B, self.cfg.dim_rnn)
            states = [None] * S
            for t in order:
                s = self._gru(p, xw[:, t], s, keep=keep[:, t])
                states[t] = s
            outputs.append(torch.stack(states, dim=1))
        return torch.cat(outputs, dim=-1)

    # ----- decoder -----
    def start_state(self, context, src_mask):
        mean = (context * src_mask[:, :, None]).sum(1) / src_mask.sum(1, keepdim=True)
        s = torch.tanh(torch.matmul(mean, self.p["decoder_ff_state_W"]) + self.p["decoder_ff_state_b"])
        mapped = torch.matmul(context, self.p["decoder_Wc_att"]) + self.p["decoder_b_att"]
        return {"context": context, "mapped": mapped, "mask": src_mask, "s": s}

    def _step(self, state, emb):
        """emb [rows, e] -> (logits [rows, V], next state, attention [rows, S])."""
        s = self._gru("decoder_cell1", self._mapped_input("decoder_cell1", emb), state["s"])
        ms = torch.matmul(s, self.p["decoder_W_comb_att"])
        scores = torch.matmul(torch.tanh(state["mapped"] + ms[:, None, :]), self.p["decoder_U_att"])[:, :, 0]
        scores = scores.masked_fill(state["mask"] == 0, MASK_VALUE)
        align = torch.softmax(scores, dim=-1)
        ctx = torch.bmm(align[:, None, :], state["context"])[:, 0]
        s = self._gru("decoder_cell2", self._mapped_input("decoder_cell2", ctx), s, final=True)
        hidden = torch.tanh(sum(torch.matmul(x, self.p["decoder_ff_logit_l1_W%d" % k])
                                + self.p["decoder_ff_logit_l1_b%d" % k]
                                for k, x in enumerate((emb, s, ctx))))
        logits = torch.matmul(self._drop(hidden), self.p["Wemb"].t()) + self.p["decoder_ff_logit_l2_b"]
        return logits, dict(state, s=s), align

    def _embed(self, words, rows):
        if words is None:
            return torch.zeros(rows, self.cfg.dim_emb)
        return F.embedding(words, self.p["Wemb"])

    def decode_train(self, context, src_mask, trg):
        """Teacher-forced logits [B, T, V] for target ids trg [B, T] (position t predicts trg[:, t])."""
        B, T = trg.shape
        emb = self._drop(F.embedding(trg, self.p["Wemb"]))
        emb = torch.cat([torch.zeros_like(emb[:, :1]), emb[:, :-1]], dim=1)
        state = self.start_state(context, src_mask)
        out = []
        for t in range(T):
            logits, state, _ = self._step(state, emb[:, t])
            out.append(logits)
        return torch.stack(out, dim=1)

    def forward(self, src, src_mask, trg):
        return self.decode_train(self.encode(src, src_mask), src_mask, trg)

    def step(self, state, words):
        """One decoder step for every row. Returns (log-probabilities [rows, V], new state, attention [rows, S])."""
        logits, state, align = self._step(state, self._embed(words, state["s"].shape[0]))
        return torch.log_softmax(logits, dim=-1), state, align

    @staticmethod
    def select(state, rows):
        idx = torch.as_tensor(rows, dtype=torch.long)
        return {k: v.index_select(0, idx) for k, v in state.items()}

    # ----- conversion to and from the engine's item list -----
    def items(self):
        return {name: self.p[name].detach().cpu().numpy().astype(np.float32) for name in self.shapes}

    def load_items(self, items):
        missing = [n for n in self.shapes if n not in items]
        if missing:
            raise ValueError("model file lacks parameters: %s" % ", ".join(missing[:5]))
        with torch.no_grad():
            for name, shape in self.shapes.items():
                self.p[name].copy_(torch.from_numpy(np.asarray(items[name], dtype=np.float32).reshape(shape)))
