#pragma once

// Layers the models are written in: output scores per factor group (Logits), the layer base and
// the dense layer, the output layer with shortlists, the word and universal-representation
// embedding layers, and small parameter-creating shorthands.

#include "common/options.h"
#include "common/shape.h"
#include "data/corpus_base.h"
#include "data/shortlist.h"
#include "data/word.h"
#include "graph/expression_graph.h"
#include "graph/expression_operators.h"
#include "graph/node_initializers.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace valtren {

class FactoredVocab;
class LSH;

// ---- output scores ------------------------------------------------------------------------------

// A loss and the number of items it sums over; for logits the count stays null.
class RationalLoss {
protected:
  Expr loss_;
  Expr count_;

public:
  RationalLoss() {}
  RationalLoss(Expr loss, Expr count) : loss_(loss), count_(count) {}
  // The count as a constant shaped and typed like the loss.
  RationalLoss(Expr loss, float count);
  virtual ~RationalLoss() {}

  Expr loss() const { return loss_; }
  Expr count() const { return count_; }
};

// One score expression per factor group of the target vocabulary (one in all for an ordinary
// vocabulary), with the factored vocabulary that explains the groups.
class Logits {
public:
  // Labels of one factor group for a list of words: index per word, and 1/0 whether the word
  // has a value in the group (left empty for an ordinary vocabulary).
  struct GroupLabels {
    std::vector<IndexType> indices;
    std::vector<float> masks;

    void reserve(std::size_t n) {
      indices.reserve(n);
      masks.reserve(n);
    }
    // Codes from 2^64 - 3 up stand for a factor that is unset or does not apply to the lemma.
    void push_back(std::size_t factorIndex);
  };

  Logits() {}
  explicit Logits(Expr logits);
  explicit Logits(std::shared_ptr<RationalLoss> logits);
  Logits(std::vector<std::shared_ptr<RationalLoss>>&& logits, std::shared_ptr<FactoredVocab> factoredVocab);
  Logits(const Logits& other) = default;
  Logits(Logits&& other) = default;
  Logits& operator=(const Logits& other) = default;
  Logits& operator=(Logits&& other) = default;

  std::shared_ptr<ExpressionGraph> graph() const;

  // The one expression of an ordinary vocabulary.
  Expr getLogits() const;
  // Group g > 0 shifted so that its best score is 0; group 0 raised by the best score of every
  // group the lemma carries. With hypothesis indices the rows are re-ordered for the beam.
  Expr getFactoredLogits(std::size_t groupIndex,
                         std::shared_ptr<data::Shortlist> shortlist = nullptr,
                         const std::vector<IndexType>& hypIndices = {},
                         std::size_t beamSize = 0) const;
  // Only meaningful after the graph has run.
  Tensor getFactoredLogitsTensor(std::size_t groupIndex) const;
  std::vector<float> groupPresenceMask(std::size_t g, const std::vector<IndexType>& indices) const;

  std::size_t getNumFactorGroups() const { return logits_.size(); }
  bool empty() const { return logits_.empty(); }
  std::shared_ptr<FactoredVocab> getFactoredVocab() const { return factoredVocab_; }

  Logits applyUnaryFunction(const std::function<Expr(Expr)>& f) const;
  // f1 on group 0, fother on every other group.
  Logits applyUnaryFunctions(const std::function<Expr(Expr)>& f1, const std::function<Expr(Expr)>& fother) const;

  // Sum over the groups of the masked per-label losses.
  Expr applyLossFunction(const Words& labels, const std::function<Expr(Expr, Expr)>& lossFn) const;
  std::vector<GroupLabels> factorizeWords(const Words& words) const;

private:
  Expr constant(const Shape& shape, const std::vector<float>& data) const;
  Expr constant(const std::vector<float>& data) const {
    return constant(Shape{static_cast<int>(data.size())}, data);
  }
  Expr indices(const std::vector<IndexType>& data) const;
  const std::shared_ptr<RationalLoss>& entry(std::size_t g) const;

  std::vector<std::shared_ptr<RationalLoss>> logits_;
  std::shared_ptr<FactoredVocab> factoredVocab_;
};

// ---- layer interfaces ---------------------------------------------------------------------------

