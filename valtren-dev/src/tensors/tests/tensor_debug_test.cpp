/*
 * The text that debug() produces is compared character by character: a header line, a line of
 * statistics, the bracketed values and a closing empty line. The fixture rebuilds the parts that
 * vary, such as the address and the padded integers, so that expected strings can be put together
 * from them. Floating values are shown with eight decimals and integers with none, and this
 * applies to the statistics too. Axes longer than ten entries show their first and last five
 * around an ellipsis.
 */
#include "tensors/tensor.h"

#include "tensors/tests/abort_capture.h"
#include "tensors/tests/tensor_fixture.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <limits>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

namespace valtren {
namespace {

using testing_support::captureAbort;
using testing_support::TensorPool;

class TensorDebugTest : public testing::Test {
protected:
  // The address is printed in decimal, and bytes is the size of the memory block, so a 24-byte
  // tensor reports its rounded block size.
  static std::string header(Tensor t, const std::string& shapeAndType) {
    return shapeAndType + " device=cpu0 ptr=" + std::to_string(reinterpret_cast<std::uintptr_t>(t->data())) +
           " bytes=" + std::to_string(t->memory()->size()) + "\n";
  }
  // Everything after the header line.
  static std::string body(Tensor t) {
    // The header holds an address that changes between runs, so tests that compare literal text
    // cut it off here.
    std::string text = t->debug();
    return text.substr(text.find('\n') + 1);
  }
  // An integer right-aligned in the 12-character field, followed by its separator.
  static std::string cell(long long v) {
    // The padding is an unsigned subtraction, so v may have at most 12 characters including its
    // sign. The 20-digit value in the uint64 test is written out by hand for that reason.
    std::string digits = std::to_string(v);
    return std::string(12 - digits.size(), ' ') + digits + " ";
  }
  // Element i holds the value i, so an expected cell can be worked out from its position. T must
  // be the native type of the given element type.
  template <class T> Tensor counting(Type type, Shape shape) {
    std::vector<T> values(shape.elements());
    std::iota(values.begin(), values.end(), T(0));
    return pool.of<T>(type, shape, values);
  }

