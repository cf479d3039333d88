/*
 * Builds training losses as pairs of a summed loss and a label count, kept apart so that averaging
 * can wait until all parts are in. A labelwise loss first computes masked per-label values, then
 * sums loss and mask over the same axes, which gives the pair. Several pairs can be merged by a
 * multi-loss, whose combine functions are called through addPartial and fold each new part into
 * the running loss and count.
 */
#include "layers/loss.h"

#include "common/logging.h"
#include "graph/expression_operators.h"

#include <atomic>

namespace valtren {

RationalLoss::RationalLoss(Expr loss, float count)
    : loss_(loss), count_(loss->graph()->constant(loss->shape(), inits::fromValue(count), loss->valueType())) {}

namespace {

// Sums over many labels are taken in float32, because a narrower float type would lose precision
// or overflow.
Expr asFloat(Expr e) { return e->valueType() == Type::float32 ? e : cast(e, Type::float32); }

}  // namespace

Expr SumMultiRationalLoss::combineLoss(const RationalLoss& part) {
  return loss_ ? loss_ + part.loss() : part.loss();
}

Expr SumMultiRationalLoss::combineCount(const RationalLoss& part) {
  return count_ ? count_ + part.count() : part.count();
}

Expr ScaledMultiRationalLoss::combineLoss(const RationalLoss& part) {
  // addPartial stores a part only after combining it, so parts_ is still empty for the first part
  // and front() may be read only from the second on. With 50 over 10 labels, then 40 over 20, the
  // result is 50 + 40 * 10 / 20 = 70 over 10.
  if(!loss_)
    return part.loss();
  return loss_ + (part.loss() * parts_.front().count()) / part.count();
}

Expr ScaledMultiRationalLoss::combineCount(const RationalLoss& part) { return count_ ? count_ : part.count(); }

Expr MeanMultiRationalLoss::combineLoss(const RationalLoss& part) {
  // The division makes every objective weigh the same whatever its label count: 50 over 10 and 40
  // over 20 give 5 + 2 = 7.
  Expr average = part.loss() / part.count();
  return loss_ ? loss_ + average : average;
}

Expr MeanMultiRationalLoss::combineCount(const RationalLoss& part) {
  if(count_)
    return count_;
  return part.count()->graph()->constant({1}, inits::fromValue(1.f), part.loss()->valueType());
}

std::shared_ptr<MultiRationalLoss> newMultiLoss(std::shared_ptr<Options> options) {
  auto type = options->get<std::string>("multi-loss-type", "sum");
  if(type == "sum")
    return std::make_shared<SumMultiRationalLoss>();
  if(type == "scaled")
    return std::make_shared<ScaledMultiRationalLoss>();
  if(type == "mean")
    return std::make_shared<MeanMultiRationalLoss>();
  ABORT("Unknown multi-loss-type {}", type);
}

RationalLoss LabelwiseLoss::apply(Logits logits, const Words& labels, Expr mask, Expr labelWeights) {
  Expr loss = compute(std::move(logits), labels, mask, labelWeights);
  // The mask has already zeroed the padded losses in compute; here it serves as the label count.
  return mask ? reduce(loss, mask) : reduce(loss);
}

RationalLoss LabelwiseLoss::reduce(Expr loss, Expr labels) {
  ABORT_IF(!loss, "Loss has not been computed");
  ABORT_IF(!labels, "Labels have not been computed");
  Expr lossSum = asFloat(loss);
  Expr labelsSum = asFloat(labels);
  for(int axis : axes_) {
    lossSum = sum(lossSum, axis);
    labelsSum = sum(labelsSum, axis);
  }
  return RationalLoss(lossSum, labelsSum);
}

RationalLoss LabelwiseLoss::reduce(Expr loss) {
  ABORT_IF(!loss, "Loss has not been computed");
  Expr lossSum = asFloat(loss);
  for(int axis : axes_)
    lossSum = sum(lossSum, axis);
  // A loss of shape {20, 8, 1} summed over axis -3 leaves 8 elements, so each gets the count 160 /
  // 8 = 20, padding included.
  float count = static_cast<float>(loss->shape().elements()) / static_cast<float>(lossSum->shape().elements());
  return RationalLoss(lossSum, count);
}

Expr CrossEntropyLoss::compute(Logits logits, const Words& labels, Expr mask, Expr labelWeights) {
  // Captured by reference and set after the first call, so smoothing applies to the first group
  // and the factor weight to those after it. This relies on the groups being visited in order.
  bool later = false;
  float smoothing = labelSmoothing_;
  float factorWeight = factorWeight_;
  Expr ce = logits.applyLossFunction(labels, [&](Expr groupLogits, Expr indices) {
    groupLogits = atleast_nd(groupLogits, 3);
    Expr groupLoss = cross_entropy(groupLogits, indices, later ? 0.f : smoothing);
    if(later && factorWeight != 1.f) {
      static std::atomic<bool> logged{false};
      if(!logged.exchange(true))
        logAtLevel("general", "info", "scaling factor losses with weight {}", factorWeight);
      groupLoss = groupLoss * factorWeight;
    }
    later = true;
    return groupLoss;
  });
  if(mask)
    ce = ce * asFloat(mask);
  if(labelWeights) {
    // Sentence-level weights have extent 1 on axis -3 and pass with factors too.
    ABORT_IF(labelWeights->shape()[-3] > 1 && logits.getNumFactorGroups() > 1,
             "CE loss with word-level label weights is not implemented for factors");
    ce = ce * asFloat(labelWeights);
  }
  return ce;
}

Expr SequenceUnlikelihoodLoss::compute(Logits logits, const Words& labels, Expr mask, Expr labelWeights) {
  Expr ce = CrossEntropyLoss::compute(logits, labels, mask, nullptr);
  if(!labelWeights)
    return ce;
  ABORT_IF(logits.getNumFactorGroups() > 1, "Unlikelihood loss is not implemented for factors");
  ABORT_IF(!mask, "mask is required");
  // Is 1 only on real labels marked wrong. Weights 1, 0, 1 with mask 1, 1, 0 give 0, 1, 0, so the
  // padded position never counts as an error.
  Expr errorMask = (1.f - asFloat(labelWeights)) * asFloat(mask);
  // The result is float; the indices stay the gather's integer type.
  Expr ul = logits.applyLossFunction(
      labels, [](Expr groupLogits, Expr indices) { return asFloat(unlikelihood(groupLogits, indices)); });
  // Summing over the positions gives one flag per sentence, which broadcasts back and picks one of
  // the two losses for the whole sentence.
  Expr clean = eq(sum(errorMask, -3), 0.f);
  return clean * ce + (1.f - clean) * (errorMask * ul);
}

RationalLoss RescorerLoss::apply(Logits logits, const Words& labels, Expr mask, Expr labelWeights) {
  Expr ce = compute(std::move(logits), labels, mask, labelWeights);
  // Unlike the base apply, this has no fallback to counting elements: a null mask aborts in
  // reduce.
  if(!wordScores_)
    return reduce(ce, mask);
  ABORT_IF(!ce, "Loss has not been computed");
  ABORT_IF(!mask, "Word-level CE from rescorer must have mask");
  // The loss keeps its position axis and axes_ is not used; only the count is summed.
  return RationalLoss(ce, sum(asFloat(mask), -3));
}

}  // namespace valtren
