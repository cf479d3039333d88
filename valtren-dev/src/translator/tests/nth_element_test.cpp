#include "translator/nth_element.h"

#include "tensors/cpu/heap_partial_sort.h"
#include "tensors/cpu/score_bounds.h"

#include "tensors/tests/abort_capture.h"
#include "tensors/tests/tensor_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace valtren {
namespace {

using testing_support::captureAbort;
using testing_support::TensorPool;

struct NBestCase {
  std::string name;
  Shape shape;  // sentences, 1, hypotheses, words
  std::vector<float> scores;
  std::size_t N;
  bool first;
  std::vector<std::uint32_t> keys;
};

TEST(NthElementCPU, TiesFollowTheHeapStepsAcrossSentences) {
  const std::vector<NBestCase> cases = {
      {"equal scores", {1, 1, 1, 5}, {1, 1, 1, 1, 1}, 2, true, {0, 1}},
      {"later of two equal best comes first", {1, 1, 1, 4}, {0.5f, 0.9f, 0.9f, 0.1f}, 2, true, {2, 1}},
      // The second sentence starts from the permutation 2, 1, 0, 3 that the first one left.
      {"second sentence inherits the order", {2, 1, 1, 4}, {0.5f, 0.9f, 0.9f, 0.1f, 0, 0, 0, 0}, 2, true,
       {2, 1, 6, 5}},
      {"distinct scores", {1, 1, 1, 6}, {3, 1, 2, 5, 4, 0}, 3, true, {3, 4, 0}},
      {"full sort of equal scores", {1, 1, 1, 6}, {7, 7, 7, 7, 7, 7}, 6, true, {3, 4, 1, 0, 2, 5}},
      // Later steps: keys count hypotheses of all sentences, (sentence * N + hypothesis) * words + word.
      {"hypotheses and sentences", {2, 1, 2, 3}, {0, 5, 1, 2, 0, 0, /**/ 9, 0, 0, 0, 0, 8}, 2, false,
       {1, 3, 6, 11}},
  };
  TensorPool pool;
  for(const auto& c : cases) {
    Tensor scores = pool.of(Type::float32, c.shape, c.scores);
    NthElementCPU selector;
    std::vector<float> costs;
    std::vector<std::uint32_t> keys;
    selector.getNBestList(scores, c.N, costs, keys, c.first);
    EXPECT_EQ(keys, c.keys) << c.name;
    ASSERT_EQ(costs.size(), keys.size()) << c.name;
    for(std::size_t i = 0; i < keys.size(); ++i)
      EXPECT_EQ(costs[i], c.scores[keys[i]]) << c.name << " entry " << i;
  }
}

#if defined(__GLIBCXX__)
// On random, heavily tied beams the keys equal a heap-based partial sort of one permutation carried
// from sentence to sentence; a fresh sort per sentence or a stable sort disagrees.
TEST(NthElementCPU, AgreesWithACarriedPartialSortOnTiedBeams) {
  TensorPool pool;
  std::mt19937 rng(8);
  NthElementCPU selector;  // reused: nothing may leak from one call into the next
  for(int beam : {1, 2, 4, 8})
    for(int words : {3, 17, 64}) {
      int sentences = 3;
      std::vector<float> s(sentences * beam * words);
      for(auto& x : s)
        x = -float(std::uniform_int_distribution<int>(0, 4)(rng));
      Tensor scores = pool.of(Type::float32, {sentences, 1, beam, words}, s);
      std::vector<float> costs;
      std::vector<std::uint32_t> keys;
      selector.getNBestList(scores, beam, costs, keys, false);

      int block = beam * words;
      std::vector<std::uint32_t> perm(block), expected;
      std::iota(perm.begin(), perm.end(), 0u);
      for(int b = 0; b < sentences; ++b) {
        const float* sb = s.data() + b * block;
        std::partial_sort(perm.begin(), perm.begin() + beam, perm.end(),
                          [sb](std::uint32_t x, std::uint32_t y) { return sb[x] > sb[y]; });
        for(int j = 0; j < beam; ++j)
          expected.push_back(perm[j] + b * block);
      }
      EXPECT_EQ(keys, expected) << "beam=" << beam << " words=" << words;
    }
}
#endif

// One selector over calls of changing sizes, as a search's steps are: each call must start from
// the identity permutation whatever the calls before it displaced. The oracle is the plain
// heap selection over a permutation refilled for every call and carried across its sentences.
// Scores mix few distinct values (ties), -inf (suppressed words) and NaN; the widths straddle
// the runs of words. Each call goes without bounds, with the exact bound of every run (the
// largest score, NaN left out) and with bounds of +inf, which pass over nothing.
TEST(NthElementCPU, ReusedSelectorMatchesAFreshHeapSelectionEveryCall) {
  TensorPool pool;
  std::mt19937 rng(23);
  NthElementCPU selector;
  const float inf = std::numeric_limits<float>::infinity();
  struct Call {
    int sentences, beam, words;
    bool first;
  };
  const std::vector<Call> calls = {{1, 4, 1000, true}, {3, 4, 1000, false}, {2, 1, 1, true},   {2, 4, 63, false},
                                   {5, 4, 65, false},  {1, 8, 257, false},  {3, 4, 1000, false}, {4, 1, 130, true}};
  for(int round = 0; round < 3; ++round)
    for(const auto& c : calls) {
      std::size_t N = c.first ? static_cast<std::size_t>(std::min(4, c.words)) : static_cast<std::size_t>(c.beam);
      int hyps = c.first ? 1 : c.beam;
      int block = hyps * c.words;
      std::vector<float> s(static_cast<std::size_t>(c.sentences * block));
      std::uniform_int_distribution<int> pick(0, 99);
      for(auto& x : s) {
        int r = pick(rng);
        // Later rounds have a clear best few, so most of the block is never a candidate.
        x = r == 0 ? -inf : r == 1 ? std::nanf("") : (round == 0 ? -float(r % 5) : -float(r) * 0.25f);
      }
      Tensor scores = pool.of(Type::float32, {c.sentences, 1, hyps, c.words}, s);

      std::vector<std::uint32_t> perm(static_cast<std::size_t>(block)), expected;
      std::iota(perm.begin(), perm.end(), 0u);
      for(int b = 0; b < c.sentences; ++b) {
        const float* sb = s.data() + b * block;
        cpu::heapPartialSort(perm.data(), perm.size(), N, [sb](std::uint32_t x, std::uint32_t y) { return sb[x] > sb[y]; });
        for(std::size_t j = 0; j < N; ++j)
          expected.push_back(perm[j] + static_cast<std::uint32_t>(b * block));
      }

      const int run = cpu::kScoreBoundRun, runs = (c.words + run - 1) / run;
      std::vector<float> exact, loose(static_cast<std::size_t>(c.sentences * hyps * runs), inf);
      for(int row = 0; row < c.sentences * hyps; ++row)
        for(int r = 0; r < runs; ++r) {
          float largest = -inf;
          for(int w = r * run; w < std::min(c.words, (r + 1) * run); ++w)
            if(s[static_cast<std::size_t>(row * c.words + w)] > largest)
              largest = s[static_cast<std::size_t>(row * c.words + w)];
          exact.push_back(largest);
        }
      for(const float* bounds : std::vector<const float*>{nullptr, exact.data(), loose.data()}) {
        std::vector<float> costs;
        std::vector<std::uint32_t> keys;
        selector.getNBestList(scores, N, costs, keys, c.first, bounds);
        const std::string what = "round " + std::to_string(round) + ", " + std::to_string(c.sentences) + " x "
                                 + std::to_string(hyps) + " x " + std::to_string(c.words)
                                 + (bounds == nullptr ? ", no bounds" : bounds == exact.data() ? ", exact bounds" : ", +inf");
        ASSERT_EQ(keys, expected) << what;
        for(std::size_t i = 0; i < keys.size(); ++i)
          EXPECT_TRUE(costs[i] == s[keys[i]] || (std::isnan(costs[i]) && std::isnan(s[keys[i]]))) << what;
      }

      // Scores left unwritten, each row made from itself with nothing taken off or added: the
      // selection writes what it reads, and the +inf everywhere else would win if it were read.
      cpu::StepScoreRuns unwritten;
      unwritten.reset(static_cast<std::size_t>(c.sentences * hyps), c.words);
      for(int row = 0; row < c.sentences * hyps; ++row)
        unwritten.setRow(static_cast<std::size_t>(row), s.data() + row * c.words, 0.f, 0.f, 0.f);
      Tensor left = pool.of(Type::float32, {c.sentences, 1, hyps, c.words}, std::vector<float>(s.size(), inf));
      std::vector<float> costs;
      std::vector<std::uint32_t> keys;
      selector.getNBestList(left, N, costs, keys, c.first, exact.data(), &unwritten);
      const std::string what = "round " + std::to_string(round) + ", " + std::to_string(c.sentences) + " x "
                               + std::to_string(hyps) + " x " + std::to_string(c.words) + ", unwritten";
      ASSERT_EQ(keys, expected) << what;
      for(std::size_t i = 0; i < keys.size(); ++i)
        EXPECT_TRUE(costs[i] == s[keys[i]] || (std::isnan(costs[i]) && std::isnan(s[keys[i]]))) << what;
    }
}

TEST(NthElementCPU, AppendsToWhatTheOutputsHold) {
  TensorPool pool;
  Tensor scores = pool.of(Type::float32, {1, 1, 1, 3}, std::vector<float>{1, 3, 2});
  std::vector<float> costs = {-1.f};
  std::vector<std::uint32_t> keys = {99};
  NBestListFunction getNBestList = createNBestListFunction();
  getNBestList(scores, 2, costs, keys, true, nullptr, nullptr);
  getNBestList(scores, 1, costs, keys, true, nullptr, nullptr);
  EXPECT_EQ(keys, (std::vector<std::uint32_t>{99, 1, 2, 1}));
  EXPECT_EQ(costs, (std::vector<float>{-1.f, 3.f, 2.f, 3.f}));
}

// Searches one after another on a thread share a selector, and two searches alive at once each
// have their own: interleaved calls of two live functions, after a larger search let its selector
// go, still match the heap selection of a fresh permutation per call.
TEST(NthElementCPU, SelectorsOfSuccessiveAndOverlappingSearchesStayIndependent) {
  TensorPool pool;
  std::mt19937 rng(5);
  auto tiedScores = [&](int sentences, int block) {
    std::vector<float> s(static_cast<std::size_t>(sentences * block));
    for(auto& x : s)
      x = -float(std::uniform_int_distribution<int>(0, 3)(rng));
    return s;
  };
  auto expectedKeys = [](const std::vector<float>& s, int sentences, int block, std::size_t N) {
    std::vector<std::uint32_t> perm(static_cast<std::size_t>(block)), out;
    std::iota(perm.begin(), perm.end(), 0u);
    for(int b = 0; b < sentences; ++b) {
      const float* sb = s.data() + b * block;
      cpu::heapPartialSort(perm.data(), perm.size(), N, [sb](std::uint32_t x, std::uint32_t y) { return sb[x] > sb[y]; });
      for(std::size_t j = 0; j < N; ++j)
        out.push_back(perm[j] + static_cast<std::uint32_t>(b * block));
    }
    return out;
  };
  auto check = [&](NBestListFunction& f, int sentences, int beam, int words, const std::string& what) {
    std::vector<float> s = tiedScores(sentences, beam * words);
    Tensor scores = pool.of(Type::float32, {sentences, 1, beam, words}, s);
    std::vector<float> costs;
    std::vector<std::uint32_t> keys;
    f(scores, static_cast<std::size_t>(beam), costs, keys, false, nullptr, nullptr);
    EXPECT_EQ(keys, expectedKeys(s, sentences, beam * words, static_cast<std::size_t>(beam))) << what;
  };
  {
    NBestListFunction large = createNBestListFunction();
    check(large, 3, 4, 3001, "the larger search");
  }
  NBestListFunction first = createNBestListFunction();
  NBestListFunction second = createNBestListFunction();
  for(int round = 0; round < 3; ++round) {
    check(first, 2, 4, 37, "first, round " + std::to_string(round));
    check(second, 1, 2, 1001, "second, round " + std::to_string(round));
    check(first, 1, 4, 1001, "first again, round " + std::to_string(round));
  }
}

TEST(NthElementCPU, RejectsScoresThatDoNotFitTheBeam) {
  TensorPool pool;
  NthElementCPU selector;
  std::vector<float> costs;
  std::vector<std::uint32_t> keys;
  auto run = [&](Shape shape, std::size_t N, bool first) {
    Tensor scores = pool.make(shape, Type::float32);
    return captureAbort([&] { selector.getNBestList(scores, N, costs, keys, first); }).message;
  };
  EXPECT_EQ(run({2, 1, 3, 5}, 4, false), "Input tensor has wrong beam dim??");
  EXPECT_EQ(run({2, 1, 2, 5}, 2, true), "Input tensor has wrong beam dim??");
  EXPECT_NE(run({1, 4, 5}, 1, true).find("out of bounds"), std::string::npos);
  // More best entries than candidates would read past the permutation.
  EXPECT_EQ(run({1, 1, 1, 3}, 4, true), "Cannot select the 4 best of 3 candidates per sentence");
  // Scores of another type would be compared as floats.
  Tensor integers = pool.make({1, 1, 1, 3}, Type::uint32);
  EXPECT_EQ(captureAbort([&] { selector.getNBestList(integers, 1, costs, keys, true); }).message,
            "Beam scores must be float32, not uint32");
  // Unwritten scores are read by their bounds, and would be written outside scores of another shape.
  Tensor scores = pool.make({2, 1, 1, 3}, Type::float32);
  cpu::StepScoreRuns unwritten;
  unwritten.reset(2, 3);
  const std::vector<float> bounds(2, 0.f);
  EXPECT_EQ(captureAbort([&] { selector.getNBestList(scores, 1, costs, keys, true, nullptr, &unwritten); }).message,
            "Unwritten scores of 2 rows of 3 words, without bounds, are not those of shape=2x1x1x3 size=6");
  unwritten.reset(1, 3);
  EXPECT_EQ(
      captureAbort([&] { selector.getNBestList(scores, 1, costs, keys, true, bounds.data(), &unwritten); }).message,
      "Unwritten scores of 1 rows of 3 words, with bounds, are not those of shape=2x1x1x3 size=6");
  EXPECT_TRUE(keys.empty());
  EXPECT_TRUE(costs.empty());
}

}  // namespace
}  // namespace valtren
