/*
 * Builds the graph nodes that transformer encoders and decoders share: position signals, masks,
 * attention and feed-forward blocks. LayerMHA and LayerFFN first try to form a whole block as one
 * node; a null from attentionBlock or filterBlock sends them down the longer path of preProcess,
 * the computation and postProcess, with the untouched input as residual. Attention projects its
 * inputs, splits them into heads, weighs the values and merges the heads again. Projected keys and
 * values can be kept in cache_ per layer name, and rowSelections_ lets them follow a reselected
 * batch. The last saved attention weights stay in alignments_.
 */
#include "models/transformer.h"

#include "common/logging.h"
#include "graph/expression_operators.h"
#include "graph/node_initializers.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace valtren {

// Applies the letters from left to right; an empty string returns the input node itself. The
// normalisation's "_pre" suffix gives it weights of its own, apart from those postProcess uses
// under the same prefix.
template <class Base>
Expr Transformer<Base>::preProcess(const std::string& prefix, const std::string& ops, Expr input, float dropProb) const {
  Expr output = input;
  for(char op : ops) {
    if(op == 'd')
      output = dropout(output, dropProb, output->shape());
    else if(op == 'n')
      output = layerNorm(output, prefix, "_pre");
    else
      ABORT("Unknown pre-processing operation '{}'", op);
  }
  return output;
}

// Here input is the layer's result and prevInput what went into the layer. For "dan" the result is
// dropped out, then 'a' sees the 'n' behind it and both are done in one step.
template <class Base>
Expr Transformer<Base>::postProcess(const std::string& prefix,
                                    const std::string& ops,
                                    Expr input,
                                    Expr prevInput,
                                    float dropProb) const {
  Expr output = input;
  for(std::size_t i = 0; i < ops.size(); ++i) {
    const char op = ops[i];
    // The bound is tested before the next letter is read, so an 'a' at the end, as in "da", falls
    // through to the plain sum.
    if(op == 'd') {
      output = dropout(output, dropProb, output->shape());
    } else if(op == 'a' && i + 1 < ops.size() && ops[i + 1] == 'n') {
      // The residual and the normalisation after it: one node where the graph can make it one.
      output = layerNormOfSum(output, prevInput, prefix, "");
      // Skips the 'n' just handled; without this the sum would be normalised a second time.
      ++i;
    } else if(op == 'a') {
      output = output + prevInput;
    } else if(op == 'h') {
      // The gate is computed from the layer's input but made as wide as its result.
      Expr gate = denseInline(prevInput, prefix, "h", input->shape()[-1]);
      output = highway(output, prevInput, gate);
    } else if(op == 'n') {
      output = layerNorm(output, prefix, "");
    } else {
      ABORT("Unknown pre-processing operation '{}'", op);
    }
  }
  return output;
}

// Names are matched exactly, and an unknown one aborts when the layer is built.
template <class Base> std::function<Expr(Expr)> Transformer<Base>::activationByName(const std::string& name) {
  if(name == "relu")
    return [](Expr x) { return relu(x); };
  if(name == "swish")
    return [](Expr x) { return swish(x); };
  if(name == "gelu")
    return [](Expr x) { return gelu(x); };
  ABORT("Invalid activation name '{}'", name);
}

template <class Base> Expr Transformer<Base>::LayerFFN(const std::string& prefix, Expr input) const {
  // A null result means that the combined node does not fit this configuration, and the layers
  // below are built instead.
  if(Expr block = filterBlock(prefix, input))
    return block;
  int dimModel = input->shape()[-1];
  float drop = dropProb("transformer-dropout");
  const std::string ffnName = prefix + "_ffn";
  Expr output = preProcess(ffnName, preprocessOps(), input, drop);

  int dimFfn = cachedOpt(layerOptions_.dimFfn, "transformer-dim-ffn");
  int depth = cachedOpt(layerOptions_.ffnDepth, "transformer-ffn-depth");
  const std::string activation = cachedOpt(layerOptions_.ffnActivation, "transformer-ffn-activation");
  auto act = activationByName(activation);
  float ffnDrop = dropProb("transformer-dropout-ffn");
  // At depth 0 the loop would not run and the closing layer would be created under the number 0,
  // so the depth is checked before any of these weights are asked for.
  ABORT_IF(depth < 1, "Filter depth {} is smaller than 1", depth);

  // Layers 1 to depth - 1 have the inner width and the activation. At depth 2 that is one such
  // layer, followed by the closing one.
  for(int k = 1; k < depth; ++k)
    output = activation == "relu" ? denseReluInline(output, prefix, std::to_string(k), dimFfn, ffnDrop)
                                  : denseInline(output, prefix, std::to_string(k), dimFfn, act, ffnDrop);
  // The closing layer has no activation and restores the model width, which the residual sum
  // needs.
  output = denseInline(output, prefix, std::to_string(depth), dimModel);
  // The residual is the input as it arrived, not its pre-processed form.
  return postProcess(ffnName, postprocessOps(), output, input, drop);
}

