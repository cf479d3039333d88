#pragma once

// One node of the search tree: a target word added to the hypothesis it extends, with the score
// of the whole path. Hypotheses are shared, never copied; the count is atomic because finished
// histories are read from several threads at once.

#include "data/word.h"
#include "tensors/intrusive_ptr.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace valtren {

class Hypothesis {
public:
  typedef IntrusivePtr<Hypothesis> PtrType;

  // The start hypothesis: no previous one, word 0, score 0.
  static PtrType New() { return PtrType(new Hypothesis()); }
  static PtrType New(PtrType previous, Word word, std::size_t previousBeamIndex, float pathScore) {
    return PtrType(new Hypothesis(std::move(previous), word, previousBeamIndex, pathScore));
  }

  const PtrType& getPrevHyp() const { return previous_; }
  Word getWord() const { return word_; }
  std::size_t getPrevStateIndex() const { return previousBeamIndex_; }
  float getPathScore() const { return pathScore_; }

  std::vector<float>& getScoreBreakdown() { return scoreBreakdown_; }
  void setScoreBreakdown(const std::vector<float>& scores) { scoreBreakdown_ = scores; }
  const std::vector<float>& getAlignment() const { return softAlignment_; }
  void setAlignment(const std::vector<float>& alignment) { softAlignment_ = alignment; }

  // Path order, first word first; the start hypothesis adds nothing.
  Words traceWords() const;
  // What each word added to the path score.
  std::vector<float> traceWordScores() const;
  std::vector<std::vector<float>> traceAlignments() const;

  friend void intrusivePtrAddRef(Hypothesis* h) { h->refCount_.fetch_add(1, std::memory_order_relaxed); }
  friend void intrusivePtrRelease(Hypothesis* h) {
    if(h->refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete h;
  }
  friend std::int64_t intrusivePtrUseCount(const Hypothesis* h) { return h->refCount_.load(std::memory_order_relaxed); }

private:
  Hypothesis() = default;
  Hypothesis(PtrType previous, Word word, std::size_t previousBeamIndex, float pathScore)
      : previous_(std::move(previous)), previousBeamIndex_(previousBeamIndex), word_(word), pathScore_(pathScore) {}

  PtrType previous_;
  std::size_t previousBeamIndex_{0};
  Word word_;
  float pathScore_{0.f};
  std::vector<float> scoreBreakdown_;  // per scorer, only with n-best lists
  std::vector<float> softAlignment_;   // over the real source positions, only with alignments
  std::atomic<std::int64_t> refCount_{0};
};

typedef std::vector<IntrusivePtr<Hypothesis>> Beam;
typedef std::vector<Beam> Beams;

}  // namespace valtren