class LayerBase {
protected:
  std::shared_ptr<ExpressionGraph> graph_;
  std::shared_ptr<Options> options_;

public:
  LayerBase(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
      : graph_(std::move(graph)), options_(std::move(options)) {}

  template <typename T> T opt(const std::string& key) const { return options_->get<T>(key); }
  template <typename T> T opt(const std::string& key, const T& defaultValue) const {
    return options_->get<T>(key, defaultValue);
  }
};

// Maps expressions to one expression.
class IUnaryLayer {
public:
  virtual ~IUnaryLayer() {}
  // One expression is passed on to the single form; several are for layers that combine them.
  virtual Expr apply(const std::vector<Expr>& es);
  virtual Expr apply(Expr) = 0;
};

class IHasShortList {
public:
  virtual void setShortlist(std::shared_ptr<data::Shortlist> shortlist) = 0;
  virtual void clear() = 0;
};

// A layer whose result is output scores.
class IUnaryLogitLayer : public IUnaryLayer {
public:
  Expr apply(const std::vector<Expr>& es) override;
  Expr apply(Expr e) override;
  virtual Logits applyAsLogits(const std::vector<Expr>& es);
  virtual Logits applyAsLogits(Expr e) = 0;
};

class IEmbeddingLayer {
public:
  // Embeddings of words, reshaped to `shape`.
  virtual Expr apply(const Words& words, const Shape& shape) const = 0;
  // (embeddings {width, size, dimEmb}, mask {width, size, 1}) of a whole stream.
  virtual std::pair<Expr, Expr> apply(std::shared_ptr<data::SubBatch> subBatch) const = 0;
  virtual Expr applyIndices(const std::vector<IndexType>& indices, const Shape& shape) const = 0;
  virtual ~IEmbeddingLayer() {}
};

// ---- shorthands ---------------------------------------------------------------------------------

// affine(x, prefix_W<suffix>, prefix_b<suffix>), then the activation, then dropout.
Expr denseInline(Expr x,
                 const std::string& prefix,
                 const std::string& suffix,
                 int outDim,
                 const std::function<Expr(Expr)>& actFn = nullptr,
                 float dropProb = 0.f);
// The same with ReLU as the activation, through affineRelu.
Expr denseReluInline(Expr x, const std::string& prefix, const std::string& suffix, int outDim, float dropProb);
// The parameters denseInline multiplies by, prefix_W<suffix> {inDim, outDim} and prefix_b<suffix>,
// and those of layerNorm over dim columns, prefix_ln_scale<suffix> and prefix_ln_bias<suffix>.
std::pair<Expr, Expr> denseParameters(
    ExpressionGraph& graph, const std::string& prefix, const std::string& suffix, int inDim, int outDim);
std::pair<Expr, Expr> layerNormParameters(ExpressionGraph& graph,
                                          const std::string& prefix,
                                          const std::string& suffix,
                                          int dim);
// Layer normalisation with the parameters prefix_ln_scale<suffix> and prefix_ln_bias<suffix>.
Expr layerNorm(Expr x, const std::string& prefix, const std::string& suffix = std::string());
// The same over x + residual.
Expr layerNormOfSum(Expr x, Expr residual, const std::string& prefix, const std::string& suffix = std::string());

// x * mask, or x itself without a mask.
Expr dropout(Expr x, Expr mask);
// Training only: a graph built for inference is never randomised, and p == 0 builds nothing.
Expr dropout(Expr x, float dropProb, Shape shape);
Expr dropout(Expr x, float dropProb);

Expr constant_like(Expr x, const std::shared_ptr<inits::NodeInitializer>& init);
Expr rows(Expr x, Expr indices);
Expr rows(Expr x, const std::vector<IndexType>& indices);
// The one position `index` of the axis, the axis kept with extent 1.
Expr slice(Expr x, int axis, int index);

// ---- dense layer --------------------------------------------------------------------------------

namespace mlp {

// The "activation" option of a dense layer.
enum struct act : int { linear = 0, tanh = 1, sigmoid = 2, ReLU = 3, LeakyReLU = 4, PReLU = 5, swish = 6 };

class Dense : public LayerBase, public IUnaryLayer {
public:
  Dense(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
      : LayerBase(std::move(graph), std::move(options)) {}

  Expr apply(const std::vector<Expr>& inputs) override;
  Expr apply(Expr input) override;
};

// ---- output layer -------------------------------------------------------------------------------

// Projects hidden states {..., D} onto the target vocabulary.
class Output : public LayerBase, public IUnaryLogitLayer, public IHasShortList {
private:
  Expr weight_;   // {V, D}; {D, V} for a legacy untransposed model or a prepared one
  Expr bias_;     // {1, V}
  Expr lemmaEt_;  // {L, lemmas}: re-embedding of the predicted lemma for the other factor groups
  bool legacyUntransposed_{false};
  bool hasBias_{true};