template <class Base>
Expr Transformer<Base>::addExtraEmbeddings(Expr input, int startPos, std::shared_ptr<data::CorpusBatch>) const {
  // The saved key decides, so that a model trained with learned positions is decoded with them;
  // the shorter spelling some configurations use means the same.
  bool trainPositions = opt<bool>("transformer-train-position-embeddings", false)
                        || opt<bool>("transformer-train-positions", false);
  return addPositionalEmbeddings(input, startPos, trainPositions);
}

template <class Base>
Expr Transformer<Base>::addPositionalEmbeddings(Expr input, int startPos, bool trainPosEmbeddings) const {
  int dimEmb = input->shape()[-1];
  // Words lie on the third axis from the end, as in {words, batch, width}.
  int dimWords = input->shape()[-3];

  if(trainPosEmbeddings) {
    int rows;
    // A table already in the graph sets the number of rows, so its shape is kept even where
    // max-length says otherwise; the option counts only when the table is new.
    if(Expr existing = graph_->get("Wpos"))
      rows = existing->shape()[-2];
    else
      rows = opt<int>("max-length");
    ABORT_IF(rows < 1, "Learned positions need at least one row, got {}", rows);
    auto embOptions = std::make_shared<Options>();
    embOptions->set("prefix", std::string("Wpos"), "dimVocab", rows, "dimEmb", dimEmb, "inference", inference_);
    Embedding positionEmbedding(graph_, embOptions);
    std::vector<IndexType> positions(static_cast<std::size_t>(dimWords));
    // Positions past the table are held at its last row: with 512 rows, four words from 510 read
    // rows 510, 511, 511 and 511.
    for(int i = 0; i < dimWords; ++i)
      positions[static_cast<std::size_t>(i)] = static_cast<IndexType>(std::min(startPos + i, rows - 1));
    // The batch extent of 1 broadcasts the same positions to all sentences. The input is not
    // scaled on this path, unlike on the fixed one.
    return input + positionEmbedding.applyIndices(positions, {dimWords, 1, dimEmb});
  }

  // The signal's rates divide by half the width less one and fill two halves: an odd or tiny
  // width gives a wrong or NaN signal.
  ABORT_IF(dimEmb % 2 != 0 || dimEmb < 4,
           "Sinusoidal positions need an even embedding width of at least 4, got {}", dimEmb);
  // Scales the embeddings by the root of their width, for example by 16 at width 256, before the
  // signal is added.
  Expr output = input * std::sqrt(static_cast<float>(dimEmb));
  Expr signal = graph_->constant({dimWords, 1, dimEmb}, inits::sinusoidalPositionEmbeddings(startPos));
  return output + signal;
}

// Turns a mask of ones (visible) and zeros (hidden) into one that is added to attention scores:
// visible places add 0, hidden ones a number so low that softmax leaves them practically nothing.
template <class Base> Expr Transformer<Base>::toAdditiveMask(Expr mask) const {
  Shape shape = mask->shape();
  float lowest = std::numeric_limits<float>::lowest();
  if(mask->valueType() == Type::float16)
    lowest = -65504.f;
  // In float32 this gives -1e8. In float16 it gives -32752, since -1e8 would become infinite there
  // and 0 times infinity is NaN at the visible places. Half the lowest value also leaves room for
  // the score it is added to.
  float ms = std::max(-1e8f, lowest / 2.f);
  Expr logMask = (1.f - mask) * ms;
  // The third axis from the end moves to the front and a 1 takes the place of the heads, so one
  // mask serves all heads. An input with a fourth axis needs extent 1 there, or the element counts
  // differ.
  return reshape(logMask, {shape[-3], 1, shape[-2], shape[-1]});
}

// The ones mark what may be seen, so this mask has to pass through toAdditiveMask before it can be
// added to scores.
template <class Base> Expr Transformer<Base>::lowerTriangleMask(int length) const {
  std::vector<float> v(static_cast<std::size_t>(length) * static_cast<std::size_t>(length), 0.f);
  for(int i = 0; i < length; ++i)
    for(int j = 0; j <= i; ++j)
      v[static_cast<std::size_t>(i * length + j)] = 1.f;
  return graph_->constant({1, length, length}, inits::fromVector(v));
}

