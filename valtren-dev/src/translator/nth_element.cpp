#include "translator/nth_element.h"

#include "common/logging.h"
#include "tensors/cpu/heap_partial_sort.h"
#include "tensors/cpu/score_bounds.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>

namespace valtren {

namespace {
// Runs of a row are cpu::kScoreBoundRun positions: long enough for the scan of an untouched run to
// be a plain vector comparison, short enough that the few touched runs cost little.
constexpr std::size_t kRun = cpu::kScoreBoundRun;

// Whether p[i, i + 4) is still the identity and, unless only moved positions are to be read, none of
// s[i, i + 4) compares greater than `worst`.
inline bool unchangedFour(const std::uint32_t* p, const float* s, std::size_t i, bool movedOnly, float worst) {
  const __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
  const __m128i own = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(i)), _mm_setr_epi32(0, 1, 2, 3));
  if(_mm_movemask_epi8(_mm_cmpeq_epi32(at, own)) != 0xFFFF)
    return false;
  return movedOnly || _mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(s + i), _mm_set1_ps(worst))) == 0;
}

// The first position of [i, end) whose score compares greater than `worst` (NaN never does), or end.
inline std::size_t nextAbove(const float* s, std::size_t i, std::size_t end, float worst) {
  const __m128 w = _mm_set1_ps(worst);
  for(; i + 4 <= end; i += 4)
    if(const int hits = _mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(s + i), w)))
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
  for(; i < end; ++i)
    if(s[i] > worst)
      return i;
  return end;
}
}  // namespace

void NthElementCPU::markDirty(std::size_t run) {
  if(!dirty_[run]) {
    dirty_[run] = 1;
    dirtyRuns_.push_back(run);
  }
}

void NthElementCPU::write(float* s, std::size_t run) {
  if(written_[run] == stamp_)
    return;
  written_[run] = stamp_;
  const std::size_t row = run / runsPerRow_;
  unwritten_->write(blockRow_ + row, run % runsPerRow_, s + row * words_);
}

void NthElementCPU::writeAt(float* s, std::size_t position) {
  write(s, position / words_ * runsPerRow_ + position % words_ / kRun);
}

void NthElementCPU::restoreIdentity() {
  for(std::size_t run : dirtyRuns_) {
    const std::size_t row = run / runsPerRow_, first = (run % runsPerRow_) * kRun;
    const std::size_t begin = row * words_ + first, end = row * words_ + std::min(first + kRun, words_);
    std::iota(perm_.begin() + static_cast<std::ptrdiff_t>(begin), perm_.begin() + static_cast<std::ptrdiff_t>(end),
              static_cast<std::uint32_t>(begin));
    dirty_[run] = 0;
  }
  dirtyRuns_.clear();
}

// The steps of cpu::heapPartialSort with "greater score" as the order, on perm_[0, n), exactly:
// the same comparisons, displacements and final order. Only the selection pass differs in how it
// finds the candidates: where the permutation is still the identity it reads the scores in
// place, and a whole run with no score above the worst kept one (by its bound, or read) is
// passed over at once. Unwritten scores are written where they are about to be read: the heap's
// and those of each run that is read.
void NthElementCPU::selectBest(float* s, std::size_t n, std::size_t keep, const float* bounds) {
  std::uint32_t* p = perm_.data();
  auto better = [s](std::uint32_t x, std::uint32_t y) { return s[x] > s[y]; };
  if(keep == 0)
    return;
  if(unwritten_)
    for(std::size_t h = 0; h < keep; ++h)
      writeAt(s, p[h]);
  // The runs that hold the heap, positions [0, keep), leave the identity.
  for(std::size_t row = 0; row * words_ < keep; ++row)
    for(std::size_t first = 0; first < words_ && row * words_ + first < keep; first += kRun)
      markDirty(row * runsPerRow_ + first / kRun);
  for(std::size_t h = keep / 2; h-- > 0;)
    cpu::detail::sift(p, h, keep, p[h], better);

  // Run by run of each row, from the first position past the heap.
  std::size_t run = 0;
  float worst = s[p[0]];
  for(std::size_t rowStart = 0; rowStart < n; rowStart += words_) {
    const std::size_t rowEnd = rowStart + words_;
    for(std::size_t begin = rowStart; begin < rowEnd; begin += kRun, ++run) {
      const std::size_t end = std::min(begin + kRun, rowEnd);
      if(end <= keep)
        continue;
      std::size_t i = std::max(begin, keep);
      const bool own = bounds ? bounds[run] > worst : nextAbove(s, i, end, worst) < end;
      if(!dirty_[run] && !own)
        continue;
      // Where the permutation is still the identity, a run holds its own scores, which its bound
      // covers; elsewhere it may hold any of the block. A position that cannot beat the worst kept
      // one changes nothing, so a run whose own scores cannot is read only where it moved.
      const bool movedOnly = !own && bounds;
      if(unwritten_ && !movedOnly)
        write(s, run);
      if(!dirty_[run]) {
        // Still the identity past i, and each swap moves only the position it is at: the scan
        // goes straight to the next score above the worst kept one, the only kind that changes
        // anything.
        for(i = nextAbove(s, i, end, s[p[0]]); i < end; i = nextAbove(s, i + 1, end, s[p[0]])) {
          std::uint32_t v = p[i];
          p[i] = p[0];
          markDirty(run);
          cpu::detail::sift(p, 0, keep, v, better);
        }
        worst = s[p[0]];
        continue;
      }
      for(; i < end; ++i) {
        // Four positions still in place whose scores are not needed or cannot beat the worst kept
        // one change nothing: a run that earlier sentences touched has only a few moved.
        if(i + 4 <= end && unchangedFour(p, s, i, movedOnly, s[p[0]])) {
          i += 3;
          continue;
        }
        if(movedOnly && p[i] == i)
          continue;
        if(unwritten_ && p[i] != i)
          writeAt(s, p[i]);
        if(better(p[i], p[0])) {
          std::uint32_t v = p[i];
          p[i] = p[0];
          markDirty(run);
          cpu::detail::sift(p, 0, keep, v, better);
        }
      }
      worst = s[p[0]];
    }
  }

  for(std::size_t m = keep; m >= 2; --m) {
    std::uint32_t v = p[m - 1];
    p[m - 1] = p[0];
    cpu::detail::sift(p, 0, m - 1, v, better);
  }
}

