/*
 * Runs a transformer decoder over a whole target sequence or one position at a time. startState()
 * binds the graph; each step() lays out the target embeddings batch-major, takes the cached
 * encoder contexts, passes every layer's self-attention, average or recurrent part, context part
 * and feed-forward part, and scores the result in the output layer. The layers' new states travel
 * in the returned state, and select() reorders them for the beam, for attention and average states
 * only when they are needed. Options, contexts and networks are cached in the decoder until
 * clear().
 */
#include "models/decoder_transformer.h"

#include "graph/expression_operators.h"
#include "layers/constructors.h"
#include "rnn/constructors.h"

#include <limits>
#include <optional>
#include <stdexcept>

namespace valtren {

std::shared_ptr<DecoderState> TransformerState::select(const std::vector<IndexType>& hypIndices,
                                                       const std::vector<IndexType>& batchIndices,
                                                       int beamSize) const {
  ABORT_IF(beamSize <= 0 || hypIndices.size() % static_cast<std::size_t>(beamSize) != 0,
           "{} hypothesis indices do not fill a beam of {}", hypIndices.size(), beamSize);
  // The layer states are handed on as they are, with only the row choice recorded; gathering waits
  // until the history grows or getStates() is called. The encoder states are selected at once, by
  // sentence.
  auto selected = std::make_shared<TransformerState>(states_, logProbs_, selectEncoderStates(batchIndices), batch_);
  // A second selection before any step composes with the one still owed.
  if(hasPendingRows()) {
    for(IndexType h : hypIndices)
      ABORT_IF(h >= pendingRows_.size(), "Hypothesis index {} out of range for a state of {} rows", h,
               pendingRows_.size());
    // The new indices refer to rows as already selected, so they are looked up in the owed list:
    // pending {4, 0, 2} followed by {1, 0} gives {0, 4} in terms of the stored states.
    selected->pendingRows_.reserve(hypIndices.size());
    for(IndexType h : hypIndices)
      selected->pendingRows_.push_back(pendingRows_[h]);
  } else {
    selected->pendingRows_ = hypIndices;
  }
  selected->pendingBeamSize_ = beamSize;
  selected->setPosition(position_);
  return selected;
}

// Gathers the owed rows at the first call and keeps the result, so repeated reads build one
// selection. Self-attention steps bypass this and use the unselected states with the pending rows.
const rnn::States& TransformerState::getStates() const {
  if(!hasPendingRows())
    return states_;
  if(!selected_) {
    selectedStates_ = states_.select(pendingRows_, pendingBeamSize_, /*isBatchMajor=*/true);
    selected_ = true;
  }
  return selectedStates_;
}

std::shared_ptr<DecoderState> DecoderTransformer::startState(std::shared_ptr<ExpressionGraph> graph,
                                                             std::shared_ptr<data::CorpusBatch> batch,
                                                             std::vector<std::shared_ptr<EncoderState>>& encStates) {
  // step() refuses any other graph, so a new graph needs a new start state first.
  graph_ = graph;
  if(autoregType() == "rnn") {
    int dimBatch = static_cast<int>(batch->size());
    int dimEmb = opt<int>("dim-emb");
    Expr start = graph->constant({1, 1, dimBatch, dimEmb}, inits::fromValue(0.f));
    start->setName("decoder_start_state_" + std::to_string(batchIndex_));
    // A recurrent layer needs an explicit zero output and cell. The other kinds start with no
    // states at all, and step() then gives each layer an empty one.
    rnn::States startStates(static_cast<std::size_t>(opt<int>("dec-depth")), rnn::State{start, start});
    return createDecoderState(startStates, Logits(), encStates, batch);
  }
  return std::make_shared<TransformerState>(rnn::States(), Logits(), encStates, batch);
}

// Builds the output layer at the first step, when graph_ is known. Later steps reuse it, and
// clear() clears it without dropping it.
void DecoderTransformer::lazyCreateOutputLayer() {
  if(output_)
    return;
  auto dimVocabs = opt<std::vector<int>>("dim-vocabs");
  ABORT_IF(batchIndex_ >= dimVocabs.size(), "Stream {} has no entry in option 'dim-vocabs' ({} entries)", batchIndex_,
           dimVocabs.size());
  // The vocabulary file only matters to a factored output; without one the layer is plain.
  auto vocabs = opt<std::vector<std::string>>("vocabs", {});
  std::string vocab = batchIndex_ < vocabs.size() ? vocabs[batchIndex_] : std::string();

  mlp::OutputFactory factory;
  factory.setOpts("prefix", prefix_ + "_ff_logit_out", "dim", dimVocabs[batchIndex_], "vocab", vocab,
                  "output-omit-bias", opt<bool>("output-omit-bias", false), "lemma-dim-emb",
                  opt<int>("lemma-dim-emb", 0));
  auto knn = opt<std::vector<int>>("output-approx-knn", {});
  factory.setOpt("output-approx-knn", knn);
  if(opt<bool>("tied-embeddings") || opt<bool>("tied-embeddings-all")) {
    // The embedding matrix shared by all sides is called "Wemb"; otherwise the decoder's own is
    // used, such as "decoder_Wemb" for the prefix "decoder". Source tying affects only this name
    // and does not tie the output by itself.
    std::string tied = (opt<bool>("tied-embeddings-all") || opt<bool>("tied-embeddings-src")) ? "Wemb"
                                                                                                : prefix_ + "_Wemb";
    factory.tieTransposed(tied);
  }
  output_ = std::dynamic_pointer_cast<mlp::Output>(factory.construct(graph_));
  ABORT_IF(!output_, "The output layer factory did not build an output layer");
}

// Returns encoder k's context and mask, laid out for attention and kept between steps. An
// unchanged source reuses the entry, a source selected from the cached one derives its entry from
// it, and anything else is laid out afresh. Picking rows leaves the big context in place, but its
// readers must then take the row list; LayerPooledContext has none, so step() does not ask for
// picking when pooling.
const DecoderTransformer::ContextEntry& DecoderTransformer::encoderContext(std::size_t k,
                                                                          const EncoderState& encState,
                                                                          int dimBatch,
                                                                          int dimBeam,
                                                                          bool pickRows) {
  if(contexts_.size() <= k)
    contexts_.resize(k + 1);
  ContextEntry& entry = contexts_[k];
  Expr source = encState.getContext();
  if(entry.source != source || entry.shape != source->shape()) {
    if(entry.source && entry.source == encState.selectedFrom() && pickRows) {
      // Sentences left once others finished: the context and what attention projected from it
      // stay as they are, read at these rows; only the small mask is taken out.
      const auto& rows = encState.selectedRows();
      // Row numbers refer to the batch just before this selection: the already picked rows, or
      // else the batch axis of the time-major source.
      const std::size_t before = entry.picked ? entry.rows.size() : static_cast<std::size_t>(entry.shape[-2]);
      std::vector<IndexType> picked(rows.size());
      for(std::size_t i = 0; i < rows.size(); ++i) {
        ABORT_IF(rows[i] >= before, "Sentence {} is not among the {} of the batch before", rows[i], before);
        // Composes both selections down to rows of the stored context: picked {0, 2, 3} followed
        // by {1, 2} gives {2, 3}.
        picked[i] = entry.picked ? entry.rows[rows[i]] : rows[i];
      }
      entry.source = source;
      entry.shape = source->shape();
      // The mask is cut by this selection alone, not by the composed rows, because it was already
      // cut at each earlier one.
      entry.mask = checkpoint(index_select(entry.mask, -4, rows));
      entry.picked = true;
      entry.rows = std::move(picked);
      // No beam has size 0, so this forces the beam mask to be rebuilt below from the smaller
      // mask.
      entry.dimBeam = 0;
      entry.beamMask = nullptr;
    } else if(entry.source && entry.source == encState.selectedFrom()) {
      // Sentences left once others finished: their rows of what was laid out for the batch before,
      // and of the keys and values projected from it (rowSelections_).
      const auto& rows = encState.selectedRows();
      Expr context = checkpoint(index_select(entry.context, -3, rows));
      if(rowSelections_.size() <= k)
        rowSelections_.resize(k + 1);
      // Has to be recorded before entry is overwritten, since it needs the old context that the
      // cached projections belong to.
      rowSelections_[k] = {context, entry.context, rows};
      Expr mask = checkpoint(index_select(entry.mask, -4, rows));
      entry = {source, source->shape(), context, mask, 0, nullptr, false, {}};
    } else {
      Expr context = swapTimeBatchAxes(source);
      Expr mask = swapTimeBatchAxes(atleast_nd(encState.getMask(), 4));
      int dimSrcWords = context->shape()[-2];
      ABORT_IF(context->shape()[-3] != dimBatch, "Context and query batch dimension do not match {} != {}",
               context->shape()[-3], dimBatch);
      // Sentences sit on axis -3 in this reshape, but the selections above find them on axis -4 of
      // the additive mask.
      mask = toAdditiveMask(reshape(mask, {1, dimBatch, 1, dimSrcWords}));
      entry = {source, source->shape(), checkpoint(context), checkpoint(mask), 0, nullptr, false, {}};
    }
  }
  // A picked entry still stores the whole earlier context, so its sentence count is that of the
  // row list.
  const int contextBatch = entry.picked ? static_cast<int>(entry.rows.size()) : entry.context->shape()[-3];
  ABORT_IF(contextBatch != dimBatch, "Context and query batch dimension do not match {} != {}", contextBatch,
           dimBatch);
  // The beam can change between steps, for example from 1 at the start to its full size, while the
  // context stays the same.
  if(entry.dimBeam != dimBeam) {
    // Every hypothesis of a sentence sees that sentence's source mask.
    entry.beamMask = repeat(entry.mask, static_cast<std::size_t>(dimBeam));
    entry.dimBeam = dimBeam;
  }
  return entry;
}

namespace {

// The history as {rows, blocks, earlier positions, depth}.
Expr historyBlocks(Expr history, int blocks) {
  // A history {2, 3, 40, 64} of 8 blocks holds 40 / 8 = 5 positions for 2 * 3 = 6 rows and becomes
  // {6, 8, 5, 64}.
  int depth = history->shape()[-1];
  int earlier = history->shape()[-2] / blocks;
  int historyRows = history->shape().elements() / (blocks * earlier * depth);
  return reshape(history, {historyRows, blocks, earlier, depth});
}

// A layer's history {beam, batch, blocks x positions, depth} continued by step {rows, blocks,
// 1, depth} (the query's {beam, batch, 1, depth} when blocks is 1): {rows, blocks, positions + 1,
// depth}, the history's rows taken at `rows` (when given; rowsNode, when given, holds them) in the
// same pass.
Expr appendToHistory(Expr history, const std::vector<IndexType>* rows, Expr rowsNode, Expr step, int blocks) {
  int depth = history->shape()[-1];
  int earlier = history->shape()[-2] / blocks;
  Shape stepShape = step->shape();
  // Counted from the step and not from the history: the beam may have grown or shrunk, and the row
  // selection brings the history to the step's number of rows. Without a selection the two must
  // already agree.
  int stepRows = stepShape.elements() / (blocks * depth);
  Expr kept = historyBlocks(history, blocks);
  Expr next = reshape(step, {stepRows, blocks, 1, depth});
  Expr appended;
  if(rows) {
    appended = rowsAppend(kept, *rows, rowsNode, next);
  } else {
    appended = concatenate({kept, next}, -2);
  }
  if(blocks == 1) {
    // An unsplit history goes back to the query's beam and batch axes, with one more position.
    stepShape.set(-2, earlier + 1);
    return reshape(appended, stepShape);
  }
  return appended;
}

}  // namespace

// Attends from the current positions to all positions so far and leaves the extended history in
// newState. Depending on reprojectHistory_, that history is the layer's plain inputs, projected
// again at each step, or the keys (output) and values (cell) already projected. The owed beam
// selection in prevRows is applied while the history is extended.
Expr DecoderTransformer::LayerAutoregSelfAttention(rnn::State& newState,
                                                   const rnn::State& prevState,
                                                   const std::vector<IndexType>* prevRows,
                                                   Expr prevRowsNode,
                                                   const std::string& prefix,
                                                   Expr input,
                                                   Expr selfMask,
                                                   int startPos,
                                                   const RealPositions* live) {
  int heads = stepOptions().heads;
  int dimModel = input->shape()[-1];
  float drop = dropProb("transformer-dropout");
  const std::string woName = prefix + "_Wo";
  // Only the query is pre-processed; keys and values are made from the plain input, in both
  // branches.
  Expr q = preProcess(woName, preprocessOps(), input, drop);
  Expr output;
  if(reprojectHistory_) {
    Expr history = input;
    if(startPos > 0)
      history = appendToHistory(prevState.output, prevRows, prevRowsNode, input, 1);
    newState.output = history;
    output = multiHeadAttention(prefix, dimModel, heads, q, history, history, selfMask);
  } else {
    // Keys and values of the earlier positions were projected at their own steps. They are kept
    // split into heads, {beam, batch, heads x positions, depth}: each hypothesis's row stays one
    // block for the reselection, and no step transposes the history again.
    const Shape& layout = live ? live->padded : q->shape();
    int dimBeam = layout[-4];
    int dimBatch = layout[-3];
    // The rest of the block may form one node; its query's parameters come first either way.
    const bool oneNode = !live && blockFormsOneNode() && q->shape()[-2] == 1;
    Expr qh = oneNode ? nullptr : projection(prefix, "q", q, heads, live);
    std::pair<Expr, Expr> query;
    if(oneNode)
      query = denseParameters(*graph_, prefix, "q", dimModel, dimModel);
    // The step's keys or values, {beam x batch, heads, 1, depth}, after the history picked by rows.
    auto appended = [&](const Expr& history, const char* which) {
      // Selection, projection and append can be done by one node when there is a history to select
      // from. If appendProjected returns null, the separate steps below do the same work.
      if(oneNode && startPos > 0 && prevRows) {
        auto p = denseParameters(*graph_, prefix, which, dimModel, dimModel);
        if(Expr block = appendProjected(historyBlocks(history, heads), *prevRows, prevRowsNode, input, p.first,
                                        p.second, heads))
          return block;
      }
      Expr step = projection(prefix, which, input, heads, live);
      // At position 0 the projected step is itself the whole history.
      return startPos > 0 ? appendToHistory(history, prevRows, prevRowsNode, step, heads) : step;
    };
    Expr kh = appended(prevState.output, "k");
    Expr vh = appended(prevState.cell, "v");
    int depth = kh->shape()[-1];
    int positions = kh->shape()[-2];
    // Positions are folded into the head axis so that beam and batch stay separate for the next
    // selection: 8 heads with 5 positions are stored as 40. historyBlocks undoes this.
    newState.output = reshape(kh, {dimBeam, dimBatch, heads * positions, depth});
    newState.cell = reshape(vh, {dimBeam, dimBatch, heads * positions, depth});
    if(oneNode)
      if(Expr block = attentionBlock(prefix, q, query, kh, vh, selfMask, heads, nullptr))
        return block;
    // Reached with a null qh only if attentionBlock declined, so the query is projected now from
    // the same parameters.
    if(!qh)
      qh = projection(prefix, "q", q, heads, live);
    output = mergeHeads(dotProductAttention(qh, kh, vh, selfMask, false, dimBeam), dimBeam);
    // Attention ran on the full layout; the rows left out are dropped before the remaining per-row
    // work, so the result matches the size of input again.
    output = outputProjection(prefix, live ? realRows(output, *live) : output, dimModel);
  }
  return postProcess(woName, postprocessOps(), output, input, drop);
}

// Replaces self-attention by the mean of all inputs up to each position. Step by step, only the
// running mean is carried in the state, so the cost does not grow with the length.
Expr DecoderTransformer::LayerAutoregAverage(rnn::State& newState,
                                             const rnn::State& prevState,
                                             const std::string& prefix,
                                             Expr input,
                                             Expr selfMask,
                                             int startPos) {
  Expr average;
  if(startPos > 0) {
    Expr previous = prevState.output;
    if(startPos != 1)
      previous = previous * static_cast<float>(startPos);
    // Turns the old mean back into a sum, adds the input and divides anew: at position 2, a mean
    // of 3 and an input of 6 give (3 * 2 + 6) / 3 = 4.
    average = (previous + input) * (1.f / static_cast<float>(startPos + 1));
  } else if(startPos == 0 && input->shape()[-2] > 1) {
    ABORT_IF(!selfMask, "Average attention over a sequence needs its causal mask");
    // Dividing each row of the causal mask by its sum makes it averaging weights: the third row 1
    // 1 1 0 becomes 1/3 1/3 1/3 0.
    Expr m = selfMask / sum(selfMask, -1);
    average = bdot(m, input);
  } else {
    average = input;
  }
  newState.output = average;
  return LayerAverageGate(prefix, input, average);
}

// Passes the average y through a small feed-forward stack and mixes it with the layer input x.
Expr DecoderTransformer::LayerAverageGate(const std::string& prefix, Expr x, Expr y) {
  int dimModel = x->shape()[-1];
  float drop = dropProb("transformer-dropout");
  y = preProcess(prefix + "_ffn", preprocessOps(), y, drop);
  int dimAan = opt<int>("transformer-dim-aan");
  int depth = opt<int>("transformer-aan-depth");
  auto act = activationByName(opt<std::string>("transformer-aan-activation"));
  float aanDrop = dropProb("transformer-dropout-ffn");
  // Layers 1 to depth - 1 have the inner size. Depth 1 adds none of them, and the closing
  // projection appears only if the width then differs from the model's.
  for(int k = 1; k < depth; ++k)
    y = denseInline(y, prefix, std::to_string(k), dimAan, act, aanDrop);
  if(y->shape()[-1] != dimModel)
    y = denseInline(y, prefix, std::to_string(depth), dimModel);
  if(!opt<bool>("transformer-aan-nogate")) {
    // Two separate sigmoids, one from each side, so the two shares need not add up to one.
    Expr gi = denseInline(x, prefix, "i", dimModel, [](Expr e) { return sigmoid(e); });
    Expr gf = denseInline(y, prefix, "f", dimModel, [](Expr e) { return sigmoid(e); });
    y = gi * x + gf * y;
  }
  return postProcess(prefix + "_ffn", postprocessOps(), y, x, drop);
}

Expr DecoderTransformer::LayerAutoregRNN(rnn::State& newState,
                                         const rnn::State& prevState,
                                         const std::string& prefix,
                                         Expr input) {
  // The networks are kept by name until clear(), so each step reuses the one built at the first.
  auto found = rnns_.find(prefix);
  if(found == rnns_.end()) {
    int dimEmb = opt<int>("dim-emb");
    // Tied layers share one name and so one network.
    auto network = Accumulator<rnn::RNNFactory>()
                       .push_back(Accumulator<rnn::CellFactory>("type", opt<std::string>("dec-cell"))(
                           "prefix", prefix)("dimInput", dimEmb)("dimState", dimEmb)(
                           "dropout", dropProb("dropout-rnn"))("layer-normalization", opt<bool>("layer-normalization")))
                       .construct(graph_);
    found = rnns_.emplace(prefix, network).first;
  }
  float drop = dropProb("transformer-dropout");
  // Time-major for the network; a single position moves no element, so that is a reshape.
  Expr x = swapAxes(preProcess(prefix, preprocessOps(), input, drop), -3, -2);
  ABORT_IF(!prevState.output, "The recurrent decoder layer {} has no start state", prefix);
  Expr out = found->second->transduce(x, prevState);
  // Valid only after transduce(), which leaves the state behind the last position here.
  newState = found->second->lastStates()[0];
  // A cell whose step reads only the cell keeps it as the output too: the beam's reselection then
  // copies one tensor, not two (the layer's output has already been taken from `out`).
  if(!found->second->at(0)->stepReadsOutput())
    newState.output = newState.cell;
  out = swapAxes(out, -3, -2);
  return postProcess(prefix + "_ffn", postprocessOps(), out, input, drop);
}

// Adds the first source position's vector to each target position in place of attention, so
// neither a mask nor alignments come into it.
Expr DecoderTransformer::LayerPooledContext(const std::string& prefix, Expr input, Expr context) {
  int dimModel = input->shape()[-1];
  // The context is batch-major here, so axis -2 counts source words.
  Expr x = slice(context, -2, Slice(0, 1, 1));
  int dimContext = x->shape()[-1];
  // Projection can be skipped only when the widths agree, as the result is combined with input in
  // postProcess.
  if(!(cachedOpt(layerOptions_.noProjection, "transformer-no-projection") && dimContext == dimModel)) {
    Expr Wo = graph_->param(prefix + "_Wo", {dimContext, dimModel}, inits::glorotUniform());
    Expr bo = graph_->param(prefix + "_bo", {1, dimModel}, inits::fromValue(0.f));
    x = affine(x, Wo, bo);
  }
  return postProcess(prefix + "_Wo", postprocessOps(), x, input, 0.f);
}

// Reads and checks the options a step needs once; the result serves all steps until clear(), so
// option changes show only after that.
const DecoderTransformer::StepOptions& DecoderTransformer::stepOptions() {
  if(stepOptions_)
    return *stepOptions_;
  StepOptions o;
  o.autoreg = autoregType();
  ABORT_IF(o.autoreg != "self-attention" && o.autoreg != "average-attention" && o.autoreg != "rnn",
           "Unknown auto-regressive layer type in transformer decoder {}", o.autoreg);
  int depth = opt<int>("dec-depth");
  auto tiedLayers = opt<std::vector<std::size_t>>("transformer-tied-layers", {});
  ABORT_IF(!tiedLayers.empty() && tiedLayers.size() != static_cast<std::size_t>(depth),
           "Specified layer tying for {} layers, but decoder has {} layers", tiedLayers.size(), depth);

  // Which layer's context attention gives the alignments, if any are asked for.
  o.alignLayer = std::numeric_limits<std::size_t>::max();
  o.guided = opt<std::string>("guided-alignment", "none") != "none";
  if(o.guided || options_->hasAndNotEmpty("alignment")) {
    auto layerChoice = opt<std::string>("transformer-guided-alignment-layer", "last");
    std::size_t chosen;
    if(layerChoice == "last") {
      chosen = static_cast<std::size_t>(depth) - 1;
    } else {
      std::size_t used = 0;
      unsigned long number = 0;
      try {
        number = std::stoul(layerChoice, &used);
      } catch(const std::exception&) {
        used = 0;
      }
      // stoul stops at the first character it cannot use and accepts a minus sign, so "2x" (1 of 2
      // characters used) and "-1" have to be refused here.
      ABORT_IF(used == 0 || used != layerChoice.size() || layerChoice[0] == '-',
               "Option 'transformer-guided-alignment-layer' must be 'last' or a layer number, got '{}'", layerChoice);
      // Layers are numbered from 1 in the option: "3" is index 2. "0" wraps to the largest value
      // and fails the range check below, as does "last" with a depth of 0.
      chosen = static_cast<std::size_t>(number) - 1;
    }
    ABORT_IF(chosen >= static_cast<std::size_t>(depth),
             "Chosen layer for guided attention ({}) larger than number of layers ({})", chosen + 1, depth);
    o.alignLayer = chosen;
  }

  o.pool = opt<bool>("transformer-pool", false);
  o.heads = opt<int>("transformer-heads");
  o.postprocessEmb = opt<std::string>("transformer-postprocess-emb");
  o.postprocessTop = opt<std::string>("transformer-postprocess-top", std::string());
  const char* autoregSuffix = o.autoreg == "self-attention" ? "_self" : o.autoreg == "rnn" ? "_rnn" : "_aan";
  for(int i = 0; i < std::max(depth, 0); ++i) {
    // Names decide which parameters are shared: tied layers {1, 1, 2} give _l1, _l1 and _l2, so
    // the first two layers use the same weights.
    std::string layer = prefix_ + "_l"
                        + std::to_string(tiedLayers.empty() ? static_cast<std::size_t>(i + 1)
                                                            : tiedLayers[static_cast<std::size_t>(i)]);
    o.autoregNames.push_back(layer + autoregSuffix);
    o.contextNames.push_back(layer + "_context");
    o.ffnNames.push_back(layer + "_ffn");
  }
  stepOptions_ = std::move(o);
  return *stepOptions_;
}

// Computes the scores for the positions in the state's target embeddings and returns a new state
// with the extended layer states. Training passes whole sequences with a mask; search passes one
// position per call, with the state's position telling how much history there is.
std::shared_ptr<DecoderState> DecoderTransformer::step(std::shared_ptr<ExpressionGraph> graph,
                                                       std::shared_ptr<DecoderState> state) {
  ABORT_IF(graph != graph_, "An inconsistent graph parameter was passed to step()");
  const StepOptions& o = stepOptions();
  const std::string& autoreg = o.autoreg;

  lazyCreateOutputLayer();

  Expr embeddings = state->getTargetEmbeddings();
  ABORT_IF(!embeddings, "A decoder step needs the target embeddings of its state");
  Expr decoderMask = state->getTargetMask();
  // Embeddings of fewer than four axes have no beam axis, so they count as a beam of 1.
  int dimBeam = embeddings->shape().size() >= 4 ? embeddings->shape()[-4] : 1;
  int startPos = static_cast<int>(state->getPosition());

  embeddings = addExtraEmbeddings(embeddings, startPos);
  embeddings = atleast_nd(embeddings, 4);
  Expr query = swapTimeBatchAxes(embeddings);
  // Kept from before the embedding's own post-processing, for the final postProcess to combine
  // with.
  Expr prevQuery = query;

  float drop = dropProb("transformer-dropout");
  query = preProcess(prefix_ + "_emb", o.postprocessEmb, query, drop);

  int dimTrgWords = query->shape()[-2];
  int dimBatch = query->shape()[-3];

  // Rows only the output layer was to leave out (a beam's padding, see scoreOnlyRows) take no
  // part in any step that computes each row on its own: with the self-attention's own history,
  // the layers run on the other rows, and the attentions on the step's whole layout.
  std::optional<RealPositions> live;
  if(rowsToScore_) {
    // One row for each hypothesis of each sentence: a beam of 4 over 3 sentences has rows 0 to 11.
    const int rows = query->shape().elements() / query->shape()[-1];
    ABORT_IF(query->shape().size() != 4 || dimTrgWords != 1, "Rows of a step are scored one position at a time, not {}",
             query->shape());
    for(IndexType r : *rowsToScore_)
      ABORT_IF(r >= static_cast<IndexType>(rows), "Row {} is not among the {} of the step", r, rows);
    if(autoreg == "self-attention" && !reprojectHistory_ && !o.pool) {
      live = RealPositions{graph->indices(*rowsToScore_), query->shape()};
      query = realRows(query, *live);
      // Must be cut the same way as the query, since both meet again in the final postProcess.
      prevQuery = realRows(prevQuery, *live);
    }
  }

  // One new position attends to every earlier one: nothing to hide, so no mask is built.
  Expr selfMask;
  if(dimTrgWords > 1 || decoderMask) {
    selfMask = lowerTriangleMask(dimTrgWords);
    if(decoderMask) {
      Expr m = swapTimeBatchAxes(atleast_nd(decoderMask, 4));
      // A position is visible only if it is not later than the query and is a real word of its
      // sentence.
      selfMask = selfMask * reshape(m, {1, dimBatch, 1, dimTrgWords});
    }
  }
  // Attention adds its mask to the scores, while averaging needs the plain one as weights, so both
  // forms are kept.
  Expr selfAdditiveMask = selfMask ? toAdditiveMask(selfMask) : nullptr;

  const auto& encStates = state->getEncoderStates();
  std::vector<const ContextEntry*> contexts;
  for(std::size_t k = 0; k < encStates.size(); ++k)
    contexts.push_back(&encoderContext(k, *encStates[k], dimBatch, dimBeam, !o.pool && inference_));

  // The self-attention caches take the beam's reselection while they grow; the other layer types
  // read the reselected states.
  auto* transformerState = dynamic_cast<const TransformerState*>(state.get());
  const std::vector<IndexType>* prevRows = nullptr;
  if(transformerState && transformerState->hasPendingRows() && autoreg == "self-attention")
    prevRows = &transformerState->pendingRows();
  // Reading the unselected states avoids a gather that the append would repeat; prevRows then has
  // to reach every self-attention layer, or hypotheses would continue the wrong history.
  const rnn::States& prevStates = prevRows ? transformerState->unselectedStates() : state->getStates();
  // Every layer's keys and values take the same rows: one node of them for the step.
  Expr prevRowsNode = prevRows && startPos > 0 ? graph->indices(*prevRows) : nullptr;
  rnn::States newStates;

  const int depth = static_cast<int>(o.ffnNames.size());
  // Guided training needs the alignments whatever setAlignmentsWanted() said; otherwise a decoder
  // told no captures none.
  const std::size_t alignLayer
      = o.guided || alignmentsWanted_ ? o.alignLayer : std::numeric_limits<std::size_t>::max();
  const bool pool = o.pool;
  const int heads = o.heads;
  for(int i = 0; i < depth; ++i) {
    const std::size_t layer = static_cast<std::size_t>(i);
    rnn::State prevState;
    // The first step of a non-recurrent decoder comes with no states, and each layer then gets an
    // empty one it does not read.
    if(!prevStates.empty()) {
      ABORT_IF(prevStates.size() != static_cast<std::size_t>(depth), "A decoder state of {} layers for {} layers",
               prevStates.size(), depth);
      prevState = prevStates[static_cast<std::size_t>(i)];
    }
    rnn::State newState;

    const std::string& autoregName = o.autoregNames[layer];
    if(autoreg == "self-attention")
      query = LayerAutoregSelfAttention(newState, prevState, prevRows, prevRowsNode, autoregName, query,
                                        selfAdditiveMask, startPos, live ? &*live : nullptr);
    else if(autoreg == "rnn")
      query = LayerAutoregRNN(newState, prevState, autoregName, query);
    else
      query = LayerAutoregAverage(newState, prevState, autoregName, query, selfMask, startPos);
    query = checkpoint(query);

    for(std::size_t k = 0; k < contexts.size(); ++k) {
      // The first encoder's block has the plain name, as in "_context", and the second adds
      // "_enc2".
      const std::string name
          = k == 0 ? o.contextNames[layer] : o.contextNames[layer] + "_enc" + std::to_string(k + 1);
      // Only the first encoder's attention is captured, in the one chosen layer.
      bool capture = k == 0 && alignLayer == static_cast<std::size_t>(i);
      if(pool)
        query = LayerPooledContext(name, query, contexts[k]->context);
      else
        query = LayerMHA(name, query, contexts[k]->context, contexts[k]->context, contexts[k]->beamMask, heads,
                         /*cache=*/true, capture, contexts[k]->picked ? &contexts[k]->rows : nullptr,
                         live ? &*live : nullptr);
    }
    query = checkpoint(query);
    // Pushed in layer order, because the next step finds each layer's state by its index.
    newStates.push_back(newState);
    query = checkpoint(LayerFFN(o.ffnNames[layer], query));
  }

  query = postProcess(prefix_ + "_top", o.postprocessTop, query, prevQuery, drop);
  Expr decoderContext;
  if(live) {
    // The query already holds only the rows to score, so they form one flat batch and nothing is
    // left to select.
    decoderContext = reshape(query, {1, 1, query->shape()[-2], query->shape()[-1]});
  } else {
    decoderContext = swapTimeBatchAxes(query);
    if(rowsToScore_) {
      // The layers below feed the next step's rows; only the output layer's are left out.
      const Shape& shape = decoderContext->shape();
      const int dimModel = shape[-1], rows = shape.elements() / dimModel;
      Expr scored = index_select(reshape(decoderContext, {rows, dimModel}), 0, *rowsToScore_);
      decoderContext = reshape(scored, {1, 1, static_cast<int>(rowsToScore_->size()), dimModel});
    }
  }
  // A row choice holds for one step; the next scores every row unless scoreOnlyRows() is called
  // again.
  rowsToScore_.reset();

  if(shortlist_)
    output_->setShortlist(shortlist_);
  Logits logits = output_->applyAsLogits(decoderContext);

  // Recurrent layer states hold one position, so the plain time-major reselection fits them.
  std::shared_ptr<DecoderState> next
      = autoreg == "rnn" ? createDecoderState(newStates, logits, state->getEncoderStates(), state->getBatch())
                         : std::make_shared<TransformerState>(newStates, logits, state->getEncoderStates(),
                                                              state->getBatch());
  // The next step takes this as startPos, which decides whether it reads a history and how the
  // running mean is weighted.
  next->setPosition(state->getPosition() + 1);
  return next;
}

bool DecoderTransformer::scoreOnlyRows(const std::vector<IndexType>* rows) {
  // Copies the list, so the caller may change or free it before the step; step() checks its range.
  if(rows)
    rowsToScore_ = *rows;
  else
    rowsToScore_.reset();
  return rows != nullptr;
}

// Drops everything cached from the current graph and options: contexts, projections, alignments,
// networks and any pending row choice. A new startState() must set the graph before the next step
// if it has changed.
void DecoderTransformer::clear() {
  rowsToScore_.reset();
  if(output_)
    output_->clear();
  stepOptions_.reset();
  forgetLayerOptions();
  cache_.clear();
  rowSelections_.clear();
  alignments_.clear();
  contexts_.clear();
  rnns_.clear();
}

}  // namespace valtren
