#pragma once

// The search record of one sentence: the beam of every time step and a max-heap of the finished
// hypotheses by length-normalised score. Read-only (and safe to read from several threads) once
// the search has ended.

#include "translator/hypothesis.h"

#include <cstddef>
#include <tuple>
#include <vector>

namespace valtren {

// Target words, the final hypothesis, its normalised score.
typedef std::tuple<Words, IntrusivePtr<Hypothesis>, float> NBestEntry;
typedef std::vector<NBestEntry> NBestList;

class History {
public:
  History(std::size_t lineNo, float normalize = 0.f, float wordPenalty = 0.f);

  // Records the beam's hypotheses that end in eos (all of them when last), then stores the beam.
  // The start beam records nothing. The beam must not be empty.
  void add(const Beam& beam, Word eos, bool last = false);

  std::size_t size() const { return beams_.size(); }
  // Best first; ties in the order the heap gives them.
  NBestList nBestList(std::size_t n) const;
  NBestEntry top() const;
  std::size_t getLineNum() const { return lineNo_; }

private:
  struct FinishedCoord {
    std::size_t step;
    std::size_t beamIndex;
    float normalizedScore;
  };

  static void pushHeap(std::vector<FinishedCoord>& heap, FinishedCoord entry);
  static FinishedCoord popHeap(std::vector<FinishedCoord>& heap);

  std::vector<Beam> beams_;
  std::vector<FinishedCoord> finishedHeap_;
  std::size_t lineNo_;
  float normalize_;
  float wordPenalty_;
};

}  // namespace valtren
