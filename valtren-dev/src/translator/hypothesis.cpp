/*
 * Reads a finished path out of the search tree: each walk starts at the last hypothesis, climbs to
 * the start one and reverses what it gathered.
 */
#include "translator/hypothesis.h"

#include <algorithm>

namespace valtren {

// The walks follow raw pointers: no counts change, so concurrent readers do not contend.

Words Hypothesis::traceWords() const {
  Words words;
  for(const Hypothesis* h = this; h->previous_; h = h->previous_.get())
    words.push_back(h->word_);
  std::reverse(words.begin(), words.end());
  return words;
}

std::vector<float> Hypothesis::traceWordScores() const {
  std::vector<float> scores;
  // Path scores are cumulative, so each is taken against its predecessor's: 0, -1.5, -2 along the
  // path yields -1.5 and -0.5.
  for(const Hypothesis* h = this; h->previous_; h = h->previous_.get())
    scores.push_back(h->pathScore_ - h->previous_->pathScore_);
  std::reverse(scores.begin(), scores.end());
  return scores;
}

std::vector<std::vector<float>> Hypothesis::traceAlignments() const {
  std::vector<std::vector<float>> alignments;
  for(const Hypothesis* h = this; h->previous_; h = h->previous_.get())
    alignments.push_back(h->softAlignment_);
  std::reverse(alignments.begin(), alignments.end());
  return alignments;
}

}  // namespace valtren
