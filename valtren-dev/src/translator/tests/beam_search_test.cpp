// Beam search over fake scorers whose log-probabilities come from fixed tables keyed by the
// sentence and the target prefix, against hand computations and a plain one-sentence search
// written here.
#include "translator/beam_search.h"

#include "common/tests/test_support.h"
#include "graph/node_initializers.h"
#include "tensors/cpu/backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <random>

namespace valtren {
namespace {

using test::abortMessage;
const float LOWEST = std::numeric_limits<float>::lowest();
const std::size_t EOS = 0, UNK = 1;

Word w(std::size_t i) { return Word::fromWordIndex(i); }

// Log-probabilities of the next word given (sentence, target prefix).
typedef std::function<std::vector<float>(std::size_t, const std::vector<std::size_t>&)> Table;

class FakeState : public ScorerState {
public:
  Logits logProbs;
  std::vector<std::size_t> entries;                // per decoder row (slot-major): sentence
  std::vector<std::vector<std::size_t>> prefixes;  // per decoder row: words so far
  std::size_t batchRows = 0;                       // rows of one slot
  Logits getLogProbs() const override { return logProbs; }
};

class FakeScorer : public Scorer {
  Table table_;
  std::size_t vocabSize_;
  // With a factored vocabulary: the rows of the further factor groups (the same at every step).
  std::shared_ptr<FactoredVocab> factors_;
  std::vector<std::vector<float>> groupRows_;

  std::shared_ptr<ScorerState> make(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<FakeState> s, int slots) {
    std::vector<float> values;
    for(const auto& prefix : s->prefixes) {
      auto row = table_(s->entries[&prefix - s->prefixes.data()], prefix);
      values.insert(values.end(), row.begin(), row.end());
    }
    const int rows = static_cast<int>(s->batchRows);
    Expr lemmas = graph->constant({slots, 1, rows, static_cast<int>(vocabSize_)}, inits::fromVector(values));
    if(!factors_) {
      s->logProbs = Logits(lemmas);
      return s;
    }
    std::vector<std::shared_ptr<RationalLoss>> groups{std::make_shared<RationalLoss>(lemmas, nullptr)};
    for(const auto& row : groupRows_) {
      std::vector<float> all;
      for(std::size_t r = 0; r < s->prefixes.size(); ++r)
        all.insert(all.end(), row.begin(), row.end());
      groups.push_back(std::make_shared<RationalLoss>(
          graph->constant({slots, 1, rows, static_cast<int>(row.size())}, inits::fromVector(all)), nullptr));
    }
    s->logProbs = Logits(std::move(groups), factors_);
    return s;
  }

public:
  FakeScorer(const std::string& name, float weight, std::size_t vocabSize, Table table)
      : Scorer(name, weight), table_(std::move(table)), vocabSize_(vocabSize) {}
  FakeScorer(const std::string& name,
             std::size_t lemmaCount,
             Table lemmas,
             std::shared_ptr<FactoredVocab> factors,
             std::vector<std::vector<float>> groupRows)
      : Scorer(name, 1.f),
        table_(std::move(lemmas)),
        vocabSize_(lemmaCount),
        factors_(std::move(factors)),
        groupRows_(std::move(groupRows)) {}

  std::vector<std::vector<std::size_t>> advancedHypIndices;  // what the search asked for

