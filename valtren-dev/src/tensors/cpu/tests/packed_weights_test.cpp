#include "tensors/cpu/packed_weights.h"

#include "kwantmul/cpu_type.h"
#include "tensors/cpu/packed_prod_kernels.h"
#include "tensors/cpu/small_prod_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  cpu::PackedProdKernel kernel;
  int panel;
  cpu::SmallProdKernel fewRows;  // the few-row kernel of the same level
  bool available;
};

std::vector<Level> levels() {
  const kwantmul::CPUType hardware = kwantmul::HardwareCPUType();
  return {{"four lanes", cpu::x4::PackedProd, 8, cpu::x4::SmallProd, true},
          {"avx2+fma", cpu::avx2fma::PackedProd, 16, cpu::avx2fma::SmallProd,
           hardware >= kwantmul::CPUType::AVX2 && __builtin_cpu_supports("fma")},
          {"avx512", cpu::avx512::PackedProd, 32, cpu::avx512::SmallProd, hardware >= kwantmul::CPUType::AVX512BW}};
}

std::vector<float> randomFloats(std::mt19937& rng, std::size_t n) {
  std::uniform_real_distribution<float> d(-1.f, 1.f);
  std::vector<float> v(n);
  for(float& x : v)
    x = d(rng);
  return v;
}

// Every level against a triple loop in double: rows around and past the row blocks (33 also
// takes the panels a share at a time when k is deep), widths that leave partial panels and
// partial vectors, a copy small enough to share a large page and one that takes large pages of its
// own (2000 x 300), B as stored and transposed with leading dimensions wider than a row, with and
// without bias, over a C full of NaN whose padding must stay as it was.
TEST(PackedWeights, EveryLevelMatchesATripleLoop) {
  const std::int64_t rowCounts[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 33};
  const struct {
    std::int64_t n, k;
  } cases[] = {{1, 1}, {7, 15}, {17, 33}, {33, 129}, {100, 7}, {1, 600}, {129, 1}, {70, 900}, {2000, 300}};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 rng(23);
  int levelsRun = 0;
  for(const Level& level : levels()) {
    if(!level.available)
      continue;
    ++levelsRun;
    for(const auto& shape : cases)
      for(int transB = 0; transB < 2; ++transB) {
        const std::int64_t n = shape.n, k = shape.k;
        const std::int64_t ldb = (transB ? k : n) + 5;
        const std::vector<float> b = randomFloats(rng, static_cast<std::size_t>((transB ? n : k) * ldb));
        const cpu::PackedWeights packed(b.data(), ldb, transB, k, n, level.panel);
        const std::vector<float> bias = randomFloats(rng, static_cast<std::size_t>(n));
        for(std::int64_t m : rowCounts) {
          if(m * n * k > 3000000)
            continue;
          const std::int64_t lda = k + 3, ldc = n + 2;
          const std::vector<float> a = randomFloats(rng, static_cast<std::size_t>(m * lda));
          for(int withBias = 0; withBias < 2; ++withBias) {
            const float alpha = withBias ? -0.5f : 1.f;
            std::vector<float> c(static_cast<std::size_t>(m * ldc), nan);
            for(std::int64_t i = 0; i < m; ++i)
              c[i * ldc + n] = c[i * ldc + n + 1] = 7.f;
            level.kernel(m, n, k, alpha, a.data(), lda, packed.panels(), withBias ? bias.data() : nullptr, c.data(),
                         ldc, false);
            const std::string what = std::string(level.name) + " m=" + std::to_string(m) + " n=" + std::to_string(n)
                                     + " k=" + std::to_string(k) + " transB=" + std::to_string(transB)
                                     + " bias=" + std::to_string(withBias);
            for(std::int64_t i = 0; i < m; ++i) {
              for(std::int64_t j = 0; j < n; ++j) {
                double sum = 0, size = 0;
                for(std::int64_t p = 0; p < k; ++p) {
                  const double term = double(a[i * lda + p]) * (transB ? b[j * ldb + p] : b[p * ldb + j]);
                  sum += term;
                  size += std::fabs(term);
                }
                const double expected = alpha * sum + (withBias ? bias[j] : 0.0);
                const double tolerance = 1e-6 * (k + 2) * (size + 1.0);
                ASSERT_NEAR(c[i * ldc + j], expected, tolerance) << what << " at " << i << "," << j;
              }
              ASSERT_EQ(c[i * ldc + n], 7.f) << what << " wrote past row " << i;
              ASSERT_EQ(c[i * ldc + n + 1], 7.f) << what << " wrote past row " << i;
            }
          }
        }
      }
  }
  EXPECT_GE(levelsRun, 1);
}

