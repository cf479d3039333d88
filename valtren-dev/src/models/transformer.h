#pragma once

// Building blocks shared by the transformer encoder and decoder: the processing letters around
// every sub-layer, the feed-forward sub-layer, positions, masks and multi-head attention.
//
// Layouts: embeddings arrive time-major {time, batch, width} (with a leading beam axis when
// decoding); inside the layer stack activations are {beam, batch, time, width}; inside attention
// {beam x batch, heads, time, width / heads}.

#include "graph/expression_graph.h"
#include "layers/generic.h"
#include "models/decoder.h"
#include "models/encoder.h"

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace valtren {

template <class Base> class Transformer : public Base {
protected:
  // Projected, head-split keys and values of an attention, valid for exactly the keys
  // expression (and shape) they were projected from.
  struct ProjectionCacheEntry {
    Expr source;
    Shape shape;
    Expr projected;
  };
  struct ProjectedKeysAndValues {
    ProjectionCacheEntry keys, values;
  };
  std::unordered_map<std::string, ProjectedKeysAndValues> cache_;  // by the attention's name
  // Keys that are rows of earlier keys (sentences left once others finished): their projections are
  // taken as those rows of the earlier projections, since every row is projected on its own.
  struct RowSelection {
    Expr selected;
    Expr from;
    std::vector<IndexType> rows;  // of the batch axis
  };
  std::vector<RowSelection> rowSelections_;
  std::vector<Expr> alignments_;  // one {beam, source, batch, 1} per target position

public:
  // The real rows of a padded layout {beam, batch, time, width} (a batch's words, a beam's live
  // hypotheses), ascending, and that layout, which they go back to.
  struct RealPositions {
    Expr rows;
    Shape padded;
  };

protected:
  using Base::graph_;
  using Base::inference_;
  using Base::options_;
  using Base::prefix_;

  // 0 at inference, where the dropout options need not exist.
  float dropProb(const char* option) const { return inference_ ? 0.f : opt<float>(option); }

  // Options every layer of every decoder step reads, each looked up at its first use only (a
  // model that never builds a layer kind need not have its options); forgetLayerOptions() has
  // them read again.
  struct LayerOptions {
    std::optional<std::string> preprocess, postprocess;
    std::optional<int> dimFfn, ffnDepth;
    std::optional<std::string> ffnActivation;
    std::optional<bool> noProjection;
  };
  mutable LayerOptions layerOptions_;
  template <class T> const T& cachedOpt(std::optional<T>& slot, const char* key) const {
    if(!slot)
      slot = opt<T>(key);
    return *slot;
  }
  const std::string& preprocessOps() const { return cachedOpt(layerOptions_.preprocess, "transformer-preprocess"); }
  const std::string& postprocessOps() const { return cachedOpt(layerOptions_.postprocess, "transformer-postprocess"); }
  void forgetLayerOptions() { layerOptions_ = LayerOptions(); }

public:
  Transformer(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options) : Base(graph, options) {}

  template <typename T> T opt(const std::string& key) const { return options_->template get<T>(key); }
  template <typename T> T opt(const std::string& key, const T& def) const {
    return options_->template get<T>(key, def);
  }

  static Expr swapTimeBatchAxes(Expr input) { return transpose(input, {0, 2, 1, 3}); }

  // The real positions' rows {R, width} of x in the padded layout, and back, zeros at the padding.
  static Expr realRows(Expr x, const RealPositions& at);
  static Expr padRows(Expr x, const RealPositions& at);

  Expr preProcess(const std::string& prefix, const std::string& ops, Expr input, float dropProb = 0.f) const;
  Expr postProcess(const std::string& prefix, const std::string& ops, Expr input, Expr prevInput, float dropProb = 0.f)
      const;
  Expr LayerFFN(const std::string& prefix, Expr input) const;
  static std::function<Expr(Expr)> activationByName(const std::string& name);

  virtual Expr addExtraEmbeddings(Expr input, int startPos = 0, std::shared_ptr<data::CorpusBatch> batch = nullptr) const;
  Expr addPositionalEmbeddings(Expr input, int startPos = 0, bool trainPosEmbeddings = false) const;

  // 0 where the mask is 1, -1e8 where it is 0, with an axis that broadcasts over the heads.
  Expr toAdditiveMask(Expr mask) const;
  Expr lowerTriangleMask(int length) const;

  Expr separateHeads(Expr input, int dimHeads) const;
  Expr mergeHeads(Expr input, int dimBeam) const;
  // mask may be null: nothing to hide. keyRows, when given, are the sentences of k and v (axis -4)
  // that the queries' sentences are, read in place.
  Expr dotProductAttention(Expr q,
                           Expr k,
                           Expr v,
                           Expr mask,
                           bool saveAttentionWeights,
                           int dimBeam,
                           const std::vector<IndexType>* keyRows = nullptr);
  void saveAttentionAlignments(Expr weights, int dimBeam);
  // The output projection, left out only when "transformer-no-projection" and the widths agree.
  Expr outputProjection(const std::string& prefix, Expr out, int dimOut) const;
  // Split into heads; with real, x is the rows of those positions, projected and then put back in
  // the padded layout.
  Expr projection(const std::string& prefix,
                  const std::string& which,
                  Expr x,
                  int dimHeads,
                  const RealPositions* real = nullptr) const;

  // real, when given: q is the rows of those positions, as is the result, and with realKeys so
  // are keys and values; the attention itself runs on the padded layout, where the padding is
  // zeros that the mask leaves out or rows whose results nothing reads.
  Expr multiHeadAttention(const std::string& prefix,
                          int dimOut,
                          int dimHeads,
                          Expr q,
                          Expr keys,
                          Expr values,
                          Expr mask,
                          bool cache = false,
                          bool saveAttentionWeights = false,
                          const std::vector<IndexType>* keyRows = nullptr,
                          const RealPositions* real = nullptr,
                          bool realKeys = false);
  // The keys and values projected and split into heads, kept under the layer's name with cache.
  std::pair<Expr, Expr> projectedKeys(const std::string& prefix,
                                      Expr keys,
                                      Expr values,
                                      int dimHeads,
                                      bool cache,
                                      const RealPositions* real,
                                      bool realKeys);
  // For an inference graph: the attention block of one query step over keys and values already
  // split into heads, and the filter block, each as one node, with the parameters the layers'
  // nodes would take. Null where the block takes other forms, or the graph would not make it one.
  // query: the parameters of the query's projection, asked for before the keys' and values'.
  Expr attentionBlock(const std::string& prefix,
                      Expr input,
                      const std::pair<Expr, Expr>& query,
                      Expr kh,
                      Expr vh,
                      Expr mask,
                      int dimHeads,
                      const std::vector<IndexType>* keyRows) const;
  Expr filterBlock(const std::string& prefix, Expr input) const;
  // The block's input goes in as it is, and its output is the normalised sum with it.
  bool blockFormsOneNode() const;

  // keyRows: as for dotProductAttention, the rows of keys and values (batch axis) that are the
  // input's sentences; real and realKeys as for multiHeadAttention.
  Expr LayerMHA(const std::string& prefix,
                Expr input,
                Expr keys,
                Expr values,
                Expr mask,
                int dimHeads,
                bool cache = false,
                bool saveAttentionWeights = false,
                const std::vector<IndexType>* keyRows = nullptr,
                const RealPositions* real = nullptr,
                bool realKeys = false);
};

extern template class Transformer<EncoderBase>;
extern template class Transformer<DecoderBase>;

}  // namespace valtren
