#pragma once

// Training losses as (summed loss, label count) pairs: combinations of several objectives, and
// label-wise cross-entropy (with label smoothing and factor weights), sequence unlikelihood and
// the rescorer's per-position scores.

#include "common/options.h"
#include "layers/generic.h"

#include <memory>
#include <vector>

namespace valtren {

class MultiRationalLoss : public RationalLoss {
protected:
  std::vector<RationalLoss> parts_;

  virtual Expr combineLoss(const RationalLoss& part) = 0;
  virtual Expr combineCount(const RationalLoss& part) = 0;

public:
  MultiRationalLoss() : RationalLoss() {}
  virtual ~MultiRationalLoss() {}

  virtual void addPartial(const RationalLoss& part) {
    loss_ = combineLoss(part);
    count_ = combineCount(part);
    parts_.push_back(part);
  }
  const std::vector<RationalLoss>& parts() const { return parts_; }
};

// Losses and label counts add up.
class SumMultiRationalLoss : public MultiRationalLoss {
protected:
  Expr combineLoss(const RationalLoss& part) override;
  Expr combineCount(const RationalLoss& part) override;
};

// Every later loss is rescaled to the first part's label count, which is kept.
class ScaledMultiRationalLoss : public MultiRationalLoss {
protected:
  Expr combineLoss(const RationalLoss& part) override;
  Expr combineCount(const RationalLoss& part) override;
};

// Per-label averages add up; the count is one.
class MeanMultiRationalLoss : public MultiRationalLoss {
protected:
  Expr combineLoss(const RationalLoss& part) override;
  Expr combineCount(const RationalLoss& part) override;
};

// "multi-loss-type": "sum" (also when absent), "scaled" or "mean".
std::shared_ptr<MultiRationalLoss> newMultiLoss(std::shared_ptr<Options> options);

class LabelwiseLoss {
protected:
  std::vector<int> axes_;  // summed over by reduce

  virtual Expr compute(Logits logits, const Words& labels, Expr mask = nullptr, Expr labelWeights = nullptr) = 0;

public:
  explicit LabelwiseLoss(const std::vector<int>& axes) : axes_(axes) {}
  virtual ~LabelwiseLoss() {}

  virtual RationalLoss apply(Logits logits, const Words& labels, Expr mask = nullptr, Expr labelWeights = nullptr);

  RationalLoss reduce(Expr loss, Expr labels);
  // The count is the number of loss elements summed into each result element.
  RationalLoss reduce(Expr loss);
};

class CrossEntropyLoss : public LabelwiseLoss {
protected:
  float labelSmoothing_;  // for the main factor group only
  float factorWeight_;    // for every further group

  Expr compute(Logits logits, const Words& labels, Expr mask = nullptr, Expr labelWeights = nullptr) override;

public:
  CrossEntropyLoss(float labelSmoothing, float factorWeight)
      : CrossEntropyLoss(std::vector<int>(), labelSmoothing, factorWeight) {}
  CrossEntropyLoss(const std::vector<int>& axes, float labelSmoothing, float factorWeight)
      : LabelwiseLoss(axes), labelSmoothing_(labelSmoothing), factorWeight_(factorWeight) {}
  ~CrossEntropyLoss() override {}

  Expr unreduced(Logits logits, const Words& labels, Expr mask = nullptr, Expr labelWeights = nullptr) {
    return compute(std::move(logits), labels, mask, labelWeights);
  }
};

// Label weights mark correct (1) and erroneous (0) labels: sentences with errors are trained by
// the unlikelihood of their erroneous labels, the others by cross-entropy.
class SequenceUnlikelihoodLoss : public CrossEntropyLoss {
protected:
  Expr compute(Logits logits, const Words& labels, Expr mask = nullptr, Expr labelWeights = nullptr) override;

public:
  using CrossEntropyLoss::CrossEntropyLoss;
};

// With word scores, one loss per target position and the real label count per sentence.
class RescorerLoss : public CrossEntropyLoss {
  bool wordScores_;

public:
  RescorerLoss(bool wordScores) : CrossEntropyLoss({-3}, 0.f, 1.f), wordScores_(wordScores) {}
  RescorerLoss(const std::vector<int>& axes, float labelSmoothing, float factorWeight, bool wordScores)
      : CrossEntropyLoss(axes, labelSmoothing, factorWeight), wordScores_(wordScores) {}

  RationalLoss apply(Logits logits, const Words& labels, Expr mask = nullptr, Expr labelWeights = nullptr) override;
};

}  // namespace valtren