  // Valid for the current shortlist only.
  Expr shortWeight_;
  Expr shortBias_;
  Expr shortLemmaEt_;

  std::shared_ptr<FactoredVocab> factoredVocab_;
  Expr tiedWeight_;
  std::shared_ptr<data::Shortlist> shortlist_;
  std::shared_ptr<LSH> search_;

  void lazyConstruct(int inputDim);
  void buildShortWeights();
  Expr affineOrDot(Expr x, Expr W, Expr b, bool transB) const;
  Expr affineOrSearch(Expr x, Expr W, Expr b, bool transB) const;
  Logits factoredLogits(Expr input);
  Expr lemmaGatedBlock(Expr input, Expr lemmaInput, std::size_t group);

public:
  Output(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);

  void tieTransposed(Expr tied);
  void setShortlist(std::shared_ptr<data::Shortlist> shortlist) override;
  void clear() override;

  using IUnaryLogitLayer::applyAsLogits;
  Logits applyAsLogits(Expr input) override;
};

}  // namespace mlp

// ---- embeddings ---------------------------------------------------------------------------------

// A parameter matrix with one row per vocabulary entry, looked up by token id.
class Embedding : public LayerBase, public IEmbeddingLayer {
  Expr embeddingMatrix_;
  std::shared_ptr<FactoredVocab> factoredVocab_;

  float trainingDropout() const;

public:
  Embedding(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);

  Expr apply(const Words& words, const Shape& shape) const override;
  std::pair<Expr, Expr> apply(std::shared_ptr<data::SubBatch> subBatch) const override;
  Expr applyIndices(const std::vector<IndexType>& indices, const Shape& shape) const override;

  // One row per word, each the sum of its factor units' rows.
  Expr multiRows(const Words& words, float dropProb) const;

  Expr embeddingMatrix() const { return embeddingMatrix_; }
};

// Source words embedded as their own vector plus a mixture of shared universal embeddings,
// weighted by attention of fixed query vectors over fixed key vectors.
class ULREmbedding : public LayerBase, public IEmbeddingLayer {
  std::vector<Expr> ulrEmbeddings_;  // query, keys, universal, own, transform, alpha
  bool inference_{false};

public:
  ULREmbedding(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);

  Expr apply(const Words& words, const Shape& shape) const override;
  std::pair<Expr, Expr> apply(std::shared_ptr<data::SubBatch> subBatch) const override;
  Expr applyIndices(const std::vector<IndexType>& indices, const Shape& shape) const override;

  const std::vector<Expr>& parameters() const { return ulrEmbeddings_; }
};

// Common part of encoders and decoders: the stream they read and its embedding layer.
class EncoderDecoderLayerBase : public LayerBase {
protected:
  const std::string prefix_;
  const bool embeddingFix_;
  const float dropoutEmbeddings_;
  const bool inference_;
  const std::size_t batchIndex_;
  mutable std::vector<std::shared_ptr<IEmbeddingLayer>> embeddingLayers_;  // by batch index

  EncoderDecoderLayerBase(std::shared_ptr<ExpressionGraph> graph,
                          std::shared_ptr<Options> options,
                          const std::string& prefix,
                          std::size_t batchIndex,
                          float dropoutEmbeddings,
                          bool embeddingFix);

public:
  virtual ~EncoderDecoderLayerBase() {}

  // Built on the first call for the stream and returned by every later one, whatever ulr says.
  std::shared_ptr<IEmbeddingLayer> getEmbeddingLayer(bool ulr = false) const;

private:
  std::shared_ptr<Embedding> createWordEmbeddingLayer() const;
  std::shared_ptr<ULREmbedding> createULREmbeddingLayer() const;
};

}  // namespace valtren