  void reset(std::shared_ptr<ExpressionGraph> graph) override { graph->clear(); }
  std::shared_ptr<ScorerState> initialState(std::shared_ptr<ExpressionGraph>,
                                            std::shared_ptr<data::CorpusBatch> batch) override {
    auto s = std::make_shared<FakeState>();
    s->batchRows = batch->size();
    for(std::size_t i = 0; i < batch->size(); ++i)
      s->entries.push_back(i);
    return s;
  }
  std::shared_ptr<ScorerState> advance(std::shared_ptr<ExpressionGraph> graph,
                                       std::shared_ptr<ScorerState> state,
                                       const std::vector<IndexType>& hypIndices,
                                       const Words& words,
                                       const std::vector<IndexType>& batchIndices,
                                       int beamSize) override {
    auto prev = std::dynamic_pointer_cast<FakeState>(state);
    auto s = std::make_shared<FakeState>();
    s->batchRows = batchIndices.size();
    if(hypIndices.empty()) {  // first step: one row per sentence, empty prefixes
      s->entries = prev->entries;
      s->prefixes.assign(s->entries.size(), {});
      return make(graph, s, 1);
    }
    EXPECT_EQ(hypIndices.size(), static_cast<std::size_t>(beamSize) * batchIndices.size());
    for(std::size_t k = 0; k < static_cast<std::size_t>(beamSize); ++k)
      for(std::size_t r = 0; r < batchIndices.size(); ++r) {
        std::size_t i = k * batchIndices.size() + r;
        std::size_t from = hypIndices[i];
        EXPECT_LT(from, prev->prefixes.size());
        from = std::min(from, prev->prefixes.size() - 1);
        // The row must continue a hypothesis of the same sentence (padding rows point at row 0).
        s->entries.push_back(prev->entries[batchIndices[r] % prev->batchRows]);
        auto prefix = prev->prefixes[from];
        prefix.push_back(words[i]);
        s->prefixes.push_back(prefix);
      }
    return make(graph, s, beamSize);
  }
};

// A table's rows taken as a model's raw scores: handed out as they are while the search takes
// their log-softmax itself, normalised here otherwise. Records what the search asked for.
// With mayScoreRows, it also hands out only the rows the search asks for.
class RawScoresScorer : public FakeScorer {
  bool mayLeave_, raw_ = false, mayScoreRows_;
  std::optional<std::vector<IndexType>> rows_;

public:
  RawScoresScorer(std::size_t vocabSize, Table table, bool mayLeave, bool mayScoreRows = false)
      : FakeScorer("F0", 1.f, vocabSize, std::move(table)), mayLeave_(mayLeave), mayScoreRows_(mayScoreRows) {}
  std::vector<bool> asked;
  std::vector<std::size_t> rowsScored;  // at each step given only some rows
  bool lastAskedForRows = false;
  bool leaveLogSoftmaxToSearch(bool leave) override {
    asked.push_back(leave);
    raw_ = leave && mayLeave_;
    return raw_;
  }
  bool scoreOnlyRows(const std::vector<IndexType>* rows) override {
    lastAskedForRows = rows != nullptr;
    rows_.reset();
    if(rows && raw_ && mayScoreRows_)
      rows_ = *rows;
    return rows_.has_value();
  }
  std::shared_ptr<ScorerState> advance(std::shared_ptr<ExpressionGraph> graph,
                                       std::shared_ptr<ScorerState> state,
                                       const std::vector<IndexType>& hypIndices,
                                       const Words& words,
                                       const std::vector<IndexType>& batchIndices,
                                       int beamSize) override {
    auto next = FakeScorer::advance(graph, state, hypIndices, words, batchIndices, beamSize);
    auto s = std::dynamic_pointer_cast<FakeState>(next);
    if(!raw_)
      s->logProbs = Logits(logsoftmax(s->logProbs.getLogits()));
    if(rows_) {
      Expr all = s->logProbs.getLogits();
      const int words = all->shape()[-1];
      Expr some = index_select(reshape(all, {all->shape().elements() / words, words}), 0, *rows_);
      s->logProbs = Logits(reshape(some, {1, 1, static_cast<int>(rows_->size()), words}));
      rowsScored.push_back(rows_->size());
      rows_.reset();
    }
    return next;
  }
};

std::shared_ptr<ExpressionGraph> newGraph() {
  setThrowOnAbort();
  auto graph = std::make_shared<ExpressionGraph>(true);
  graph->setDevice({0, DeviceType::cpu});
  graph->reserveWorkspaceMB(16);
  return graph;
}

std::shared_ptr<const Vocab> targetVocab() {
  static std::shared_ptr<Vocab> vocab = [] {
    auto v = std::make_shared<Vocab>(std::make_shared<Options>(), 1);
    v->load(std::string(QUILLMERE_SOURCE_DIR) + "/tools/reference/models/tiny/vocab.spm");
    return v;
  }();
  return vocab;
}

// Sentences of the given lengths (end-of-sentence included); a length of 1 is only the
// end-of-sentence word.
std::shared_ptr<data::CorpusBatch> batchOfLengths(const std::vector<std::size_t>& lengths) {
  std::size_t width = *std::max_element(lengths.begin(), lengths.end());
  auto sub = std::make_shared<data::SubBatch>(lengths.size(), width);
  for(std::size_t b = 0; b < lengths.size(); ++b)
    for(std::size_t t = 0; t < lengths[b]; ++t) {
      sub->indices()[sub->locate(b, t)] = w(t + 1 == lengths[b] ? EOS : 5 + t);
      sub->mask()[sub->locate(b, t)] = 1.f;
    }
  auto batch = std::make_shared<data::CorpusBatch>(std::vector<std::shared_ptr<data::SubBatch>>{sub});
  std::vector<std::size_t> ids(lengths.size());
  std::iota(ids.begin(), ids.end(), 100);
  batch->setSentenceIds(ids);
  return batch;
}

std::shared_ptr<Options> searchOptions(std::size_t beam, float normalize, float penalty, float lengthFactor) {
  auto options = std::make_shared<Options>();
  options->set("beam-size", beam, "normalize", normalize, "word-penalty", penalty, "max-length-factor",
               lengthFactor, "allow-unk", false, "n-best", false);
  return options;
}

// A table from explicit rows; prefixes not listed get `fallback`.
Table explicitTable(std::map<std::vector<std::size_t>, std::vector<float>> rows, std::vector<float> fallback) {
  return [rows, fallback](std::size_t, const std::vector<std::size_t>& prefix) {
    auto it = rows.find(prefix);
    return it == rows.end() ? fallback : it->second;
  };
}

// A deterministic random row per (seed, sentence, prefix), as log-probabilities in (-8, 0).
Table randomTable(std::size_t vocabSize, unsigned seed) {
  return [vocabSize, seed](std::size_t entry, const std::vector<std::size_t>& prefix) {
    std::vector<unsigned> key{seed, static_cast<unsigned>(entry)};
    for(auto x : prefix)
      key.push_back(static_cast<unsigned>(x));
    std::seed_seq seq(key.begin(), key.end());
    std::mt19937 gen(seq);
    std::uniform_real_distribution<float> dist(-8.f, 0.f);
    std::vector<float> row(vocabSize);
    for(auto& x : row)
      x = dist(gen);
    // End of sentence grows likelier with length, so most searches end before the limit.
    row[EOS] = std::min(0.f, row[EOS] + 1.5f * static_cast<float>(prefix.size()));
    return row;
  };
}

struct Result {
  std::vector<std::size_t> words;
  float normalized;
  float path;
};

Result resultOf(const std::shared_ptr<History>& history) {
  auto top = history->top();
  Result r;
  for(auto word : std::get<0>(top))
    r.words.push_back(word.toWordIndex());
  r.normalized = std::get<2>(top);
  r.path = std::get<1>(top)->getPathScore();
  return r;
}

// The rules of the search for one sentence, written out plainly: candidates of every slot
// summed in ensemble order, the unknown word forbidden, the N best by score (no ties in random
// tables), finished hypotheses recorded with their normalised score and leaving the beam, the
// length limit tested against the batch's width.
Result plainSearch(const std::vector<std::pair<Table, float>>& scorers,
                   std::size_t entry,
                   bool onlyEos,
                   std::size_t vocabSize,
                   std::size_t beamSize,
                   float normalize,
                   float penalty,
                   float lengthFactor,
                   std::size_t width) {
  struct Hyp {
    std::vector<std::size_t> words;
    float score;
  };
  std::vector<Hyp> beam(1, Hyp{{}, 0.f});
  std::size_t n = beamSize;
  std::vector<std::pair<float, Hyp>> finished;
  for(std::size_t t = 0;; ++t) {
    std::vector<std::pair<float, std::size_t>> candidates;  // score, slot * V + word
    for(std::size_t k = 0; k < beam.size(); ++k) {
      std::vector<float> sum(vocabSize, beam[k].score);
      for(const auto& s : scorers) {
        auto row = s.first(entry, beam[k].words);
        for(std::size_t v = 0; v < vocabSize; ++v)
          sum[v] = sum[v] + (s.second == 1.f ? row[v] : row[v] * s.second);
      }
      sum[UNK] = LOWEST;
      for(std::size_t v = 0; v < vocabSize; ++v)
        candidates.push_back({sum[v], k * vocabSize + v});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Hyp> next;
    for(std::size_t c = 0; c < n && c < candidates.size(); ++c) {
      std::size_t slot = candidates[c].second / vocabSize, word = candidates[c].second % vocabSize;
      float score = candidates[c].first;
      if(onlyEos)
        word = EOS, score = 0.f;
      if(next.size() >= n || score == LOWEST)
        continue;
      Hyp h = beam[slot];
      h.words.push_back(word);
      h.score = score;
      next.push_back(h);
    }
    bool reached = static_cast<float>(t + 1) >= lengthFactor * static_cast<float>(width);
    std::vector<Hyp> remaining;
    for(const auto& h : next)
      if(h.words.back() != EOS)
        remaining.push_back(h);
    float len = static_cast<float>(t + 1);
    for(const auto& h : next)
      if(h.words.back() == EOS || remaining.empty() || reached)
        finished.push_back({(h.score - penalty * len) / std::pow(len, normalize), h});
    if(reached || remaining.empty())
      break;
    beam = remaining;
    n = beam.size();
  }
  auto best = std::max_element(finished.begin(), finished.end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; });
  return Result{best->second.words, best->first, best->second.score};
}

Histories runSearch(std::shared_ptr<Options> options,
                    const std::vector<std::shared_ptr<Scorer>>& scorers,
                    std::shared_ptr<data::CorpusBatch> batch) {
  BeamSearch search(options, scorers, targetVocab());
  return search.search(newGraph(), batch);
}

TEST(BeamSearch, AgreesWithAPlainSearchOnRandomTables) {
  const std::size_t V = 11;
  // Batches with sentences that finish at different steps, an end-of-sentence-only source, and
  // one, two or three scorers with ensemble weights.
  struct Case {
    std::vector<std::size_t> lengths;
    std::vector<float> weights;
    float normalize, penalty, lengthFactor;
  };
  const std::vector<Case> cases = {
      {{3}, {1.f}, 0.f, 0.f, 3.f},
      {{2, 5, 1, 4}, {1.f}, 1.f, 0.f, 3.f},
      {{4, 4, 2}, {0.7f, 0.3f}, 0.6f, 0.5f, 2.f},
      {{1, 3, 6, 2, 5}, {0.5f, 1.f, 0.25f}, 1.f, 0.2f, 1.5f},
      {{7, 1}, {1.f}, 0.f, 1.f, 0.5f},
  };
  for(std::size_t beam : {1u, 2u, 3u, 4u, 6u}) {
    unsigned seed = 1;
    for(const auto& c : cases) {
      std::vector<std::shared_ptr<Scorer>> scorers;
      std::vector<std::pair<Table, float>> tables;
      for(std::size_t j = 0; j < c.weights.size(); ++j) {
        auto table = randomTable(V, seed * 31 + static_cast<unsigned>(j) + static_cast<unsigned>(beam) * 1000);
        tables.push_back({table, c.weights[j]});
        scorers.push_back(std::make_shared<FakeScorer>("F" + std::to_string(j), c.weights[j], V, table));
      }
      auto batch = batchOfLengths(c.lengths);
      auto histories = runSearch(searchOptions(beam, c.normalize, c.penalty, c.lengthFactor), scorers, batch);
      ASSERT_EQ(histories.size(), c.lengths.size());
      std::size_t width = *std::max_element(c.lengths.begin(), c.lengths.end());
      for(std::size_t i = 0; i < c.lengths.size(); ++i) {
        auto expected = plainSearch(tables, i, c.lengths[i] == 1, V, beam, c.normalize, c.penalty, c.lengthFactor,
                                    width);
        auto actual = resultOf(histories[i]);
        SCOPED_TRACE(testing::Message() << "beam " << beam << " case " << seed << " sentence " << i);
        EXPECT_EQ(actual.words, expected.words);
        EXPECT_FLOAT_EQ(actual.path, expected.path);
        EXPECT_FLOAT_EQ(actual.normalized, expected.normalized);
        EXPECT_EQ(histories[i]->getLineNum(), 100 + i);
      }
      ++seed;
    }
  }
}

// A scorer that leaves the log-softmax to the search gives the same hypotheses and the same
// score bits as one that normalises its own scores, at every beam size and with sentences that
// finish at different steps; it is asked to normalise again once the search is over. With the
// n-best list, which reads the scorers' log-probabilities again, the search never asks.
// Raw scores, not log-probabilities: any values, end of sentence likelier with length.
Table rawTable(std::size_t vocabSize, unsigned seed) {
  Table logProbs = randomTable(vocabSize, seed);
  return [logProbs](std::size_t entry, const std::vector<std::size_t>& prefix) {
    auto row = logProbs(entry, prefix);
    for(auto& x : row)
      x = 3.f * x + 7.f;
    return row;
  };
}

// The same hypotheses with the same score bits, sentence by sentence.
void expectSameResults(const Histories& a, const Histories& b) {
  ASSERT_EQ(a.size(), b.size());
  for(std::size_t i = 0; i < a.size(); ++i) {
    auto x = resultOf(a[i]), y = resultOf(b[i]);
    EXPECT_EQ(x.words, y.words) << "sentence " << i;
    EXPECT_EQ(x.path, y.path) << "sentence " << i;
    EXPECT_EQ(x.normalized, y.normalized) << "sentence " << i;
  }
}

TEST(BeamSearch, LogSoftmaxTakenByTheSearchScoresAsTheScorersOwn) {
  const std::size_t V = 13;
  const Table raw = rawTable(V, 9);
  for(std::size_t beam : {1u, 2u, 4u}) {
    for(bool nBest : {false, true}) {
      auto options = searchOptions(beam, 0.6f, 0.f, 2.f);
      options->set("n-best", nBest);
      auto batch = batchOfLengths({3, 1, 6, 4, 2});
      auto leaving = std::make_shared<RawScoresScorer>(V, raw, true);
      auto keeping = std::make_shared<RawScoresScorer>(V, raw, false);
      auto left = runSearch(options, {leaving}, batch);
      auto kept = runSearch(options, {keeping}, batch);
      SCOPED_TRACE(testing::Message() << "beam " << beam << " n-best " << nBest);
      EXPECT_EQ(leaving->asked, nBest ? std::vector<bool>{} : (std::vector<bool>{true, false}));
      expectSameResults(left, kept);
    }
  }
}

// A scorer that scores only the rows of live hypotheses, leaving out the padding of beams that
// lost some, gives the same hypotheses and score bits as one that scores every row. The search
// asks for rows only where there is padding, and for every row again once it is over.
TEST(BeamSearch, ScoringOnlyTheLiveRowsChangesNoHypothesis) {
  const std::size_t V = 13;
  const Table raw = rawTable(V, 5);
  for(std::size_t beam : {1u, 3u, 4u, 6u}) {
    auto options = searchOptions(beam, 0.6f, 0.f, 2.f);
    auto batch = batchOfLengths({3, 1, 6, 4, 2, 5});
    auto some = std::make_shared<RawScoresScorer>(V, raw, true, true);
    auto every = std::make_shared<RawScoresScorer>(V, raw, true, false);
    auto a = runSearch(options, {some}, batch);
    auto b = runSearch(options, {every}, batch);
    SCOPED_TRACE(testing::Message() << "beam " << beam);
    EXPECT_EQ(some->rowsScored.empty(), beam == 1);
    EXPECT_TRUE(every->rowsScored.empty());
    EXPECT_FALSE(some->lastAskedForRows);
    // 8-bit products that measure the activations' multiplier over the rows at hand would change
    // with the rows left out: the search keeps every row for them.
    auto measuring = std::make_shared<RawScoresScorer>(V, raw, true, true);
    auto graph = newGraph();
    graph->getBackend()->setGemmInt8(true);
    BeamSearch(options, {measuring}, targetVocab()).search(graph, batch);
    EXPECT_TRUE(measuring->rowsScored.empty());
    expectSameResults(a, b);
    for(std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
      EXPECT_EQ(a[i]->nBestList(beam).size(), b[i]->nBestList(beam).size()) << "sentence " << i;
  }
}

TEST(BeamSearch, BeamOneFollowsTheBestWordOfEveryStep) {
  const std::size_t V = 9;
  auto table = randomTable(V, 77);
  auto histories = runSearch(searchOptions(1, 0.f, 0.f, 3.f), {std::make_shared<FakeScorer>("F0", 1.f, V, table)},
                             batchOfLengths({4, 3}));
  for(std::size_t i = 0; i < 2; ++i) {
    std::vector<std::size_t> prefix;
    float score = 0.f;
    while(prefix.size() < 12 && (prefix.empty() || prefix.back() != EOS)) {
      auto row = table(i, prefix);
      row[UNK] = LOWEST;
      std::size_t best = std::max_element(row.begin(), row.end()) - row.begin();
      score += row[best];
      prefix.push_back(best);
    }
    auto r = resultOf(histories[i]);
    EXPECT_EQ(r.words, prefix);
    EXPECT_FLOAT_EQ(r.path, score);
  }
}

TEST(BeamSearch, NormalisesByLengthWithThePenalty) {
  // One path a a a </s> of log-probabilities -1, -1, -1, -0.2: path -3.2 at length 4, and with
  // penalty 0.5 and exponent 0.6: (-3.2 - 2.0) / 4^0.6 = -2.2634.
  const std::size_t A = 2;
  auto table = explicitTable({{{}, {-9, -9, -1, -9}}, {{A}, {-9, -9, -1, -9}}, {{A, A}, {-9, -9, -1, -9}},
                              {{A, A, A}, {-0.2f, -9, -9, -9}}},
                             {-9, -9, -9, -9});
  auto histories = runSearch(searchOptions(1, 0.6f, 0.5f, 3.f), {std::make_shared<FakeScorer>("F0", 1.f, 4, table)},
                             batchOfLengths({2}));
  auto r = resultOf(histories[0]);
  EXPECT_EQ(r.words, (std::vector<std::size_t>{A, A, A, EOS}));
  EXPECT_FLOAT_EQ(r.path, -3.2f);
  EXPECT_NEAR(r.normalized, -2.2634f, 5e-5f);
}

TEST(BeamSearch, EqualScoresKeepTheOrderOfTheHeapSelection) {
  // Beam 2 over </s> -5, a, b, c all -1 at the first step: the heap keeps b and a, in that order
  // (worked by hand through its build, selection and sort), so c is dropped although c would
  // end best. Then a </s> (-1) beats b </s> (-2).
  const std::size_t A = 2, B = 3, C = 4;
  auto table = explicitTable({{{}, {-5, -9, -1, -1, -1}},
                              {{A}, {-1, -9, -9, -9, -9}},
                              {{B}, {-2, -9, -9, -9, -9}},
                              {{C}, {0, -9, -9, -9, -9}}},
                             {-9, -9, -9, -9, -9});
  auto histories = runSearch(searchOptions(2, 0.f, 0.f, 3.f), {std::make_shared<FakeScorer>("F0", 1.f, 5, table)},
                             batchOfLengths({3}));
  auto top = histories[0]->top();
  EXPECT_EQ(std::get<0>(top), (Words{w(A), w(EOS)}));
  EXPECT_FLOAT_EQ(std::get<2>(top), -2.f);
  // a sat in slot 1 of the first beam, behind b.
  EXPECT_EQ(std::get<1>(top)->getPrevStateIndex(), 1u);
  EXPECT_EQ(std::get<1>(top)->getPrevHyp()->getWord(), w(A));
}

TEST(BeamSearch, LengthLimitRecordsEveryOpenHypothesis) {
  // No table ever prefers </s>. Factor 0 stops after the first word; factor 1 over a width of 2
  // after the second (the tested length counts the start beam).
  const std::size_t V = 6;
  auto table = explicitTable({}, {-7, -9, -1, -2, -3, -4});
  struct Case {
    float factor;
    std::vector<std::size_t> words;
    float path;
  };
  for(const auto& c : std::vector<Case>{{0.f, {2}, -1.f}, {1.f, {2, 2}, -2.f}, {2.f, {2, 2, 2, 2}, -4.f}}) {
    auto histories = runSearch(searchOptions(3, 0.f, 0.f, c.factor), {std::make_shared<FakeScorer>("F0", 1.f, V, table)},
                               batchOfLengths({2, 1}));
    auto r = resultOf(histories[0]);
    EXPECT_EQ(r.words, c.words) << c.factor;
    EXPECT_FLOAT_EQ(r.path, c.path);
    // All open hypotheses were recorded at the last step: three of them per step.
    EXPECT_EQ(histories[0]->nBestList(10).size(), 3u) << c.factor;
    EXPECT_EQ(histories[0]->size(), c.words.size() + 1);
    // The end-of-sentence-only source finished at once with score 0.
    auto eosOnly = resultOf(histories[1]);
    EXPECT_EQ(eosOnly.words, (std::vector<std::size_t>{EOS}));
    EXPECT_EQ(eosOnly.path, 0.f);
  }
}

TEST(BeamSearch, ScoreBreakdownHoldsUnweightedScoresPerScorer) {
  // Weights 0.7 and 0.3. First word: a = 0.7 * -1 + 0.3 * -3 = -1.6 loses to
  // b = 0.7 * -2 + 0.3 * -0.5 = -1.55; then </s> after b with -0.5 and -1.
  const std::size_t B = 3;
  auto first = explicitTable({{{}, {-4, -9, -1, -2}}, {{B}, {-0.5f, -9, -3, -3}}}, {-9, -9, -9, -9});
  auto second = explicitTable({{{}, {-4, -9, -3, -0.5f}}, {{B}, {-1, -9, -3, -3}}}, {-9, -9, -9, -9});
  auto options = searchOptions(1, 0.f, 0.f, 3.f);
  options->set("n-best", true);
  auto histories = runSearch(options,
                             {std::make_shared<FakeScorer>("F0", 0.7f, 4, first),
                              std::make_shared<FakeScorer>("F1", 0.3f, 4, second)},
                             batchOfLengths({2}));
  auto top = histories[0]->top();
  EXPECT_EQ(std::get<0>(top), (Words{w(B), w(EOS)}));
  EXPECT_EQ(std::get<1>(top)->getScoreBreakdown(), (std::vector<float>{-2.5f, -1.5f}));
  EXPECT_NEAR(std::get<1>(top)->getPathScore(), -1.55f + -0.65f, 1e-6f);
}

TEST(BeamSearch, EmptyBatchRunsNoStep) {
  auto scorer = std::make_shared<FakeScorer>("F0", 1.f, 4, explicitTable({}, {-1, -1, -1, -1}));
  auto sub = std::make_shared<data::SubBatch>(0, 0);
  auto batch = std::make_shared<data::CorpusBatch>(std::vector<std::shared_ptr<data::SubBatch>>{sub});
  EXPECT_TRUE(runSearch(searchOptions(4, 0.f, 0.f, 3.f), {scorer}, batch).empty());
}

TEST(BeamSearch, AllowedUnknownWordKeepsItsScore) {
  auto table = explicitTable({{{}, {-5, -0.1f, -1, -2}}}, {-0.1f, -9, -9, -9});
  auto options = searchOptions(1, 0.f, 0.f, 3.f);
  options->set("allow-unk", true);
  auto r = resultOf(runSearch(options, {std::make_shared<FakeScorer>("F0", 1.f, 4, table)}, batchOfLengths({2}))[0]);
  EXPECT_EQ(r.words, (std::vector<std::size_t>{UNK, EOS}));
  options->set("allow-unk", false);
  r = resultOf(runSearch(options, {std::make_shared<FakeScorer>("F0", 1.f, 4, table)}, batchOfLengths({2}))[0]);
  EXPECT_EQ(r.words, (std::vector<std::size_t>{2, EOS}));
}

TEST(BeamSearch, FactorGroupsExpandTheChosenLemmaInPlace) {
  // Lemmas the (with casing and word-boundary groups), </s>, <unk>. First step: the = -1 plus
  // the best casing (-0.2) and boundary (-0.1) score = -1.3 beats </s> = -3; then the casing and
  // boundary groups pick cn and wbn, adding 0 each (scores relative to their best). Second step:
  // </s> (-0.25, no groups) beats the (-5.3) and the suppressed <unk>.
  setThrowOnAbort();
  std::string dir = (std::filesystem::temp_directory_path() / "beam_search_factors_XXXXXX").string();
  ASSERT_NE(mkdtemp(&dir[0]), nullptr);
  std::string path = dir + "/factors.fsv";
  test::writeFile(path,
                  "_lemma\n\n_c\n_wb\n_c <-> _has_c\n_has_c\nci : _c\ncn : _c\nwb : _wb\nwbn : _wb\n"
                  "the : _lemma _has_c _has_wb\n</s> : _lemma\n<unk> : _lemma\n");
  auto vocab = std::make_shared<Vocab>(std::make_shared<Options>(), 1);
  testing::internal::CaptureStderr();
  vocab->load(path);
  testing::internal::GetCapturedStderr();
  auto factors = std::dynamic_pointer_cast<FactoredVocab>(vocab->impl());
  ASSERT_TRUE(factors);
  const std::size_t THE = 0, END = 1;
  auto lemmas = explicitTable({{{}, {-1, -3, -0.5f}}}, {-5, -0.25f, 0});
  auto scorer = std::make_shared<FakeScorer>("F0", 3, lemmas, factors,
                                             std::vector<std::vector<float>>{{-0.7f, -0.2f}, {-0.4f, -0.1f}});
  for(std::size_t beam : {1u, 2u}) {
    BeamSearch search(searchOptions(beam, 0.f, 0.f, 3.f), {scorer}, vocab);
    auto histories = search.search(newGraph(), batchOfLengths({3}));
    auto top = histories[0]->top();
    Words expected{factors->factors2word({THE, 1, 1}), factors->factors2word({END, FactoredVocab::FACTOR_INAPPLICABLE,
                                                                              FactoredVocab::FACTOR_INAPPLICABLE})};
    EXPECT_EQ(std::get<0>(top), expected) << beam;
    EXPECT_EQ(factors->word2string(std::get<0>(top)[0]), "the|cn|wbn");
    EXPECT_NEAR(std::get<1>(top)->getPathScore(), -1.3f - 0.25f, 1e-6f);
    // The groups replace the lemma's hypothesis: one beam per word, the start beam first.
    EXPECT_EQ(histories[0]->size(), 3u);
  }
  std::filesystem::remove_all(dir);
}

class HypothesisExpansion : public testing::Test {
protected:
  std::shared_ptr<FakeScorer> scorer = std::make_shared<FakeScorer>("F0", 1.f, 4, explicitTable({}, {-1, -1, -1, -1}));
  BeamSearch search{searchOptions(2, 0.f, 0.f, 3.f), {scorer}, targetVocab()};
  std::shared_ptr<data::CorpusBatch> batch = batchOfLengths({2, 3, 2});
  Beams beams{Beam(2, Hypothesis::New()), Beam(2, Hypothesis::New()), Beam(2, Hypothesis::New())};
  std::vector<bool> onlyEos = std::vector<bool>(3, false);
  std::vector<IndexType> map{0, 1, 2};

  Beams expand(const std::vector<std::uint32_t>& keys, const std::vector<float>& scores) {
    return search.toHyps(keys, scores, 2, 4, beams, {}, batch, nullptr, 0, onlyEos, map);
  }
};

TEST_F(HypothesisExpansion, KeysFillEachBeamUpToItsOldSize) {
  // Row 1, best first: (slot 1, word 3), (slot 0, word 2), then one key too many; an invalid
  // score never becomes a hypothesis.
  auto next = expand({1 * 8 + 1 * 4 + 3, 1 * 8 + 0 * 4 + 2, 1 * 8 + 2, 0 * 8 + 2, 0 * 8 + 3},
                     {-1.f, -2.f, -3.f, LOWEST, -4.f});
  ASSERT_EQ(next[1].size(), 2u);
  EXPECT_EQ(next[1][0]->getWord(), w(3));
  EXPECT_EQ(next[1][0]->getPrevStateIndex(), 1u);
  EXPECT_EQ(next[1][1]->getWord(), w(2));
  EXPECT_EQ(next[1][1]->getPathScore(), -2.f);
  ASSERT_EQ(next[0].size(), 1u);
  EXPECT_EQ(next[0][0]->getWord(), w(3));
  EXPECT_TRUE(next[2].empty());
}

TEST_F(HypothesisExpansion, FinishedEntriesCloseUpTheBatchRows) {
  // Entry 1 finishes: the map becomes [0, 1, 1] and row 1 then belongs to entry 2.
  Beams step{{Hypothesis::New(beams[0][0], w(2), 0, -1.f)},
             {Hypothesis::New(beams[1][0], w(EOS), 0, -1.f)},
             {Hypothesis::New(beams[2][0], w(3), 0, -1.f)}};
  auto remaining = search.removeFinished(step, map);
  EXPECT_EQ(map, (std::vector<IndexType>{0, 1, 1}));
  EXPECT_TRUE(remaining[1].empty());
  beams = {Beam(2, remaining[0][0]), Beam(), Beam(2, remaining[2][0])};
  auto next = expand({1 * 8 + 0 * 4 + 2}, {-2.f});
  ASSERT_EQ(next[2].size(), 1u);
  EXPECT_TRUE(next[1].empty());
}

TEST_F(HypothesisExpansion, KeysFromTheTensorAreRangeChecked) {
  struct Case {
    std::uint32_t key;
    float score;
    const char* message;
  };
  beams[0].resize(1);
  const std::vector<Case> cases = {
      {3 * 8 + 2, -1.f, "Out of bounds batch row"},  // row beyond the decoder batch
      {0 * 8 + 1 * 4 + 2, -1.f, "Out of bounds beamHypIdx??"},
      {0 * 8 + 2, -std::numeric_limits<float>::infinity(), "is lower than INVALID_PATH_SCORE"},
  };
  for(const auto& c : cases)
    EXPECT_NE(abortMessage([&] { expand({c.key}, {c.score}); }).find(c.message), std::string::npos) << c.message;
  map = {0, 5, 2};
  EXPECT_NE(abortMessage([&] { expand({2}, {-1.f}); }).find("beyond the batch"), std::string::npos);
}

TEST_F(HypothesisExpansion, AlignmentTakesTheRealSourcePositions) {
  // Attention [slot, position, row] over width 3 and three rows; entry 0 has two real positions.
  std::vector<float> attention(2 * 3 * 3);
  std::iota(attention.begin(), attention.end(), 0.f);
  auto a = BeamSearch::hypothesisAlignment(attention, batch, 1, 0, 0, 3);
  EXPECT_EQ(a, (std::vector<float>{(1 * 3 + 0) * 3 + 0, (1 * 3 + 1) * 3 + 0}));
  auto b = BeamSearch::hypothesisAlignment(attention, batch, 0, 2, 1, 3);
  EXPECT_EQ(b, (std::vector<float>{2, 5, 8}));
  attention.resize(10);
  EXPECT_NE(abortMessage([&] { BeamSearch::hypothesisAlignment(attention, batch, 1, 2, 1, 3); }).find("missing"),
            std::string::npos);
}

}  // namespace
}  // namespace valtren
