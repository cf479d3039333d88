#include "tensors/cpu/softmax.h"

#include "functional/math.h"
#include "kwantmul/cpu_type.h"
#include "tensors/cpu/softmax_kernels.h"

#include "tensors/cpu/tests/exact_tensors.h"
#include "tensors/tensor_operators.h"
#include "tensors/tests/abort_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace valtren {
namespace {

using testing_support::captureAbort;
using testing_support::ExactTensors;
using testing_support::randomFloats;
using testing_support::values;

// Plain loops in the kernels' order: maximum, exponentials summed left to right, then per element.
std::vector<float> referenceSoftmax(const std::vector<float>& x, int cols, bool logarithm) {
  std::vector<float> y(x.size());
  for(std::size_t r = 0; r * cols < x.size(); ++r) {
    const float* in = &x[r * cols];
    float* out = &y[r * cols];
    float m = in[0];
    for(int i = 1; i < cols; ++i)
      m = in[i] > m ? in[i] : m;
    float s = 0.0f;
    for(int i = 0; i < cols; ++i)
      s += std::exp(in[i] - m);
    for(int i = 0; i < cols; ++i)
      out[i] = logarithm ? (in[i] - m) - std::log(s) : std::exp(in[i] - m) / s;
  }
  return y;
}

struct RowCase {
  int rows;
  int cols;
};

const RowCase kCases[] = {{1, 1}, {3, 1}, {2, 2}, {1, 3}, {4, 4}, {3, 5}, {2, 7}, {5, 8},
                          {1, 12}, {3, 13}, {2, 31}, {2, 32}, {3, 33}, {1, 100}, {2, 512}};

TEST(Softmax, OneLaneKernelsMatchPlainLoopExactly) {
  std::mt19937 gen(11);
  for(const RowCase& c : kCases) {
    for(bool logarithm : {false, true}) {
      ExactTensors pool;
      std::vector<float> x = randomFloats(std::size_t(c.rows) * c.cols, gen, -20.0f, 20.0f);
      Tensor in = pool.floats({c.rows, c.cols}, x), out = pool.zeros({c.rows, c.cols});
      if(logarithm)
        cpu::LogSoftmaxScalar(out, in);
      else
        cpu::SoftmaxScalar(out, in);
      std::vector<float> expected = referenceSoftmax(x, c.cols, logarithm);
      std::vector<float> got = values(out);
      for(std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], expected[i]) << c.rows << "x" << c.cols << " log=" << logarithm << " at " << i;
    }
  }
}

TEST(Softmax, FourLaneKernelsAgreeWithOneLaneKernels) {
  std::mt19937 gen(12);
  for(const RowCase& c : kCases) {
    if(c.cols % 4 != 0)
      continue;
    ExactTensors pool;
    std::vector<float> x = randomFloats(std::size_t(c.rows) * c.cols, gen, -20.0f, 20.0f);
    Tensor in = pool.floats({c.rows, c.cols}, x);
    Tensor four = pool.zeros({c.rows, c.cols}), one = pool.zeros({c.rows, c.cols});
    cpu::SoftmaxX4(four, in);
    cpu::SoftmaxScalar(one, in);
    std::vector<float> a = values(four), b = values(one);
    for(std::size_t i = 0; i < a.size(); ++i)
      ASSERT_NEAR(a[i], b[i], 1e-6f) << c.rows << "x" << c.cols << " at " << i;

    cpu::LogSoftmaxX4(four, in);
    cpu::LogSoftmaxScalar(one, in);
    a = values(four);
    b = values(one);
    for(std::size_t i = 0; i < a.size(); ++i)
      ASSERT_NEAR(a[i], b[i], 1e-6f * std::max(1.0f, std::fabs(b[i]))) << c.rows << "x" << c.cols << " at " << i;
  }
}

TEST(Softmax, LargeEqualScoresGiveEqualProbabilities) {
  ExactTensors pool;
  for(int cols : {2, 4, 5, 8}) {
    Tensor in = pool.floats({1, cols}, std::vector<float>(cols, 1000.0f)), out = pool.zeros({1, cols});
    Softmax(out, in);
    for(float v : values(out))
      EXPECT_FLOAT_EQ(v, 1.0f / cols) << cols;
    LogSoftmax(out, in);
    for(float v : values(out))
      EXPECT_NEAR(v, std::log(1.0f / cols), 1e-6f) << cols;
  }
  Tensor pair = pool.floats({1, 2}, {1000.0f, 1000.0f}), out = pool.zeros({1, 2});
  Softmax(out, pair);
  EXPECT_EQ(values(out), (std::vector<float>{0.5f, 0.5f}));
}

