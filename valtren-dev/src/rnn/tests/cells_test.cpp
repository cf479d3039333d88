// The plain, GRU and LSTM cells and the multiplicative wrapper: one step with given weights
// against the formulas written out as loops, masks, parameter sets, and the refused calls.

#include "rnn/elementary_cells.h"
#include "rnn/gru.h"
#include "rnn/lstm.h"

#include "layers/tests/layer_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace valtren {
namespace {

using namespace layertest;
using nodetest::floats;
using nodetest::uniform;
using Vec = std::vector<double>;

// Steps each cell type on small random batches and recomputes the step in double precision from
// the same numbers. Weights registers named parameters first, and a cell constructed afterwards
// with the same prefix picks them up. The GRU loop serves three cells: the plain one, the older
// one and the multiplicative one, which passes its product in place of the state. Values may be
// read only after the graph's forward run, while tests of parameter sets just construct cells and
// look at the graph.
double sig(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Row-major a {rows, inner} times b {inner, cols}.
Vec matmul(const std::vector<float>& a, const std::vector<float>& b, int rows, int inner, int cols) {
  // Starts from zeros because the innermost loop accumulates into out.
  Vec out(rows * cols, 0.0);
  for(int r = 0; r < rows; ++r)
    for(int k = 0; k < cols; ++k)
      for(int j = 0; j < inner; ++j)
        out[r * cols + k] += double(a[r * inner + j]) * b[j * cols + k];
  return out;
}

// A graph with named parameters of random contents, kept for the loops.
struct Weights {
  // The graph and the copies in v hold the same contents, so the loops can read a weight by the
  // name the cell uses.
  Graph g = newGraph(true);
  std::map<std::string, std::vector<float>> v;
  // Raised by each add, so parameters differ from one another but repeat from run to run. The
  // contents therefore depend on the order of the add calls.
  unsigned seed = 1;

  // The returned reference stays valid while more parameters are added, since a std::map does not
  // move its elements on insertion. The tests hold several such references at once.
  const std::vector<float>& add(const std::string& name, const Shape& shape) {
    v[name] = uniform(shape.elements(), -0.8f, 0.8f, seed++);
    param(g, name, shape, v[name]);
    return v[name];
  }
};

// The two sizes are set after the text in more is read and so win over it. The prefix is filled in
// only when more gives none, which lets two cells share a graph under different names.
std::shared_ptr<Options> cellOptions(int dimInput, int dimState, const std::string& more = "{}") {
  auto o = options(more);
  o->set("dimInput", dimInput, "dimState", dimState);
  if(!o->has("prefix"))
    o->set("prefix", "c");
  return o;
}

// Rows in a batch and input width.
const int R = 2, I = 3;

TEST(RecurrentCells, PlainCellsStep) {
  // One width that is a multiple of four and one that is not.
  for(int S : {3, 4})
    for(bool isTanh : {true, false}) {
      SCOPED_TRACE(std::string(isTanh ? "tanh " : "relu ") + std::to_string(S));
      Weights w;
      // Added before the cell is constructed; otherwise the cell would create its own parameters
      // under these names and the loop would use other numbers.
      auto& U = w.add("c_U", {S, S});
      auto& W = w.add("c_W", {I, S});
      auto& b = w.add("c_b", {1, S});
      auto x = uniform(R * I, -1.f, 1.f, 40), s = uniform(R * S, -1.f, 1.f, 41);
      std::shared_ptr<rnn::Cell> cell;
      if(isTanh)
        cell = std::make_shared<rnn::Tanh>(w.g, cellOptions(I, S));
      else
        cell = std::make_shared<rnn::ReLU>(w.g, cellOptions(I, S));
      // Kept in a variable so that the last check can compare nodes: the step has to hand back the
      // very cell it was given, not an equal copy.
      Expr cellIn = floats(w.g, {R, S}, s);
      rnn::State next = cell->apply({floats(w.g, {R, I}, x)}, {floats(w.g, {R, S}, s), cellIn});
      w.g->forward();
      Vec xW = matmul(x, W, R, I, S), sU = matmul(s, U, R, S, S);
      std::vector<float> expected;
      for(int i = 0; i < R * S; ++i) {
        // The bias is a single row used by both batch rows, hence i % S: with S = 3, element 5 is
        // row 1, column 2 and takes b[2].
        const double a = xW[i] + sU[i] + b[i % S];
        expected.push_back(float(isTanh ? std::tanh(a) : std::max(a, 0.0)));
      }
      expectNear(values(next.output), expected, 1e-5f);
      EXPECT_EQ(next.cell, cellIn);
    }
}

TEST(RecurrentCells, PlainCellsMasked) {
  Weights w;
  // dimInput 0 makes cells without an input matrix, so the steps below take an empty input list.
  // The second cell needs its own prefix, as both would otherwise claim c_U and c_b with one
  // graph.
  rnn::Tanh tanhCell(w.g, cellOptions(0, 2));
  rnn::ReLU reluCell(w.g, cellOptions(0, 2, "{prefix: r}"));
  Expr s = floats(w.g, {2, 2}, {0.5f, 1.f, 2.f, 3.f});
  Expr mask = floats(w.g, {2, 1}, {1.f, 0.f});
  rnn::State t = tanhCell.stepState({}, {s, s}, mask);
  rnn::State r = reluCell.stepState({}, {s, s}, mask);
  w.g->forward();
  // The two cells differ in this masked step: the tanh cell returns no cell at all, while the
  // rectifier passes on the one it received.
  EXPECT_EQ(t.cell, nullptr);
  EXPECT_EQ(r.cell, s);
  EXPECT_EQ(values(t.output)[2], 0.f);
  // An untrained rectifier cell passes its state on: U is the identity and b zero.
  expectNear(values(r.output), {0.5f, 1.f, 0.f, 0.f}, 0.f);
}

// x · [W | Wx] and s · [U | Ux] in the gate order reset, update, candidate.
void gruGates(const Weights& w, const std::vector<float>& x, const std::vector<float>& s, int S, Vec& xq, Vec& uq) {
  // The gates are stored apart from the candidate: c_W and c_U are 2 * S wide, c_Wx and c_Ux are S
  // wide.
  Vec xa = matmul(x, w.v.at("c_W"), R, I, 2 * S), xc = matmul(x, w.v.at("c_Wx"), R, I, S);
  Vec ua = matmul(s, w.v.at("c_U"), R, S, 2 * S), uc = matmul(s, w.v.at("c_Ux"), R, S, S);
  xq.assign(R * 3 * S, 0.0);
  uq.assign(R * 3 * S, 0.0);
  // Joins the two products row by row. With S = 3, column 4 comes from the gate product, and
  // column 7 is column 7 - 6 = 1 of the candidate product.
  for(int r = 0; r < R; ++r)
    for(int k = 0; k < 3 * S; ++k) {
      xq[r * 3 * S + k] = k < 2 * S ? xa[r * 2 * S + k] : xc[r * S + k - 2 * S];
      uq[r * 3 * S + k] = k < 2 * S ? ua[r * 2 * S + k] : uc[r * S + k - 2 * S];
    }
}

// One GRU step over the batch. The update gate z weighs the old state and 1 - z the candidate, so
// z near 1 keeps the state. Whatever is passed as s enters both the gates and that carry.
std::vector<float> gruStep(const Weights& w, const std::vector<float>& x, const std::vector<float>& s, int S,
                           bool final) {
  Vec xq, uq;
  gruGates(w, x, s, S, xq, uq);
  const auto& b = w.v.at("c_b");
  const auto& bx = w.v.at("c_bx");
  std::vector<float> out;
  for(int r = 0; r < R; ++r)
    for(int k = 0; k < S; ++k) {
      // Start of the row in the joined gates: for r = 1 and S = 4 it is 12, with reset at 12,
      // update at 16 and candidate at 20.
      const int g = r * 3 * S;
      const double rg = sig(xq[g + k] + uq[g + k] + b[k]);
      const double z = sig(xq[g + S + k] + uq[g + S + k] + b[S + k]);
      const double uh = uq[g + 2 * S + k], xh = xq[g + 2 * S + k];
      // final decides whether the reset gate also scales the bias. With xh = 0.2, rg = 0.5, uh =
      // 0.4 and bx = 0.1 the argument is 0.2 + 0.5 * 0.5 = 0.45 when final, and 0.2 + 0.2 + 0.1 =
      // 0.5 otherwise.
      const double h = std::tanh(final ? xh + rg * (uh + bx[k]) : xh + rg * uh + bx[k]);
      out.push_back(float((1 - z) * h + z * s[r * S + k]));
    }
  return out;
}

// Must run before the cell is constructed. The two halves of c_b belong to the reset and the
// update gate, in that order.
void addGruWeights(Weights& w, int S) {
  w.add("c_U", {S, 2 * S});
  w.add("c_Ux", {S, S});
  w.add("c_W", {I, 2 * S});
  w.add("c_Wx", {I, S});
  w.add("c_b", {1, 2 * S});
  w.add("c_bx", {1, S});
}

TEST(RecurrentCells, GruStep) {
  for(int S : {3, 4})
    for(bool final : {false, true})
      for(const char* type : {"gru", "gru-pellorin"}) {
        SCOPED_TRACE(std::string(type) + " " + std::to_string(S) + (final ? " final" : ""));
        Weights w;
        addGruWeights(w, S);
        auto x = uniform(R * I, -1.f, 1.f, 40), s = uniform(R * S, -1.f, 1.f, 41);
        auto o = cellOptions(I, S);
        o->set("final", final);
        std::shared_ptr<rnn::Cell> cell;
        // Without layer normalisation both types use the same six parameters, so one loop checks
        // either.
        if(std::string(type) == "gru")
          cell = std::make_shared<rnn::GRU>(w.g, o);
        else
          cell = std::make_shared<rnn::GRUPellorin>(w.g, o);
        rnn::State next = cell->apply({floats(w.g, {R, I}, x)}, {floats(w.g, {R, S}, s), nullptr});
        w.g->forward();
        expectNear(values(next.output), gruStep(w, x, s, S, final), 1e-5f);
      }
}

TEST(RecurrentCells, MultiplicativeGruFeedsTheProductAsState) {
  const int S = 4;
  Weights w;
  addGruWeights(w, S);
  // The wrapper's own parameters. They are added after the six GRU weights, which keeps those on
  // the same seeds as in the plain test.
  auto& Um = w.add("c_Um", {S, S});
  auto& Wm = w.add("c_Wm", {I, S});
  auto& bm = w.add("c_bm", {1, S});
  auto& bwm = w.add("c_bwm", {1, S});
  auto x = uniform(R * I, -1.f, 1.f, 40), s = uniform(R * S, -1.f, 1.f, 41);
  rnn::MGRU cell(w.g, cellOptions(I, S));
  rnn::State next = cell.apply({floats(w.g, {R, I}, x)}, {floats(w.g, {R, S}, s), nullptr});
  w.g->forward();
  // m comes from the input and n from the state. Each gets its own bias, c_bwm for m and c_bm for
  // n, before the element-wise product.
  Vec m = matmul(x, Wm, R, I, S), n = matmul(s, Um, R, S, S);
  std::vector<float> mn;
  for(int i = 0; i < R * S; ++i)
    mn.push_back(float((m[i] + bwm[i % S]) * (n[i] + bm[i % S])));
  // mn stands in for the state throughout the step, so the old state s reaches the result only
  // through the product.
  expectNear(values(next.output), gruStep(w, x, mn, S, false), 1e-5f);
  // With an empty input list there is no m to multiply by, so the call must abort.
  expectAbort([&] { cell.applyInput({}); }, "Multiplicative LSTM expects input");
}

TEST(RecurrentCells, LstmStepAndMaskedRow) {
  for(int S : {3, 4}) {
    SCOPED_TRACE(S);
    Weights w;
    // Four blocks of width S, in the order forget gate, input gate, candidate, output gate, as the
    // calls of at() below show.
    auto& U = w.add("c_U", {S, 4 * S});
    auto& W = w.add("c_W", {I, 4 * S});
    auto& b = w.add("c_b", {1, 4 * S});
    auto x = uniform(R * I, -1.f, 1.f, 40), s = uniform(R * S, -1.f, 1.f, 41), c = uniform(R * S, -1.f, 1.f, 42);
    rnn::FastLSTM cell(w.g, cellOptions(I, S));
    // Row 0 is stepped and row 1 is masked.
    rnn::State next = cell.apply({floats(w.g, {R, I}, x)}, {floats(w.g, {R, S}, s), floats(w.g, {R, S}, c)},
                                 floats(w.g, {R, 1}, {1.f, 0.f}));
    w.g->forward();
    Vec q = matmul(x, W, R, I, 4 * S), u = matmul(s, U, R, S, 4 * S);
    std::vector<float> cells, outs;
    for(int r = 0; r < R; ++r)
      for(int k = 0; k < S; ++k) {
        // Sum of input, state and bias for one block. For r = 1, S = 3, block = 2, k = 1 it reads
        // q[19] and u[19] but b[7], because the bias has one row.
        auto at = [&](int block) { return q[r * 4 * S + block * S + k] + u[r * 4 * S + block * S + k] + b[block * S + k]; };
        // The masked row keeps its cell; its output still comes from this step's output gate.
        const double cNew = r == 1 ? c[r * S + k] : sig(at(0)) * c[r * S + k] + sig(at(1)) * std::tanh(at(2));
        cells.push_back(float(cNew));
        // Uses the cell after masking, so in row 1 the output is a gated tanh of the old cell and
        // not simply the old output.
        outs.push_back(float(sig(at(3)) * std::tanh(cNew)));
      }
    expectNear(values(next.cell), cells, 2e-5f);
    expectNear(values(next.output), outs, 2e-5f);
  }
}

TEST(RecurrentCells, StepsWithoutInputUseAZeroInputOfTheGateShape) {
  Weights w;
  rnn::GRU gru(w.g, cellOptions(0, 4));
  rnn::FastLSTM lstm(w.g, cellOptions(0, 4, "{prefix: l}"));
  Expr s = floats(w.g, {2, 4}, uniform(8, -1.f, 1.f, 3));
  rnn::State a = gru.stepState({}, {s, nullptr});
  // Stepping from a.output gives this node a different state than the first, so the two steps are
  // separate nodes and the shared child is meaningful.
  rnn::State b = gru.stepState({}, {a.output, nullptr});
  rnn::State c = lstm.stepState({}, {s, s});
  EXPECT_EQ(a.output->child(1), b.output->child(1));  // the same zero constant, reused
  // Child 1 is the projected input. A GRU has three blocks of width 4, so 12 columns, and an LSTM
  // has four, so 16.
  EXPECT_EQ(a.output->child(1)->shape(), Shape({2, 12}));
  EXPECT_EQ(c.cell->child(1)->shape(), Shape({2, 16}));
  // Held here: a translating graph lets go of a node's children once the node has run.
  Expr zero = a.output->child(1);
  // The zero constant has values to read only after this run.
  w.g->forward();
  for(float v : values(zero))
    EXPECT_EQ(v, 0.f);
}

TEST(RecurrentCells, ParameterSets) {
  using Shapes = std::map<std::string, Shape>;
  // build constructs a cell in the given graph, and expected is the full set of parameters that
  // must then exist.
  struct Case {
    const char* name;
    std::function<void(Graph)> build;
    Shapes expected;
  };
  // State width 2 makes U {2, 4} for the GRU's two gates and {2, 8} for the LSTM's four blocks. W
  // takes its rows from dimInput; the case without input has neither W nor gamma1.
  const Case cases[] = {
      {"tanh with layer normalisation",
       [](Graph g) { rnn::Tanh(g, cellOptions(3, 2, "{layer-normalization: true}")); },
       {{"c_U", {2, 2}}, {"c_W", {3, 2}}, {"c_b", {1, 2}}, {"c_gamma1", {1, 6}}, {"c_gamma2", {1, 6}}}},
      {"relu without input", [](Graph g) { rnn::ReLU(g, cellOptions(0, 2, "{layer-normalization: true}")); },
       {{"c_U", {2, 2}}, {"c_b", {1, 2}}, {"c_gamma2", {1, 2}}}},
      {"gru with layer normalisation", [](Graph g) { rnn::GRU(g, cellOptions(3, 2, "{layer-normalization: true}")); },
       {{"c_U", {2, 4}}, {"c_Ux", {2, 2}}, {"c_W", {3, 4}}, {"c_Wx", {3, 2}}, {"c_b", {1, 4}}, {"c_bx", {1, 2}},
        {"c_gamma1", {1, 6}}, {"c_gamma2", {1, 6}}}},
      {"older gru with layer normalisation",
       [](Graph g) { rnn::GRUPellorin(g, cellOptions(3, 2, "{layer-normalization: true}")); },
       {{"c_U", {2, 4}}, {"c_Ux", {2, 2}}, {"c_W", {3, 4}}, {"c_Wx", {3, 2}}, {"c_b", {1, 4}}, {"c_bx", {1, 2}},
        {"c_W_lns", {1, 4}}, {"c_W_lnb", {1, 4}}, {"c_Wx_lns", {1, 2}}, {"c_Wx_lnb", {1, 2}}, {"c_U_lns", {1, 4}},
        {"c_U_lnb", {1, 4}}, {"c_Ux_lns", {1, 2}}, {"c_Ux_lnb", {1, 2}}}},
      {"lstm with layer normalisation",
       [](Graph g) { rnn::FastLSTM(g, cellOptions(3, 2, "{layer-normalization: true}")); },
       {{"c_U", {2, 8}}, {"c_W", {3, 8}}, {"c_b", {1, 8}}, {"c_gamma1", {1, 8}}, {"c_gamma2", {1, 8}}}},
      {"multiplicative lstm", [](Graph g) { rnn::MLSTM(g, cellOptions(3, 2)); },
       {{"c_U", {2, 8}}, {"c_W", {3, 8}}, {"c_b", {1, 8}}, {"c_Um", {2, 2}}, {"c_Wm", {3, 2}}, {"c_bm", {1, 2}},
        {"c_bwm", {1, 2}}}},
      {"multiplicative gru with layer normalisation",
       [](Graph g) { rnn::MGRU(g, cellOptions(3, 2, "{layer-normalization: true}")); },
       {{"c_U", {2, 4}}, {"c_Ux", {2, 2}}, {"c_W", {3, 4}}, {"c_Wx", {3, 2}}, {"c_b", {1, 4}}, {"c_bx", {1, 2}},
        {"c_gamma1", {1, 6}}, {"c_gamma2", {1, 6}}, {"c_Um", {2, 2}}, {"c_Wm", {3, 2}}, {"c_bm", {1, 2}},
        {"c_bwm", {1, 2}}, {"c_gamma1m", {1, 2}}, {"c_gamma2m", {1, 2}}}},
  };
  for(const auto& c : cases) {
    Graph g = newGraph(true);
    // The cell itself is a temporary, but its parameters stay registered in the graph. No forward
    // run is needed to see their shapes.
    c.build(g);
    EXPECT_EQ(parameterShapes(g), c.expected) << c.name;
  }
  Graph g = newGraph(true);
  // Built by hand because cellOptions sets dimState for every caller.
  auto noState = std::make_shared<Options>();
  noState->set("dimInput", 3, "prefix", "c");
  expectAbort([&] { rnn::GRU(g, noState); }, "Required option 'dimState' has not been set");
}

}  // namespace
}  // namespace valtren
