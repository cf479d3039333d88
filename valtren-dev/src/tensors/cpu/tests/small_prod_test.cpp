#include "tensors/cpu/small_prod.h"

#include "kwantmul/cpu_type.h"
#include "tensors/cpu/small_prod_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace valtren {
namespace {

struct Level {
  const char* name;
  cpu::SmallProdKernel kernel;
  cpu::SmallProdBatchKernel batch;
  bool available;
};

std::vector<Level> levels() {
  const kwantmul::CPUType hardware = kwantmul::HardwareCPUType();
  return {{"four lanes", cpu::x4::SmallProd, cpu::x4::SmallProdBatch, true},
          {"avx2+fma", cpu::avx2fma::SmallProd, cpu::avx2fma::SmallProdBatch,
           hardware >= kwantmul::CPUType::AVX2 && __builtin_cpu_supports("fma")},
          {"avx512", cpu::avx512::SmallProd, cpu::avx512::SmallProdBatch, hardware >= kwantmul::CPUType::AVX512BW}};
}

std::vector<float> randomFloats(std::mt19937& rng, std::size_t n) {
  std::uniform_real_distribution<float> d(-1.f, 1.f);
  std::vector<float> v(n);
  for(float& x : v)
    x = d(rng);
  return v;
}

// A rows x cols matrix stored with a leading dimension wider than its rows: the gap holds a value
// that spoils any sum it leaks into.
struct Padded {
  std::int64_t rows, cols, ld;
  std::vector<float> data;
  Padded(std::mt19937& rng, std::int64_t r, std::int64_t c) : rows(r), cols(c), ld(c + 3) {
    data.assign(static_cast<std::size_t>(rows * ld), 1e30f);
    std::vector<float> values = randomFloats(rng, static_cast<std::size_t>(rows * cols));
    for(std::int64_t i = 0; i < rows; ++i)
      for(std::int64_t j = 0; j < cols; ++j)
        data[i * ld + j] = values[i * cols + j];
  }
  // Element (i, j) of the matrix or, transposed, of its transpose.
  float at(bool trans, std::int64_t i, std::int64_t j) const { return trans ? data[j * ld + i] : data[i * ld + j]; }
};

struct Case {
  std::int64_t n, k;
};

// Every level against a triple loop in double on random operands: rows around the register
// blocks, widths and depths that leave partial vectors and partial blocks of four, both
// transpositions of both operands, padded leading dimensions, and beta 0 over a C full of NaN,
// which must be overwritten rather than scaled.
TEST(SmallProd, EveryLevelMatchesATripleLoop) {
  // 37: beyond the served rows, where a small B (an attention's keys) still takes the kernel.
  const std::int64_t rowCounts[] = {1, 2, 3, 4, 5, 7, 8, 16, 37};
  const Case cases[] = {{1, 1}, {7, 15}, {17, 33}, {129, 7}, {33, 129}, {1003, 17}, {15, 1003}, {1, 600}};
  const struct {
    float alpha, beta;
  } scales[] = {{1.f, 0.f}, {0.5f, 1.f}, {-2.f, 0.25f}};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 rng(17);
  int levelsRun = 0;
  for(const Level& level : levels()) {
    if(!level.available)
      continue;
    ++levelsRun;
    for(std::int64_t m : rowCounts)
      for(const Case& shape : cases)
        for(int trans = 0; trans < 4; ++trans) {
          const bool transA = trans & 1, transB = trans & 2;
          const std::int64_t n = shape.n, k = shape.k;
          const Padded a = transA ? Padded(rng, k, m) : Padded(rng, m, k);
          const Padded b = transB ? Padded(rng, n, k) : Padded(rng, k, n);
          for(const auto& s : scales) {
            Padded c(rng, m, n);
            if(s.beta == 0.f)
              for(std::int64_t i = 0; i < m; ++i)
                for(std::int64_t j = 0; j < n; ++j)
                  c.data[i * c.ld + j] = nan;
            const std::vector<float> before = c.data;
            level.kernel(transA, transB, m, n, k, s.alpha, a.data.data(), a.ld, b.data.data(), b.ld, s.beta,
                         c.data.data(), c.ld);
            const std::string what = std::string(level.name) + " m=" + std::to_string(m) + " n=" + std::to_string(n) +
                                     " k=" + std::to_string(k) + " transA=" + std::to_string(transA) +
                                     " transB=" + std::to_string(transB) + " beta=" + std::to_string(s.beta);
            for(std::int64_t i = 0; i < m; ++i) {
              for(std::int64_t j = 0; j < n; ++j) {
                double sum = 0, size = 0;
                for(std::int64_t p = 0; p < k; ++p) {
                  const double term = double(a.at(transA, i, p)) * b.at(transB, p, j);
                  sum += term;
                  size += std::fabs(term);
                }
                double expected = s.alpha * sum;
                if(s.beta != 0.f)
                  expected += double(s.beta) * before[i * c.ld + j];
                const double tolerance = 1e-6 * (k + 2) * (std::fabs(s.alpha) * size + 1.0);
                ASSERT_NEAR(c.data[i * c.ld + j], expected, tolerance) << what << " at " << i << "," << j;
              }
              for(std::int64_t j = n; j < c.ld; ++j)
                ASSERT_EQ(c.data[i * c.ld + j], before[i * c.ld + j]) << what << " wrote past row " << i;
            }
          }
        }
  }
  EXPECT_GE(levelsRun, 1);
}

// An empty inner dimension leaves beta * C, zeros for beta 0 even over NaN; empty outputs write
// nothing.
TEST(SmallProd, EmptyInnerDimensionScalesCAndEmptyOutputsAreLeftAlone) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float a[1] = {1.f}, b[1] = {1.f};
  for(const Level& level : levels()) {
    if(!level.available)
      continue;
    std::vector<float> c = {1.f, 2.f, 3.f, 4.f, 5.f, 6.f};
    level.kernel(false, true, 2, 3, 0, 1.f, a, 1, b, 1, 0.5f, c.data(), 3);
    EXPECT_EQ(c, (std::vector<float>{0.5f, 1.f, 1.5f, 2.f, 2.5f, 3.f})) << level.name;
    std::vector<float> spoiled(6, nan);
    level.kernel(true, false, 2, 3, 0, 1.f, a, 2, b, 3, 0.f, spoiled.data(), 3);
    EXPECT_EQ(spoiled, std::vector<float>(6, 0.f)) << level.name;
    std::vector<float> untouched(6, nan);
    level.kernel(false, false, 0, 3, 4, 1.f, a, 4, b, 3, 0.f, untouched.data(), 3);
    level.kernel(false, false, 2, 0, 4, 1.f, a, 4, b, 0, 0.f, untouched.data(), 0);
    for(float v : untouched)
      EXPECT_TRUE(std::isnan(v)) << level.name;
  }
}