// The lane exponentials are exactly 0 for arguments below about -87.7, the C library's is still
// subnormal at -100: which kernel ran shows in that element. With AVX2 or AVX-512 the wide
// kernel takes every width; without, four lanes take only the multiples of 4.
TEST(Softmax, EntryPicksTheWidestKernelTheProcessorHas) {
  ExactTensors pool;
  const bool wide = kwantmul::DetectCPU() >= kwantmul::CPUType::AVX2;
  for(int cols : {4, 5, 8, 9}) {
    std::vector<float> x(cols, 0.0f);
    x[1] = -100.0f;
    Tensor in = pool.floats({1, cols}, x), out = pool.zeros({1, cols});
    Softmax(out, in);
    if(wide || cols % 4 == 0)
      EXPECT_EQ(values(out)[1], 0.0f) << cols;
    else
      EXPECT_GT(values(out)[1], 0.0f) << cols;
  }
}

struct WideLevel {
  const char* name;
  kwantmul::CPUType needs;
  int lanes;
  void (*softmax)(const float*, float*, int, int);
  void (*logSoftmax)(const float*, float*, int, int);
  void (*logSoftmaxPlus)(const float*, float*, int, float, float*);
  void (*logSoftmaxBounds)(const float*, int, float, float*, float*, const float*);
};

const WideLevel kWideLevels[] = {
    {"avx2", kwantmul::CPUType::AVX2, 8, cpu::avx2::SoftmaxRows, cpu::avx2::LogSoftmaxRows,
     cpu::avx2::LogSoftmaxRowPlus, cpu::avx2::LogSoftmaxRowBounds},
    {"avx512", kwantmul::CPUType::AVX512BW, 16, cpu::avx512::SoftmaxRows, cpu::avx512::LogSoftmaxRows,
     cpu::avx512::LogSoftmaxRowPlus, cpu::avx512::LogSoftmaxRowBounds},
};

