// Properties of step-wise decoding on the random reference model, whose biases and gains are
// random too: steps against the teacher-forced pass, padding, beams, shortlists, alignments and
// the kept self-attention projections against projecting the history again.
#include "model_test_support.h"

#include "models/decoder_transformer.h"
#include "models/encoder_decoder.h"
#include "models/stepwise.h"

#include <algorithm>
#include <cmath>

namespace valtren {
namespace {

using namespace modeltest;

const std::vector<unsigned> kSource = {80, 17, 4, 154, 208, 84, 69, 2, 3, 8, 44, 62, 28, 0};
const std::vector<unsigned> kShortSource = {2, 61, 13, 12, 154, 0};
const std::vector<unsigned> kTarget = {8, 99, 31, 140, 7, 0};

std::shared_ptr<EncoderDecoder> encoderDecoder(const LoadedModel& m) {
  auto stepwise = std::dynamic_pointer_cast<models::Stepwise>(m.model);
  return std::dynamic_pointer_cast<EncoderDecoder>(stepwise ? stepwise->model() : m.model);
}

std::shared_ptr<DecoderTransformer> decoderOf(const LoadedModel& m) {
  return std::dynamic_pointer_cast<DecoderTransformer>(encoderDecoder(m)->getDecoders()[0]);
}

void expectClose(const std::vector<float>& a, const std::vector<float>& b, float tol, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  float worst = 0.f;
  for(std::size_t i = 0; i < a.size(); ++i)
    worst = std::max(worst, std::fabs(a[i] - b[i]));
  EXPECT_LE(worst, tol) << what;
}

// Log-probabilities {V} of each step when `target` is fed one word at a time.
std::vector<std::vector<float>> stepwiseRows(LoadedModel& m,
                                             const std::vector<unsigned>& source,
                                             const std::vector<unsigned>& target) {
  m.model->clear(m.graph);
  auto state = m.model->initialState(m.graph, sourceBatch({source}));
  std::vector<std::vector<float>> rows;
  for(std::size_t t = 0; t < target.size(); ++t) {
    if(t == 0)
      state = m.model->advance(m.graph, state, {}, {}, {0}, 1);
    else
      state = m.model->advance(m.graph, state, {0}, words({target[t - 1]}), {0}, 1);
    Expr lp = state->getLogProbs().getLogits();
    m.graph->forward();
    rows.push_back(values(lp));
  }
  return rows;
}

// A search that takes the log-softmax itself gets the raw scores, which normalise to exactly the
// log-probabilities it would have been handed; asked no longer, the step normalises again. A
// sampling step adds noise before its log-softmax and keeps it.
TEST(DecoderSteps, RawScoresAreLeftToTheSearchOnlyWhenAsked) {
  auto m = loadModel("tiny");
  auto stepwise = std::dynamic_pointer_cast<models::Stepwise>(m.model);
  ASSERT_TRUE(stepwise);
  auto logProbs = stepwiseRows(m, kShortSource, kTarget);
  ASSERT_TRUE(stepwise->leaveLogSoftmaxToCaller(true));
  auto raw = stepwiseRows(m, kShortSource, kTarget);
  EXPECT_FALSE(stepwise->leaveLogSoftmaxToCaller(false));
  EXPECT_EQ(stepwiseRows(m, kShortSource, kTarget), logProbs);
  ASSERT_EQ(raw.size(), logProbs.size());
  for(std::size_t t = 0; t < raw.size(); ++t) {
    EXPECT_NE(raw[t], logProbs[t]) << "step " << t;
    m.graph->clear();
    Expr normalised = logsoftmax(m.graph->constant({1, static_cast<int>(raw[t].size())}, inits::fromVector(raw[t])));
    m.graph->forward();
    EXPECT_EQ(values(normalised), logProbs[t]) << "step " << t;
  }
  models::Stepwise sampling(encoderDecoder(m), std::make_shared<models::GumbelSoftmaxStep>());
  EXPECT_FALSE(sampling.leaveLogSoftmaxToCaller(true));
}

TEST(DecoderSteps, StepsEqualTheTeacherForcedPass) {
  auto m = loadModel("tiny");
  auto rows = stepwiseRows(m, kSource, kTarget);

  auto encdec = encoderDecoder(m);
  encdec->clear(m.graph);
  auto state = encdec->stepAll(m.graph, parallelBatch({kSource}, {kTarget}));
  Expr lp = logsoftmax(state->getLogProbs().getLogits());
  m.graph->forward();
  auto all = values(lp);  // {1, T, 1, V}
  std::size_t V = rows[0].size();
  ASSERT_EQ(all.size(), kTarget.size() * V);
  for(std::size_t t = 0; t < kTarget.size(); ++t)
    expectClose(rows[t], std::vector<float>(all.begin() + t * V, all.begin() + (t + 1) * V), 1e-5f,
                "position " + std::to_string(t));
}

// The BLAS's row blocking lets the last bit of a row of a product depend on how many rows the
// product has, so the kept projections (one row per step) and the re-projected history (all
// rows at once) agree to rounding, not bit for bit.
// Average attention keeps a running mean when stepping and a normalised causal mask over a whole
// sequence; both must give the same scores. Its parameters are new, so the graph is not marked
// as reloaded.
TEST(DecoderSteps, AverageAttentionStepsEqualTheTeacherForcedPass) {
  for(bool gate : {true, false}) {
    fs::path dir = modelsDir() / "tiny";
    auto items = io::loadItems((dir / "model.npz").string());
    LoadedModel m;
    m.options = translationOptions(items, dir);
    m.options->set("transformer-decoder-autoreg", std::string("average-attention"), "transformer-dim-aan", 24,
                   "transformer-aan-nogate", !gate);
    m.model = std::dynamic_pointer_cast<IEncoderDecoder>(
        models::createModelFromOptions(m.options, models::usage::translation));
    m.graph = newGraph();
    m.model->load(m.graph, items, /*markReloaded=*/false);
    auto rows = stepwiseRows(m, kSource, kTarget);
    EXPECT_EQ(static_cast<bool>(m.graph->get("decoder_l1_aan_Wi")), gate);
    EXPECT_EQ(m.graph->get("decoder_l1_aan_W1")->shape(), Shape({32, 24}));

    auto encdec = encoderDecoder(m);
    auto state = encdec->stepAll(m.graph, parallelBatch({kSource}, {kTarget}));
    Expr lp = logsoftmax(state->getLogProbs().getLogits());
    m.graph->forward();
    auto all = values(lp);
    std::size_t V = rows[0].size();
    ASSERT_EQ(all.size(), kTarget.size() * V);
    for(std::size_t t = 0; t < kTarget.size(); ++t)
      expectClose(rows[t], std::vector<float>(all.begin() + t * V, all.begin() + (t + 1) * V), 1e-5f,
                  "position " + std::to_string(t));
  }
}

TEST(DecoderSteps, KeptProjectionsEqualProjectingTheHistoryAgain) {
  auto cached = loadModel("tiny");
  auto plain = loadModel("tiny");
  decoderOf(plain)->setReprojectHistory(true);
  auto a = stepwiseRows(cached, kSource, kTarget);
  auto b = stepwiseRows(plain, kSource, kTarget);
  for(std::size_t t = 0; t < a.size(); ++t)
    expectClose(a[t], b[t], 2e-6f, "position " + std::to_string(t));
}

TEST(DecoderSteps, ContextDoesNotDependOnPadding) {
  auto m = loadModel("tiny");
  auto encdec = encoderDecoder(m);
  auto contextOf = [&](const std::vector<std::vector<unsigned>>& sentences) {
    m.model->clear(m.graph);
    auto state = m.model->initialState(m.graph, sourceBatch(sentences));
    Expr context = state->getEncoderStates()[0]->getContext();  // {1, S, batch, d}
    m.graph->forward();
    return std::make_pair(values(context), context->shape());
  };
  auto alone = contextOf({kShortSource});
  auto batched = contextOf({kShortSource, kSource});
  int d = alone.second[-1];
  int S = static_cast<int>(kShortSource.size());
  ASSERT_EQ(batched.second, Shape({1, static_cast<int>(kSource.size()), 2, d}));
  std::vector<float> firstSentence;
  for(int s = 0; s < S; ++s)
    for(int j = 0; j < d; ++j)
      firstSentence.push_back(batched.first[static_cast<std::size_t>((s * 2 + 0) * d + j)]);
  expectClose(firstSentence, alone.first, 1e-5f, "context of the short sentence");
  // Its padding is left out of the encoder's layers: zeros.
  for(int s = S; s < static_cast<int>(kSource.size()); ++s)
    for(int j = 0; j < d; ++j)
      ASSERT_EQ(batched.first[static_cast<std::size_t>((s * 2 + 0) * d + j)], 0.f) << "padding position " << s;

  // Its first step's scores as well.
  m.model->clear(m.graph);
  auto state = m.model->initialState(m.graph, sourceBatch({kShortSource, kSource}));
  state = m.model->advance(m.graph, state, {}, {}, {0, 1}, 1);
  Expr lp = state->getLogProbs().getLogits();
  m.graph->forward();
  auto both = values(lp);
  auto single = stepwiseRows(m, kShortSource, {0});
  std::size_t V = single[0].size();
  expectClose(std::vector<float>(both.begin(), both.begin() + V), single[0], 1e-5f, "first step");
}

// Two sentences, beam 3: after the first step every hypothesis row continues row 0 or 1.
TEST(DecoderSteps, BeamRowsFollowTheirHypotheses) {
  auto m = loadModel("tiny");
  m.model->clear(m.graph);
  auto state = m.model->initialState(m.graph, sourceBatch({kShortSource, kSource}));
  state = m.model->advance(m.graph, state, {}, {}, {0, 1}, 3);
  m.graph->forward();
  // Rows beam-major: beam position, then sentence. Beam 0 and 2 repeat the same words.
  std::vector<IndexType> hyps = {0, 1, 0, 1, 0, 1};
  Words chosen = words({5, 9, 7, 11, 5, 9});
  auto next = m.model->advance(m.graph, state, hyps, chosen, {0, 1}, 3);
  Expr lp = next->getLogProbs().getLogits();
  m.graph->forward();
  auto v = values(lp);
  std::size_t V = v.size() / 6;
  ASSERT_EQ(lp->shape(), Shape({3, 1, 2, static_cast<int>(V)}));
  std::vector<float> row0(v.begin(), v.begin() + V), row4(v.begin() + 4 * V, v.begin() + 5 * V);
  std::vector<float> row1(v.begin() + V, v.begin() + 2 * V), row5(v.begin() + 5 * V, v.begin() + 6 * V);
  // Equal to rounding: the row's place in the products decides the last bit.
  expectClose(row0, row4, 2e-6f, "duplicated row 0");
  expectClose(row1, row5, 2e-6f, "duplicated row 1");
  std::vector<float> row2(v.begin() + 2 * V, v.begin() + 3 * V);
  EXPECT_GT(std::fabs(row0[0] - row2[0]) + std::fabs(row0[1] - row2[1]), 1e-3f) << "other word, other row";

  // Alignments: head 0 of the last layer, {beam, source, batch, 1}, each summing to 1 over the
  // source; the short sentence gives its padding no weight.
  auto aligns = decoderOf(m)->getAlignments();
  ASSERT_EQ(aligns.size(), 1u);
  int S = static_cast<int>(kSource.size());
  ASSERT_EQ(aligns[0]->shape(), Shape({3, S, 2, 1}));
  auto a = values(aligns[0]);
  for(int beam = 0; beam < 3; ++beam)
    for(int b = 0; b < 2; ++b) {
      float total = 0.f;
      for(int s = 0; s < S; ++s) {
        float w = a[static_cast<std::size_t>((beam * S + s) * 2 + b)];
        total += w;
        if(b == 0 && s >= static_cast<int>(kShortSource.size())) {
          EXPECT_EQ(w, 0.f);
        }
      }
      EXPECT_NEAR(total, 1.f, 1e-5f);
    }
  EXPECT_EQ(m.model->getAlignment().at(0).size(), a.size());

  // Each row equals decoding its sentence alone with the same word.
  auto alone = stepwiseRows(m, kSource, {11, 0});
  expectClose(std::vector<float>(v.begin() + 3 * V, v.begin() + 4 * V), alone[1], 1e-5f, "row 3 against sentence 1");
}

// Rows left out of a step (a beam's padding) change no other row: the kept rows' scores have the
// bits of the step with every row, and so has the next step, which continues only kept rows;
// with the history projected again, where only the output layer leaves rows out, as well.
TEST(DecoderSteps, RowsLeftOutOfAStepChangeNoOtherRow) {
  for(bool reproject : {false, true}) {
    auto m = loadModel("tiny");
    decoderOf(m)->setReprojectHistory(reproject);
    // Rows are left out only of raw scores, which the search normalises itself.
    ASSERT_TRUE(std::dynamic_pointer_cast<models::Stepwise>(m.model)->leaveLogSoftmaxToCaller(true));
    const std::vector<IndexType> live = {0, 1, 2, 3};  // the third hypothesis of each sentence left out
    auto run = [&](bool some) {
      m.model->clear(m.graph);
      auto state = m.model->initialState(m.graph, sourceBatch({kShortSource, kSource}));
      state = m.model->advance(m.graph, state, {}, {}, {0, 1}, 3);
      m.graph->forward();
      // Asked before the step is built, as the search does.
      if(some) {
        EXPECT_TRUE(m.model->scoreOnlyRows(&live));
      }
      state = m.model->advance(m.graph, state, {0, 1, 0, 1, 0, 1}, words({5, 9, 7, 11, 5, 9}), {0, 1}, 3);
      Expr second = state->getLogProbs().getLogits();
      m.graph->forward();
      std::vector<float> scores = values(second);
      state = m.model->advance(m.graph, state, {2, 1, 0, 3, 0, 1}, words({8, 31, 99, 7, 8, 31}), {0, 1}, 3);
      Expr third = state->getLogProbs().getLogits();
      m.graph->forward();
      return std::make_pair(scores, values(third));
    };
    auto all = run(false);
    auto some = run(true);
    const std::size_t V = all.first.size() / 6;
    ASSERT_EQ(some.first.size(), live.size() * V) << reproject;
    for(std::size_t c = 0; c < live.size(); ++c)
      EXPECT_TRUE(std::equal(some.first.begin() + std::ptrdiff_t(c * V),
                             some.first.begin() + std::ptrdiff_t((c + 1) * V),
                             all.first.begin() + std::ptrdiff_t(live[c] * V)))
          << "row " << live[c] << (reproject ? ", history projected again" : "");
    EXPECT_EQ(some.second, all.second) << (reproject ? "history projected again" : "");
  }
}

// The encoder state of a sentence that stays keeps its place only for the identity; a
// reordering of the same length moves the sentences.
TEST(DecoderSteps, ReorderedSentencesAreSelectedNotKept) {
  auto m = loadModel("tiny");
  auto alone = stepwiseRows(m, kSource, {11, 0});
  m.model->clear(m.graph);
  auto state = m.model->initialState(m.graph, sourceBatch({kShortSource, kSource}));
  state = m.model->advance(m.graph, state, {}, {}, {0, 1}, 1);
  m.graph->forward();

  auto same = state->select({0, 1}, {0, 1}, 1);
  EXPECT_EQ(same->getEncoderStates()[0], state->getEncoderStates()[0]);
  auto swapped = state->select({1, 0}, {1, 0}, 1);
  EXPECT_NE(swapped->getEncoderStates()[0], state->getEncoderStates()[0]);
  EXPECT_EQ(swapped->getPosition(), state->getPosition());
  EXPECT_FALSE(swapped->getTargetEmbeddings());

  // Swapped and stepped, row 0 is sentence 1's continuation.
  auto next = m.model->advance(m.graph, state, {1, 0}, words({11, 5}), {1, 0}, 1);
  Expr lp = next->getLogProbs().getLogits();
  m.graph->forward();
  auto v = values(lp);
  std::size_t V = v.size() / 2;
  expectClose(std::vector<float>(v.begin(), v.begin() + V), alone[1], 1e-5f, "reordered row 0");

  // One sentence finished: the batch shrinks to the other.
  auto shrunk = m.model->advance(m.graph, state, {1}, words({11}), {1}, 1);
  Expr lp1 = shrunk->getLogProbs().getLogits();
  m.graph->forward();
  expectClose(values(lp1), alone[1], 1e-5f, "after dropping sentence 0");
  EXPECT_EQ(shrunk->getEncoderStates()[0]->getContext()->shape()[-2], 1);
}

// Sentences finishing one after another: each smaller batch reads its rows of the keys and values
// projected from the context, in the new order and through two selections, and every step still
// scores as the sentence decoded alone.
TEST(DecoderSteps, SentencesLeftAfterOthersFinishScoreAsAlone) {
  const std::vector<unsigned> third = {9, 33, 0};
  auto m = loadModel("tiny");
  auto aloneShort = stepwiseRows(m, kShortSource, {11, 5, 0});
  auto aloneThird = stepwiseRows(m, third, {11, 0});

  m.model->clear(m.graph);
  auto state = m.model->initialState(m.graph, sourceBatch({kShortSource, kSource, third}));
  state = m.model->advance(m.graph, state, {}, {}, {0, 1, 2}, 1);
  m.graph->forward();

  // The second sentence finished: the third moves in front of the first.
  state = m.model->advance(m.graph, state, {2, 0}, words({11, 11}), {2, 0}, 1);
  Expr lp = state->getLogProbs().getLogits();
  m.graph->forward();
  auto v = values(lp);
  std::size_t V = v.size() / 2;
  expectClose(std::vector<float>(v.begin(), v.begin() + V), aloneThird[1], 1e-5f, "third sentence, step 1");
  expectClose(std::vector<float>(v.begin() + V, v.end()), aloneShort[1], 1e-5f, "first sentence, step 1");

  // Then the third: the first goes on alone, at row 1 of the last batch.
  state = m.model->advance(m.graph, state, {1}, words({5}), {1}, 1);
  Expr lp1 = state->getLogProbs().getLogits();
  m.graph->forward();
  expectClose(values(lp1), aloneShort[2], 1e-5f, "first sentence, step 2");
  EXPECT_EQ(state->getEncoderStates()[0]->getContext()->shape()[-2], 1);
}

// Every layer's cached keys and values, {beam, batch, heads x positions, depth}, after a forward run.
std::vector<std::vector<float>> cachesOf(const DecoderState& state) {
  std::vector<std::vector<float>> caches;
  for(const auto& layer : state.getStates()) {
    caches.push_back(values(layer.output));
    caches.push_back(values(layer.cell));
  }
  return caches;
}

// Three steps after the first, beam 2 over two sentences, with the beam reordering its rows (a
// row repeated, rows swapped): the caches the steps grow must hold, row by row, what decoding
// that row's own word path alone puts there. A state not yet stepped hands out its states
// reselected, equal to taking the rows by hand.
TEST(DecoderSteps, CachesFollowTheReorderedHypotheses) {
  const std::vector<std::vector<unsigned>> sources = {kShortSource, kSource};
  // Rows beam-major: row r belongs to sentence r % 2, and continues a row of the same sentence.
  const std::vector<std::vector<IndexType>> hyps = {{0, 1, 0, 1}, {2, 3, 0, 3}, {2, 1, 0, 3}};
  const std::vector<std::vector<unsigned>> fed = {{5, 9, 7, 11}, {13, 4, 6, 21}, {8, 30, 12, 17}};

  auto decode = [&](LoadedModel& m, bool checkPending) {
    m.model->clear(m.graph);
    auto state = m.model->initialState(m.graph, sourceBatch(sources));
    state = m.model->advance(m.graph, state, {}, {}, {0, 1}, 2);
    m.graph->forward();
    for(std::size_t t = 0; t < hyps.size(); ++t) {
      if(checkPending && t == 1) {
        auto before = cachesOf(*state);
        auto pending = state->select(hyps[t], {0, 1}, 2);
        // Its rows are taken only when asked for.
        auto caches = pending->getStates();
        m.graph->forward();
        for(std::size_t c = 0; c < before.size(); ++c) {
          std::size_t rowLength = before[c].size() / 4;
          std::vector<float> expected;
          for(IndexType h : hyps[t])
            expected.insert(expected.end(), before[c].begin() + h * rowLength, before[c].begin() + (h + 1) * rowLength);
          EXPECT_EQ(values(c % 2 == 0 ? caches[c / 2].output : caches[c / 2].cell), expected) << "cache " << c;
        }
      }
      state = m.model->advance(m.graph, state, hyps[t], words(fed[t]), {0, 1}, 2);
      m.graph->forward();
    }
    return state;
  };

  auto m = loadModel("tiny");
  auto state = decode(m, /*checkPending=*/true);
  auto caches = cachesOf(*state);
  Expr lp = state->getLogProbs().getLogits();
  auto scores = values(lp);
  ASSERT_EQ(state->getStates()[0].output->shape()[-4], 2);

  for(std::size_t r = 0; r < 4; ++r) {
    // The row's ancestry, oldest word first.
    std::vector<unsigned> path(hyps.size());
    std::size_t row = r;
    for(std::size_t t = hyps.size(); t-- > 0;) {
      path[t] = fed[t][row];
      row = hyps[t][row];
    }
    auto alone = loadModel("tiny");
    alone.model->clear(alone.graph);
    auto single = alone.model->initialState(alone.graph, sourceBatch({sources[r % 2]}));
    single = alone.model->advance(alone.graph, single, {}, {}, {0}, 1);
    for(unsigned w : path)
      single = alone.model->advance(alone.graph, single, {0}, words({w}), {0}, 1);
    alone.graph->forward();
    auto own = cachesOf(*single);
    ASSERT_EQ(own.size(), caches.size());
    for(std::size_t c = 0; c < caches.size(); ++c) {
      std::size_t rowLength = own[c].size();
      ASSERT_EQ(caches[c].size(), 4 * rowLength);
      expectClose(std::vector<float>(caches[c].begin() + r * rowLength, caches[c].begin() + (r + 1) * rowLength),
                  own[c], 1e-5f, "row " + std::to_string(r) + ", cache " + std::to_string(c));
    }
  }

  // Projecting the reordered history again gives the same scores.
  auto plain = loadModel("tiny");
  decoderOf(plain)->setReprojectHistory(true);
  auto replayed = decode(plain, /*checkPending=*/false);
  expectClose(values(replayed->getLogProbs().getLogits()), scores, 2e-6f, "scores with the history projected again");
}

class FixedShortlist : public data::ShortlistGenerator {
  std::vector<std::uint32_t> ids_;

public:
  explicit FixedShortlist(std::vector<std::uint32_t> ids) : ids_(std::move(ids)) {}
  std::shared_ptr<data::Shortlist> makeShortlist(std::shared_ptr<data::CorpusBatch>) const override {
    return std::make_shared<data::Shortlist>(ids_);
  }
};

TEST(DecoderSteps, ShortlistedScoresAreColumnsOfTheFullOutput) {
  auto m = loadModel("tiny");
  Expr raw;
  auto rawStep = [&](LoadedModel& lm) {
    lm.model->clear(lm.graph);
    auto encdec = encoderDecoder(lm);
    auto state = encdec->initialState(lm.graph, sourceBatch({kSource}));
    state = encdec->advance(lm.graph, state, {}, {}, {0}, 1);  // raw scores, no log-softmax
    Expr logits = state->getLogProbs().getLogits();
    lm.graph->forward();
    return values(logits);
  };
  auto full = rawStep(m);
  std::vector<std::uint32_t> list = {0, 1, 3, 17, 102, 234, 255};
  m.model->setShortlistGenerator(std::make_shared<FixedShortlist>(list));
  auto shortRow = rawStep(m);
  ASSERT_EQ(shortRow.size(), list.size());
  for(std::size_t i = 0; i < list.size(); ++i)
    EXPECT_NEAR(shortRow[i], full[list[i]], 1e-5f) << "word " << list[i];
  EXPECT_EQ(m.model->getShortlist()->wordIds(), list);

  // A shortlist has no place in a teacher-forced pass.
  EXPECT_EQ(abortMessage([&] { encoderDecoder(m)->stepAll(m.graph, parallelBatch({kSource}, {kTarget})); }),
            "How did a shortlist make it into training?");
}

}  // namespace
}  // namespace valtren

