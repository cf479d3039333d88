// The output layer: the parameters it creates or finds, tying, the shortlist protocol, and
// shortlisted logits equal to the matching columns of the full logits on the float path and on
// the integer paths at the processor level the process runs at. The last test starts this
// program again under every lower KWANTMUL_CPUID cap the processor allows.

#include "layers/generic.h"
#include "tensors/cpu/packed_weights.h"

#include "kwantmul/kwantmul.h"

#include "layer_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace valtren {
namespace {

using namespace layertest;

constexpr int D = 128, V = 40;

std::shared_ptr<data::Shortlist> shortlistOf(std::vector<IndexType> ids) {
  return std::make_shared<data::Shortlist>(std::move(ids));
}

const std::vector<IndexType> sixteen = {0, 1, 3, 5, 8, 9, 13, 17, 20, 22, 27, 30, 31, 35, 38, 39};

std::shared_ptr<mlp::Output> outputLayer(const Graph& graph, const std::string& extra = "") {
  return std::make_shared<mlp::Output>(graph, options("{prefix: out, dim: 40" + extra + "}"));
}

struct LayoutCase {
  std::string name;
  std::string extra;    // options beyond prefix and dim
  std::string preload;  // "": nothing, "_W": a legacy weight, "Wemb": a tied weight
  std::map<std::string, Shape> expected;
};

TEST(Output, ParametersAndTheFullProjection) {
  const LayoutCase cases[] = {
      {"transposed weight and bias", "", "", {{"out_Wt", {V, D}}, {"out_b", {1, V}}}},
      {"no bias", ", output-omit-bias: true", "", {{"out_Wt", {V, D}}}},
      {"legacy untransposed weight", "", "_W", {{"out_W", {D, V}}, {"out_b", {1, V}}}},
      {"tied to the embeddings", "", "Wemb", {{"Wemb", {V, D}}, {"out_b", {1, V}}}},
  };
  auto x = gaussian(3 * D, 1), w = gaussian(V * D, 2), b = gaussian(V, 3);
  for(const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto graph = newGraph(true);
    bool legacy = c.preload == "_W";
    // The weight as {V, D}; a legacy model holds its transpose.
    std::vector<float> stored = w;
    if(legacy)
      for(int v = 0; v < V; ++v)
        for(int d = 0; d < D; ++d)
          stored[d * V + v] = w[v * D + d];
    if(legacy)
      param(graph, "out_W", {D, V}, stored);
    else if(c.preload == "Wemb")
      param(graph, "Wemb", {V, D}, w);
    else
      param(graph, "out_Wt", {V, D}, w);
    bool hasBias = c.extra.empty();
    if(hasBias)
      param(graph, "out_b", {1, V}, b);

    auto out = outputLayer(graph, c.extra);
    if(c.preload == "Wemb")
      out->tieTransposed(graph->get("Wemb"));
    Expr logits = out->apply(constant(graph, {3, D}, x));
    EXPECT_EQ(parameterShapes(graph), c.expected);
    EXPECT_EQ(logits->shape(), Shape({3, V}));
    graph->forward();
    expectNear(values(logits), matmul(x, w, 3, D, V, true, hasBias ? b : std::vector<float>()), 1e-4f);
  }
}

TEST(Output, TyingIsFixedOnceTheWeightExists) {
  auto graph = newGraph(true);
  Expr a = graph->param("A", {V, D}, inits::glorotUniform());
  Expr b = graph->param("B", {V, D}, inits::glorotUniform());
  auto out = outputLayer(graph);
  out->tieTransposed(b);
  out->tieTransposed(a);  // replaces the tie before the weight exists
  out->apply(constant(graph, {1, D}, gaussian(D, 1)));
  EXPECT_EQ(graph->get("out_Wt"), nullptr);
  out->tieTransposed(a);
  expectAbort([&] { out->tieTransposed(b); },
              "Tied output projection cannot be changed once weights have been created");
  expectAbort([&] { out->tieTransposed(nullptr); },
              "Tied output projection cannot be changed once weights have been created");
}

TEST(Output, ShortlistCanOnlyChangeAfterClear) {
  auto graph = newGraph(true);
  auto out = outputLayer(graph);
  auto first = shortlistOf(sixteen), second = shortlistOf(sixteen);
  out->setShortlist(nullptr);
  out->setShortlist(first);
  out->setShortlist(first);  // every decoding step hands the same one
  expectAbort([&] { out->setShortlist(second); }, "Output shortlist cannot be changed except after clear()");
  expectAbort([&] { out->setShortlist(nullptr); }, "Output shortlist cannot be changed except after clear()");
  out->clear();
  out->setShortlist(second);
}

// Columns of the float path come from index_select over the weight's word axis, built once per
// shortlist: every step of the batch reuses them. 6 rows take the few-row kernel, 24 (a greedy
// batch) the packed one where the few-row kernel stops at 16, 80 (a beam over a batch) the packed
// one past 32 rows, on the levels whose packed kernel takes that many: beyond, the library's sums
// over a part of the columns are not those over all of them.
TEST(Output, FloatShortlistSelectsTheColumnsOfTheFullLogits) {
  for(int batch : {3, 12, 40}) {
    if(batch == 40 && !cpu::packedProdServes(2 * batch))
      continue;
    for(bool legacy : {false, true}) {
      for(bool hasBias : {true, false}) {
        SCOPED_TRACE(std::to_string(2 * batch) + " rows, " + (legacy ? "legacy" : "transposed")
                     + (hasBias ? ", bias" : ", no bias"));
        const std::size_t rows = 2 * static_cast<std::size_t>(batch);
        auto graph = newGraph(true);
        if(legacy)
          param(graph, "out_W", {D, V}, gaussian(D * V, 2));
        auto out = outputLayer(graph, hasBias ? "" : ", output-omit-bias: true");
        Expr x = constant(graph, {2, 1, batch, D}, gaussian(rows * D, 1));
        Expr full = out->apply(x);
        out->setShortlist(shortlistOf(sixteen));
        Expr part = out->apply(x);
        Expr again = out->applyAsLogits(x).getLogits();
        EXPECT_EQ(part->shape(), Shape({2, 1, batch, 16}));
        // One selection of the weight's words, one of the bias.
        EXPECT_EQ(countNodes(graph, "rows") + countNodes(graph, "cols"), hasBias ? 2u : 1u);
        graph->forward();
        auto f = values(full), p = values(part), a = values(again);
        for(std::size_t r = 0; r < rows; ++r)
          for(std::size_t j = 0; j < sixteen.size(); ++j) {
            EXPECT_EQ(p[r * 16 + j], f[r * V + sixteen[j]]) << r << "," << j;
            EXPECT_EQ(a[r * 16 + j], p[r * 16 + j]);
          }
      }
    }
  }
}

TEST(Output, RefusedConfigurations) {
  auto x = [](const Graph& g) { return constant(g, {1, D}, gaussian(D, 1)); };
  {
    auto graph = newGraph(true);
    auto out = outputLayer(graph);
    out->setShortlist(shortlistOf({0, 1, 2, 3, 4, 5, 6, 40}));
    expectAbort([&] { out->apply(x(graph)); },
                "Shortlist word id 40 is out of range for an output layer of 40 classes");
  }
  {
    auto graph = newGraph(true);
    expectAbort([&] { outputLayer(graph, ", output-approx-knn: [8]")->apply(x(graph)); },
                "Option output-approx-knn needs two values (candidates and hash bits), got 1");
  }
  {
    // A present but empty list asks for no approximate search.
    auto graph = newGraph(true);
    EXPECT_EQ(outputLayer(graph, ", output-approx-knn: []")->apply(x(graph))->shape(), Shape({1, V}));
  }
  {
    auto graph = newGraph(true);
    param(graph, "out_W", {D, V}, gaussian(D * V, 2));
    expectAbort([&] { outputLayer(graph, ", output-approx-knn: [8, 64]")->apply(x(graph)); },
                "Untransposed indexed matrix not supported for LSH");
  }
  {
    auto graph = newGraph(true);
    expectAbort([&] { outputLayer(graph, ", lemma-dim-emb: -1")->apply(x(graph)); },
                "--lemma-dim-emb requires a factored vocabulary");
  }
  {
    // Only a factored vocabulary changes the projection; the file is never opened otherwise.
    auto graph = newGraph(true);
    EXPECT_EQ(outputLayer(graph, ", vocab: missing.trg.spm")->apply(x(graph))->shape(), Shape({1, V}));
  }
  {
    auto graph = newGraph(true);
    expectAbort([&] { outputLayer(graph)->applyAsLogits(std::vector<Expr>{}); }, "No inputs");
    expectAbort([&] { outputLayer(graph)->applyAsLogits({x(graph), x(graph)}); }, "Not implemented");
  }
}

// ---- integer paths ------------------------------------------------------------------------------

bool has8BitKernels() { return kwantmul::DetectCPU() >= kwantmul::CPUType::SSSE3; }

// The weight {D, V} laid out for the kernels of the running level, its multiplier behind it, as a
// packed model carries it.
Expr packedWeight(const Graph& graph, const std::string& name, Type type, const std::vector<float>& kn) {
  float multiplier = type == Type::kwantmul8 ? 127.f / integertest::maxAbs(kn) : 1500.f;
  return integertest::preparedParam(graph, name, type, kn, D, V, multiplier);
}

TEST(OutputIntegerAtRunningLevel, ShortlistedLogitsEqualTheFullLogits) {
  const std::string settings[] = {"int8",           "int8shift",         "int8shiftAll", "int8Alpha",
                                  "int8shiftAlpha", "int8shiftAlphaAll", "int16"};
  auto xv = gaussian(3 * D, 11);
  auto wt = gaussian(V * D, 12);     // {V, D}
  std::vector<float> kn(wt.size());  // the same weight as {D, V}
  for(int v = 0; v < V; ++v)
    for(int d = 0; d < D; ++d)
      kn[d * V + v] = wt[v * D + d];
  float maxX = 0.f;
  for(float v : xv)
    maxX = std::max(maxX, std::fabs(v));

  for(const auto& setting : settings) {
    for(bool packed : {false, true}) {
      for(bool hasBias : {true, false}) {
        SCOPED_TRACE(setting + (packed ? ", packed weight" : ", float weight") + (hasBias ? ", bias" : ", no bias"));
        auto graph = newGraph(true, setting);
        graph->setNamespace("F0");
        bool bits16 = setting == "int16";
        if(setting.find("Alpha") != std::string::npos)
          graph->param(packed ? "Wemb_QuantMultA" : "out_Wt_QuantMultA", {1}, inits::fromValue(127.f / maxX));
        if(hasBias)
          param(graph, "out_b", {1, V}, gaussian(V, 13));
        auto out = outputLayer(graph, hasBias ? "" : ", output-omit-bias: true");
        if(packed)
          out->tieTransposed(packedWeight(graph, "Wemb", bits16 ? Type::kwantmul16 : Type::kwantmul8, kn));
        else
          param(graph, "out_Wt", {V, D}, wt);

        Expr x = constant(graph, {3, D}, xv);
        Expr full = out->apply(x);
        out->setShortlist(shortlistOf(sixteen));
        Expr part = out->apply(x);
        EXPECT_EQ(countNodes(graph, "kwantmulSelectColumnsB"), 1u);
        if(!bits16 && !has8BitKernels()) {
          EXPECT_THROW(graph->forward(), kwantmul::UnsupportedCPU);
          continue;
        }
        graph->forward();
        auto f = values(full), p = values(part);
        ASSERT_EQ(p.size(), 3 * sixteen.size());
        for(std::size_t r = 0; r < 3; ++r)
          for(std::size_t j = 0; j < sixteen.size(); ++j) {
            float expected = f[r * V + sixteen[j]], got = p[r * sixteen.size() + j];
            EXPECT_EQ(std::memcmp(&expected, &got, sizeof(float)), 0)
                << "row " << r << " word " << sixteen[j] << ": " << got << " != " << expected;
          }
      }
    }
  }
}

TEST(OutputIntegerAtRunningLevel, IntegerShortlistsAreChecked) {
  for(const std::string setting : {"int8", "int16"}) {
    SCOPED_TRACE(setting);
    auto graph = newGraph(true, setting);
    auto out = outputLayer(graph);
    out->setShortlist(shortlistOf({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    expectAbort(
        [&] {
          out->apply(constant(graph, {1, D}, gaussian(D, 1)));
        },
        "Shortlist selected vocabulary must be a multiple of 8.");

    // The column selection of a prepared weight reads whatever it is told to.
    auto packedGraph = newGraph(true, setting);
    auto tied = outputLayer(packedGraph);
    tied->tieTransposed(
        packedWeight(packedGraph, "Wemb", setting == "int8" ? Type::kwantmul8 : Type::kwantmul16, gaussian(D * V, 2)));
    tied->setShortlist(shortlistOf({0, 1, 2, 3, 4, 5, 6, 41}));
    expectAbort(
        [&] {
          tied->apply(constant(packedGraph, {1, D}, gaussian(D, 1)));
        },
        "Shortlist word id 41 is out of range for an output layer of 40 classes");
  }
}

// Under a cap the level is the cap (or the processor's own, when lower).
TEST(OutputIntegerAtRunningLevel, RunsAtTheRequestedLevel) {
  const char* cap = std::getenv("KWANTMUL_CPUID");
  if(!cap)
    GTEST_SKIP() << "no cap";
  EXPECT_EQ(kwantmul::DetectCPU(), std::min(kwantmul::EnvironmentCPUCap(), kwantmul::HardwareCPUType())) << cap;
}

// The processor's own level is the one this process runs at.
class OutputIntegerLevels : public ::testing::TestWithParam<integertest::CappedLevel> {};
TEST_P(OutputIntegerLevels, PassUnderTheCap) {
  integertest::expectPassUnderCap(GetParam(), "OutputIntegerAtRunningLevel.*", "/tmp/output_levels_XXXXXX");
}
INSTANTIATE_TEST_SUITE_P(Caps,
                         OutputIntegerLevels,
                         ::testing::ValuesIn(integertest::cappedLevels),
                         integertest::cappedLevelName);

}  // namespace
}  // namespace valtren