// Flattens all axes but the last into rows and picks the listed ones, in their order. The numbers
// count rows of the padded layout: with 5 steps per sentence, step 1 of sentence 1 is row 6.
template <class Base> Expr Transformer<Base>::realRows(Expr x, const RealPositions& at) {
  const int width = x->shape()[-1];
  return index_select(reshape(x, {static_cast<int>(x->shape().elements() / width), width}), 0, at.rows);
}

// The way back from realRows. The width is taken from x because a projection may have changed it;
// the row count comes from the padded shape, for example 120 / 8 = 15 for {1, 3, 5, 8}.
template <class Base> Expr Transformer<Base>::padRows(Expr x, const RealPositions& at) {
  Shape padded = at.padded;
  padded.set(-1, x->shape()[-1]);
  return reshape(pasteRows(x, at.rows, padded.elements() / padded[-1]), padded);
}

// Goes from {beam, batch, steps, width} to {beam x batch, heads, steps, width / heads}: 2 beams, 3
// sentences, width 8 and 2 heads give {6, 2, steps, 4}.
template <class Base> Expr Transformer<Base>::separateHeads(Expr input, int dimHeads) const {
  int dimModel = input->shape()[-1];
  int dimSteps = input->shape()[-2];
  int dimBatch = input->shape()[-3];
  int dimBeam = input->shape()[-4];
  ABORT_IF(dimHeads < 1 || dimModel % dimHeads != 0, "A model width of {} cannot be split into {} heads", dimModel,
           dimHeads);
  // A single step (a decoder's query) moves no element: one reshape instead of two nodes.
  if(dimSteps == 1)
    return reshape(input, {dimBatch * dimBeam, dimHeads, 1, dimModel / dimHeads});
  // With several steps the heads must first be split off within each step and then swapped
  // forward; a direct reshape would mix elements of different steps.
  Expr output = reshape(input, {dimBatch * dimBeam, dimSteps, dimHeads, dimModel / dimHeads});
  return transpose(output, {0, 2, 1, 3});
}

// Undoes separateHeads. Beam and batch were folded into one axis, so the caller has to supply the
// beam: 6 rows at beam 2 are 3 sentences.
template <class Base> Expr Transformer<Base>::mergeHeads(Expr input, int dimBeam) const {
  int dimDepth = input->shape()[-1];
  int dimSteps = input->shape()[-2];
  int dimHeads = input->shape()[-3];
  int dimBeamBatch = input->shape()[-4];
  Expr output = dimSteps == 1 ? input : transpose(input, {0, 2, 1, 3});
  return reshape(output, {dimBeam, dimBeamBatch / dimBeam, dimSteps, dimDepth * dimHeads});
}

template <class Base>
Expr Transformer<Base>::dotProductAttention(Expr q,
                                            Expr k,
                                            Expr v,
                                            Expr mask,
                                            bool saveAttentionWeights,
                                            int dimBeam,
                                            const std::vector<IndexType>* keyRows) {
  // The scale follows the depth of one head, not the model width: a depth of 64 gives 1/8.
  int dk = k->shape()[-1];
  float scale = 1.f / std::sqrt(static_cast<float>(dk));
  // Queries {beam x batch, ...} against keys of {batch, ...}: the product repeats the keys for
  // every beam entry, so the context is never copied per hypothesis.
  Expr weights;
  // Both branches compute the softmax of the scaled products plus the mask; the second builds it
  // from separate nodes.
  if(inference_) {
    // One node instead of three for every attention of every step.
    weights = attentionWeights(q, k, mask, scale, keyRows);
  } else {
    Expr z = keyRows ? bdot(q, k, *keyRows, false, true, scale) : bdot(q, k, false, true, scale);
    if(mask)
      z = z + mask;
    weights = softmax(z);
  }
  // Saved before dropout, so the recorded alignments are the full weights.
  if(saveAttentionWeights)
    saveAttentionAlignments(weights, dimBeam);
  float p = dropProb("transformer-dropout-attention");
  weights = dropout(weights, p, weights->shape());
  // The values are looked up through the same row list as the keys, so each weight meets the value
  // that belongs to its key.
  return keyRows ? bdot(weights, v, *keyRows) : bdot(weights, v);
}