void NthElementCPU::getNBestList(Tensor scores,
                                 std::size_t N,
                                 std::vector<float>& outCosts,
                                 std::vector<uint32_t>& outKeys,
                                 const bool isFirst,
                                 const float* bounds,
                                 const cpu::StepScoreRuns* unwritten) {
  // Scores are compared as raw floats.
  ABORT_IF(scores->type() != Type::float32, "Beam scores must be {}, not {}", Type::float32, scores->type());
  const Shape& shape = scores->shape();
  int vocabSize = shape[-1];
  int inputN = shape[-2];
  int dimBatch = shape[-4];

  ABORT_IF(inputN != (isFirst ? 1 : static_cast<int>(N)), "Input tensor has wrong beam dim??");

  std::int64_t blockSize = static_cast<std::int64_t>(inputN) * vocabSize;
  // Keys are 32-bit and the selection keeps N positions of each block.
  ABORT_IF(blockSize * dimBatch > std::numeric_limits<int>::max(),
           "Cannot select from {} scores: keys are limited to 32 bits", blockSize * dimBatch);
  ABORT_IF(static_cast<std::int64_t>(N) > blockSize,
           "Cannot select the {} best of {} candidates per sentence", N, blockSize);

  resultKeys_.resize(N * dimBatch);
  resultCosts_.resize(N * dimBatch);

  // One permutation for the call, the identity at its start: every sentence starts from the
  // order the previous one left, which decides how equal scores are ordered.
  std::size_t n = static_cast<std::size_t>(blockSize);
  if(perm_.size() < n) {
    std::size_t had = perm_.size();
    perm_.resize(n);
    std::iota(perm_.begin() + static_cast<std::ptrdiff_t>(had), perm_.end(), static_cast<std::uint32_t>(had));
  }
  words_ = static_cast<std::size_t>(vocabSize);
  runsPerRow_ = cpu::scoreBoundRuns(words_);
  const std::size_t runs = static_cast<std::size_t>(inputN) * runsPerRow_;
  if(dirty_.size() < runs)
    dirty_.resize(runs, 0);

  // Unwritten scores need their bounds and rows of the scores' shape.
  ABORT_IF(unwritten
               && (!bounds || unwritten->cols() != vocabSize
                   || unwritten->rows() != static_cast<std::size_t>(inputN) * static_cast<std::size_t>(dimBatch)),
           "Unwritten scores of {} rows of {} words, with{} bounds, are not those of {}",
           unwritten ? unwritten->rows() : 0, unwritten ? unwritten->cols() : 0, bounds ? "" : "out", shape);
  unwritten_ = unwritten;
  if(unwritten_ && written_.size() < runs)
    written_.resize(runs, stamp_);

  float* data = scores->data<float>();
  for(int b = 0; b < dimBatch; ++b) {
    float* s = data + b * blockSize;
    if(unwritten_) {
      // A new stamp marks every run of the block unwritten; at the wrap, the stamps start again.
      if(++stamp_ == 0) {
        std::fill(written_.begin(), written_.end(), 0u);
        stamp_ = 1;
      }
      blockRow_ = static_cast<std::size_t>(b) * static_cast<std::size_t>(inputN);
    }
    selectBest(s, n, N, bounds ? bounds + static_cast<std::size_t>(b) * runs : nullptr);
    for(std::size_t j = 0; j < N; ++j) {
      resultKeys_[b * N + j] = static_cast<int>(perm_[j] + b * blockSize);
      resultCosts_[b * N + j] = s[perm_[j]];
    }
  }
  restoreIdentity();
  unwritten_ = nullptr;

  outKeys.insert(outKeys.end(), resultKeys_.begin(), resultKeys_.end());
  outCosts.insert(outCosts.end(), resultCosts_.begin(), resultCosts_.end());
}

NBestListFunction createNBestListFunction() {
  // A search per batch: the selector and its permutation (as long as a beam's scores) stay with
  // the thread for the next search, as the identity every call leaves behind. A search made
  // while another one still holds it gets a selector of its own.
  thread_local std::shared_ptr<NthElementCPU> kept;
  std::shared_ptr<NthElementCPU> selector;
  if(kept && kept.use_count() == 1)
    selector = kept;
  else {
    selector = std::make_shared<NthElementCPU>();
    if(!kept)
      kept = selector;
  }
  return [selector](Tensor scores, std::size_t N, std::vector<float>& outCosts, std::vector<uint32_t>& outKeys,
                    bool isFirst, const float* bounds, const cpu::StepScoreRuns* unwritten) {
    selector->getNBestList(scores, N, outCosts, outKeys, isFirst, bounds, unwritten);
  };
}

}  // namespace valtren