// Against B as stored, packed weights sum in the few-row kernel's order at the same level, and the
// bias added in the same pass rounds as adding it afterwards does: translations do not change.
// The wider B gives blocks of one or two rows whose panels lie far apart, and panels left over.
TEST(PackedWeights, SameBitsAsTheFewRowKernelThenTheBias) {
  std::mt19937 rng(29);
  const std::int64_t k = 77;
  for(const std::int64_t n : {45, 300}) {
    const std::vector<float> b = randomFloats(rng, static_cast<std::size_t>(k * n));
    const std::vector<float> bias = randomFloats(rng, static_cast<std::size_t>(n));
    for(const Level& level : levels()) {
      if(!level.available)
        continue;
      const cpu::PackedWeights packed(b.data(), n, false, k, n, level.panel);
      for(std::int64_t m : {1, 2, 3, 4}) {
        const std::vector<float> a = randomFloats(rng, static_cast<std::size_t>(m * k));
        std::vector<float> fused(static_cast<std::size_t>(m * n)), twoSteps(fused.size());
        level.kernel(m, n, k, 0.5f, a.data(), k, packed.panels(), bias.data(), fused.data(), n, false);
        level.fewRows(false, false, m, n, k, 0.5f, a.data(), k, b.data(), n, 0.f, twoSteps.data(), n);
        for(std::int64_t i = 0; i < m; ++i)
          for(std::int64_t j = 0; j < n; ++j)
            twoSteps[i * n + j] += bias[j];
        EXPECT_EQ(0, std::memcmp(fused.data(), twoSteps.data(), fused.size() * sizeof(float)))
            << level.name << " m=" << m << " n=" << n;
      }
    }
  }
}

// A product that stores max(0, x) gives what the four-lane ReLU (max of 0 and x, in that order)
// gives after the plain product: negatives 0, NaN and zeros of either sign as they were; at
// every level, over rows and columns that leave partial blocks, panels and vectors.
TEST(PackedWeights, ReluAsStoredIsTheFourLaneReluAfterTheProduct) {
  std::mt19937 rng(31);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for(const Level& level : levels()) {
    if(!level.available)
      continue;
    for(std::int64_t n : {1, 13, 40, 100}) {
      const std::int64_t k = 19;
      std::vector<float> b = randomFloats(rng, static_cast<std::size_t>(k * n));
      b[0] = nan;  // column 0 is NaN in every row
      const cpu::PackedWeights packed(b.data(), n, false, k, n, level.panel);
      std::vector<float> bias = randomFloats(rng, static_cast<std::size_t>(n));
      if(n > 2)
        bias[2] = -0.f;
      for(std::int64_t m : {1, 5, 7, 33}) {
        std::vector<float> a = randomFloats(rng, static_cast<std::size_t>(m * k));
        // The last row is zeros: its results are +0 and, scaled by -1, -0 (and -0 in column 2).
        std::fill(a.end() - k, a.end(), 0.f);
        for(float alpha : {1.f, -1.f}) {
          std::vector<float> plain(static_cast<std::size_t>(m * n)), relu(plain.size());
          level.kernel(m, n, k, alpha, a.data(), k, packed.panels(), bias.data(), plain.data(), n, false);
          level.kernel(m, n, k, alpha, a.data(), k, packed.panels(), bias.data(), relu.data(), n, true);
          for(float& x : plain)
            x = 0.f > x ? 0.f : x;
          EXPECT_EQ(0, std::memcmp(relu.data(), plain.data(), relu.size() * sizeof(float)))
              << level.name << " m=" << m << " n=" << n << " alpha=" << alpha;
        }
      }
    }
  }
}

