/*
 * Holds the score container and the layers around it: dense, output and embedding layers, plus
 * shorthands that create parameters by name on a graph. Embeddings turn words into vectors, dense
 * layers transform them, and an output layer produces Logits, one score block per factor group or
 * a single block without a factored vocabulary. Scores are read through getFactoredLogits() and
 * turned into a loss by applyLossFunction(). Output creates its weights on first use and caches
 * the shortlisted ones, so a tie must be set before the first apply, and clear() must come before
 * another shortlist.
 */
#include "layers/generic.h"

#include "common/logging.h"
#include "data/factored_vocab.h"
#include "graph/integer_nodes.h"
#include "layers/lsh.h"
#include "layers/word2vec_reader.h"

#include <atomic>
#include <cmath>
#include <string>

namespace valtren {

namespace {

// Notices that appear once per process, whichever worker gets there first.
template <typename... Args>
void logOnce(std::atomic<bool>& logged, const std::string& format, Args&&... args) {
  // exchange() sets the flag and returns its old value in one step, so of several threads arriving
  // together just one logs. The flag belongs to the caller, one static per message.
  if(!logged.exchange(true))
    LOG(info, format, std::forward<Args>(args)...);
}

std::vector<IndexType> toIndices(const Words& words) {
  std::vector<IndexType> indices;
  indices.reserve(words.size());
  for(Word w : words)
    indices.push_back(w.toWordIndex());
  return indices;
}

// Keeps the hypothesis rows of a single-step state {..., time 1, batch, depth} named by the
// indices, as {beamSize, 1, indices / beamSize, depth}.
Expr selectHypotheses(Expr sel, const std::vector<IndexType>& hypIndices, std::size_t beamSize) {
  // beamSize divides below, so zero is refused first. With 6 indices and a beam of 3 the result
  // holds 2 sentences: {3, 1, 2, depth}. The number of indices must be a multiple of the beam
  // size, or the final reshape gets a wrong element count.
  ABORT_IF(beamSize == 0, "Selecting {} hypotheses needs a beam size", hypIndices.size());
  sel = atleast_nd(sel, 4);
  int dimBatch = static_cast<int>(hypIndices.size() / beamSize);
  int dimDepth = sel->shape()[-1];
  int dimTime = sel->shape()[-3];
  ABORT_IF(dimTime != 1, "unexpected time extent for RNN state");
  // Folding beam and batch into one axis makes hypothesis numbers plain row numbers; the time
  // extent of 1 checked above keeps other time steps out of that numbering.
  sel = reshape(sel, {sel->shape().elements() / dimDepth, dimDepth});
  sel = index_select(sel, 0, hypIndices);
  return reshape(sel, {static_cast<int>(beamSize), dimTime, dimBatch, dimDepth});
}

}  // namespace

// ---- Logits -------------------------------------------------------------------------------------

void Logits::GroupLabels::push_back(std::size_t factorIndex) {
  // The three highest 64-bit values, 2^64 - 3 up to 2^64 - 1, are codes for a missing factor, not
  // indices. Such a word gets index 0, which a gather can read, and mask 0, which cancels the
  // score picked there.
  const std::uint64_t firstCode = ~std::uint64_t(0) - 2;  // 2^64 - 3
  bool hasValue = static_cast<std::uint64_t>(factorIndex) < firstCode;
  indices.push_back(hasValue ? static_cast<IndexType>(factorIndex) : 0);
  masks.push_back(hasValue ? 1.f : 0.f);
}

Logits::Logits(Expr logits) : Logits(std::make_shared<RationalLoss>(logits, nullptr)) {}

Logits::Logits(std::shared_ptr<RationalLoss> logits) { logits_.push_back(std::move(logits)); }

Logits::Logits(std::vector<std::shared_ptr<RationalLoss>>&& logits, std::shared_ptr<FactoredVocab> factoredVocab)
    : logits_(std::move(logits)), factoredVocab_(std::move(factoredVocab)) {}

const std::shared_ptr<RationalLoss>& Logits::entry(std::size_t g) const {
  ABORT_IF(g >= logits_.size(), "Factor group {} does not exist in logits of {} group(s)", g, logits_.size());
  ABORT_IF(!logits_[g] || !logits_[g]->loss(), "Factor group {} has no logits (the group has no members)", g);
  return logits_[g];
}

std::shared_ptr<ExpressionGraph> Logits::graph() const {
  ABORT_IF(empty(), "Empty logits object??");
  return entry(0)->loss()->graph();
}

Expr Logits::constant(const Shape& shape, const std::vector<float>& data) const {
  return graph()->constant(shape, inits::fromVector(data), Type::float32);
}

Expr Logits::indices(const std::vector<IndexType>& data) const { return graph()->indices(data); }

Expr Logits::getLogits() const {
  ABORT_IF(empty(), "Attempted to read out logits on empty Logits object");
  ABORT_IF(factoredVocab_, "getLogits() no longer supported for actual factored vocab");
  ABORT_IF(logits_.size() != 1, "Factors without factor mappings??");
  return getFactoredLogits(0);
}

Expr Logits::getFactoredLogits(std::size_t groupIndex,
                               std::shared_ptr<data::Shortlist> shortlist,
                               const std::vector<IndexType>& hypIndices,
                               std::size_t beamSize) const {
  ABORT_IF(empty(), "Attempted to read out logits on empty Logits object");
  Expr sel = entry(groupIndex)->loss();
  // The shift moves each group's best score into the lemma, so a search sees the full value early
  // and later factor steps can only lower it. Say a lemma scores 2.0 and its one group scores 0.5
  // and -1.0: the lemma step gives 2.5, the factor step 0 and -1.5, and the sums 2.5 and 1.0 equal
  // the raw sums 2.0 + 0.5 and 2.0 - 1.0.
  if(groupIndex > 0) {
    sel = sel - max(sel, -1);
  } else {
    // A lemma's score gains the best score of every factor group that this lemma carries.
    for(std::size_t g = 1; g < logits_.size(); ++g) {
      Expr maxima = max(entry(g)->loss(), -1);
      // A mask of 0 keeps lemmas without this group from being credited with its maximum. With a
      // shortlist the mask has one entry per shortlisted word, matching the narrowed last axis of
      // sel.
      std::vector<float> presence
          = groupPresenceMask(g, shortlist ? shortlist->wordIds() : std::vector<IndexType>());
      sel = sel + maxima * constant(presence);
    }
  }
  if(!hypIndices.empty())
    sel = selectHypotheses(sel, hypIndices, beamSize);
  return sel;
}

Tensor Logits::getFactoredLogitsTensor(std::size_t groupIndex) const {
  ABORT_IF(empty(), "Attempted to read out logits on empty Logits object");
  return entry(groupIndex)->loss()->val();
}

// Gives one flag per lemma, or per listed word when indices is not empty; an empty list therefore
// means the whole lemma range, not no words.
std::vector<float> Logits::groupPresenceMask(std::size_t g, const std::vector<IndexType>& indices) const {
  ABORT_IF(!factoredVocab_, "Factors without factor mappings??");
  auto lemmas = factoredVocab_->groupUnitRange(0);
  std::size_t numLemmas = lemmas.second - lemmas.first;
  std::size_t n = indices.empty() ? numLemmas : indices.size();
  std::vector<float> mask(n);
  for(std::size_t i = 0; i < n; ++i) {
    // Turns a unit id into a position within group 0. An id below the start of the range is caught
    // by the check that follows, before lemma is used.
    std::size_t lemma = indices.empty() ? i : static_cast<std::size_t>(indices[i]) - lemmas.first;
    // A shortlist id outside the lemma range has no row of group flags to read.
    ABORT_IF(!indices.empty() && (indices[i] < lemmas.first || lemma >= numLemmas),
             "Shortlist word id {} is not a lemma of the factored vocabulary ({} lemmas)", indices[i], numLemmas);
    mask[i] = factoredVocab_->lemmaUsesGroup(lemma, g) ? 1.f : 0.f;
  }
  return mask;
}

Logits Logits::applyUnaryFunction(const std::function<Expr(Expr)>& f) const {
  std::vector<std::shared_ptr<RationalLoss>> newLogits;
  for(std::size_t g = 0; g < logits_.size(); ++g) {
    const auto& group = entry(g);
    newLogits.push_back(std::make_shared<RationalLoss>(f(group->loss()), group->count()));
  }
  return Logits(std::move(newLogits), factoredVocab_);
}

// f1 handles the lemma scores of group 0, fother the remaining groups.
Logits Logits::applyUnaryFunctions(const std::function<Expr(Expr)>& f1,
                                   const std::function<Expr(Expr)>& fother) const {
  std::vector<std::shared_ptr<RationalLoss>> newLogits;
  for(std::size_t g = 0; g < logits_.size(); ++g) {
    const auto& f = g == 0 ? f1 : fother;
    const auto& group = entry(g);
    newLogits.push_back(std::make_shared<RationalLoss>(f(group->loss()), group->count()));
  }
  return Logits(std::move(newLogits), factoredVocab_);
}

// Splits words into one label list per group, each as long as words, so position i means the same
// word everywhere. Without a factored vocabulary there is one list of word indices, and its masks
// stay empty.
std::vector<Logits::GroupLabels> Logits::factorizeWords(const Words& words) const {
  if(!factoredVocab_) {
    ABORT_IF(logits_.size() > 1, "Factors without factor mappings??");
    GroupLabels labels;
    labels.indices = toIndices(words);
    return {labels};
  }
  std::size_t numGroups = factoredVocab_->groupCount();
  std::vector<GroupLabels> labels(numGroups);
  for(std::size_t g = 0; g < numGroups; ++g) {
    labels[g].reserve(words.size());
    for(Word word : words)
      labels[g].push_back(factoredVocab_->getFactor(word, g));
  }
  return labels;
}

Expr Logits::applyLossFunction(const Words& labels, const std::function<Expr(Expr, Expr)>& lossFn) const {
  static std::atomic<bool> logged{false};
  logOnce(logged, "[logits] Applying loss function for {} factor(s)", logits_.size());
  ABORT_IF(empty(), "Attempted to read out logits on empty Logits object");

  Expr first = entry(0)->loss();
  // There must be one label per row of scores: logits {2, 3, 100} have 600 elements and need 6
  // labels. Comparing the product instead of dividing also catches sizes that do not divide
  // evenly.
  std::size_t n = static_cast<std::size_t>(first->shape()[-1]);
  std::size_t elements = static_cast<std::size_t>(first->shape().elements());
  ABORT_IF(labels.size() * n != elements, "Labels not matching logits shape ({} != {}, {})??", labels.size() * n,
           elements, first->shape());

  if(!factoredVocab_) {
    ABORT_IF(logits_.size() > 1, "Factors without factor mappings??");
    return lossFn(first, indices(toIndices(labels)));
  }

  auto groupLabels = factorizeWords(labels);
  ABORT_IF(groupLabels.size() != logits_.size(), "Logits of {} factor group(s) for a vocabulary of {} factor group(s)",
           logits_.size(), groupLabels.size());
  // Stays null until the first group with members, which then starts the sum; group 0 was checked
  // above, so the result is not null.
  Expr total;
  for(std::size_t g = 0; g < groupLabels.size(); ++g) {
    if(!logits_[g] || !logits_[g]->loss())
      continue;  // a group without members
    // The index 0 given to a word without a factor still picks a score and yields a loss value.
    // lossFn must return one value per label, or the mask cannot be reshaped to the loss.
    Expr idx = indices(groupLabels[g].indices);
    Expr mask = constant(groupLabels[g].masks);
    Expr loss = lossFn(logits_[g]->loss(), idx);
    // A word without a value in this group contributes nothing to its loss.
    loss = loss * reshape(mask, loss->shape());
    total = total ? total + loss : loss;
  }
  return total;
}

// ---- layer interfaces ---------------------------------------------------------------------------

Expr IUnaryLayer::apply(const std::vector<Expr>& es) {
  ABORT_IF(es.empty(), "No inputs");
  ABORT_IF(es.size() > 1, "Not implemented");
  return apply(es.front());
}

Logits IUnaryLogitLayer::applyAsLogits(const std::vector<Expr>& es) {
  ABORT_IF(es.empty(), "No inputs");
  ABORT_IF(es.size() > 1, "Not implemented");
  return applyAsLogits(es.front());
}

// getLogits() refuses factored scores, so an output layer with a factored vocabulary works only
// through applyAsLogits().
Expr IUnaryLogitLayer::apply(const std::vector<Expr>& es) { return applyAsLogits(es).getLogits(); }

Expr IUnaryLogitLayer::apply(Expr e) { return applyAsLogits(e).getLogits(); }

// ---- shorthands ---------------------------------------------------------------------------------

std::pair<Expr, Expr> denseParameters(
    ExpressionGraph& graph, const std::string& prefix, const std::string& suffix, int inDim, int outDim) {
  // Parameters are found by name, so the pattern is part of the model format: prefix "enc_ffn"
  // with suffix "1" gives enc_ffn_W1 and enc_ffn_b1. W is {inDim, outDim} and used untransposed;
  // the bias is one row that broadcasts over the others.
  Type type = graph.getDefaultElementType();
  Expr W = graph.param(
      ParamName{prefix, "_W", suffix}, {inDim, outDim}, [] { return inits::glorotUniform(); }, type, false, false);
  Expr b
      = graph.param(ParamName{prefix, "_b", suffix}, {1, outDim}, [] { return inits::fromValue(0.f); }, type, false, false);
  return {W, b};
}

namespace {
// prefix_W<suffix> and prefix_b<suffix> of a dense layer from x's width to outDim.
std::pair<Expr, Expr> denseParams(Expr x, const std::string& prefix, const std::string& suffix, int outDim) {
  return denseParameters(*x->liveGraph(), prefix, suffix, x->shape()[-1], outDim);
}
}  // namespace

Expr denseInline(Expr x,
                 const std::string& prefix,
                 const std::string& suffix,
                 int outDim,
                 const std::function<Expr(Expr)>& actFn,
                 float dropProb) {
  auto params = denseParams(x, prefix, suffix, outDim);
  Expr y = affine(x, params.first, params.second, false, false, 1.f);
  if(actFn)
    y = actFn(y);
  return dropout(y, dropProb, y->shape());
}

Expr denseReluInline(Expr x, const std::string& prefix, const std::string& suffix, int outDim, float dropProb) {
  // Uses the same parameter names as denseInline(), so both forms read the same weights; only the
  // product and the ReLU are joined in one operation.
  auto params = denseParams(x, prefix, suffix, outDim);
  Expr y = affineRelu(x, params.first, params.second);
  return dropout(y, dropProb, y->shape());
}

std::pair<Expr, Expr> layerNormParameters(ExpressionGraph& graph,
                                          const std::string& prefix,
                                          const std::string& suffix,
                                          int dim) {
  Type type = graph.getDefaultElementType();
  Expr scale = graph.param(
      ParamName{prefix, "_ln_scale", suffix}, {1, dim}, [] { return inits::fromValue(1.f); }, type, false, false);
  Expr bias = graph.param(
      ParamName{prefix, "_ln_bias", suffix}, {1, dim}, [] { return inits::fromValue(0.f); }, type, false, false);
  return {scale, bias};
}

namespace {
std::pair<Expr, Expr> layerNormParams(Expr x, const std::string& prefix, const std::string& suffix) {
  return layerNormParameters(*x->liveGraph(), prefix, suffix, x->shape()[-1]);
}
}  // namespace

Expr layerNorm(Expr x, const std::string& prefix, const std::string& suffix) {
  auto p = layerNormParams(x, prefix, suffix);
  return layerNorm(x, p.first, p.second, 1e-6f);
}

Expr layerNormOfSum(Expr x, Expr residual, const std::string& prefix, const std::string& suffix) {
  // Training builds the sum first, as it always has.
  if(!x->graph()->isInference())
    return layerNorm(x + residual, prefix, suffix);
  // The joined operation gets the two terms apart, so the parameter width is read from x alone; x
  // must already have the full last dimension of the sum.
  auto p = layerNormParams(x, prefix, suffix);
  return layerNormOfSum(x, residual, p.first, p.second, 1e-6f);
}

Expr dropout(Expr x, Expr mask) { return mask ? x * mask : x; }

Expr dropout(Expr x, float dropProb, Shape shape) {
  // Zero returns before the graph is touched. The mask takes the given shape and broadcasts: {20,
  // 1, 1} on {20, 64, 512} keeps or drops a whole time step at once.
  if(dropProb == 0.f)
    return x;
  auto graph = x->graph();
  // Translation must be deterministic.
  if(graph->isInference())
    return x;
  return x * graph->dropoutMask(dropProb, shape);
}

Expr dropout(Expr x, float dropProb) {
  if(dropProb == 0.f)
    return x;
  return dropout(x, dropProb, x->shape());
}

Expr constant_like(Expr x, const std::shared_ptr<inits::NodeInitializer>& init) {
  return x->graph()->constant(x->shape(), init, x->valueType());
}

Expr rows(Expr x, Expr indices) { return index_select(x, 0, indices); }

Expr rows(Expr x, const std::vector<IndexType>& indices) { return index_select(x, 0, indices); }

Expr slice(Expr x, int axis, int index) { return slice(x, axis, Slice(index, index + 1, 1)); }

// ---- dense layer --------------------------------------------------------------------------------

namespace mlp {

Expr Dense::apply(const std::vector<Expr>& inputs) {
  ABORT_IF(inputs.empty(), "No inputs");

  auto name = opt<std::string>("prefix");
  auto dim = opt<int>("dim");
  bool useLayerNorm = opt<bool>("layer-normalization", false);
  bool pellorinNorm = opt<bool>("pellorin-normalization", false);
  int activation = opt<int>("activation", static_cast<int>(act::linear));
  ABORT_IF(activation < static_cast<int>(act::linear) || activation > static_cast<int>(act::swish),
           "Unknown activation code {} for the dense layer '{}'", activation, name);

  Type type = graph_->getDefaultElementType();
  std::vector<Expr> outputs;
  for(std::size_t i = 0; i < inputs.size(); ++i) {
    const Expr& in = inputs[i];
    // One input uses the bare names, such as ff_W and ff_b; with two inputs they are ff_W0, ff_b0,
    // ff_W1 and ff_b1. Changing this rule would make stored models miss their parameters.
    std::string num = inputs.size() > 1 ? std::to_string(i) : std::string();

    Expr W = graph_->param(name + "_W" + num, {in->shape()[-1], dim}, inits::glorotUniform(), type, false, false);
    Expr b = graph_->param(name + "_b" + num, {1, dim}, inits::fromValue(0.f), type, false, false);

    // pellorin-normalization matters only together with layer-normalization. It normalises the
    // full affine result with a scale and shift of its own; the other form normalises the bare
    // product with gamma and uses b as the shift. The two create different parameters, so a model
    // fits only the form it was trained with.
    if(!useLayerNorm) {
      outputs.push_back(affine(in, W, b, false, false, 1.f));
    } else if(pellorinNorm) {
      Expr lnS = graph_->param(name + "_ln_s" + num, {1, dim}, inits::fromValue(1.f), type, false, false);
      Expr lnB = graph_->param(name + "_ln_b" + num, {1, dim}, inits::fromValue(0.f), type, false, false);
      outputs.push_back(layerNorm(affine(in, W, b, false, false, 1.f), lnS, lnB, 1e-5f));
    } else {
      // The bias is the normalisation's shift, not added before it.
      Expr gamma = graph_->param(name + "_gamma" + num, {1, dim}, inits::fromValue(1.f), type, false, false);
      outputs.push_back(layerNorm(dot(in, W, false, false, 1.f), gamma, b, 1e-9f));
    }
  }

  switch(static_cast<act>(activation)) {
    case act::tanh: return tanh(outputs);
    case act::sigmoid: return sigmoid(outputs);
    case act::ReLU: return relu(outputs);
    case act::LeakyReLU: return leakyrelu(outputs);
    case act::PReLU: return prelu(outputs);
    case act::swish: return swish(outputs);
    case act::linear: break;
  }
  return plus(outputs);
}

Expr Dense::apply(Expr input) { return apply(std::vector<Expr>{input}); }

// ---- output layer -------------------------------------------------------------------------------

Output::Output(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
    : LayerBase(std::move(graph), std::move(options)), hasBias_(!opt<bool>("output-omit-bias", false)) {
  clear();
}

// The tie can change freely until lazyConstruct() has made the weights. After that only the same
// node is accepted, since weight_ already reflects the old choice and clear() does not drop it.
void Output::tieTransposed(Expr tied) {
  if(weight_)
    ABORT_IF(tiedWeight_ != tied, "Tied output projection cannot be changed once weights have been created");
  else
    tiedWeight_ = tied;
}

void Output::setShortlist(std::shared_ptr<data::Shortlist> shortlist) {
  // Cached short weights belong to one shortlist; a different one while they exist would score the
  // wrong words, hence the equality check and the need for clear() in between.
  if(!shortlist_) {
    ABORT_IF(shortWeight_ || shortBias_ || shortLemmaEt_, "No shortlist but cached parameters??");
    shortlist_ = shortlist;
  } else {
    // The decoder hands the same shortlist at every step of a batch.
    ABORT_IF(shortlist_ != shortlist, "Output shortlist cannot be changed except after clear()");
  }
}

// Drops the shortlist together with what was gathered for it; the full weights, the tie and the
// search index stay.
void Output::clear() {
  shortlist_ = nullptr;
  shortWeight_ = nullptr;
  shortBias_ = nullptr;
  shortLemmaEt_ = nullptr;
}

void Output::lazyConstruct(int inputDim) {
  // The projection size depends on the input width, known only at the first apply. A set weight_
  // marks the work as done, so later calls with another width change nothing.
  if(weight_)
    return;

  if(!search_ && options_->hasAndNotEmpty("output-approx-knn")) {
    auto knn = opt<std::vector<int>>("output-approx-knn");
    ABORT_IF(knn.size() < 2, "Option output-approx-knn needs two values (candidates and hash bits), got {}",
             knn.size());
    search_ = std::make_shared<LSH>(knn[0], knn[1]);
  }

  auto name = opt<std::string>("prefix");
  auto numOutputClasses = opt<int>("dim");

  factoredVocab_ = FactoredVocab::createAndLoad(opt<std::string>("vocab", ""));
  if(factoredVocab_) {
    // With a factored vocabulary the classes are factor units, and the configured dim is replaced
    // by their number.
    numOutputClasses = static_cast<int>(factoredVocab_->unitCount());
    static std::atomic<bool> logged{false};
    logOnce(logged, "[embedding] Factored outputs enabled");
  }

  Type type = graph_->getDefaultElementType();
  // The order matters: a tie wins, then an existing _W in the graph, then a new _Wt. A tied or _Wt
  // matrix has one row per class, _W one column per class; legacyUntransposed_ records this for
  // the later products and selections.
  if(tiedWeight_) {
    weight_ = tiedWeight_;
  } else if(graph_->get(name + "_W")) {
    // Models of an older layout keep the projection untransposed.
    weight_ = graph_->param(name + "_W", {inputDim, numOutputClasses}, inits::glorotUniform(true, false), type,
                            false, false);
    legacyUntransposed_ = true;
  } else {
    weight_ = graph_->param(name + "_Wt", {numOutputClasses, inputDim}, inits::glorotUniform(false, true), type,
                            false, false);
  }

  if(hasBias_)
    bias_ = graph_->param(name + "_b", {1, numOutputClasses}, inits::fromValue(0.f), type, false, false);

  int lemmaDimEmb = opt<int>("lemma-dim-emb", 0);
  ABORT_IF(lemmaDimEmb != 0 && !factoredVocab_, "--lemma-dim-emb requires a factored vocabulary");
  if(lemmaDimEmb > 0) {
    // An odd size asks for the hard-max variant; the re-embedding has the even size below it.
    int lemmaDim = lemmaDimEmb & ~1;
    auto lemmas = factoredVocab_->groupUnitRange(0);
    int numLemmas = static_cast<int>(lemmas.second - lemmas.first);
    // Stored with one column per lemma, so a shortlist narrows the last axis; the sizes 512 and
    // 513 both give 512 rows.
    lemmaEt_ = graph_->param(name + "_lemmaEt", {lemmaDim, numLemmas}, inits::glorotUniform(true, false), type,
                             false, false);
  }
}

void Output::buildShortWeights() {
  // Words are the weight's columns when it is untransposed or prepared (K x N), else its rows.
  const Shape& shape = weight_->shape();
  bool wordsLast = legacyUntransposed_ || isKwantmulType(weight_->valueType());
  int dimVocab = wordsLast ? shape[-1] : shape.elements() / shape[-1];
  const auto& indices = shortlist_->wordIds();
  // The integer column selection reads whatever it is told to: ids are checked here, once per
  // shortlist.
  for(IndexType id : indices)
    ABORT_IF(id >= static_cast<IndexType>(dimVocab),
             "Shortlist word id {} is out of range for an output layer of {} classes", id, dimVocab);

  auto backend = graph_->getBackend();
  bool onCpu = backend->deviceId().type == DeviceType::cpu;
  Type weightType = weight_->valueType();
  bool transB = !legacyUntransposed_;
  const float clipValue = -1000.f;

  // Integer products on the CPU need the weight quantised and packed once; the shortlist then
  // takes columns out of the packed form. A weight already stored as kwantmul8 skips the packing.
  // The bias follows the same column choice.
  if(onCpu && (backend->isGemmInt8() || weightType == Type::kwantmul8)) {
    using namespace cpu::integer;
    Expr quantMultB = Expression<QuantMultNodeOp<Type::int8>>(weight_, false, std::string());
    Expr packed = weight_;
    if(!isKwantmulType(weightType)) {
      Expr quantMultPrepare = Expression<QuantMultNodeOp<Type::int8>>(weight_, false, std::string());
      packed = Expression<PrepareBNodeOp<Type::int8>>(weight_, quantMultPrepare, clipValue, transB);
    }
    Expr preparedBias;
    // With precomputed alphas the bias is corrected here over the full weight, before any columns
    // are chosen. When no real bias is prepared, the all-shifted mode still makes a vector to
    // carry the correction.
    if(backend->isPrecomputedAlpha()) {
      Expr alpha = Expression<fetchAlphaFromModelNodeOp>(packed);
      if(hasBias_ && backend->isGemmShifted())
        preparedBias = Expression<PrepareBiasForBNodeOp>(bias_, packed, alpha, quantMultB);
      else if(backend->isGemmShiftedAll())
        preparedBias = Expression<PrepareFakeBiasForBNodeOp>(packed, alpha, quantMultB);
    }
    shortWeight_ = Expression<SelectColumnsBNodeOp<Type::int8>>(packed, indices, clipValue);
    // The corrected bias keeps its mark through the selection, so the product does not correct
    // it a second time.
    if(preparedBias)
      shortBias_ = selectCorrectedBiasColumns(preparedBias, indices);
    else if(hasBias_)
      shortBias_ = index_select(bias_, -1, indices);
    return;
  }

  if(onCpu && (backend->isGemmInt16() || weightType == Type::kwantmul16)) {
    using namespace cpu::integer;
    Expr packed = weight_;
    if(!isKwantmulType(weightType)) {
      Expr quantMultB = Expression<QuantMultNodeOp<Type::int16>>(weight_, false, std::string());
      packed = Expression<PrepareBNodeOp<Type::int16>>(weight_, quantMultB, clipValue, transB);
    }
    shortWeight_ = Expression<SelectColumnsBNodeOp<Type::int16>>(packed, indices, clipValue);
    if(hasBias_)
      shortBias_ = index_select(bias_, -1, indices);
    return;
  }

  // Unquantised weights are gathered along the word axis, columns for _W and rows otherwise; the
  // bias is {1, classes} in both layouts, so its last axis is used either way.
  shortWeight_ = index_select(weight_, legacyUntransposed_ ? -1 : 0, indices);
  if(hasBias_)
    shortBias_ = index_select(bias_, -1, indices);
}

Expr Output::affineOrDot(Expr x, Expr W, Expr b, bool transB) const {
  if(b)
    return affine(x, W, b, false, transB, 1.f);
  return dot(x, W, false, transB, 1.f);
}

Expr Output::affineOrSearch(Expr x, Expr W, Expr b, bool transB) const {
  if(!search_)
    return affineOrDot(x, W, b, transB);
  ABORT_IF(!transB, "Untransposed indexed matrix not supported for LSH");
  return search_->apply(x, W, b);
}

Logits Output::applyAsLogits(Expr input) {
  // The weights must exist before the shortlist can cut them. The cut is made once and reused for
  // later steps until clear() empties shortWeight_.
  lazyConstruct(input->shape()[-1]);

  if(shortlist_ && !shortWeight_)
    buildShortWeights();

  if(factoredVocab_)
    return factoredLogits(input);

  bool transB = !legacyUntransposed_;
  if(shortlist_)
    return Logits(affineOrSearch(input, shortWeight_, shortBias_, transB));
  return Logits(affineOrSearch(input, weight_, bias_, transB));
}

// One logit block per factor group; the lemma scores (group 0) may condition the later groups.
Logits Output::factoredLogits(Expr input) {
  auto name = opt<std::string>("prefix");
  bool transB = !legacyUntransposed_;
  std::size_t numGroups = factoredVocab_->groupCount();

  Expr x = input;
  Expr lemmaInput;
  Expr lemmaDistribution;
  // Slots start null; a group without units leaves its slot so, and applyLossFunction() skips it.
  std::vector<std::shared_ptr<RationalLoss>> groups(numGroups);
  for(std::size_t g = 0; g < numGroups; ++g) {
    auto range = factoredVocab_->groupUnitRange(g);
    if(g > 0) {
      if(range.first == range.second)
        continue;
      // Units are cut from the weight as half-open ranges, so the groups must lie end to end: a
      // lemma range from 0 to 100 must be followed by one starting at 100.
      ABORT_IF(range.first != factoredVocab_->groupUnitRange(g - 1).second,
               "Factor groups must be consecutive (group {} vs predecessor)", g);
    }

    Expr groupWeight, groupBias;
    // A shortlist narrows group 0 only; other groups keep all their units.
    if(g == 0 && shortlist_) {
      groupWeight = shortWeight_;
      groupBias = shortBias_;
    } else {
      Slice units(static_cast<int>(range.first), static_cast<int>(range.second), 1);
      groupWeight = slice(weight_, legacyUntransposed_ ? -1 : 0, units);
      if(hasBias_)
        groupBias = slice(bias_, -1, units);
    }

    int lemmaDimEmb = opt<int>("lemma-dim-emb", 0);
    // Both gated variants start again from input for each factor group, so one group's block does
    // not feed the next.
    if((lemmaDimEmb == -2 || lemmaDimEmb == -3) && g > 0)
      x = lemmaGatedBlock(input, lemmaInput, g);

    Expr groupLogits = g == 0 ? affineOrSearch(x, groupWeight, groupBias, transB)
                              : affineOrDot(x, groupWeight, groupBias, transB);

    if(lemmaDistribution) {
      // The shape is {factor units, lemmas}, multiplied transposed: each lemma adds its own
      // offsets to the factor scores, weighted by its probability. Starting at zero, the matrix
      // changes nothing until trained.
      Expr lemmaBt = graph_->param(name + "_lemmaBt_" + std::to_string(g),
                                   {groupLogits->shape()[-1], lemmaDistribution->shape()[-1]}, inits::fromValue(0.f),
                                   graph_->getDefaultElementType(), false, false);
      groupLogits = groupLogits + dot(lemmaDistribution, lemmaBt, false, true, 1.f);
    }

    groups[g] = std::make_shared<RationalLoss>(groupLogits, nullptr);

    if(g != 0)
      continue;
    // Group 0 prepares what later groups depend on. -2 and -3 make an input from the lemma
    // weights, averaged by probability or taken from the best lemma; -1 keeps the probabilities
    // for a bias; a positive value adds a lemma embedding to x.
    if(lemmaDimEmb == -2) {
      static std::atomic<bool> logged{false};
      logOnce(logged, "[embedding] using lemma conditioning with gate, soft-max version");
      // The product maps lemma probabilities back through the projection to the hidden width:
      // {rows, lemmas} times {lemmas, dim}. A _W matrix lies the other way round and is
      // transposed.
      lemmaInput = dot(exp(logsoftmax(groupLogits)), groupWeight, false, legacyUntransposed_, 1.f);
    } else if(lemmaDimEmb == -3) {
      static std::atomic<bool> logged{false};
      logOnce(logged, "[embedding] using lemma conditioning with gate, hard-max version");
      lemmaInput = dot(eq(groupLogits, max(groupLogits, -1)), groupWeight, false, legacyUntransposed_, 1.f);
    } else if(lemmaDimEmb == -1) {
      ABORT_IF(shortlist_, "Lemma-dependent bias with short list is not yet implemented");
      static std::atomic<bool> logged{false};
      logOnce(logged, "[embedding] using lemma-dependent bias");
      lemmaDistribution = exp(logsoftmax(groupLogits));
    } else if(lemmaDimEmb > 0) {
      static std::atomic<bool> logged{false};
      logOnce(logged, "[embedding] enabled re-embedding of lemma, at dim {}", lemmaDimEmb);
      Expr lemmaScores = exp(logsoftmax(groupLogits));
      if(lemmaDimEmb & 1) {
        // Clears the low bit in this local copy: 513 becomes 512, the row count of lemmaEt_, so
        // the width test below compares the true size.
        lemmaDimEmb &= ~1;
        static std::atomic<bool> loggedHard{false};
        logOnce(loggedHard, "[embedding] HARDMAX_HACK enabled. Actual dim is {}", lemmaDimEmb);
        lemmaScores = eq(lemmaScores, max(lemmaScores, -1));
      }
      if(shortlist_ && !shortLemmaEt_)
        shortLemmaEt_ = index_select(lemmaEt_, -1, shortlist_->wordIds());
      Expr embedded = dot(lemmaScores, shortLemmaEt_ ? shortLemmaEt_ : lemmaEt_, false, true, 1.f);
      int hiddenDim = x->shape()[-1];
      Expr projected = embedded;
      // A projection is needed only when the widths differ: with a hidden width of 1024 and 512
      // lemma dimensions, a last axis of 512 times the transposed {1024, 512} gives 1024.
      if(hiddenDim != lemmaDimEmb) {
        Expr lemmaWt = graph_->param(name + "_lemmaWt", {hiddenDim, lemmaDimEmb}, inits::glorotUniform(false, false),
                                     graph_->getDefaultElementType(), false, false);
        projected = dot(embedded, lemmaWt, false, true, 1.f);
      }
      // x is kept across iterations, so this reaches the groups after the lemma.
      x = x + projected;
    }
  }
  return Logits(std::move(groups), factoredVocab_);
}

// One transformer-like layer over the predicted lemma: the lemma embedding gates between the
// values of itself and of the decoder state, followed by a feed-forward block.
Expr Output::lemmaGatedBlock(Expr input, Expr lemmaInput, std::size_t group) {
  static std::atomic<bool> logged{false};
  logOnce(logged, "[embedding] using lemma conditioning with gate");

  int dim = input->shape()[-1];
  std::string name = opt<std::string>("prefix") + "_factor" + std::to_string(group);
  Type type = graph_->getDefaultElementType();
  auto square = [&](const std::string& suffix) {
    return graph_->param(name + suffix, {dim, dim}, inits::glorotUniform(false, false), type, false, false);
  };
  Expr Wq = square("_Wq");
  Expr Wk = square("_Wk");
  Expr Wv = square("_Wv");

  const int numHeads = 8;
  // Splits the last axis into 8 parts of equal width: 512 columns become {rows, 8, 1, 64}. The
  // extent of 1 makes each head's product of query and key a single number.
  auto heads = [&](Expr y) {
    int columns = y->shape()[-1];
    ABORT_IF(columns % numHeads != 0, "inputDim ({}) must be multiple of number of heads ({})", columns, numHeads);
    return reshape(y, {y->shape().elements() / columns, numHeads, 1, columns / numHeads});
  };

  Expr x = lemmaInput;
  Expr q = heads(dot(x, Wq));
  Expr k = heads(dot(x - input, Wk));
  Expr lemmaValues = heads(dot(x, Wv));
  Expr inputValues = heads(dot(input, Wv));
  // There is one gate per row and head, between 0 and 1, and the next line blends with it: at 0.25
  // the result is a quarter lemma value and three quarters input value. Both kinds of value go
  // through the same Wv.
  Expr gate = sigmoid(bdot(q, k, false, true, 1.f));
  Expr mixed = reshape(gate * (lemmaValues - inputValues) + inputValues, input->shape());
  x = layerNorm(mixed + x, name + "_att", "");

  // Widens to twice the dimension and back, which the residual sum needs. The fixed dropout of 0.1
  // has no effect on an inference graph.
  Expr f = denseInline(x, name + "_ffn", "1", 2 * dim, [](Expr e) { return relu(e); }, 0.1f);
  f = denseInline(f, name + "_ffn", "2", dim);
  return layerNorm(f + x, name + "_ffn", "");
}

}  // namespace mlp

// ---- word embeddings ----------------------------------------------------------------------------

Embedding::Embedding(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
    : LayerBase(std::move(graph), std::move(options)) {
  auto name = opt<std::string>("prefix");
  int dimVoc = opt<int>("dimVocab");
  int dimEmb = opt<int>("dimEmb");
  bool fixed = opt<bool>("fixed", false);

  factoredVocab_ = FactoredVocab::createAndLoad(opt<std::string>("vocab", ""));
  if(factoredVocab_) {
    // Rows are factor units; a word is the sum of its units' rows.
    dimVoc = static_cast<int>(factoredVocab_->unitCount());
    static std::atomic<bool> logged{false};
    logOnce(logged, "[embedding] Factored embeddings enabled");
  }

  // Rows of roughly unit length.
  auto initFunc = inits::glorotUniform(false, true, 1.f);
  // A file replaces the random start values; an empty name keeps them. dimVoc has been updated by
  // then, so with a factored vocabulary the file is read for units, not words.
  if(options_->has("embFile")) {
    auto file = opt<std::string>("embFile");
    if(!file.empty())
      initFunc = inits::fromWord2vec(file, dimVoc, dimEmb, opt<bool>("normalization", false));
  }

  embeddingMatrix_
      = graph_->param(name, {dimVoc, dimEmb}, initFunc, graph_->getDefaultElementType(), fixed, false);
}

float Embedding::trainingDropout() const {
  // Translation must be deterministic.
  if(graph_->isInference() || opt<bool>("inference", false))
    return 0.f;
  return opt<float>("dropout-embeddings", 0.f);
}

std::pair<Expr, Expr> Embedding::apply(std::shared_ptr<data::SubBatch> subBatch) const {
  int dimBatch = static_cast<int>(subBatch->size());
  int dimWidth = static_cast<int>(subBatch->width());
  int dimEmb = embeddingMatrix_->shape()[-1];

  // Words lie time step by time step: for width 3 and batch 2 the list holds 6 words, the first
  // two being the first words of both sentences. The mask's last extent of 1 broadcasts over the
  // embedding.
  Expr embeddings = Embedding::apply(subBatch->indices(), {dimWidth, dimBatch, dimEmb});
  Expr mask = graph_->constant({dimWidth, dimBatch, 1}, inits::fromVector(subBatch->mask()),
                               graph_->getDefaultElementType());
  mask->setName(std::string("data_") + "0" + "_mask");
  return {embeddings, mask};
}

Expr Embedding::apply(const Words& words, const Shape& shape) const {
  // Dropout differs between the branches: per factor unit in multiRows(), per time position in
  // applyIndices().
  if(factoredVocab_)
    return reshape(multiRows(words, trainingDropout()), shape);
  return applyIndices(toIndices(words), shape);
}

Expr Embedding::applyIndices(const std::vector<IndexType>& indices, const Shape& shape) const {
  // An index names a matrix row, but with factors the rows are units, so a word index would fetch
  // the wrong vector.
  ABORT_IF(factoredVocab_, "Embedding: applyIndices must not be used with a factored vocabulary");
  Expr idx = graph_->indices(indices);
  idx->setName(std::string("data_") + "0");
  Expr selected = reshape(rows(embeddingMatrix_, idx), shape);
  float dropProb = trainingDropout();
  // One mask value per position drops it for every sentence and every component.
  if(dropProb != 0.f)
    selected = dropout(selected, dropProb, {selected->shape()[-3], 1, 1});
  return selected;
}

Expr Embedding::multiRows(const Words& words, float dropProb) const {
  auto csr = factoredVocab_->csr_rows(words);
  // offsets has one entry more than there are words. Words made of units {3} and {5, 9} give
  // indices {3, 5, 9} and offsets {0, 1, 3}; row i sums the matrix rows listed from offsets[i] up
  // to offsets[i + 1], times their weights. The empty check comes first because size() - 1 would
  // wrap.
  ABORT_IF(csr.offsets.empty()
               || csr.shape != Shape({static_cast<int>(csr.offsets.size() - 1), embeddingMatrix_->shape()[0]}),
           "shape mismatch??");
  Expr weights = graph_->constant({static_cast<int>(csr.weights.size())}, inits::fromVector(csr.weights),
                                  Type::float32);
  Expr indices = graph_->constant({static_cast<int>(csr.indices.size())}, inits::fromVector(csr.indices),
                                  Type::uint32);
  Expr offsets = graph_->constant({static_cast<int>(csr.offsets.size())}, inits::fromVector(csr.offsets),
                                  Type::uint32);
  // Whole factor units are dropped per word; NaN counts as a probability.
  if(dropProb != 0.f)
    weights = dropout(weights, dropProb, weights->shape());
  return csr_dot(csr.shape, weights, indices, offsets, embeddingMatrix_);
}

// ---- universal-representation embeddings --------------------------------------------------------

ULREmbedding::ULREmbedding(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
    : LayerBase(std::move(graph), std::move(options)) {
  inference_ = opt<bool>("inference");
  int dimKeys = opt<int>("dimTgtVoc");
  int dimQueries = opt<int>("dimSrcVoc");
  int dimEmb = opt<int>("dimEmb");
  int dimUlrEmb = opt<int>("dimUlrEmb");
  auto queryFile = opt<std::string>("ulrQueryFile");
  auto keyFile = opt<std::string>("ulrKeysFile");
  bool trainTransform = opt<bool>("ulrTrainTransform", false);
  if(queryFile.empty() || keyFile.empty())
    return;

  // Unprefixed: every such layer of a graph shares them.
  Type type = graph_->getDefaultElementType();
  // apply() reads these six by position, so the order here is fixed. Queries and keys come from
  // files and are not trained; the transform is either trained from random values or held at the
  // identity; ulr_shared is held at 1.
  auto& params = ulrEmbeddings_;
  params.push_back(graph_->param("ulr_query", {dimQueries, dimUlrEmb},
                                 inits::fromWord2vec(queryFile, dimQueries, dimUlrEmb, false), type, true, false));
  params.push_back(graph_->param("ulr_keys", {dimKeys, dimUlrEmb},
                                 inits::fromWord2vec(keyFile, dimKeys, dimUlrEmb, false), type, true, false));
  params.push_back(graph_->param("ulr_embed", {dimKeys, dimEmb}, inits::glorotUniform(), type, false, false));
  params.push_back(graph_->param("ulr_src_embed", {dimQueries, dimEmb}, inits::glorotUniform(), type, false, false));
  params.push_back(graph_->param("ulr_transform", {dimUlrEmb, dimUlrEmb},
                                 trainTransform ? inits::glorotUniform() : inits::eye(1.f), type, !trainTransform,
                                 false));
  params.push_back(graph_->param("ulr_shared", {dimQueries, 1}, inits::fromValue(1.f), type, true, false));
}

std::pair<Expr, Expr> ULREmbedding::apply(std::shared_ptr<data::SubBatch> subBatch) const {
  ABORT_IF(ulrEmbeddings_.size() != 6,
           "ULR embedding layer has no parameters: it needs both ulrQueryFile and ulrKeysFile");
  Expr queryEmbed = ulrEmbeddings_[0];
  Expr keyEmbed = ulrEmbeddings_[1];
  Expr uniEmbed = ulrEmbeddings_[2];
  Expr srcEmbed = ulrEmbeddings_[3];
  Expr ulrTransform = ulrEmbeddings_[4];
  Expr ulrSharable = ulrEmbeddings_[5];

  int dimBatch = static_cast<int>(subBatch->size());
  int dimWords = static_cast<int>(subBatch->width());
  int dimEmb = uniEmbed->shape()[-1];

  std::vector<IndexType> idx = toIndices(subBatch->indices());
  Expr queryEmbeddings = rows(queryEmbed, idx);
  Expr srcEmbeddings = rows(srcEmbed, idx);
  Expr alpha = rows(ulrSharable, idx);

  Expr qt = dot(queryEmbeddings, ulrTransform, false, false, 1.f);
  // Divides by the square root of the vector width, as in scaled dot-product attention: width 256
  // gives a factor of 1/16, which keeps the softmax from saturating as vectors grow.
  qt = qt * (1.f / std::sqrt(static_cast<float>(queryEmbeddings->shape()[-1])));
  Expr z = dot(qt, keyEmbed, false, true, 1.f);
  if(!inference_)
    z = dropout(z, opt<float>("ulr-dropout", 0.f), z->shape());
  float tau = opt<float>("ulr-softmax-temperature", 1.f);
  // A temperature below 1 sharpens the choice: at 0.5, scores 1 and 2 become 2 and 4.
  z = z * (1.f / tau);

  Expr weights = softmax(z);
  // Each word gets a mix of the universal embeddings, weighted by how well its query matches the
  // keys; its own source embedding is then added.
  Expr chosen = dot(weights, uniEmbed, false, false, 1.f);
  Expr mixed = srcEmbeddings + alpha * chosen;
  Expr embeddings = reshape(mixed, {dimWords, dimBatch, dimEmb});

  auto graph = queryEmbed->graph();
  Expr mask = graph->constant({dimWords, dimBatch, 1}, inits::fromVector(subBatch->mask()),
                              graph->getDefaultElementType());
  if(!inference_)
    embeddings = dropout(embeddings, opt<float>("dropout-embeddings", 0.f), {embeddings->shape()[-3], 1, 1});
  return {embeddings, mask};
}

Expr ULREmbedding::apply(const Words& words, const Shape& shape) const { return applyIndices(toIndices(words), shape); }

Expr ULREmbedding::applyIndices(const std::vector<IndexType>& /*indices*/, const Shape& /*shape*/) const {
  ABORT("not implemented");
}

// ---- encoder and decoder base -------------------------------------------------------------------

EncoderDecoderLayerBase::EncoderDecoderLayerBase(std::shared_ptr<ExpressionGraph> graph,
                                                 std::shared_ptr<Options> options,
                                                 const std::string& prefix,
                                                 std::size_t batchIndex,
                                                 float dropoutEmbeddings,
                                                 bool embeddingFix)
    : LayerBase(std::move(graph), std::move(options)),
      prefix_(options_->get<std::string>("prefix", prefix)),
      embeddingFix_(embeddingFix),
      dropoutEmbeddings_(dropoutEmbeddings),
      inference_(options_->get<bool>("inference", false)),
      batchIndex_(options_->get<std::size_t>("index", batchIndex)) {}

std::shared_ptr<IEmbeddingLayer> EncoderDecoderLayerBase::getEmbeddingLayer(bool ulr) const {
  // One layer per stream is kept for later calls: with stream index 2 an empty list grows to 3 and
  // the slots before it stay null. A cached layer is returned whatever ulr says, so the first call
  // decides the kind.
  if(batchIndex_ < embeddingLayers_.size() && embeddingLayers_[batchIndex_])
    return embeddingLayers_[batchIndex_];
  // Made before the cache grows, so that a stream index without vocabulary entries is refused
  // rather than allocated for.
  std::shared_ptr<IEmbeddingLayer> layer;
  if(ulr)
    layer = createULREmbeddingLayer();
  else
    layer = createWordEmbeddingLayer();
  if(embeddingLayers_.size() <= batchIndex_)
    embeddingLayers_.resize(batchIndex_ + 1);
  embeddingLayers_[batchIndex_] = layer;
  return layer;
}

namespace {

template <class T>
const T& streamEntry(const std::vector<T>& list, std::size_t batchIndex, const char* option) {
  ABORT_IF(batchIndex >= list.size(), "Stream {} has no entry in option '{}' ({} entries)", batchIndex, option,
           list.size());
  return list[batchIndex];
}

}  // namespace

std::shared_ptr<Embedding> EncoderDecoderLayerBase::createWordEmbeddingLayer() const {
  std::string name;
  // Tied streams use one unprefixed name and so share one matrix in the graph; otherwise each
  // prefix has its own, such as encoder_Wemb.
  if(opt<bool>("tied-embeddings-src") || opt<bool>("tied-embeddings-all"))
    name = "Wemb";
  else
    name = prefix_ + "_Wemb";

  int dimEmb = opt<int>("dim-emb");
  auto vocabs = opt<std::vector<std::string>>("vocabs");
  auto dimVocabs = opt<std::vector<int>>("dim-vocabs");
  int dimVocab = streamEntry(dimVocabs, batchIndex_, "dim-vocabs");
  const std::string& vocab = streamEntry(vocabs, batchIndex_, "vocabs");

  auto options = std::make_shared<Options>();
  options->set("dimVocab", dimVocab, "dimEmb", dimEmb, "dropout-embeddings", dropoutEmbeddings_, "inference",
               inference_, "prefix", name, "fixed", embeddingFix_, "vocab", vocab);
  if(options_->hasAndNotEmpty("embedding-vectors")) {
    auto embFiles = opt<std::vector<std::string>>("embedding-vectors");
    options->set("embFile", streamEntry(embFiles, batchIndex_, "embedding-vectors"), "normalization",
                 opt<bool>("embedding-normalization"));
  }
  return std::make_shared<Embedding>(graph_, options);
}

std::shared_ptr<ULREmbedding> EncoderDecoderLayerBase::createULREmbeddingLayer() const {
  bool trainTransform = opt<bool>("ulr-trainable-transformation");
  float ulrDropout = opt<float>("ulr-dropout");
  int dimEmb = opt<int>("dim-emb");
  int ulrDimEmb = opt<int>("ulr-dim-emb");
  auto keysFile = opt<std::string>("ulr-keys-vectors");
  auto queryFile = opt<std::string>("ulr-query-vectors");
  auto dimVocabs = opt<std::vector<int>>("dim-vocabs");
  // The sizes always come from the first two streams, whatever this stream's index.
  ABORT_IF(dimVocabs.size() < 2, "ULR embeddings need two vocabulary sizes in option 'dim-vocabs', got {}",
           dimVocabs.size());
  // Called for its check alone: a stream without a vocabulary size is refused here, before the
  // cache grows.
  streamEntry(dimVocabs, batchIndex_, "dim-vocabs");

  auto options = std::make_shared<Options>();
  options->set("dimSrcVoc", dimVocabs[0], "dimTgtVoc", dimVocabs[1], "dimUlrEmb", ulrDimEmb, "dimEmb", dimEmb,
               "ulr-dropout", ulrDropout, "dropout-embeddings", dropoutEmbeddings_, "inference", inference_,
               "ulrTrainTransform", trainTransform, "ulrQueryFile", queryFile, "ulrKeysFile", keysFile);
  return std::make_shared<ULREmbedding>(graph_, options);
}

}  // namespace valtren