// The same float, NaN for any NaN.
bool sameScore(float a, float b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

// Every wide level the processor has, against the plain loops, on random rows of awkward widths
// (a partial group at the end, a row shorter than one group); the row end is not written past,
// and in place gives the same result.
TEST(Softmax, WideKernelsAgreeWithPlainLoops) {
  std::mt19937 gen(14);
  const int widths[] = {1, 2, 7, 8, 15, 16, 17, 33, 100, 1000, 1003, 6000};
  int levelsRun = 0;
  for(const WideLevel& level : kWideLevels) {
    if(kwantmul::HardwareCPUType() < level.needs)
      continue;
    ++levelsRun;
    for(int cols : widths) {
      const int rows = cols > 1000 ? 2 : 3;
      const std::size_t n = std::size_t(rows) * cols;
      std::vector<float> x = randomFloats(n, gen, -20.0f, 20.0f);
      for(bool logarithm : {false, true}) {
        const float sentinel = 12345.0f;
        std::vector<float> out(n + 16, sentinel);
        (logarithm ? level.logSoftmax : level.softmax)(x.data(), out.data(), rows, cols);
        std::vector<float> expected = referenceSoftmax(x, cols, logarithm);
        for(std::size_t i = 0; i < n; ++i) {
          const float tolerance = logarithm ? 2e-6f * std::max(1.0f, std::fabs(expected[i])) : 1e-6f;
          ASSERT_NEAR(out[i], expected[i], tolerance)
              << level.name << " " << rows << "x" << cols << " log=" << logarithm << " at " << i;
        }
        for(std::size_t i = n; i < out.size(); ++i)
          ASSERT_EQ(out[i], sentinel) << level.name << " wrote past the rows, width " << cols;

        std::vector<float> inPlace = x;
        (logarithm ? level.logSoftmax : level.softmax)(inPlace.data(), inPlace.data(), rows, cols);
        ASSERT_EQ(inPlace, std::vector<float>(out.begin(), out.begin() + n)) << level.name << " in place, width " << cols;
      }
    }
    // A score far below the others is exactly 0 (its log-probability stays finite), in a full
    // group and in the partial one.
    std::vector<float> x(19, 1.0f);
    x[3] = -200.0f;
    x[18] = -200.0f;
    std::vector<float> y(19);
    level.softmax(x.data(), y.data(), 1, 19);
    EXPECT_EQ(y[3], 0.0f) << level.name;
    EXPECT_EQ(y[18], 0.0f) << level.name;
    EXPECT_FLOAT_EQ(y[0], 1.0f / 17.0f) << level.name;
    level.logSoftmax(x.data(), y.data(), 1, 19);
    EXPECT_FLOAT_EQ(y[18], -201.0f - std::log(17.0f)) << level.name;
  }
  if(levelsRun == 0)
    GTEST_SKIP() << "the processor has neither AVX2 nor AVX-512";
}

// The wide softmax takes its exponentials several vectors, or several short rows, at a time; each
// must still have the four-lane exponential's bits. Expected: that exponential element by
// element, summed lane by lane over the row's vectors in order (a partial last vector adds
// nothing past the row), the lanes then summed from the first, and each exponential divided by
// the total.
TEST(Softmax, WideSoftmaxHasTheFourLaneExponentialsBits) {
  std::mt19937 gen(23);
  // Under one vector, one, a group of four, a group with single vectors and a partial one after;
  // five rows: a group of four short rows and one more.
  const int widths[] = {1, 7, 8, 16, 31, 32, 33, 64, 75, 100, 1003, 6000};
  const int rows = 5;
  int levelsRun = 0;
  for(const WideLevel& level : kWideLevels) {
    if(kwantmul::HardwareCPUType() < level.needs)
      continue;
    ++levelsRun;
    for(int cols : widths) {
      std::vector<float> x = randomFloats(std::size_t(rows) * cols, gen, -90.0f, 30.0f);
      std::vector<float> out(x.size());
      level.softmax(x.data(), out.data(), rows, cols);
      for(int r = 0; r < rows; ++r) {
        const float* row = &x[std::size_t(r) * cols];
        float m = row[0];
        for(int i = 1; i < cols; ++i)
          m = row[i] > m ? row[i] : m;
        std::vector<float> e(std::size_t(cols), 0.0f), laneSums(std::size_t(level.lanes), 0.0f);
        for(int i = 0; i < cols; ++i) {
          e[i] = functional::expX4(float32x4(row[i] - m))[0];
          laneSums[std::size_t(i % level.lanes)] += e[i];
        }
        float total = 0.0f;
        for(float s : laneSums)
          total += s;
        for(int i = 0; i < cols; ++i) {
          const float expected = e[i] / total, got = out[std::size_t(r) * cols + i];
          ASSERT_EQ(std::memcmp(&got, &expected, sizeof(float)), 0)
              << level.name << " width " << cols << " row " << r << " at " << i << ": " << got << ", not " << expected;
        }
      }
    }
  }
  if(levelsRun == 0)
    GTEST_SKIP() << "the processor has neither AVX2 nor AVX-512";
}

// The row maximum is found wherever it lies: a score far above the rest (whose exponential alone
// overflows) at every position of rows of awkward widths, so that each partial maximum and the
// tail must see it.
TEST(Softmax, WideKernelsFindTheMaximumAtEveryPosition) {
  std::mt19937 gen(15);
  int levelsRun = 0;
  for(const WideLevel& level : kWideLevels) {
    if(kwantmul::HardwareCPUType() < level.needs)
      continue;
    ++levelsRun;
    for(int cols : {63, 64, 65, 130, 200}) {
      std::vector<float> x = randomFloats(std::size_t(cols) * cols, gen, -1.0f, 1.0f);
      for(int r = 0; r < cols; ++r)
        x[std::size_t(r) * cols + r] = 100.0f;
      std::vector<float> probabilities(x.size()), logs(x.size());
      level.softmax(x.data(), probabilities.data(), cols, cols);
      level.logSoftmax(x.data(), logs.data(), cols, cols);
      for(int r = 0; r < cols; ++r) {
        const std::size_t at = std::size_t(r) * cols + r;
        ASSERT_NEAR(probabilities[at], 1.0f, 1e-6f) << level.name << " width " << cols << " row " << r;
        ASSERT_NEAR(logs[at], 0.0f, 1e-6f) << level.name << " width " << cols << " row " << r;
      }
    }
  }
  if(levelsRun == 0)
    GTEST_SKIP() << "the processor has neither AVX2 nor AVX-512";
}

// The largest of each run of kScoreBoundRun values of each row of `cols`, NaN left out.
std::vector<float> runMaxima(const std::vector<float>& y, int cols) {
  std::vector<float> maxima;
  for(std::size_t row = 0; row * cols < y.size(); ++row)
    for(int first = 0; first < cols; first += cpu::kScoreBoundRun) {
      float largest = -std::numeric_limits<float>::infinity();
      for(int i = first; i < std::min(cols, first + cpu::kScoreBoundRun); ++i)
        if(y[row * cols + i] > largest)
          largest = y[row * cols + i];
      maxima.push_back(largest);
    }
  return maxima;
}

// A row with a value added in the same pass has the bits of the row and then the plus, at every
// level, and stops at the row's end; asked for them, it gives the largest output of each run of
// words, and they do not change the outputs.
TEST(Softmax, WideRowPlusIsTheRowThenThePlus) {
  std::mt19937 gen(16);
  int levelsRun = 0;
  for(const WideLevel& level : kWideLevels) {
    if(kwantmul::HardwareCPUType() < level.needs)
      continue;
    ++levelsRun;
    for(int cols : {1, 7, 8, 17, 33, 64, 65, 128, 1003, 6000})
      for(float add : {0.f, -3.25f, -1e-3f, 17.5f}) {
        std::vector<float> x = randomFloats(std::size_t(cols), gen, -20.0f, 20.0f);
        std::vector<float> expected(cols);
        level.logSoftmax(x.data(), expected.data(), 1, cols);
        for(float& e : expected)
          e = add + e;
        const float sentinel = 12345.0f;
        std::vector<float> out(std::size_t(cols) + 16, sentinel);
        level.logSoftmaxPlus(x.data(), out.data(), cols, add, nullptr);
        ASSERT_EQ(std::vector<float>(out.begin(), out.begin() + cols), expected)
            << level.name << " width " << cols << " plus " << add;
        for(std::size_t i = std::size_t(cols); i < out.size(); ++i)
          ASSERT_EQ(out[i], sentinel) << level.name << " wrote past the row, width " << cols;

        const std::size_t runs = cpu::scoreBoundRuns(std::size_t(cols));
        std::vector<float> bounds(runs + 4, sentinel), bounded(std::size_t(cols) + 16, sentinel);
        level.logSoftmaxPlus(x.data(), bounded.data(), cols, add, bounds.data());
        ASSERT_EQ(bounded, out) << level.name << " width " << cols << " with bounds";
        EXPECT_EQ(std::vector<float>(bounds.begin(), bounds.begin() + runs), runMaxima(expected, cols))
            << level.name << " width " << cols << " plus " << add;
        for(std::size_t i = runs; i < bounds.size(); ++i)
          ASSERT_EQ(bounds[i], sentinel) << level.name << " wrote past the bounds, width " << cols;
      }
  }
  if(levelsRun == 0)
    GTEST_SKIP() << "the processor has neither AVX2 nor AVX-512";
}

// A row's bounds without the row are the bounds of the written row, at every level, and its
// shift and log-sum make each output with the written bits; so too for rows with a run of -inf,
// a NaN, or nothing but -inf. The bounds stop at the row's runs, and the row fetched ahead
// changes nothing.
TEST(Softmax, WideRowBoundsAreThoseOfTheWrittenRow) {
  std::mt19937 gen(29);
  const float inf = std::numeric_limits<float>::infinity();
  int levelsRun = 0;
  for(const WideLevel& level : kWideLevels) {
    if(kwantmul::HardwareCPUType() < level.needs)
      continue;
    ++levelsRun;
    for(int cols : {1, 7, 8, 17, 63, 64, 65, 128, 1003, 8000})
      for(int kind = 0; kind < 4; ++kind) {
        std::vector<float> x = randomFloats(std::size_t(cols), gen, -20.0f, 20.0f);
        if(kind == 1)
          std::fill(x.begin(), x.begin() + std::min(cols, cpu::kScoreBoundRun), -inf);
        if(kind == 2)
          x[std::size_t(cols) / 2] = std::nanf("");
        if(kind == 3)
          std::fill(x.begin(), x.end(), -inf);
        const float add = kind == 0 ? -3.25f : 17.5f;
        const std::size_t runs = cpu::scoreBoundRuns(std::size_t(cols));
        std::vector<float> written(static_cast<std::size_t>(cols)), bounds(runs);
        level.logSoftmaxPlus(x.data(), written.data(), cols, add, bounds.data());

        const float sentinel = 12345.0f;
        const std::vector<float> next = randomFloats(std::size_t(cols), gen, -1.0f, 1.0f);
        for(const float* ahead : {static_cast<const float*>(nullptr), next.data()}) {
          std::vector<float> left(runs + 4, sentinel);
          float shiftAndLogSum[2];
          level.logSoftmaxBounds(x.data(), cols, add, left.data(), shiftAndLogSum, ahead);
          const std::string what = std::string(level.name) + " width " + std::to_string(cols) + " kind "
                                   + std::to_string(kind) + (ahead ? " fetching ahead" : "");
          EXPECT_EQ(std::vector<float>(left.begin(), left.begin() + std::ptrdiff_t(runs)), bounds) << what;
          for(std::size_t i = runs; i < left.size(); ++i)
            ASSERT_EQ(left[i], sentinel) << what << ": wrote past the bounds";
          for(int i = 0; i < cols; ++i) {
            const float y = ((x[std::size_t(i)] - shiftAndLogSum[0]) - shiftAndLogSum[1]) + add;
            ASSERT_TRUE(sameScore(y, written[std::size_t(i)]))
                << what << " at " << i << ": " << y << " written " << written[std::size_t(i)];
          }
        }
      }
  }
  if(levelsRun == 0)
    GTEST_SKIP() << "the processor has neither AVX2 nor AVX-512";
}

// A search step's scores: log-softmax over each row of {hypotheses, 1, sentences, words}, plus
// one path score or one per row, laid out per sentence; the same bits as LogSoftmax, a plus and
// the swap written as loops here. Shapes that do not fit are refused.
TEST(Softmax, PathScoresAreLogSoftmaxPlusPathScoresPerSentence) {
  std::mt19937 gen(17);
  struct Case {
    int hyps, sentences, words;
    bool perRow;
  };
  const Case cases[] = {{1, 1, 1, false}, {1, 5, 37, false}, {1, 3, 8, true},  {4, 3, 1003, true},
                        {3, 2, 6, true},   {2, 1, 12, true},  {2, 3, 200, true}};
  for(const Case& c : cases) {
    ExactTensors pool;
    const int rows = c.hyps * c.sentences;
    std::vector<float> x = randomFloats(std::size_t(rows) * c.words, gen, -20.0f, 20.0f);
    // Words of no chance (suppressed before the scores are made) fill a whole run of one row.
    if(c.words >= 2 * cpu::kScoreBoundRun)
      std::fill(x.begin() + cpu::kScoreBoundRun, x.begin() + 2 * cpu::kScoreBoundRun,
                -std::numeric_limits<float>::infinity());
    std::vector<float> path = c.perRow ? randomFloats(std::size_t(rows), gen, -30.0f, 0.0f) : std::vector<float>{-2.5f};
    Tensor logits = pool.floats({c.hyps, 1, c.sentences, c.words}, x);
    Tensor scores = pool.floats(c.perRow ? Shape({c.hyps, 1, c.sentences, 1}) : Shape({1, 1, 1, 1}), path);
    Tensor out = pool.zeros({c.sentences, 1, c.hyps, c.words});
    std::vector<float> bounds(std::size_t(rows) * cpu::scoreBoundRuns(std::size_t(c.words)));
    cpu::LogSoftmaxPathScores(out, logits, scores, bounds.data());

    Tensor logProbs = pool.zeros({c.hyps, 1, c.sentences, c.words});
    LogSoftmax(logProbs, logits);
    const std::vector<float> lp = values(logProbs);
    std::vector<float> expected(lp.size());
    for(int h = 0; h < c.hyps; ++h)
      for(int b = 0; b < c.sentences; ++b)
        for(int v = 0; v < c.words; ++v) {
          const std::size_t row = std::size_t(h) * c.sentences + b;
          expected[(std::size_t(b) * c.hyps + h) * c.words + v] = path[c.perRow ? row : 0] + lp[row * c.words + v];
        }
    EXPECT_EQ(values(out), expected) << c.hyps << " x " << c.sentences << " x " << c.words;
    EXPECT_EQ(bounds, runMaxima(expected, c.words)) << c.hyps << " x " << c.sentences << " x " << c.words;
  }

  ExactTensors pool;
  Tensor logits = pool.zeros({2, 1, 3, 5}), one = pool.zeros({1, 1, 1, 1});
  Tensor out = pool.zeros({3, 1, 2, 5});
  auto a = captureAbort([&] { cpu::LogSoftmaxPathScores(pool.zeros({2, 1, 3, 5}), logits, one); });
  EXPECT_EQ(a.message, "Scores shape=2x1x3x5 size=30 laid out per sentence are shape=3x1x2x5 size=30, not "
                       "shape=2x1x3x5 size=30");
  a = captureAbort([&] { cpu::LogSoftmaxPathScores(out, pool.zeros({2, 3, 5}), one); });
  EXPECT_EQ(a.message, "Step scores must be {hypotheses, 1, sentences, words}, not shape=2x3x5 size=30");
  a = captureAbort([&] { cpu::LogSoftmaxPathScores(out, logits, pool.zeros({2, 1, 1, 1})); });
  EXPECT_EQ(a.message, "2 path scores do not fit 2 hypotheses of 3 sentences");
}

// Scores of some rows only (a beam's padding left out): those rows have the bits of scoring
// every row, the others -inf with bounds of -inf, so that no selection takes them. Rows out of
// order or range, and logits of another number of rows, are refused.
TEST(Softmax, PathScoresOfSomeRowsAreThoseOfAllRowsAndNoneElsewhere) {
  std::mt19937 gen(23);
  struct Case {
    int hyps, sentences, words;
    std::vector<std::uint32_t> rows;
  };
  const Case cases[] = {{4, 3, 1003, {0, 1, 2, 3, 5, 6, 9}}, {2, 2, 37, {1, 2}}, {1, 1, 5, {0}}, {3, 2, 8, {}}};
  const float none = -std::numeric_limits<float>::infinity();
  for(const Case& c : cases) {
    ExactTensors pool;
    const int rows = c.hyps * c.sentences;
    const std::vector<float> x = randomFloats(std::size_t(rows) * c.words, gen, -20.0f, 20.0f);
    const std::vector<float> path = randomFloats(std::size_t(rows), gen, -30.0f, 0.0f);
    Tensor scores = pool.floats({c.hyps, 1, c.sentences, 1}, path);
    const std::size_t runs = cpu::scoreBoundRuns(std::size_t(c.words));
    Tensor all = pool.zeros({c.sentences, 1, c.hyps, c.words});
    std::vector<float> allBounds(std::size_t(rows) * runs);
    cpu::LogSoftmaxPathScores(all, pool.floats({c.hyps, 1, c.sentences, c.words}, x), scores, allBounds.data());

    std::vector<float> picked;
    for(std::uint32_t r : c.rows)
      picked.insert(picked.end(), x.begin() + std::ptrdiff_t(r) * c.words, x.begin() + std::ptrdiff_t(r + 1) * c.words);
    Tensor some = pool.zeros({c.sentences, 1, c.hyps, c.words});
    std::vector<float> bounds(allBounds.size(), 0.0f);
    cpu::LogSoftmaxPathScoresOfRows(some, pool.floats({int(c.rows.size()), c.words}, picked), scores,
                                    pool.indices({int(c.rows.size())}, c.rows), bounds.data());

    std::vector<float> expected = values(all), expectedBounds = allBounds;
    for(int h = 0; h < c.hyps; ++h)
      for(int b = 0; b < c.sentences; ++b) {
        const auto row = std::uint32_t(h * c.sentences + b);
        if(std::find(c.rows.begin(), c.rows.end(), row) != c.rows.end())
          continue;
        const std::size_t outRow = std::size_t(b) * c.hyps + h;
        std::fill_n(expected.begin() + std::ptrdiff_t(outRow * c.words), c.words, none);
        std::fill_n(expectedBounds.begin() + std::ptrdiff_t(outRow * runs), runs, none);
      }
    EXPECT_EQ(values(some), expected) << c.hyps << " x " << c.sentences << " x " << c.words;
    EXPECT_EQ(bounds, expectedBounds) << c.hyps << " x " << c.sentences << " x " << c.words;
  }

  ExactTensors pool;
  Tensor out = pool.zeros({3, 1, 2, 5}), path = pool.zeros({2, 1, 3, 1});
  auto refused = [&](std::vector<std::uint32_t> rows, int logitRows) {
    return captureAbort([&] {
             cpu::LogSoftmaxPathScoresOfRows(out, pool.zeros({logitRows, 5}), path,
                                             pool.indices({int(rows.size())}, rows));
           })
        .message;
  };
  EXPECT_EQ(refused({2, 1}, 2), "Scored row 1 at 1 is not after the one before and below 6");
  EXPECT_EQ(refused({1, 6}, 2), "Scored row 6 at 1 is not after the one before and below 6");
  EXPECT_EQ(refused({1, 4}, 3), "Logits shape=3x5 size=15 are not 2 rows of the 5 words of shape=3x1x2x5 size=30");
}

// Step scores left unwritten, of every row or of some: the scores stay as they were, the bounds
// are those of writing them, and each run written on its own has the bits of the written scores,
// with a column set afterwards in every row, padding included. Unwritten scores need bounds.
TEST(Softmax, UnwrittenPathScoresAreWrittenRunByRunWithTheSameBits) {
  if(!cpu::pathScoresCanStayUnwritten())
    GTEST_SKIP() << "the processor has neither AVX2 nor AVX-512";
  std::mt19937 gen(31);
  struct Case {
    int hyps, sentences, words;
    bool some;
    std::vector<std::uint32_t> rows;
  };
  const Case cases[] = {{4, 3, 1003, false, {}},
                        {4, 3, 1003, true, {0, 1, 2, 3, 5, 6, 9}},
                        {1, 2, 64, false, {}},
                        {2, 2, 37, true, {1, 2}},
                        {3, 1, 129, true, {}}};
  const float sentinel = 12345.0f;
  for(const Case& c : cases) {
    ExactTensors pool;
    const int rows = c.hyps * c.sentences;
    const std::vector<float> x = randomFloats(std::size_t(rows) * c.words, gen, -20.0f, 20.0f);
    const std::vector<float> path = randomFloats(std::size_t(rows), gen, -30.0f, 0.0f);
    Tensor scores = pool.floats({c.hyps, 1, c.sentences, 1}, path);
    std::vector<float> picked;
    for(std::uint32_t r : c.rows)
      picked.insert(picked.end(), x.begin() + std::ptrdiff_t(r) * c.words, x.begin() + std::ptrdiff_t(r + 1) * c.words);
    Tensor logits =
        c.some ? pool.floats({int(c.rows.size()), c.words}, picked) : pool.floats({c.hyps, 1, c.sentences, c.words}, x);
    Tensor index = pool.indices({int(c.rows.size())}, c.rows);
    const std::size_t runs = cpu::scoreBoundRuns(std::size_t(c.words));
    auto make = [&](Tensor out, float* bounds, cpu::StepScoreRuns* unwritten) {
      if(c.some)
        cpu::LogSoftmaxPathScoresOfRows(out, logits, scores, index, bounds, unwritten);
      else
        cpu::LogSoftmaxPathScores(out, logits, scores, bounds, unwritten);
    };
    Tensor written = pool.zeros({c.sentences, 1, c.hyps, c.words});
    std::vector<float> writtenBounds(std::size_t(rows) * runs);
    make(written, writtenBounds.data(), nullptr);

    Tensor left = pool.floats({c.sentences, 1, c.hyps, c.words}, std::vector<float>(x.size(), sentinel));
    std::vector<float> bounds(writtenBounds.size());
    cpu::StepScoreRuns unwritten;
    make(left, bounds.data(), &unwritten);
    const std::string what = std::to_string(c.hyps) + " x " + std::to_string(c.sentences) + " x "
                             + std::to_string(c.words) + (c.some ? ", some rows" : "");
    EXPECT_EQ(values(left), std::vector<float>(x.size(), sentinel)) << what;
    EXPECT_EQ(bounds, writtenBounds) << what;
    ASSERT_EQ(unwritten.rows(), std::size_t(rows)) << what;
    ASSERT_EQ(unwritten.cols(), c.words) << what;

    const std::size_t column = std::size_t(c.words) - 1;
    std::vector<float> expected = values(written);
    for(int pass = 0; pass < 2; ++pass) {
      if(pass == 1) {
        unwritten.setColumn(column, -1e30f);
        for(int r = 0; r < rows; ++r)
          expected[std::size_t(r) * c.words + column] = -1e30f;
      }
      for(int r = 0; r < rows; ++r) {
        std::vector<float> row(std::size_t(c.words), sentinel);
        // Runs in reverse, each into its own place only.
        for(std::size_t run = runs; run-- > 0;)
          unwritten.write(std::size_t(r), run, row.data());
        EXPECT_EQ(row, std::vector<float>(expected.begin() + std::ptrdiff_t(r) * c.words,
                                          expected.begin() + std::ptrdiff_t(r + 1) * c.words))
            << what << ", row " << r << (pass == 1 ? ", column set" : "");
      }
    }
  }

  ExactTensors pool;
  cpu::StepScoreRuns unwritten;
  auto a = captureAbort([&] {
    cpu::LogSoftmaxPathScores(pool.zeros({1, 1, 1, 5}), pool.zeros({1, 1, 1, 5}), pool.zeros({1, 1, 1, 1}), nullptr,
                              &unwritten);
  });
  EXPECT_EQ(a.message, "Step scores stay unwritten only with their bounds and a wide kernel");
}

TEST(Softmax, WorksInPlace) {
  ExactTensors pool;
  std::mt19937 gen(13);
  for(int cols : {5, 8}) {
    std::vector<float> x = randomFloats(3 * cols, gen, -5.0f, 5.0f);
    Tensor t = pool.floats({3, cols}, x), separate = pool.zeros({3, cols});
    Softmax(separate, pool.floats({3, cols}, x));
    Softmax(t, t);
    EXPECT_EQ(values(t), values(separate)) << cols;
  }
}

TEST(Softmax, EmptyLastDimensionWritesNothing) {
  ExactTensors pool;
  Tensor in = pool.zeros({3, 0}), out = pool.zeros({3, 0});
  Softmax(out, in);
  LogSoftmax(out, in);
  cpu::SoftmaxScalar(out, in);
  cpu::LogSoftmaxScalar(out, in);
  SoftmaxGrad(out, in, in);
  LogSoftmaxGrad(out, in, in);
}

TEST(Softmax, RefusesWrongTypesAndShapes) {
  ExactTensors pool;
  Tensor ints = pool.make({2, 4}, Type::int32), out = pool.floats({2, 4}, std::vector<float>(8, 7.0f));
  auto a = captureAbort([&] { Softmax(out, ints); });
  EXPECT_EQ(a.message, "Requested type (float32) and underlying type (int32) do not match");
  a = captureAbort([&] { LogSoftmax(ints, out); });
  EXPECT_EQ(a.message, "Requested type (float32) and underlying type (int32) do not match");
  EXPECT_EQ(values(out), std::vector<float>(8, 7.0f));

  // The four-lane kernel finds the narrower input first; the wide kernels find the shapes differ.
  Tensor narrow = pool.zeros({4, 2});
  a = captureAbort([&] { Softmax(out, narrow); });
  EXPECT_EQ(a.message, kwantmul::DetectCPU() >= kwantmul::CPUType::AVX2
                           ? "Softmax input has shape shape=4x2 size=8 but the result has shape=2x4 size=8"
                           : "Last dim (2) is not a multiple of 4 while converting to Tensor<float32x4>");

  // Rows are walked in step: one input row must not fill a four-row output, on either kernel.
  Tensor wide = pool.zeros({4, 4}), oneRow = pool.zeros({1, 4}), odd = pool.zeros({4, 3}), oneOdd = pool.zeros({1, 3});
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { Softmax(wide, oneRow); }, "Softmax input has shape shape=1x4 size=4 but the result has shape=4x4 size=16"},
      {[&] { LogSoftmax(odd, oneOdd); },
       "Softmax input has shape shape=1x3 size=3 but the result has shape=4x3 size=12"},
      {[&] { cpu::SoftmaxScalar(wide, oneRow); },
       "Softmax input has shape shape=1x4 size=4 but the result has shape=4x4 size=16"},
      {[&] { SoftmaxGrad(wide, oneRow, wide); },
       "Softmax adjoint has shape shape=1x4 size=4 but the result has shape=4x4 size=16"},
      {[&] { LogSoftmaxGrad(wide, wide, oneRow); },
       "Softmax value has shape shape=1x4 size=4 but the result has shape=4x4 size=16"},
      {[&] { LogSoftmaxGrad(wide, pool.make({4, 4}, Type::uint32), wide); },
       "Requested type (float32) and underlying type (uint32) do not match"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(captureAbort(c.call).message, c.message);
}

TEST(SoftmaxGrad, MatchPlainLoopsAndAdd) {
  std::mt19937 gen(14);
  for(const RowCase& c : kCases) {
    ExactTensors pool;
    const std::size_t n = std::size_t(c.rows) * c.cols;
    std::vector<float> adj = randomFloats(n, gen), val = randomFloats(n, gen, 0.0f, 1.0f), start = randomFloats(n, gen);
    Tensor a = pool.floats({c.rows, c.cols}, adj), v = pool.floats({c.rows, c.cols}, val);
    Tensor soft = pool.floats({c.rows, c.cols}, start), logSoft = pool.floats({c.rows, c.cols}, start);
    SoftmaxGrad(soft, a, v);
    LogSoftmaxGrad(logSoft, a, v);

    std::vector<float> gotSoft = values(soft), gotLog = values(logSoft);
    for(int r = 0; r < c.rows; ++r) {
      const std::size_t o = std::size_t(r) * c.cols;
      float dot = 0.0f, sum = 0.0f;
      for(int i = 0; i < c.cols; ++i) {
        dot += val[o + i] * adj[o + i];
        sum += adj[o + i];
      }
      for(int i = 0; i < c.cols; ++i) {
        ASSERT_EQ(gotSoft[o + i], start[o + i] + (adj[o + i] - dot) * val[o + i]) << c.rows << "x" << c.cols;
        ASSERT_EQ(gotLog[o + i], start[o + i] + (adj[o + i] - std::exp(val[o + i]) * sum)) << c.rows << "x" << c.cols;
      }
    }
  }
}

}  // namespace
}  // namespace valtren