  TensorPool pool;
};

TEST_F(TensorDebugTest, FloatMatrix) {
  Tensor t = counting<float>(Type::float32, {2, 3});
  EXPECT_EQ(t->debug(), header(t, "shape=2x3 size=6 type=float32") +
                            "min: 0.00000000 max: 5.00000000 l2-norm: 7.41619849\n"
                            "[[   0.00000000   1.00000000   2.00000000 ]\n"
                            " [   3.00000000   4.00000000   5.00000000 ]]\n"
                            "\n");
}

TEST_F(TensorDebugTest, IntegersUsePrecisionZero) {
  // The norm is sqrt(91) = 9.54, shown as 10 because the statistics are rounded to whole numbers
  // as well.
  Tensor t = pool.of<std::int32_t>(Type::int32, {2, 3}, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(t->debug(), header(t, "shape=2x3 size=6 type=int32") +
                            "min: 1 max: 6 l2-norm: 10\n"
                            "[[            1            2            3 ]\n"
                            " [            4            5            6 ]]\n"
                            "\n");

  Tensor bytes = pool.of<std::int8_t>(Type::int8, {3}, {-128, 0, 127});
  EXPECT_EQ(body(bytes), "min: -128 max: 127 l2-norm: 180\n[ " + cell(-128) + cell(0) + cell(127) + "]\n\n");
  // The statistics go through double, where 2^64 - 1 rounds to 2^64 and ends in 616. The cell
  // itself is printed as an integer and keeps the exact 615, widening the 12-character field.
  Tensor big = pool.of<std::uint64_t>(Type::uint64, {1}, {18446744073709551615ull});
  EXPECT_EQ(body(big), "min: 18446744073709551616 max: 18446744073709551616 l2-norm: 18446744073709551616\n"
                       "[ 18446744073709551615 ]\n\n");
}

TEST_F(TensorDebugTest, HalfAndDoubleAreWrittenAsDouble) {
  // The two patterns are stored bit for bit, and the norm is sqrt(1 + 4) = 2.23606798.
  Tensor half = pool.of<std::uint16_t>(Type::float16, {2}, {0x3C00, 0xC000});  // 1, -2
  EXPECT_EQ(body(half), "min: -2.00000000 max: 1.00000000 l2-norm: 2.23606798\n"
                        "[   1.00000000  -2.00000000 ]\n\n");
  Tensor wide = pool.of<double>(Type::float64, {1}, {0.125});
  EXPECT_EQ(wide->debug(), header(wide, "shape=1 size=1 type=float64") +
                               "min: 0.12500000 max: 0.12500000 l2-norm: 0.12500000\n"
                               "[   0.12500000 ]\n\n");
}

TEST_F(TensorDebugTest, LongAxesAreCutAroundAnEllipsis) {
  std::string rows;
  for(int r : {0, 1, 2, 3, 4, 7, 8, 9, 10, 11})
    rows += std::string(r == 0 ? "[[ " : " [ ") + cell(2 * r) + cell(2 * r + 1) + (r == 11 ? "]]\n" : "]\n");
  std::string tall = body(counting<std::int32_t>(Type::int32, {12, 2}));
  // Rows 5 and 6 are left out. The ellipsis line goes in front of row 7, which is found by its
  // first value, 2 * 7 = 14.
  EXPECT_EQ(tall.substr(tall.find('\n') + 1), rows.insert(rows.find(" [ " + cell(14)), " ... \n") + "\n");

  std::string row = "[[ ";
  for(int i : {0, 1, 2, 3, 4})
    row += cell(i);
  // On the innermost axis the ellipsis stays within the row instead of taking a line of its own.
  row += "... ";
  for(int i : {7, 8, 9, 10, 11})
    row += cell(i);
  row += "]]\n\n";
  std::string wide = body(counting<std::int32_t>(Type::int32, {1, 12}));
  EXPECT_EQ(wide.substr(wide.find('\n') + 1), row);

  // Ten entries are written in full, eleven are cut to 0-4 and 6-10.
  std::string ten = body(counting<std::int32_t>(Type::int32, {10}));
  EXPECT_EQ(ten.find("..."), std::string::npos);
  EXPECT_NE(ten.find(cell(5) + cell(6)), std::string::npos);
  std::string eleven = body(counting<std::int32_t>(Type::int32, {11}));
  EXPECT_NE(eleven.find(cell(4) + "... " + cell(6)), std::string::npos);
  // The padding in cell keeps this search from matching a 5 inside a longer number.
  EXPECT_EQ(eleven.find(cell(5)), std::string::npos);
}

TEST_F(TensorDebugTest, InnerEllipsisIsIndentedByItsAxis) {
  std::string text = body(counting<std::int32_t>(Type::int32, {2, 12, 2}));
  std::vector<std::string> lines;
  // Splits at each newline, so the blank line at the end of the text becomes a last, empty entry.
  for(std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  // statistics, per block 5 rows + ellipsis + 5 rows, final empty line
  ASSERT_EQ(lines.size(), 1u + 2 * 11 + 1);
  EXPECT_EQ(lines[1], "[[[ " + cell(0) + cell(1) + "]");
  EXPECT_EQ(lines[6], "  ... ");
  EXPECT_EQ(lines[7], "  [ " + cell(14) + cell(15) + "]");
  EXPECT_EQ(lines[11], "  [ " + cell(22) + cell(23) + "]]");
  // Block 1 starts at value 12 * 2 = 24. Its bracket is indented by one space, since the outermost
  // one was opened on the first line.
  EXPECT_EQ(lines[12], " [[ " + cell(24) + cell(25) + "]");
  EXPECT_EQ(lines[17], "  ... ");
  EXPECT_EQ(lines[22], "  [ " + cell(46) + cell(47) + "]]]");
  EXPECT_EQ(lines[23], "");
}

TEST_F(TensorDebugTest, EmptyTensorShowsOnlyHeaderAndStatistics) {
  Tensor t = pool.make({2, 0}, Type::float32);
  std::ostringstream limits;
  // With no elements, min and max keep their starting values, the largest double and its negative.
  // The stream spells these out because they run to hundreds of digits.
  limits << std::fixed << std::setprecision(8) << "min: " << std::numeric_limits<double>::max()
         << " max: " << -std::numeric_limits<double>::max() << " l2-norm: 0.00000000\n";
  EXPECT_EQ(t->debug(), header(t, "shape=2x0 size=0 type=float32") + limits.str() + "\n");
}

TEST_F(TensorDebugTest, NanLeavesMinAndMaxButNotTheNorm) {
  // The NaN sits in the middle so that -2 after it must still reach min. Comparisons with NaN are
  // false, but its square turns the sum behind the norm into NaN.
  Tensor t = pool.of<float>(Type::float32, {3}, {1.f, std::numeric_limits<float>::quiet_NaN(), -2.f});
  EXPECT_EQ(body(t), "min: -2.00000000 max: 1.00000000 l2-norm: nan\n"
                     "[   1.00000000          nan  -2.00000000 ]\n\n");
}

TEST_F(TensorDebugTest, PackedTypesCannotBeRendered) {
  // Allocating a packed tensor works; it is the rendering that aborts.
  auto packed = captureAbort([&] { pool.make({4, 64}, Type::kwantmul8)->debug(); });
  EXPECT_EQ(packed.message, "Unknown type kwantmul8");
  EXPECT_NE(packed.log.find("Aborted from valtren::TensorBase::debug in valtren-dev/src/tensors/tensor:"),
            std::string::npos);
}

}  // namespace
}  // namespace valtren