namespace valtren {
namespace {

TEST(DecoderSteps, LayerOptionsAreCheckedWhenTheStepIsBuilt) {
  struct Case {
    std::string yaml;
    std::string message;
  } cases[] = {
      {"transformer-guided-alignment-layer: '0'", "Chosen layer for guided attention (0) larger than number of layers (2)"},
      {"transformer-guided-alignment-layer: '3'", "Chosen layer for guided attention (3) larger than number of layers (2)"},
      {"transformer-guided-alignment-layer: first",
       "Option 'transformer-guided-alignment-layer' must be 'last' or a layer number, got 'first'"},
      {"transformer-tied-layers: [1]", "Specified layer tying for 1 layers, but decoder has 2 layers"},
      {"transformer-decoder-autoreg: lstm", "Unknown auto-regressive layer type in transformer decoder lstm"},
  };
  for(const auto& c : cases) {
    auto m = loadModel("tiny", "float32", models::usage::translation, c.yaml);
    EXPECT_EQ(abortMessage([&] { stepwiseRows(m, kShortSource, {0}); }), c.message) << c.yaml;
  }

  // Layer 1 captures other weights than the last layer; tying both layers to layer 1's
  // parameters changes the scores.
  auto last = loadModel("tiny");
  stepwiseRows(last, kShortSource, {0});
  auto first = loadModel("tiny", "float32", models::usage::translation, "transformer-guided-alignment-layer: '1'");
  stepwiseRows(first, kShortSource, {0});
  ASSERT_EQ(first.model->getAlignment().size(), 1u);
  EXPECT_NE(first.model->getAlignment()[0], last.model->getAlignment()[0]);
  auto tied = loadModel("tiny", "float32", models::usage::translation, "transformer-tied-layers: [1, 1]");
  EXPECT_NE(stepwiseRows(tied, kShortSource, {0}), stepwiseRows(last, kShortSource, {0}));
}

}  // namespace
}  // namespace valtren
