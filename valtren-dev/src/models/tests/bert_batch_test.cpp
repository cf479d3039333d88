/*
 * Checks how BERT batches are prepared: which words are masked and by what, how positions are
 * numbered by sentence, and which missing symbols abort. The helpers write a small vocabulary and
 * build batches from word ids, so expected values can be worked out from the ids alone. Masking
 * works on the sub-batch in place, so the tests compare against the id vectors the batches were
 * built from. Fixed random seeds keep the counts repeatable.
 */
#include "model_test_support.h"
#include "data/vocab_base.h"
#include "models/bert_batch.h"

#include <set>

namespace valtren {
namespace {

using namespace modeltest;
using data::BertBatch;

// </s> 0, <unk> 1, [CLS] 2, [SEP] 3, [MASK] 4, then plain words w5 .. w39.
constexpr unsigned kEos = 0, kCls = 2, kSep = 3, kMask = 4, kVocabSize = 40;

// Loaded once and shared, since the static is initialised by the first call only.
std::shared_ptr<const Vocab> testVocab() {
  static std::shared_ptr<const Vocab> vocab = [] {
    // The process id keeps test processes running at the same time from overwriting or removing
    // each other's file.
    auto path = fs::temp_directory_path() / ("bert_batch_test_" + std::to_string(getpid()) + ".yml");
    {
      // The inner block closes the stream, so the whole file is written before load() reads it.
      std::ofstream out(path);
      // The bracketed symbols are quoted because a bare [ would open a list in YAML.
      out << "</s>: 0\n<unk>: 1\n\"[CLS]\": 2\n\"[SEP]\": 3\n\"[MASK]\": 4\n";
      for(unsigned i = 5; i < kVocabSize; ++i)
        out << "w" << i << ": " << i << "\n";
    }
    auto v = std::make_shared<Vocab>(std::make_shared<Options>(), 0);
    v->load(path.string());
    fs::remove(path);
    return v;
  }();
  return vocab;
}

// Sentences of word ids, position-major, shorter ones padded with </s>.
data::CorpusBatch batchOf(const std::vector<std::vector<unsigned>>& sentences) {
  std::size_t width = 0;
  for(const auto& s : sentences)
    width = std::max(width, s.size());
  auto sub = std::make_shared<data::SubBatch>(sentences.size(), width, testVocab());
  for(std::size_t k = 0; k < sentences.size(); ++k)
    for(std::size_t i = 0; i < sentences[k].size(); ++i) {
      sub->indices()[sub->locate(k, i)] = Word::fromWordIndex(sentences[k][i]);
      // Only real words get mask 1, which tells a sentence's own </s> from the padding that uses
      // the same id.
      sub->mask()[sub->locate(k, i)] = 1.f;
    }
  return data::CorpusBatch({sub});
}

// [CLS] w.. [SEP] </s>: n maskable words among three that never are.
std::vector<unsigned> sentenceWith(std::size_t n) {
  std::vector<unsigned> s = {kCls};
  // The remainder keeps ids within 5 to 39, so longer sentences repeat words: the 36th word is w5
  // again.
  for(std::size_t i = 0; i < n; ++i)
    s.push_back(5 + static_cast<unsigned>(i % (kVocabSize - 5)));
  s.push_back(kSep);
  s.push_back(kEos);
  return s;
}

// The expected counts round the share up: 41 x 0.15 is 6.15 and gives 7, while 20 x 0.15f rounds
// to exactly 3 in single precision and stays 3.
TEST(BertBatch, MasksTheSinglePrecisionShareOfTheCandidatesOnce) {
  struct Case {
    std::size_t candidates;
    float fraction;
    std::size_t masked;
  };
  // 0.15f x 100 is slightly above 15 in single precision; above 1 every candidate once.
  for(const Case& c : std::vector<Case>{{20, 0.15f, 3}, {41, 0.15f, 7}, {100, 0.15f, 16}, {20, 0.f, 0},
                                        {12, 1.f, 12}, {12, 2.5f, 12}}) {
    auto sentence = sentenceWith(c.candidates);
    auto plain = batchOf({sentence});
    std::mt19937 engine(7);
    BertBatch bert(plain, engine, c.fraction, "[MASK]", "[SEP]", "[CLS]", 2);
    const auto& positions = bert.maskedPositions();
    ASSERT_EQ(positions.size(), c.masked) << c.candidates << " " << c.fraction;
    ASSERT_EQ(bert.maskedWords().size(), c.masked);
    // Duplicates would collapse in the set, so equal sizes show that no position was chosen twice.
    std::set<int> distinct(positions.begin(), positions.end());
    EXPECT_EQ(distinct.size(), positions.size());
    const Words& now = bert.front()->indices();
    for(std::size_t m = 0; m < positions.size(); ++m) {
      int p = positions[m];
      ASSERT_GE(p, 1);
      ASSERT_LE(p, static_cast<int>(c.candidates));  // never [CLS], [SEP] or </s>
      EXPECT_EQ(bert.maskedWords()[m].toWordIndex(), sentence[p]);  // the word before replacement
    }
    // The batch shares its sub-batch: the masking shows through the batch it was made from.
    EXPECT_EQ(plain.front().get(), bert.front().get());
    // Positions that were not chosen must still hold their first word, including the separator and
    // </s> at the end.
    for(std::size_t p = 0; p < sentence.size(); ++p) {
      if(!distinct.count(static_cast<int>(p))) {
        EXPECT_EQ(now[p].toWordIndex(), sentence[p]);
      }
    }
    EXPECT_EQ(now[0].toWordIndex(), kCls);
  }
}

TEST(BertBatch, ReplacementsAreMostlyTheMaskAndNeverAProtectedWord) {
  std::mt19937 engine(11);
  std::size_t masks = 0, kept = 0, random = 0, total = 0;
  for(int round = 0; round < 40; ++round) {
    auto sentence = sentenceWith(50);
    auto plain = batchOf({sentence});
    // A fraction of 1 makes each of the 50 words a draw, so no round is wasted on unmasked
    // positions.
    BertBatch bert(plain, engine, 1.f, "[MASK]", "[SEP]", "[CLS]", 2);
    const Words& now = bert.front()->indices();
    for(int p : bert.maskedPositions()) {
      unsigned w = now[p].toWordIndex();
      ASSERT_TRUE(w != kCls && w != kSep && w != kEos) << w;
      if(w == kMask)
        ++masks;
      else if(w == sentence[p])
        ++kept;  // includes a random draw of the same word, rare
      else
        ++random;
      ++total;
    }
  }
  // 2000 draws: about 80, 10 and 10 percent.
  EXPECT_NEAR(static_cast<double>(masks) / total, 0.8, 0.04);
  EXPECT_NEAR(static_cast<double>(kept) / total, 0.1, 0.03);
  EXPECT_NEAR(static_cast<double>(random) / total, 0.1, 0.03);
}

TEST(BertBatch, SentenceIndicesCountSeparatorsUpToTheTypeVocabulary) {
  // [CLS] a b [SEP] c [SEP], then padding.
  std::vector<unsigned> s = {kCls, 7, 8, kSep, 9, kSep, 0, 0};
  auto shortOne = std::vector<unsigned>{kCls, 7, kSep, 9};
  struct Case {
    int types;
    std::vector<int> first;
  };
  // The index rises after a separator, not on it, and stops at types - 1: the second [SEP] leads
  // to 2 with three types but leaves the index at 1 with two.
  for(const Case& c : std::vector<Case>{{2, {0, 0, 0, 0, 1, 1, 1, 1}}, {3, {0, 0, 0, 0, 1, 1, 2, 2}}}) {
    auto batch = batchOf({s, shortOne});
    auto bert = data::createBertBatch(batch, "[SEP]", "[CLS]", c.types);
    const auto& idx = bert->sentenceIndices();
    ASSERT_EQ(idx.size(), 16u);
    std::vector<int> first, second;
    for(std::size_t i = 0; i < 8; ++i) {
      // Entries are position-major: with two sentences, position i of sentence k is at i * 2 + k.
      first.push_back(idx[i * 2]);
      second.push_back(idx[i * 2 + 1]);
    }
    EXPECT_EQ(first, c.first) << c.types;
    // This sentence has one separator, so both type counts agree, and its padding carries on with
    // index 1.
    EXPECT_EQ(second, (std::vector<int>{0, 0, 0, 1, 1, 1, 1, 1})) << c.types;
    EXPECT_TRUE(bert->maskedPositions().empty());
  }
  // One sentence: entry i is position i.
  auto one = data::createBertBatch(batchOf({s}), "[SEP]", "[CLS]", 2);
  EXPECT_EQ(one->sentenceIndices(), (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 1}));
}

TEST(BertBatch, SymbolsMissingFromTheVocabularyAreRefused) {
  auto batch = batchOf({sentenceWith(4)});
  std::mt19937 engine(1);
  auto pretraining = [&](const char* mask, const char* sep, const char* cls) {
    return abortMessage([&] { BertBatch(batch, engine, 0.15f, mask, sep, cls, 2); });
  };
  EXPECT_EQ(pretraining("<mask>", "[SEP]", "[CLS]"), "BERT masking symbol <mask> not found in vocabulary");
  // Two symbols are missing here, and the message shows that the separator is checked before the
  // class symbol.
  EXPECT_EQ(pretraining("[MASK]", "<sep>", "<cls>"), "BERT separator symbol <sep> not found in vocabulary");
  EXPECT_EQ(pretraining("[MASK]", "[SEP]", "<cls>"), "BERT class symbol <cls> not found in vocabulary");
  EXPECT_EQ(abortMessage([&] { data::createBertBatch(batch, "<sep>", "[CLS]", 2); }),
            "BERT separator symbol <sep> not found in vocabulary");
  // Inference never looks the class symbol up.
  EXPECT_EQ(abortMessage([&] { data::createBertBatch(batch, "[SEP]", "<cls>", 2); }), "");
}

}  // namespace
}  // namespace valtren