// A batch at every level gives, bit for bit, its products made one call at a time: A repeating
// over the batch, B's matrices picked out of order, and C fewer than the products, the first
// product into a C matrix with beta and the later ones added to it.
TEST(SmallProd, BatchIsItsProductsOneByOne) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 rng(5);
  const struct {
    bool transA, transB;
    std::int64_t m, n, k;
    float beta;
  } shapes[] = {{false, true, 1, 15, 32, 0.f},
                {false, false, 1, 32, 13, 0.f},
                {false, false, 4, 20, 9, 0.5f},
                {true, true, 3, 7, 17, 1.f}};
  const std::int64_t count = 12, countA = 3, countC = 4;
  const std::vector<std::int64_t> picked = {5, 0, 3, 3, 1, 4};
  for(const Level& level : levels()) {
    if(!level.available)
      continue;
    for(const auto& s : shapes) {
      const std::int64_t rowsA = s.transA ? s.k : s.m, colsA = s.transA ? s.m : s.k;
      const std::int64_t rowsB = s.transB ? s.n : s.k, colsB = s.transB ? s.k : s.n;
      const std::vector<float> a = randomFloats(rng, static_cast<std::size_t>(countA * rowsA * colsA));
      const std::vector<float> b = randomFloats(rng, static_cast<std::size_t>(6 * rowsB * colsB));
      std::vector<float> start = randomFloats(rng, static_cast<std::size_t>(countC * s.m * s.n));
      if(s.beta == 0.f)
        start.assign(start.size(), nan);
      std::vector<float> expected = start, batched = start;
      for(std::int64_t i = 0; i < count; ++i)
        level.kernel(s.transA, s.transB, s.m, s.n, s.k, 0.75f, a.data() + (i % countA) * rowsA * colsA, colsA,
                     b.data() + picked[static_cast<std::size_t>(i) % picked.size()] * rowsB * colsB, colsB,
                     i < countC ? s.beta : 1.f, expected.data() + (i % countC) * s.m * s.n, s.n);
      level.batch(cpu::BatchProduct{
          s.transA, s.transB, s.m, s.n, s.k, 0.75f, cpu::BatchOperand{a.data(), colsA, rowsA * colsA, countA},
          cpu::BatchOperand{b.data(), colsB, rowsB * colsB, static_cast<std::int64_t>(picked.size()), picked.data()},
          s.beta, batched.data(), s.n, s.m * s.n, countC, count});
      for(std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(std::memcmp(&expected[i], &batched[i], sizeof(float)), 0)
            << level.name << " m=" << s.m << " n=" << s.n << " k=" << s.k << " at " << i;
    }
  }
}

// The chosen level serves the few-row products and leaves many rows to the library.
TEST(SmallProd, ServesFewRowsOnly) {
  EXPECT_TRUE(cpu::smallProdServes(1));
  EXPECT_FALSE(cpu::smallProdServes(64));
  std::vector<float> a = {1.f, 2.f, 3.f, 4.f}, b = {5.f, 6.f, 7.f, 8.f}, c(4, -1.f);
  cpu::smallProd(false, false, 2, 2, 2, 1.f, a.data(), 2, b.data(), 2, 0.f, c.data(), 2);
  EXPECT_EQ(c, (std::vector<float>{19.f, 22.f, 43.f, 50.f}));
}

}  // namespace
}  // namespace valtren
