// Recurrent states under beam reordering, the list of states, and one step through a stack.

#include "rnn/types.h"

#include "layers/tests/layer_test_support.h"
#include "test_cells.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace valtren {
namespace {

using namespace layertest;
using nodetest::floats;

// Each element holds its own flat position, so a value in a result tells which row and column it
// was copied from.
std::vector<float> iota(int n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 0.f);
  return v;
}

// Row r of the expected result: the `width` values starting at index * width.
std::vector<float> rowsOf(const std::vector<IndexType>& idx, int width) {
  // For example, indices {5, 0} with width 8 give 40 to 47 followed by 0 to 7.
  std::vector<float> out;
  for(IndexType i : idx)
    for(int k = 0; k < width; ++k)
      out.push_back(float(i * width + k));
  return out;
}

TEST(RnnState, SelectReordersHypothesisRows) {
  struct Case {
    const char* name;
    Shape in;
    std::vector<IndexType> idx;
    int beam;
    bool batchMajor;
    Shape out;
    int rowWidth;  // values that travel together
  };
  // The number of indices sets the size of the result, not the number of rows in the state. In the
  // first case 2 rows become a beam of 3 over 1 sentence, and in the second 4 of 6 rows make a
  // beam of 2 over 2 sentences. In the batch-major case a row is 5 positions of 8 values, hence 40
  // values moving together.
  const Case cases[] = {
      {"time-major single step", {1, 1, 2, 4}, {1, 0, 1}, 3, false, {3, 1, 1, 4}, 4},
      {"two axes are one step of one beam", {6, 8}, {5, 0, 2, 2}, 2, false, {2, 1, 2, 8}, 8},
      {"batch-major keeps every step", {2, 3, 5, 8}, {5, 4, 3, 2, 1, 0}, 2, true, {2, 3, 5, 8}, 40},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g = newGraph(true);
    Expr e = floats(g, c.in, iota(c.in.elements()));
    Expr sel = rnn::State::select(e, c.idx, c.beam, c.batchMajor);
    g->forward();
    EXPECT_EQ(sel->shape(), c.out);
    EXPECT_EQ(values(sel), rowsOf(c.idx, c.rowWidth));
  }
}

TEST(RnnState, SelectKeepsAMissingCellMissing) {
  Graph g = newGraph(true);
  rnn::State s{floats(g, {1, 1, 2, 3}, iota(6)), nullptr};
  rnn::State sel = s.select({1, 1}, 2, false);
  g->forward();
  // A null member stays null while the other is still reordered; here both hypotheses continue
  // from row 1, whose values are 3, 4, 5.
  EXPECT_EQ(sel.cell, nullptr);
  EXPECT_EQ(values(sel.output), (std::vector<float>{3, 4, 5, 3, 4, 5}));
}

// A state whose output is its cell (a cell whose step reads only that) is reordered by one copy.
TEST(RnnState, SelectCopiesASharedMemberOnce) {
  Graph g = newGraph(true);
  Expr e = floats(g, {1, 1, 3, 2}, iota(6));
  rnn::State sel = rnn::State{e, e}.select({2, 0}, 2, false);
  // The indices {2, 0} are not the identity, so a copy is needed, and the node count shows there
  // is one for both members. The equality below compares the expressions themselves, not just
  // their values.
  EXPECT_EQ(countNodes(g, "rows"), 1u);
  g->forward();
  EXPECT_EQ(sel.output, sel.cell);
  EXPECT_EQ(values(sel.cell), (std::vector<float>{4, 5, 0, 1}));
}

TEST(RnnState, SelectRefusesWhatItCannotReorder) {
  Graph g = newGraph(true);
  // Time-major states keep time on the third axis from the end, so this one has two steps. The
  // three indices fill a beam of 1, so the time check is the one that refuses.
  Expr twoSteps = floats(g, {1, 2, 3, 4}, iota(24));
  expectAbort([&] { rnn::State::select(twoSteps, {0, 1, 2}, 1, false); }, "unexpected time extent for RNN state");
  Expr oneStep = floats(g, {1, 1, 3, 4}, iota(12));
  // Rows are numbered 0 to 2, so index 3 is the first one out of range.
  expectAbort([&] { rnn::State::select(oneStep, {0, 3}, 2, false); },
              "Hypothesis index 3 out of range for an RNN state of 3 rows");
}

TEST(RnnStates, SelectAndOutputs) {
  Graph g = newGraph(true);
  rnn::States states;
  for(int i = 0; i < 3; ++i) {
    // State i is filled with the number i, which makes its place in the joined result visible.
    Expr e = floats(g, {2, 8}, std::vector<float>(16, float(i)));
    states.push_back({e, e});
  }
  Expr all = states.outputs();
  rnn::States picked = states.select({1}, 1, false);
  g->forward();
  EXPECT_EQ(all->shape(), Shape({3, 2, 8}));
  // Each state has 2 * 8 = 16 values, so element 16 is the first value of state 1.
  EXPECT_EQ(values(all)[16], 1.f);
  ASSERT_EQ(picked.size(), 3u);
  EXPECT_EQ(picked[2].output->shape(), Shape({1, 1, 1, 8}));
  EXPECT_EQ(rnn::States(2, states[0]).size(), 2u);

  // A single state still gets the leading layer axis, so callers see the same three axes for one
  // layer as for several.
  Expr single = rnn::States(1, states[1]).outputs();
  EXPECT_EQ(single->shape(), Shape({1, 2, 8}));
}

TEST(StackedCell, LaterCellsSeeThePreviousCellsStateAndTheInputsBetween) {
  Graph g = newGraph(true);
  auto stacked = std::make_shared<rnn::StackedCell>(g, std::make_shared<Options>());
  auto first = std::make_shared<rnntest::SumCell>();
  auto input = std::make_shared<rnntest::DoubleInput>();
  auto second = std::make_shared<rnntest::SumCell>();
  stacked->push_back(first);
  stacked->push_back(input);
  stacked->push_back(second);

  Expr x = floats(g, {1, 2}, {1.f, 2.f});
  Expr s0 = floats(g, {1, 2}, {10.f, 20.f});
  rnn::State out = stacked->apply({x}, {s0, s0});
  g->forward();
  // first: s0 + x = [11, 22]; input: [22, 44]; second: [11, 22] + [22, 44].
  EXPECT_EQ(values(out.output), (std::vector<float>{33.f, 66.f}));
  ASSERT_EQ(second->seenStates.size(), 1u);
  // The second cell starts from the state the first one just produced, not from s0.
  EXPECT_EQ(values(second->seenStates[0].output), (std::vector<float>{11.f, 22.f}));
  // It receives only what the CellInput between the two cells made; the stack's own input x goes
  // to the first cell alone.
  ASSERT_EQ(second->seenInputs.back().size(), 1u);
  // The second cell used up the collected inputs, so none may be left for a later step.
  EXPECT_TRUE(stacked->pendingInputs().empty());

  stacked->clear();
  EXPECT_EQ(input->cleared, 1);
}

TEST(StackedCell, LazyInputsNeedACellFirst) {
  Graph g = newGraph(true);
  rnn::StackedCell stacked(g, std::make_shared<Options>());
  // The stack is not empty, but its first element is a CellInput, which is refused just as a
  // missing cell would be. The check comes before the null network could be used.
  stacked.push_back(std::make_shared<rnntest::DoubleInput>());
  expectAbort([&] { stacked.getLazyInputs(nullptr); }, "First stackable should be of type Cell");
  expectAbort([&] { stacked.setLazyInputs({}); }, "First stackable should be of type Cell");
}

}  // namespace
}  // namespace valtren