// B laid out for one call (a shortlist's columns) gives the packed weights' results to the bit, and
// both the triple loop's within rounding: partial panels, rows past the few-row kernel, leading
// dimensions wider than a row. The thread's last layout serves again only while B's values are the
// same: one value changed in place, at the same address, is seen (the second round).
TEST(PackedWeights, LaidOutForOneCallGivesThePackedWeightsBits) {
  std::mt19937 rng(31);
  const struct { std::int64_t n, k; } cases[] = {{1, 5}, {37, 19}, {130, 64}};
  for(const auto& shape : cases)
    for(int transB = 0; transB < 2; ++transB) {
      std::vector<float> b;
      for(int round = 0; round < 2; ++round) {
        const std::int64_t n = shape.n, k = shape.k, ldb = (transB ? k : n) + 3;
        if(round == 0)
          b = randomFloats(rng, static_cast<std::size_t>((transB ? n : k) * ldb));
        else
          b[static_cast<std::size_t>(ldb) * ((transB ? n : k) - 1) + (transB ? k : n) - 1] += 1.f;
        const std::vector<float> bias = randomFloats(rng, static_cast<std::size_t>(n));
        const auto packed = cpu::packedWeights(b.data(), ldb, transB, k, n);
        for(std::int64_t m : {1, 17, 32}) {
          const std::vector<float> a = randomFloats(rng, static_cast<std::size_t>(m * k));
          for(int withBias = 0; withBias < 2; ++withBias) {
            const float* biasValues = withBias ? bias.data() : nullptr;
            std::vector<float> once(static_cast<std::size_t>(m * n)), kept(once.size());
            cpu::packedProdOnce(m, 0.75f, a.data(), k, b.data(), ldb, transB, k, n, biasValues, once.data(), n);
            cpu::packedProd(m, 0.75f, a.data(), k, *packed, biasValues, kept.data(), n);
            const std::string what = "m=" + std::to_string(m) + " n=" + std::to_string(n)
                                     + " transB=" + std::to_string(transB) + " bias=" + std::to_string(withBias)
                                     + " round=" + std::to_string(round);
            EXPECT_EQ(0, std::memcmp(once.data(), kept.data(), once.size() * sizeof(float))) << what;
            for(std::int64_t i = 0; i < m; ++i)
              for(std::int64_t j = 0; j < n; ++j) {
                double sum = 0;
                for(std::int64_t p = 0; p < k; ++p)
                  sum += double(a[i * k + p]) * (transB ? b[j * ldb + p] : b[p * ldb + j]);
                const double expected = 0.75 * sum + (withBias ? bias[j] : 0.0);
                ASSERT_NEAR(once[i * n + j], expected, 1e-5 * (k + 2)) << what << " at " << i << "," << j;
              }
          }
        }
      }
    }
}

// A copy serves only the values it was made from: values copied over the matrix afterwards, or a
// matrix elsewhere, a different layout or shape, are not held. The shared copy lives as long as a
// holder does and is made again once the values change.
TEST(PackedWeights, HeldOnlyForTheValuesItWasMadeFrom) {
  std::mt19937 rng(31);
  const std::int64_t k = 40, n = 24;
  std::vector<float> b = randomFloats(rng, static_cast<std::size_t>(k * n));
  const std::vector<float> same = b;
  auto packed = cpu::packedWeights(b.data(), n, false, k, n);
  EXPECT_TRUE(packed->holds(b.data(), n, false, k, n));
  EXPECT_FALSE(packed->holds(same.data(), n, false, k, n));
  EXPECT_FALSE(packed->holds(b.data(), n, true, n, k));
  EXPECT_FALSE(packed->holds(b.data(), n, false, k - 1, n));
  EXPECT_EQ(packed, cpu::packedWeights(b.data(), n, false, k, n));

  b = randomFloats(rng, b.size());  // same place, new values
  EXPECT_FALSE(packed->holds(b.data(), n, false, k, n));
  auto again = cpu::packedWeights(b.data(), n, false, k, n);
  EXPECT_NE(packed, again);
  EXPECT_TRUE(again->holds(b.data(), n, false, k, n));

  // The same values multiplied transposed get a copy of their own, and the first stays the shared one.
  auto transposed = cpu::packedWeights(b.data(), n, true, n, k);
  EXPECT_NE(transposed, again);
  EXPECT_EQ(again, cpu::packedWeights(b.data(), n, false, k, n));
  EXPECT_EQ(transposed, cpu::packedWeights(b.data(), n, true, n, k));

  // The new copy multiplies by the new values.
  std::vector<float> a = randomFloats(rng, static_cast<std::size_t>(k)), c(static_cast<std::size_t>(n));
  cpu::packedProd(1, 1.f, a.data(), k, *again, nullptr, c.data(), n);
  for(std::int64_t j = 0; j < n; ++j) {
    double sum = 0;
    for(std::int64_t p = 0; p < k; ++p)
      sum += double(a[p]) * b[p * n + j];
    EXPECT_NEAR(c[j], sum, 1e-4) << j;
  }
}

}  // namespace
}  // namespace valtren
