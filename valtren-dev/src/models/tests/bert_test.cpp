// BERT models built by the factory and run on small batches: heads, labels, masked rows,
// sentence-type embeddings and the refused inputs.

#include "model_test_support.h"
#include "data/vocab_base.h"
#include "models/bert.h"

#include <set>

namespace valtren {
namespace {

using namespace modeltest;

// </s> 0, <unk> 1, [CLS] 2, [SEP] 3, [MASK] 4, then w5 .. w19.
constexpr unsigned kCls = 2, kSep = 3, kVocab = 20;

std::shared_ptr<const Vocab> bertVocab() {
  // The vocabulary is built on the first call and shared by every later one. The process id in the
  // file name keeps test processes running side by side from writing over each other's file.
  static std::shared_ptr<const Vocab> vocab = [] {
    auto path = fs::temp_directory_path() / ("bert_test_" + std::to_string(getpid()) + ".yml");
    {
      // The stream lives in its own block so that it is flushed and closed before load() reads the
      // path.
      std::ofstream out(path);
      out << "</s>: 0\n<unk>: 1\n\"[CLS]\": 2\n\"[SEP]\": 3\n\"[MASK]\": 4\n";
      for(unsigned i = 5; i < kVocab; ++i)
        out << "w" << i << ": " << i << "\n";
    }
    auto v = std::make_shared<Vocab>(std::make_shared<Options>(), 0);
    v->load(path.string());
    fs::remove(path);
    return v;
  }();
  return vocab;
}

// Two sentences of three segments, and one label per sentence.
std::shared_ptr<data::CorpusBatch> bertInput() {
  // A segment runs up to and including its [SEP]. Row 0 splits into {CLS 7 8 SEP}, {9 SEP} and {10
  // 0}, giving types 0 0 0 0 1 1 2 2; row 1 gives 0 0 0 1 1 1 1 2.
  std::vector<std::vector<unsigned>> words = {{kCls, 7, 8, kSep, 9, kSep, 10, 0}, {kCls, 11, kSep, 12, 13, 14, kSep, 0}};
  auto sub = std::make_shared<data::SubBatch>(2, 8, bertVocab());
  for(std::size_t k = 0; k < 2; ++k)
    for(std::size_t i = 0; i < 8; ++i) {
      sub->indices()[sub->locate(k, i)] = Word::fromWordIndex(words[k][i]);
      // Every position is marked as real, the closing 0 included, so both rows are a full 8 long.
      sub->mask()[sub->locate(k, i)] = 1.f;
    }
  // The labels form a second stream of width 1, wrapped as words like the first. Sentence 0 has
  // label 1 and sentence 1 has label 0.
  auto labels = std::make_shared<data::SubBatch>(2, 1);
  labels->indices() = {Word::fromWordIndex(1), Word::fromWordIndex(0)};
  labels->mask() = {1.f, 1.f};
  return std::make_shared<data::CorpusBatch>(std::vector<std::shared_ptr<data::SubBatch>>{sub, labels});
}

std::shared_ptr<Options> bertOptions(const std::string& type, const std::string& extra = "") {
  auto options = loadModel("tiny").options;
  // dim-vocabs must agree with the inputs: 20 words as in kVocab, and 2 labels. `extra` goes last
  // and has to be whole YAML lines; the tanh case below repeats a key set here and relies on the
  // later value.
  options->parse("type: " + type + "\ndim-vocabs: [20, 2]\nbert-type-vocab-size: 3\nbert-masking-fraction: 0.5\n"
                 "bert-mask-symbol: '[MASK]'\nbert-sep-symbol: '[SEP]'\nbert-class-symbol: '[CLS]'\n"
                 "transformer-ffn-activation: gelu\ntied-embeddings-all: true\n" + extra);
  return options;
}

std::shared_ptr<BertEncoderClassifier> bertModel(const std::string& type, const std::string& extra = "") {
  // The cast yields null if the factory returns another type, which is why the factory test
  // asserts the pointer before using it.
  return std::dynamic_pointer_cast<BertEncoderClassifier>(
      models::createModelFromOptions(bertOptions(type, extra), models::usage::raw));
}

TEST(Bert, FactoryAssemblesTheHeadsInOrder) {
  auto bert = bertModel("bert");
  ASSERT_TRUE(bert);
  ASSERT_EQ(bert->encoders().size(), 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<BertEncoder>(bert->encoders()[0]));
  // The order matters to callers: apply() returns one state per head in this order, so states[0]
  // is the masked LM and states[1] the next-sentence head in the pretraining test.
  ASSERT_EQ(bert->classifiers().size(), 2u);
  EXPECT_TRUE(std::dynamic_pointer_cast<BertMaskedLM>(bert->classifiers()[0]));
  EXPECT_EQ(bert->classifiers()[0]->prefix(), "masked-lm");
  EXPECT_EQ(bert->classifiers()[0]->batchIndex(), 0u);
  EXPECT_TRUE(std::dynamic_pointer_cast<BertClassifier>(bert->classifiers()[1]));
  EXPECT_EQ(bert->classifiers()[1]->prefix(), "next-sentence");
  EXPECT_EQ(YAML::Load(bert->modelConfigAsYaml())["type"].as<std::string>(), "bert");

  auto classifier = bertModel("bert-classifier");
  ASSERT_TRUE(classifier);
  ASSERT_EQ(classifier->classifiers().size(), 1u);
  EXPECT_EQ(classifier->classifiers()[0]->prefix(), "classifier");
  // The fine-tuning model has a single head, yet it still takes its targets from stream 1, the
  // labels, and not from the words in stream 0.
  EXPECT_EQ(classifier->classifiers()[0]->batchIndex(), 1u);
}

TEST(Bert, PretrainingScoresTheMaskedWordsAndTheNextSentence) {
  auto model = bertModel("bert");
  auto graph = newGraph();
  auto batch = bertInput();
  // The words are copied before apply(), so the comparison below holds even if masking changes the
  // batch's own indices.
  Words before = batch->front()->indices();
  auto states = model->apply(graph, batch);
  ASSERT_EQ(states.size(), 2u);
  graph->forward();
  // 8 maskable tokens (the padding is end-of-sentence) at a fraction of 0.5; the masked words
  // are the ones that stood there.
  const Words& targets = states[0]->getTargetWords();
  ASSERT_EQ(targets.size(), 4u);
  // Only indices from 5 up are plain words. A target outside this set would be a special symbol,
  // such as the 4 of [MASK], put in place of the word it covers. The check is on membership, not
  // on position.
  std::set<unsigned> plain;
  for(Word w : before)
    if(w.toWordIndex() >= 5)
      plain.insert(w.toWordIndex());
  for(Word w : targets)
    EXPECT_TRUE(plain.count(w.toWordIndex())) << w.toWordIndex();
  EXPECT_EQ(states[0]->getLogProbs()->shape(), Shape({4, 20}));
  // One position (the class symbol) of both sentences, two labels.
  Shape sentenceScores = states[1]->getLogProbs()->shape();
  // 1 position x 2 sentences x 2 labels makes 4 scores. Counting axes from the end, -2 is the
  // sentence and -3 the position, whatever leading axes there are.
  EXPECT_EQ(sentenceScores.elements(), 4);
  EXPECT_EQ(sentenceScores[-2], 2);
  EXPECT_EQ(sentenceScores[-3], 1);
  EXPECT_EQ(states[1]->getTargetWords(), batch->back()->indices());
  auto params = graph->params()->getMap();
  // One row for each of the 3 sentence types, as wide as the model's 32-wide embeddings, since the
  // two are added together.
  EXPECT_EQ(params.at("Wtype")->shape(), Shape({3, 32}));
  EXPECT_TRUE(params.count("masked-lm_ff_ln_scale"));
  EXPECT_TRUE(params.count("next-sentence_ff_logit_l1_W"));
  EXPECT_FALSE(params.count("masked-lm_ff_logit_l2_Wt"));  // tied to the word embeddings
}

TEST(Bert, FixedSentenceTypesCoverTheWholeTypeVocabulary) {
  // Three segments with three types: the fixed table must have a row for type 2.
  auto model = bertModel("bert-classifier", "bert-train-type-embeddings: false\n");
  auto graph = newGraph();
  auto states = model->apply(graph, bertInput());
  graph->forward();
  ASSERT_EQ(states.size(), 1u);
  for(float v : values(states[0]->getLogProbs()))
    EXPECT_FALSE(std::isnan(v));
  // With training of the type embeddings switched off, no parameter may be created for them.
  EXPECT_FALSE(graph->params()->getMap().count("Wtype"));

  BertEncoder encoder(graph, bertOptions("bert-classifier"));
  auto bertBatch = data::createBertBatch(*bertInput(), "[SEP]", "[CLS]", 3);
  // The input is all zeros, so any difference between rows of the result comes from the sentence
  // types alone. The axes are 8 positions, 2 sentences and a width of 4.
  Expr zeros = graph->constant({8, 2, 4}, inits::fromValue(0.f));
  Expr signal = encoder.addSentenceEmbeddings(zeros, bertBatch, false);
  graph->forward();
  auto v = values(signal);
  // Values lie position by position, then by sentence, 4 to a row: row(4, 0) starts at (4 x 2 + 0)
  // x 4 = 32 and ends before 36.
  auto row = [&](int position, int sentence) {
    return std::vector<float>(v.begin() + (position * 2 + sentence) * 4, v.begin() + (position * 2 + sentence + 1) * 4);
  };
  // Sentence 0: types 0 0 0 0 1 1 2 2.
  EXPECT_EQ(row(0, 0), row(3, 0));
  EXPECT_EQ(row(4, 0), row(5, 0));
  // Equal rows within a type would also pass if nothing were added at all; these three comparisons
  // demand that the types 0, 1 and 2 differ pairwise.
  EXPECT_NE(row(0, 0), row(4, 0));
  EXPECT_NE(row(4, 0), row(6, 0));
  EXPECT_NE(row(0, 0), row(6, 0));
}

// Each case holds a call that must abort and the exact message expected. The calls capture the
// graph by reference and run only in the loop at the end.
TEST(Bert, RefusedInputs) {
  auto graph = newGraph();
  struct Case {
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {[&] { BertEncoder(graph, bertOptions("bert")).build(graph, bertInput()); },
       "Batch must be BertBatch for BERT training or fine-tuning"},
      {[&] {
         std::mt19937 engine(3);
         auto b = std::make_shared<data::BertBatch>(*bertInput(), engine, 0.5f, "[MASK]", "[SEP]", "[CLS]", 2);
         // The encoder state is made by hand, 8 positions x 2 sentences x 32, so the head can be
         // reached without running an encoder.
         auto state = std::make_shared<EncoderState>(graph->constant({8, 2, 32}, inits::fromValue(0.5f)), nullptr, b);
         BertMaskedLM(graph, bertOptions("bert", "transformer-ffn-activation: tanh\n")).apply(graph, b, {state});
       },
       "Activation function tanh not supported in BERT masked LM"},
      {[&] {
         auto model = bertModel("bert");
         // The type is changed after construction because the factory has to build a valid "bert"
         // first; the name is then refused in apply().
         model->getOptions()->set("type", std::string("bert-x"));
         model->apply(graph, bertInput());
       },
       "Unknown BERT-style model: bert-x"},
      {[&] { BertMaskedLM(graph, bertOptions("bert")).apply(graph, bertInput(), {}); },
       "Batch must be BertBatch for BERT training"},
      {[&] {
         // The batch is of the right kind here, so the empty list of encoder states is what gets
         // refused. The masked LM case above passes an empty list too, but stops earlier at its
         // plain batch.
         auto b = data::createBertBatch(*bertInput(), "[SEP]", "[CLS]", 2);
         BertClassifier(graph, bertOptions("bert")).apply(graph, b, {});
       },
       "Currently we only support a single encoder BERT model"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(abortMessage(c.call), c.message);
}

}  // namespace
}  // namespace valtren
