/*
 * Runs the preparers of one level at a time and compares their output with scalar models of the
 * prepared layout. Each level test hands its parameter to a template helper, which walks a
 * preparer table and skips the entries of other levels. Full-width sizes are compared through an
 * index formula, short transposed rows through a model that walks the input, and unsupported sizes
 * must throw. The helpers write into a guarded buffer, so a stray write near the output shows up
 * as a changed sentinel.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kwantmul/tests/levels.h"
#include "kwantmul/tests/prepare_layout.h"
#include "kwantmul/tests/quantize_model.h"

namespace kwantmul {
namespace {

KWANTMUL_LEVEL_SUITE(PrepareBAtLevel);

KWANTMUL_LEVEL_SUITE(PrepareBTransposedAtLevel);

using test::kPreparers16;
using test::kPreparers8;
using test::Preparer;

// The kernels and the models must get the same multiplier. At 21.5 the 8-bit limit of 127 is
// reached near an input of 5.9, so ordinary inputs mostly stay in range and the larger ones
// saturate.
constexpr float kMult = 21.5f;
// Counted in elements: 64 bytes for int8_t and 128 for int16_t, so a whole 512-bit register stored
// just past the end still lands inside the guard.
constexpr size_t kGuard = 64;

template <class T>
constexpr T kSentinel = static_cast<T>(0x3C);

// Buffers start one element past the allocation so no kernel can rely on alignment; the
// trailing guard catches writes beyond K * N.
template <class T>
struct Output {
  // Index 0 is the leading guard, 1 to n hold the payload, and the rest is the trailing guard.
  explicit Output(size_t n) : storage(n + 1 + kGuard, kSentinel<T>), size(n) {}
  T* data() { return storage.data() + 1; }
  T operator[](size_t i) const { return storage[1 + i]; }
  // Looks at the guards only, since the payload is expected to change. With size 0 every element
  // counts as guard.
  bool Untouched() const {
    for (size_t i = 0; i < storage.size(); ++i) {
      if ((i == 0 || i > size) && storage[i] != kSentinel<T>) return false;
    }
    return true;
  }
  // Includes the payload, so a call that writes part of its result before throwing is caught too.
  bool AllUntouched() const {
    for (T v : storage) {
      if (v != kSentinel<T>) return false;
    }
    return true;
  }
  std::vector<T> storage;
  size_t size;
};

template <class T>
std::vector<float> Transposed(const std::vector<float>& b, size_t K, size_t N) {
  // Column c becomes a contiguous run of K values. With K = 2 and N = 3, row 0 column 1 moves from
  // b[1] to t[2].
  std::vector<float> t(K * N);
  for (size_t r = 0; r < K; ++r)
    for (size_t c = 0; c < N; ++c) t[c * K + r] = b[r * N + c];
  return t;
}

// Every element of every form lands where the layout formula puts it, for several K and N.
template <class T, size_t n>
void CheckLayout(const Preparer<T> (&preparers)[n], CPUType at) {
  for (const auto& p : preparers) {
    if (p.level != at) continue;
    // K stays a multiple of W and N a multiple of 8, the sizes for which the index formula holds.
    // Short rows follow a different order and are checked by CheckContinuedOrder.
    for (uint32_t K : {p.W, 2 * p.W, 3 * p.W}) {
      for (uint32_t N : {8u, 16u, 24u}) {
        SCOPED_TRACE(std::string(p.name) + " K " + std::to_string(K) + " N " + std::to_string(N));
        std::vector<float> b = test::AwkwardFloats(size_t{K} * N + 1, K * 31 + N);
        b.erase(b.begin());  // the float input is misaligned too
        const std::vector<float> bt = Transposed<T>(b, K, N);
        std::vector<T> qt(bt.size() + 1);
        // The third form receives values the model has already quantised, so a mismatch there
        // points to the rearrangement and not to rounding.
        for (size_t i = 0; i < bt.size(); ++i) qt[1 + i] = test::QuantizeModel<T>(bt[i], kMult);

        Output<T> rowMajor(size_t{K} * N), transposed(size_t{K} * N), quantized(size_t{K} * N);
        p.prepareB(b.data(), rowMajor.data(), kMult, K, N);
        p.prepareBTransposed(bt.data(), transposed.data(), kMult, K, N);
        p.prepareBQuantizedTransposed(qt.data() + 1, quantized.data(), K, N);
        // A failed ASSERT returns from this helper, so the remaining sizes and preparers are not
        // run.
        ASSERT_TRUE(rowMajor.Untouched());
        ASSERT_TRUE(transposed.Untouched());
        ASSERT_TRUE(quantized.Untouched());
        for (size_t r = 0; r < K; ++r) {
          for (size_t c = 0; c < N; ++c) {
            // Inside this loop the name hides the level parameter and means an element index. With
            // W = 8 and K = 16, row 9 column 10 is in block 1 * 2 + 1 = 3, giving 3 * 64 + 2 * 8 +
            // 1 = 209.
            const size_t at = test::PreparedIndex(r, c, K, p.W);
            const T want = test::QuantizeModel<T>(b[r * N + c], kMult);
            ASSERT_EQ(rowMajor[at], want) << "PrepareB row " << r << " column " << c << " input " << b[r * N + c];
            ASSERT_EQ(transposed[at], want) << "PrepareBTransposed row " << r << " column " << c;
            ASSERT_EQ(quantized[at], want) << "PrepareBQuantizedTransposed row " << r << " column " << c;
          }
        }
      }
    }
  }
}

TEST_P(PrepareBAtLevel, Every16BitLevelFollowsTheLayoutFormula) { CheckLayout(kPreparers16, GetParam()); }
TEST_P(PrepareBAtLevel, Every8BitLevelFollowsTheLayoutFormula) { CheckLayout(kPreparers8, GetParam()); }

// With K only a multiple of the float group width, the 8 registers of a row group each
// continue through the rows 8 further down of the transposed input.
template <class T>
std::vector<T> ContinuedModel(const std::vector<float>& bt, size_t K, size_t N, size_t W) {
  std::vector<T> out;
  // g is the first column of the current group of 8, and p is where in those columns the next
  // block of 8 registers starts.
  size_t g = 0, p = 0;
  while (g < N) {
    for (size_t i = 0; i < 8; ++i) {
      size_t row = g + i, col = p;
      for (size_t e = 0; e < W; ++e, ++col) {
        // A register that reaches the end of its column goes on at the top of the column 8 further
        // on. This stays inside the input only if (N / 8) * K is a multiple of W.
        if (col == K) {
          row += 8;
          col = 0;
        }
        out.push_back(test::QuantizeModel<T>(bt[row * K + col], kMult));
      }
    }
    // Each wrap past K moves on one column group. With K = 12 and W = 8 the blocks start at (g, p)
    // = (0, 0), (0, 8) and (8, 4), and the walk then ends at g = 16.
    for (p += W; p >= K; p -= K) g += 8;
  }
  return out;
}

template <class T, size_t n>
void CheckContinuedOrder(const Preparer<T> (&preparers)[n], CPUType at) {
  for (const auto& p : preparers) {
    if (p.level != at) continue;
    for (uint32_t K = p.F; K < 3 * p.W; K += p.F) {
      // Multiples of W are left to CheckLayout, which covers them with the index formula.
      if (K % p.W == 0) continue;
      // Finds the smallest N whose elements fill whole registers. For K = 12 and W = 8, one group
      // leaves 12 % 8 = 4 over and two groups give 24, so N is 16.
      uint32_t N = 8;
      while ((N / 8) * K % p.W != 0) N += 8;
      // The doubled N makes the walk return to p = 0 and repeat its pattern from a later column
      // group.
      for (uint32_t columns : {N, 2 * N}) {
        SCOPED_TRACE(std::string(p.name) + " K " + std::to_string(K) + " N " + std::to_string(columns));
        const std::vector<float> bt = test::AwkwardFloats(size_t{K} * columns, K + columns);
        Output<T> out(size_t{K} * columns);
        p.prepareBTransposed(bt.data(), out.data(), kMult, K, columns);
        const std::vector<T> want = ContinuedModel<T>(bt, K, columns, p.W);
        // Shows that the model consumed exactly the whole matrix before its elements are used for
        // comparison.
        ASSERT_EQ(want.size(), size_t{K} * columns);
        ASSERT_TRUE(out.Untouched());
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(out[i], want[i]) << "element " << i;
      }
    }
  }
}

TEST_P(PrepareBTransposedAtLevel, Every16BitLevelContinuesShortRows) { CheckContinuedOrder(kPreparers16, GetParam()); }
TEST_P(PrepareBTransposedAtLevel, Every8BitLevelContinuesShortRows) { CheckContinuedOrder(kPreparers8, GetParam()); }

// The 128-bit 16-bit case written out: K = 12, N = 16, values naming their own position.
TEST(PrepareBTransposed, ShortRowsAtThe128BitLevelHoldTheStatedRows) {
  const uint32_t K = 12, N = 16;
  std::vector<float> bt(K * N);
  for (uint32_t c = 0; c < N; ++c)
    for (uint32_t r = 0; r < K; ++r) bt[c * K + r] = static_cast<float>(100 * c + r);
  std::vector<int16_t> out(K * N);
  // A multiplier of 1 keeps the position values exact, and the largest, 1511, fits int16_t.
  sse2::PrepareBTransposed16(bt.data(), out.data(), 1.0f, K, N);
  auto reg = [&](size_t index, size_t unit) { return out[index * 8 + unit]; };
  for (int k = 0; k < 8; ++k) {
    for (int u = 0; u < 8; ++u) {
      EXPECT_EQ(reg(k, u), 100 * k + u);                                 // column k, rows 0-7
      // For k = 1 and u = 5 the expected value is 100 * 9 + 1 = 901, which is column 9, row 1.
      EXPECT_EQ(reg(8 + k, u), u < 4 ? 100 * k + 8 + u : 100 * (8 + k) + u - 4);  // rows 8-11, then 0-3 of 8+k
      EXPECT_EQ(reg(16 + k, u), 100 * (8 + k) + 4 + u);                  // column 8+k, rows 4-11
    }
  }
}

// Sizes the layout cannot hold are refused before anything is written.
template <class T, size_t n>
void CheckRefusals(const Preparer<T> (&preparers)[n], CPUType at) {
  for (const auto& p : preparers) {
    if (p.level != at) continue;
    struct Case {
      const char* what;
      uint32_t K, N;
      bool rowMajor, transposed, quantized;  // whether each form must refuse
    };
    // The transposed form accepts short rows only when the column groups together fill registers.
    // With W = 8 and F = 4, K = 12 and N = 8 leave 4 elements over, so it must refuse as well.
    const Case cases[] = {
        {"K not a multiple of W", p.W + p.F, 8, true, true, true},
        {"N not a multiple of 8", p.W, 12, true, true, true},
        {"K not a multiple of F", p.W + 1, 8, true, true, true},
        {"short rows that do not fill registers", p.F, 8, true, true, true},
        {"K = 0 with columns", 0, 8, false, true, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(p.name) + ": " + c.what);
      const size_t elements = size_t{c.K} * c.N;
      // The spare elements keep the input pointers usable when K is 0 and the matrix has no
      // elements.
      std::vector<float> in(elements + 64, 1.0f);
      std::vector<T> qin(elements + 64, 1);
      // Every call gets a fresh buffer. Only std::invalid_argument counts as a refusal; another
      // exception type leaves the lambda and fails the test.
      auto refuses = [&](auto&& call) {
        Output<T> out(elements);
        bool thrown = false;
        try {
          call(out.data());
        } catch (const std::invalid_argument&) {
          thrown = true;
        }
        return thrown && out.AllUntouched();
      };
      // A false flag means the form is not called for this case. The forms that accept K = 0 with
      // columns are exercised after the loop.
      if (c.rowMajor) {
        EXPECT_TRUE(refuses([&](T* o) { p.prepareB(in.data(), o, 1.0f, c.K, c.N); }));
      }
      if (c.quantized) {
        EXPECT_TRUE(refuses([&](T* o) { p.prepareBQuantizedTransposed(qin.data(), o, c.K, c.N); }));
      }
      if (c.transposed) {
        EXPECT_TRUE(refuses([&](T* o) { p.prepareBTransposed(in.data(), o, 1.0f, c.K, c.N); }));
      }
    }
    // Empty matrices write nothing and are not errors.
    Output<T> out(0);
    std::vector<float> in(8, 1.0f);
    std::vector<T> qin(8, 1);
    p.prepareB(in.data(), out.data(), 1.0f, p.W, 0);
    p.prepareB(in.data(), out.data(), 1.0f, 0, 8);
    // Uses N = 0 as well, because this form has to refuse K = 0 with 8 columns.
    p.prepareBTransposed(in.data(), out.data(), 1.0f, 0, 0);
    p.prepareBTransposed(in.data(), out.data(), 1.0f, p.W, 0);
    p.prepareBQuantizedTransposed(qin.data(), out.data(), 0, 8);
    EXPECT_TRUE(out.AllUntouched()) << p.name;
  }
}

TEST_P(PrepareBAtLevel, Every16BitLevelRefusesSizesTheLayoutCannotHold) { CheckRefusals(kPreparers16, GetParam()); }
TEST_P(PrepareBAtLevel, Every8BitLevelRefusesSizesTheLayoutCannotHold) { CheckRefusals(kPreparers8, GetParam()); }

}  // namespace
}  // namespace kwantmul
