/*
 * Turns a model's output on a batch into partial losses, each paired with a label count, and
 * collects them in one multi-loss. Each apply() casts the model to the kind it needs, runs it over
 * the corpus batch and aborts on a mismatch. The encoder-decoder cost can add a guided-alignment
 * loss on the first decoder's attention, while the pooler cost computes its ranking loss directly
 * from three sets of similarities.
 */
#include "models/costs.h"

#include "common/logging.h"
#include "graph/expression_operators.h"
#include "models/encoder_classifier.h"
#include "models/encoder_decoder.h"
#include "models/encoder_pooler.h"

namespace valtren {

namespace {

// The float nearest to 1e-6.
constexpr float kEpsilon = 1e-6f;

std::shared_ptr<data::CorpusBatch> corpusBatch(const std::shared_ptr<data::Batch>& batch) {
  // The cast gives null for another batch type; otherwise the result shares ownership with the
  // argument.
  auto corpus = std::dynamic_pointer_cast<data::CorpusBatch>(batch);
  ABORT_IF(!corpus, "A training cost reads corpus batches");
  return corpus;
}

}  // namespace

// Offers three measures: "ce" is cross-entropy against normalised alignments, "mse" half the
// summed squared difference, and "mult" the negative log of the total attention on aligned pairs.
RationalLoss guidedAlignmentCost(std::shared_ptr<ExpressionGraph> graph,
                                 std::shared_ptr<data::CorpusBatch> batch,
                                 std::shared_ptr<Options> options,
                                 Expr attention) {
  auto type = options->get<std::string>("guided-alignment-cost");
  float weight = options->get<float>("guided-alignment-weight");
  const Shape& shape = attention->shape();
  // A local copy, so the normalisation below leaves the batch's alignments alone.
  std::vector<float> alignment = batch->getGuidedAlignment();
  Expr loss;
  float numLabels;
  if(type == "ce") {
    // The indexing below knows only source, sentence and target axes, so a beam axis must have
    // size 1.
    ABORT_IF(shape.size() >= 4 && shape[-4] != 1, "Guided alignments with beam??");
    int dimSrc = shape[-3], dimBatch = shape[-2], dimTrg = shape[-1];
    ABORT_IF(static_cast<std::size_t>(shape.elements()) != alignment.size(),
             "Attention-matrix and alignment shapes differ??");
    ABORT_IF(static_cast<std::size_t>(dimBatch) != batch->size()
                 || static_cast<std::size_t>(dimTrg) != batch->targetWidth()
                 || static_cast<std::size_t>(dimSrc) != batch->width(),
             "Attention-matrix and batch shapes differ??");
    const auto& srcMask = batch->front()->mask();
    for(int b = 0; b < dimBatch; ++b)
      for(int j = 0; j < dimTrg; ++j) {
        // Every target word's alignment sums to one over the real source words.
        float s = 0.f;
        // Source position varies slowest and target position fastest: with 2 sentences and 3
        // target positions, k=1, b=0, j=2 is element (1 * 2 + 0) * 3 + 2 = 8.
        for(int k = 0; k < dimSrc; ++k)
          s += alignment[(static_cast<std::size_t>(k) * dimBatch + b) * dimTrg + j] * srcMask[batch->front()->locate(b, k)];
        // Two links of weight 1 become 0.5 each. A target word without links has sum 0 and is left
        // at zero, which avoids dividing by zero.
        if(s != 0.f && s != 1.f)
          for(int k = 0; k < dimSrc; ++k)
            alignment[(static_cast<std::size_t>(k) * dimBatch + b) * dimTrg + j] /= s;
      }
    Expr target = graph->constant(shape, inits::fromVector(alignment), attention->valueType());
    // The epsilon keeps the logarithm finite where attention is 0.
    loss = -sum(flatten(target * log(attention + kEpsilon)), 0);
    numLabels = static_cast<float>(batch->targetWordCount());
    // With a beam of 1, elements / dimSrc is sentences times target width, the most target words
    // the batch can hold.
    ABORT_IF(numLabels > static_cast<float>(shape.elements()) / static_cast<float>(dimSrc),
             "Num labels of guided alignment cost is off??");
  } else {
    ABORT_IF(type != "mse" && type != "mult", "Unknown alignment cost type: {}", type);
    ABORT_IF(static_cast<std::size_t>(shape.elements()) != alignment.size(),
             "Attention-matrix and alignment shapes differ??");
    Expr target = graph->constant(shape, inits::fromVector(alignment), attention->valueType());
    numLabels = static_cast<float>(shape.elements());
    if(type == "mse")
      loss = sum(flatten(square(attention - target)), 0) * 0.5f;
    else
      loss = -log(sum(flatten(attention * target), 0) + kEpsilon);
  }
  bool sumRule = options->get<std::string>("multi-loss-type", "sum") == "sum";
  if(weight != 1.f)
    loss = loss * weight;
  // Under "sum" the label count shrinks with the loss: weight 0.1 and 50 labels count as 5. Under
  // other rules the count stays 50.
  return RationalLoss(loss, sumRule ? numLabels * weight : numLabels);
}

namespace models {

std::shared_ptr<MultiRationalLoss> EncoderDecoderCECost::apply(std::shared_ptr<IModel> model,
                                                               std::shared_ptr<ExpressionGraph> graph,
                                                               std::shared_ptr<data::Batch> batch,
                                                               bool clearGraph) {
  auto encdec = std::dynamic_pointer_cast<EncoderDecoder>(model);
  ABORT_IF(!encdec, "The cross-entropy cost needs an encoder-decoder model");
  auto corpus = corpusBatch(batch);
  auto state = encdec->stepAll(graph, corpus, clearGraph);
  // A null expression tells the loss that there are no weights.
  Expr weights = weighted_ ? weighting_->getWeights(graph, corpus) : nullptr;

  auto multiLoss = newMultiLoss(options_);
  multiLoss->addPartial(loss_->apply(state->getLogProbs(), state->getTargetWords(), state->getTargetMask(), weights));

  if(options_->get<std::string>("guided-alignment", "none") != "none" && !inference_) {
    ABORT_IF(encdec->getDecoders().empty(), "Model does not seem to support alignments");
    auto alignments = encdec->getDecoders()[0]->getAlignments(0);
    ABORT_IF(alignments.empty(), "Model does not seem to support alignments");
    // Attention given as one expression per target step is joined on the last axis, which
    // guidedAlignmentCost reads as target positions.
    Expr attention = alignments.size() > 1 ? concatenate(alignments, -1) : alignments[0];
    multiLoss->addPartial(guidedAlignmentCost(graph, corpus, options_, attention));
  }
  return multiLoss;
}

std::shared_ptr<MultiRationalLoss> EncoderClassifierCECost::apply(std::shared_ptr<IModel> model,
                                                                  std::shared_ptr<ExpressionGraph> graph,
                                                                  std::shared_ptr<data::Batch> batch,
                                                                  bool clearGraph) {
  auto classifier = std::dynamic_pointer_cast<EncoderClassifierBase>(model);
  ABORT_IF(!classifier, "The classifier cost needs an encoder-classifier model");
  auto states = classifier->apply(graph, corpusBatch(batch), clearGraph);
  auto multiLoss = newMultiLoss(options_);
  // Each head adds its own partial loss; no mask or weights are passed, unlike for the decoder.
  for(const auto& state : states)
    multiLoss->addPartial(loss_->apply(Logits(state->getLogProbs()), state->getTargetWords()));
  return multiLoss;
}

std::shared_ptr<MultiRationalLoss> EncoderPoolerRankCost::apply(std::shared_ptr<IModel> model,
                                                                std::shared_ptr<ExpressionGraph> graph,
                                                                std::shared_ptr<data::Batch> batch,
                                                                bool clearGraph) {
  auto pooler = std::dynamic_pointer_cast<EncoderPoolerBase>(model);
  ABORT_IF(!pooler, "The ranking cost needs an encoder-pooler model");
  auto dots = pooler->apply(graph, corpusBatch(batch), clearGraph);
  ABORT_IF(inference_, "Rank training does not work in inference mode");
  ABORT_IF(dots.size() != 3, "Three dot products required for margin loss");
  int dimBatch = dots[0]->shape()[-2];

  auto multiLoss = std::make_shared<SumMultiRationalLoss>();
  // Taking the row maximum out of every score keeps the exponentials below at 1 or less, so large
  // dot products cannot overflow; the shift cancels in the loss.
  Expr m = max(concatenate(dots, -1), -1);
  Expr g = dots[0] - m;
  // Lowering the first score by the margin keeps the loss up until it leads its competitors by
  // more.
  if(margin_ != 0.f)
    g = g - margin_;
  auto competing = [&](Expr dot) {
    Expr e = exp(dot - m);
    if(normalizationFactor_ == 0.f)
      return sum(e, -1);
    Expr n = mean(e);
    return normalizationFactor_ == 1.f ? n : n * normalizationFactor_;
  };
  Expr n1 = competing(dots[1]);
  Expr n2 = competing(dots[2]);
  Expr eg = exp(g);
  // Each term is -log(exp(g) / (exp(g) + n)), a softmax cross-entropy with the first score as the
  // right answer. Without margin, a tie with a single competitor at the maximum gives g = 0, n = 1
  // and a term of log 2, about 0.69.
  Expr loss = sum((log(eg + n1) - g) + (log(eg + n2) - g), -2);
  multiLoss->addPartial(RationalLoss(loss, static_cast<float>(dimBatch)));
  return multiLoss;
}

}  // namespace models
}  // namespace valtren
