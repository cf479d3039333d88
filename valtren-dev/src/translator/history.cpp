#include "translator/history.h"

#include "common/logging.h"

#include <cmath>

namespace valtren {

History::History(std::size_t lineNo, float normalize, float wordPenalty)
    : lineNo_(lineNo), normalize_(normalize), wordPenalty_(wordPenalty) {}

void History::add(const Beam& beam, Word eos, bool last) {
  ABORT_IF(beam.empty(), "An empty beam cannot be added to a history");
  if(beam.back()->getPrevHyp()) {
    // The beam of the first generated word is stored after the start beam: len counts the words
    // of the path, end-of-sentence included.
    float len = static_cast<float>(beams_.size());
    float divisor = std::pow(len, normalize_);
    for(std::size_t j = 0; j < beam.size(); ++j) {
      if(beam[j]->getWord() == eos || last) {
        float score = (beam[j]->getPathScore() - wordPenalty_ * len) / divisor;
        pushHeap(finishedHeap_, {beams_.size(), j, score});
      }
    }
  }
  beams_.push_back(beam);
}

// The array heap is written out rather than taken from the library so that the order of equal
// scores is fixed by this procedure alone: the score is the only key.
void History::pushHeap(std::vector<FinishedCoord>& heap, FinishedCoord entry) {
  std::size_t hole = heap.size();
  heap.push_back(entry);
  while(hole > 0) {
    std::size_t parent = (hole - 1) / 2;
    if(!(heap[parent].normalizedScore < entry.normalizedScore))
      break;
    heap[hole] = heap[parent];
    hole = parent;
  }
  heap[hole] = entry;
}

History::FinishedCoord History::popHeap(std::vector<FinishedCoord>& heap) {
  FinishedCoord top = heap.front();
  FinishedCoord last = heap.back();
  heap.pop_back();
  std::size_t len = heap.size();
  if(len == 0)
    return top;
  // The hole descends to the larger child, the right one when both are equal...
  std::size_t hole = 0;
  for(;;) {
    std::size_t right = 2 * hole + 2;
    std::size_t left = right - 1;
    if(left >= len)
      break;
    std::size_t child = left;
    if(right < len && !(heap[right].normalizedScore < heap[left].normalizedScore))
      child = right;
    heap[hole] = heap[child];
    hole = child;
  }
  // ...then the former last entry rises from there.
  while(hole > 0) {
    std::size_t parent = (hole - 1) / 2;
    if(!(heap[parent].normalizedScore < last.normalizedScore))
      break;
    heap[hole] = heap[parent];
    hole = parent;
  }
  heap[hole] = last;
  return top;
}

NBestList History::nBestList(std::size_t n) const {
  NBestList list;
  std::vector<FinishedCoord> heap = finishedHeap_;
  while(list.size() < n && !heap.empty()) {
    FinishedCoord best = popHeap(heap);
    const IntrusivePtr<Hypothesis>& hyp = beams_[best.step][best.beamIndex];
    list.emplace_back(hyp->traceWords(), hyp, best.normalizedScore);
  }
  return list;
}

NBestEntry History::top() const {
  NBestList list = nBestList(1);
  ABORT_IF(list.empty(), "No hypotheses in n-best list??");
  return list[0];
}

}  // namespace valtren