// Keeps the first head's weights only, as one entry per target step. Each call replaces what an
// earlier one saved, so the last attention built with saving on is the one that remains.
template <class Base> void Transformer<Base>::saveAttentionAlignments(Expr weights, int dimBeam) {
  int dimBeamBatch = weights->shape()[-4];
  int dimTrg = weights->shape()[-2];
  int dimSrc = weights->shape()[-1];
  Expr head0 = slice(weights, -3, Slice(0, 1, 1));
  head0 = reshape(head0, {dimBeam, dimBeamBatch / dimBeam, dimTrg, dimSrc});
  // Moving the target axis to the end lets each step be cut off as {beam, source, batch, 1}.
  head0 = transpose(head0, {0, 3, 1, 2});  // {beam, source, batch, target}
  alignments_.clear();
  for(int i = 0; i < dimTrg; ++i)
    alignments_.push_back(slice(head0, -1, Slice(i, i + 1, 1)));
}

// With real given, x holds only the real words' rows. They are projected in that form and then put
// back into the padded layout, because separateHeads reads batch and steps from the shape.
template <class Base>
Expr Transformer<Base>::projection(
    const std::string& prefix, const std::string& which, Expr x, int dimHeads, const RealPositions* real) const {
  // prefix_W<which> and prefix_b<which>, as wide as x.
  Expr projected = denseInline(x, prefix, which, x->shape()[-1]);
  return separateHeads(real ? padRows(projected, *real) : projected, dimHeads);
}

template <class Base> Expr Transformer<Base>::outputProjection(const std::string& prefix, Expr out, int dimOut) const {
  int dimAtt = out->shape()[-1];
  // The projection can be left out only if the width already matches; otherwise it is still needed
  // to reach dimOut.
  if(cachedOpt(layerOptions_.noProjection, "transformer-no-projection") && dimAtt == dimOut)
    return out;
  // prefix_Wo and prefix_bo.
  return denseInline(out, prefix, "o", dimOut);
}

// Returns the projected keys and values, split into heads. Without cache both are projected anew
// and nothing is stored.
template <class Base>
std::pair<Expr, Expr> Transformer<Base>::projectedKeys(const std::string& prefix,
                                                       Expr keys,
                                                       Expr values,
                                                       int dimHeads,
                                                       bool cache,
                                                       const RealPositions* real,
                                                       bool realKeys) {
  // An entry serves only the very keys it was projected from; equal element counts of other
  // keys (another batch, another beam) are no match.
  // Keys and values are kept under the layer's name, found without a name put together each step.
  auto* kept = cache ? &cache_[prefix] : nullptr;
  auto cached = [&](ProjectionCacheEntry* entry, const std::string& which, Expr source) {
    Expr projected;
    if(entry) {
      if(entry->source == source && entry->shape == source->shape())
        return entry->projected;
      // If the new source is a recorded row selection of the old one, the same rows are taken from
      // the finished projection. That saves projecting the whole context again when some sentences
      // leave the batch.
      if(entry->source) {
        for(const auto& s : rowSelections_)
          if(s.selected == source && s.from == entry->source)
            projected = index_select(entry->projected, -4, s.rows);  // {batch, heads, steps, depth}
      }
    }
    if(!projected)
      projected = projection(prefix, which, source, dimHeads, realKeys ? real : nullptr);
    // The entry now names the current source, so the next request with it ends at the first test,
    // whether the projection was reselected or newly made.
    if(entry)
      *entry = {source, source->shape(), projected};
    return projected;
  };
  // Keys and values have separate entries even when they are the same node, since they pass
  // through different weights.
  Expr kh = cached(kept ? &kept->keys : nullptr, "k", keys);
  Expr vh = cached(kept ? &kept->values : nullptr, "v", values);
  return {kh, vh};
}

template <class Base>
Expr Transformer<Base>::multiHeadAttention(const std::string& prefix,
                                           int dimOut,
                                           int dimHeads,
                                           Expr q,
                                           Expr keys,
                                           Expr values,
                                           Expr mask,
                                           bool cache,
                                           bool saveAttentionWeights,
                                           const std::vector<IndexType>* keyRows,
                                           const RealPositions* real,
                                           bool realKeys) {
  Expr qh = projection(prefix, "q", q, dimHeads, real);
  auto [kh, vh] = projectedKeys(prefix, keys, values, dimHeads, cache, real, realKeys);
  // Compact queries have lost their beam axis, so the beam is read from the padded shape.
  int dimBeam = real ? real->padded[-4] : q->shape()[-4];
  Expr output = mergeHeads(dotProductAttention(qh, kh, vh, mask, saveAttentionWeights, dimBeam, keyRows), dimBeam);
  // Padding is removed again before the output projection, so with real given the result is
  // compact, like the query.
  return outputProjection(prefix, real ? realRows(output, *real) : output, dimOut);
}

