/*
 * Checks the BLAS wrappers against independent results: a one-element product, a count one past
 * the library's integer range, and matrix copies compared with a plain loop. Calls that must abort
 * run inside captureAbort, and the message it returns is compared word for word.
 */
#include "tensors/cpu/blas.h"

#include "tensors/tests/abort_capture.h"

#include <cblas.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace valtren {
namespace {

using testing_support::captureAbort;

TEST(Blas, TheLibraryComputesOnTheCallingThreadOnly) {
  float a = 2.f, b = 3.f, c = 0.f;
  // The product runs first, so the thread count below is read after the wrapper has been used.
  cpu::blas::sgemm(false, false, 1, 1, 1, 1.f, &a, 1, &b, 1, 0.f, &c, 1);
  EXPECT_EQ(c, 6.f);
  EXPECT_EQ(openblas_get_num_threads(), 1);
}

TEST(Blas, CountsBeyondTheLibraryIntegersAbort) {
  // With 64-bit library integers, the sum max() + 1 below would overflow std::int64_t, and no
  // count could fail to fit.
  if(sizeof(blasint) >= sizeof(std::int64_t))
    GTEST_SKIP() << "the library takes 64-bit counts";
  float x = 0.f;
  std::int64_t huge = std::int64_t(std::numeric_limits<blasint>::max()) + 1;
  auto failure = captureAbort([&] { cpu::blas::sgemm(false, false, huge, 1, 1, 1.f, &x, 1, &x, 1, 0.f, &x, 1); });
  EXPECT_EQ(failure.message, "BLAS argument m = " + std::to_string(huge) + " does not fit the library's 32-bit integers");
}

// B = alpha * op(A) for A of rows x cols in the given storage order, with padded leading dimensions.
TEST(Blas, MatrixCopyMatchesAPlainLoop) {
  std::mt19937 rng(5);
  for(char ordering : {'R', 'C'})
    for(char trans : {'N', 'T', 'R', 'C'})
      for(float alpha : {1.f, -0.5f})
        for(auto [rows, cols] : std::vector<std::pair<int, int>>{{1, 1}, {3, 5}, {17, 4}}) {
          bool rowMajor = ordering == 'R';
          // Conjugation leaves real values unchanged, so 'R' must act like 'N' and 'C' like 'T'.
          bool transposed = trans == 'T' || trans == 'C';
          // Padding makes a stride mix-up visible: for 3 x 5, row-major and transposed, lda is 5 +
          // 3 = 8 and ldb is 3 + 2 = 5.
          int lda = (rowMajor ? cols : rows) + 3;
          int outRows = transposed ? cols : rows, outCols = transposed ? rows : cols;
          int ldb = (rowMajor ? outCols : outRows) + 2;
          std::vector<float> a(lda * (rowMajor ? rows : cols));
          for(auto& v : a)
            v = std::uniform_real_distribution<float>(-1.f, 1.f)(rng);
          // The expected buffer starts with the same 42s, so the comparison also catches writes
          // into the padding.
          std::vector<float> b(ldb * (rowMajor ? outRows : outCols), 42.f), expected = b;
          auto index = [&](int i, int j, int ld) { return rowMajor ? i * ld + j : j * ld + i; };
          for(int i = 0; i < rows; ++i)
            for(int j = 0; j < cols; ++j) {
              float v = alpha * a[index(i, j, lda)];
              expected[transposed ? index(j, i, ldb) : index(i, j, ldb)] = v;
            }
          cpu::blas::somatcopy(ordering, trans, rows, cols, alpha, a.data(), lda, b.data(), ldb);
          ASSERT_EQ(b, expected) << ordering << trans << " alpha=" << alpha << " " << rows << "x" << cols;
        }

  float x = 1.f, y = 0.f;
  EXPECT_EQ(captureAbort([&] { cpu::blas::somatcopy('X', 'N', 1, 1, 1.f, &x, 1, &y, 1); }).message,
            "Unsupported matrix copy ordering 'X'");
  EXPECT_EQ(captureAbort([&] { cpu::blas::somatcopy('R', 'Q', 1, 1, 1.f, &x, 1, &y, 1); }).message,
            "Unsupported matrix copy transposition 'Q'");
}

}  // namespace
}  // namespace valtren