// The combined nodes take no dropout probability, which is why they are limited to inference;
// there "dan" and "an" are treated alike. Any other letters need the longer path.
template <class Base> bool Transformer<Base>::blockFormsOneNode() const {
  const std::string& post = postprocessOps();
  return inference_ && preprocessOps().empty() && (post == "dan" || post == "an");
}

template <class Base>
Expr Transformer<Base>::attentionBlock(const std::string& prefix,
                                       Expr input,
                                       const std::pair<Expr, Expr>& query,
                                       Expr kh,
                                       Expr vh,
                                       Expr mask,
                                       int dimHeads,
                                       const std::vector<IndexType>* keyRows) const {
  const int dimModel = input->shape()[-1];
  // The combined node covers one query step and includes the output projection, so longer queries
  // and layers configured without that projection return null.
  if(!blockFormsOneNode() || input->shape()[-2] != 1 || cachedOpt(layerOptions_.noProjection, "transformer-no-projection"))
    return nullptr;
  // Asked for in the order the layer's nodes ask for them, which a new model's initialisation follows.
  auto out = denseParameters(*graph_, prefix, "o", dimModel, dimModel);
  // The name repeats the one LayerMHA gives to postProcess, so both paths use the same
  // normalisation weights.
  auto norm = layerNormParameters(*graph_, prefix + "_Wo", "", dimModel);
  const float scale = 1.f / std::sqrt(static_cast<float>(kh->shape()[-1]));
  return attentionStep(input, query.first, query.second, kh, vh, mask, dimHeads, scale, out.first, out.second,
                       norm.first, norm.second, 1e-6f, keyRows);
}

template <class Base> Expr Transformer<Base>::filterBlock(const std::string& prefix, Expr input) const {
  // The combined node is exactly two layers with relu between them; other depths and activations
  // return null and LayerFFN builds them itself.
  if(!blockFormsOneNode() || cachedOpt(layerOptions_.ffnDepth, "transformer-ffn-depth") != 2
     || cachedOpt(layerOptions_.ffnActivation, "transformer-ffn-activation") != "relu")
    return nullptr;
  const int dimModel = input->shape()[-1];
  const int dimFfn = cachedOpt(layerOptions_.dimFfn, "transformer-dim-ffn");
  auto first = denseParameters(*graph_, prefix, "1", dimModel, dimFfn);
  auto second = denseParameters(*graph_, prefix, "2", dimFfn, dimModel);
  // The same name as ffnName in LayerFFN, so the weights do not depend on which path is taken.
  auto norm = layerNormParameters(*graph_, prefix + "_ffn", "", dimModel);
  return filterStep(input, first.first, first.second, second.first, second.second, norm.first, norm.second, 1e-6f);
}

// With real given, input must be compact too, because the attention result is compact and the two
// meet in the residual. The result then needs padRows to regain its padded layout.
template <class Base>
Expr Transformer<Base>::LayerMHA(const std::string& prefix,
                                 Expr input,
                                 Expr keys,
                                 Expr values,
                                 Expr mask,
                                 int dimHeads,
                                 bool cache,
                                 bool saveAttentionWeights,
                                 const std::vector<IndexType>* keyRows,
                                 const RealPositions* real,
                                 bool realKeys) {
  int dimModel = input->shape()[-1];
  float drop = dropProb("transformer-dropout");
  // A cached context's keys are projected once, so a block that does not form one node after all
  // finds them again below.
  if(cache && !saveAttentionWeights && !real && blockFormsOneNode() && input->shape()[-2] == 1) {
    auto query = denseParameters(*graph_, prefix, "q", dimModel, dimModel);  // first, as the nodes ask for them
    auto [kh, vh] = projectedKeys(prefix, keys, values, dimHeads, cache, nullptr, false);
    if(Expr block = attentionBlock(prefix, input, query, kh, vh, mask, dimHeads, keyRows))
      return block;
  }
  const std::string woName = prefix + "_Wo";
  // Only the query is pre-processed. Keys and values are projected as passed in, so a caller that
  // wants them normalised has to do it beforehand.
  Expr q = preProcess(woName, preprocessOps(), input, drop);
  Expr output = multiHeadAttention(prefix, dimModel, dimHeads, q, keys, values, mask, cache, saveAttentionWeights,
                                   keyRows, real, realKeys);
  return postProcess(woName, postprocessOps(), output, input, drop);
}

// The method bodies are visible only in this source file, so the two bases used elsewhere are
// instantiated here; another base would need its own line to link.
template class Transformer<EncoderBase>;
template class Transformer<DecoderBase>;

}  // namespace valtren
