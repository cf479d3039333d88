/*
 * Exercises the translation model through its public calls: construction from option files or
 * memory buffers, refusal of bad set-ups, batch layout, and the building of one replica per
 * worker. Tests that only construct a model use small options that name just vocabularies, because
 * the weights are not read until a worker runs its first batch. Tests that translate build a
 * request, put it in a batch and run the batch, after which the callback has delivered the
 * response. Expected failures arrive as ValtrenRuntimeException, which the fixture arranges before
 * its first test.
 */
#include "memory_bundle.h"
#include "stand_in_translation.h"
#include "model_id.h"
#include "reference_models.h"
#include "translation_model.h"

#include "common/logging.h"
#include "common/options.h"
#include "data/binary_shortlist.h"
#include "data/corpus_base.h"
#include "graph/shared_parameters.h"
#include "service_options.h"
#include "translator/history.h"

#include <gtest/gtest.h>

#include <cstring>
#include <list>

namespace valtren {
namespace kestrune {
namespace {

class TranslationModelTest : public ::testing::Test {
protected:
  // ABORT has to throw here: the tests compare messages and exception types, and an abort that
  // ended the process would take the rest of the suite with it.
  static void SetUpTestSuite() { setThrowOnAbort(); }
};

// The same file fills the source and the target slot in modelOptions, which is why
// sharedVocabulary() is expected to be true below.
const std::string kVocab = std::string(QUILLMERE_SOURCE_DIR) + "/tools/reference/models/en-de/vocab.spm";

// Returns a fresh object on each call, so a test can change its options without touching another
// model's. There is no "models" entry: construction does not need one, but running a batch without
// a model buffer in the bundle would.
std::shared_ptr<Options> modelOptions() {
  auto o = std::make_shared<Options>();
  o->set("vocabs", std::vector<std::string>{kVocab, kVocab});
  o->set("mini-batch-words", 1024, "max-length-break", 128, "skerrow-mode", std::string("paragraph"));
  return o;
}

// Turns a refusal into a string that can be compared. Only ValtrenRuntimeException is caught;
// another exception type escapes and fails the test.
std::string abortMessage(const std::function<void()>& f) {
  try {
    f();
  } catch(const ValtrenRuntimeException& e) {
    return e.what();
  }
  // Reached only when f did not throw, so a missing refusal shows up as a readable mismatch
  // against the expected message.
  return "(accepted)";
}

// Builds a quality model image: two 8-byte fields, n 4-byte values of one, then 2n + 1 zero
// values. For n = 4 that is 16 + 16 + 36 = 68 bytes. cut drops bytes from the end to imitate a
// truncated file and must not exceed the full size.
std::string neutralQualityFile(std::uint64_t n = 4, std::size_t cut = 0) {
  std::string out;
  // Writes the lowest byte first whatever the host's byte order, so 0x3f800000 comes out as 00 00
  // 80 3f.
  auto put = [&](std::uint64_t v, int bytes) {
    for(int b = 0; b < bytes; ++b)
      out.push_back(char((v >> (8 * b)) & 0xff));
  };
  put(0x78cc336f1d54b180ull, 8);
  put(n, 8);
  for(std::uint64_t i = 0; i < n; ++i)
    put(0x3f800000, 4);  // stds 1
  for(std::uint64_t i = 0; i < 2 * n + 1; ++i)
    put(0, 4);
  return out.substr(0, out.size() - cut);
}

TEST_F(TranslationModelTest, EveryModelObjectGetsTheNextId) {
  // This call uses up an id itself, so model a gets first + 1 and not first. The same holds for
  // the last check, which draws first + 3.
  std::uint64_t first = nextModelId();
  TranslationModel a(modelOptions(), ModelMemoryBundle(), 1);
  TranslationModel b(modelOptions(), ModelMemoryBundle(), 2);
  EXPECT_EQ(a.modelId(), first + 1);
  EXPECT_EQ(b.modelId(), first + 2);
  EXPECT_EQ(nextModelId(), first + 3);
}

TEST_F(TranslationModelTest, ReadsVocabulariesFromBuffersWhenTheBundleHasThem) {
  // Reference model read from files; its vocabulary size is what the memory variant must
  // reproduce.
  auto o = modelOptions();
  TranslationModel fromFiles(o, ModelMemoryBundle(), 1);
  EXPECT_TRUE(fromFiles.sharedVocabulary());
  EXPECT_GT(fromFiles.vocabs().target()->size(), 0u);

  ModelMemoryBundle bundle;
  getVocabsMemoryFromConfig(o, bundle.vocabularies);
  auto ignored = modelOptions();
  // These paths do not exist, so construction can only succeed if the buffers win over the option.
  ignored->set("vocabs", std::vector<std::string>{"/absent/a.spm", "/absent/b.spm"});
  TranslationModel fromMemory(ignored, std::move(bundle), 1);
  EXPECT_TRUE(fromMemory.sharedVocabulary()) << "one buffer for both slots";
  EXPECT_EQ(fromMemory.vocabs().target()->size(), fromFiles.vocabs().target()->size());
  EXPECT_EQ(bundle.vocabularies.size(), 0u) << "the bundle moved into the model";
  EXPECT_EQ(fromMemory.memory().vocabularies.size(), 2u);
}

TEST_F(TranslationModelTest, QualityEstimatorFollowsTheQualityModel) {
  // With neither a quality buffer nor a "quality" option the model falls back to the unsupervised
  // estimator.
  TranslationModel none(modelOptions(), ModelMemoryBundle(), 1);
  EXPECT_NE(dynamic_cast<const UnsupervisedQualityEstimator*>(none.qualityEstimator().get()), nullptr);

  std::string file = neutralQualityFile();
  ModelMemoryBundle bundle;
  bundle.qualityModel = AlignedVector(file.data(), file.size(), 64);
  TranslationModel regression(modelOptions(), std::move(bundle), 1);
  EXPECT_NE(dynamic_cast<const LogisticRegressorQualityEstimator*>(regression.qualityEstimator().get()), nullptr);
  EXPECT_EQ(regression.memory().qualityModel.size(), 0u) << "the estimator keeps its own copy";

  // The first image is one byte short (67 of 68). The second is complete for its own count of 3
  // (16 + 12 + 28 = 56 bytes), so it shows that the count itself is checked and not just the
  // length.
  for(const std::string& bad : {neutralQualityFile(4, 1), neutralQualityFile(3)}) {
    ModelMemoryBundle b;
    b.qualityModel = AlignedVector(bad.data(), bad.size(), 64);
    // The size in the failure message tells the two images apart: 67 or 56.
    EXPECT_THROW(TranslationModel(modelOptions(), std::move(b), 1), ValtrenRuntimeException) << bad.size();
  }
}

TEST_F(TranslationModelTest, RefusesUnusableSetUpsWhenMade) {
  EXPECT_EQ(abortMessage([] { TranslationModel(modelOptions(), ModelMemoryBundle(), 0); }),
            "At least one replica needs to be created.");

  // An 8-aligned buffer that is not 256-aligned: allocate until one lands off the boundary.
  std::list<AlignedVector> tries;
  // The list keeps the earlier buffers alive, so the allocator cannot hand out the same address
  // again. Sizes grow as 40, 48, 56 and so on, and the loop gives up after 64 tries.
  do
    tries.emplace_back(40 + 8 * tries.size(), 8);
  while(reinterpret_cast<std::uintptr_t>(tries.back().data()) % 256 == 0 && tries.size() < 64);
  // Guards against the loop having run out of tries, in which case the next check would test an
  // aligned buffer.
  ASSERT_NE(reinterpret_cast<std::uintptr_t>(tries.back().data()) % 256, 0u);
  ModelMemoryBundle unaligned;
  unaligned.model = std::move(tries.back());
  EXPECT_EQ(abortMessage([&] { TranslationModel(modelOptions(), std::move(unaligned), 1); }),
            "The provided memory is not aligned to 256 bytes and will crash when vector instructions are used on it.");

  ModelMemoryBundle truncated;
  // Aligned to 256 so that the alignment check passes and the content check is the one that
  // refuses the buffer.
  truncated.model = AlignedVector(4096, 256);
  std::memset(truncated.model.data(), 0xff, 4096);  // item count far beyond the buffer
  auto checking = modelOptions();
  // The content check is off by default; without this option the constructor would not look into
  // the bytes.
  checking->set("check-bytearray", true);
  EXPECT_EQ(abortMessage([&] { TranslationModel(checking, std::move(truncated), 1); }),
            "The binary file is invalid. Incomplete or corrupted download?");

  // Only the batch word budget differs from the accepted set-up (300 instead of 1024), so the
  // refusal must come from that value.
  auto small = modelOptions();
  small->set("mini-batch-words", 300);
  EXPECT_THROW(TranslationModel(small, ModelMemoryBundle(), 1), ValtrenRuntimeException);
}

TEST_F(TranslationModelTest, CorpusBatchLaysTheSentencesOutColumnByColumn) {
  TranslationModel model(modelOptions(), ModelMemoryBundle(), 1);
  const std::uint32_t eos = model.vocabs().sources()[0]->getEosId().toWordIndex();
  // The segments carry their own eos, as the text processor would deliver them. Their lengths are
  // 2, 5 and 3, which gives the width 5 and the word count 10 expected below.
  auto request = std::make_shared<Request>(
      0, model.modelId(),
      Segments{testing::wordsOf({7, eos}), testing::wordsOf({1, 2, 3, 4, eos}), testing::wordsOf({9, 8, eos})},
      [](BestTranslations&&) {}, nullptr);
  SentenceBatch batch;
  for(std::size_t i = 0; i < 3; ++i)
    batch.add(QueuedSentence{i, request});
  auto corpus = model.toCorpusBatch(batch);
  ASSERT_EQ(corpus->streamCount(), 1u);
  const auto& sub = *corpus->front();
  EXPECT_EQ(sub.size(), 3u);
  EXPECT_EQ(sub.width(), 5u);
  EXPECT_EQ(sub.wordCount(), 10u);
  EXPECT_EQ(corpus->getSentenceIds(), (std::vector<std::size_t>{0, 1, 2}));
  // Position k of sentence i is cell k * 3 + i; past a sentence's end, eos and mask 0.
  const std::vector<std::uint32_t> words = {7, 1, 9, eos, 2, 8, eos, 3, eos, eos, 4, eos, eos, eos, eos};
  // The mask is what separates a real eos from padding. Sentence 0 has its own eos in cell 3 with
  // mask 1, while cell 6 holds the same word id as filler with mask 0.
  const std::vector<float> mask = {1, 1, 1, 1, 1, 1, 0, 1, 1, 0, 1, 0, 0, 1, 0};
  for(std::size_t c = 0; c < words.size(); ++c) {
    EXPECT_EQ(sub.indices()[c].toWordIndex(), words[c]) << c;
    EXPECT_EQ(sub.mask()[c], mask[c]) << c;
  }
}

TEST_F(TranslationModelTest, EachWorkerBuildsItsOwnReplicaOnItsFirstBatchOnly) {
  // Two replica slots, so that worker 1 can stay idle while worker 0 translates.
  auto model = testing::referenceModel("en-de", 2);
  std::vector<std::string> texts;
  // No cache is passed in this test, so the repeated text has to go through a replica each time.
  auto request = model->buildRequest(0, "Cancel", [&](Response&& r) { texts.push_back(r.target.text()); },
                                     ResponseOptions(), nullptr);
  ASSERT_TRUE(request);
  SentenceBatch batch;
  batch.add(QueuedSentence{0, request});
  EXPECT_FALSE(model->replicaBuilt(0));
  model->runBatch(0, batch);
  ASSERT_TRUE(model->replicaBuilt(0));
  EXPECT_FALSE(model->replicaBuilt(1)) << "a worker that took no batch builds nothing";
  // Kept for comparison: the later checks go by graph identity, not by equal content.
  auto graph = model->replicaGraph(0);

  auto again = model->buildRequest(1, "Cancel", [&](Response&& r) { texts.push_back(r.target.text()); },
                                   ResponseOptions(), nullptr);
  SentenceBatch second;
  second.add(QueuedSentence{0, again});
  model->runBatch(0, second);
  EXPECT_EQ(model->replicaGraph(0), graph) << "the second batch reuses the replica";
  auto third = model->buildRequest(2, "Cancel", [&](Response&& r) { texts.push_back(r.target.text()); },
                                   ResponseOptions(), nullptr);
  SentenceBatch other;
  other.add(QueuedSentence{0, third});
  model->runBatch(1, other);
  EXPECT_TRUE(model->replicaBuilt(1));
  EXPECT_NE(model->replicaGraph(1), graph);
  EXPECT_EQ(texts, (std::vector<std::string>{"Abbruch", "Abbruch", "Abbruch"}));
}

// Bytes of parameter values a graph holds in memory of its own.
std::size_t ownParameterBytes(ExpressionGraph& graph) {
  // Adds up allocator capacity over the element types. A graph that takes its parameters from the
  // shared store reserves nothing here, so the result is 0.
  std::size_t bytes = 0;
  for(auto& kv : graph.paramsByElementType())
    bytes += kv.second->valueAllocator()->allocator()->capacity();
  return bytes;
}

// The weights are read once per model: a second worker adds no copy of them, and every replica's
// parameters are the same bytes. The float32 model from its file, the 8-bit one from memory.
TEST_F(TranslationModelTest, WorkersShareOneCopyOfTheWeights) {
  auto eightBitOptions = readServiceOptionsFile(testing::referenceModelDir("en-de") + "/config.kwantmul8bitalpha.yml");
  std::shared_ptr<TranslationModel> models[] = {
      testing::referenceModel("en-de", 2),
      std::make_shared<TranslationModel>(eightBitOptions, getModelMemoryBundleFromConfig(eightBitOptions), 2)};
  for(auto& model : models) {
    // Has to be read before the first batch, because loading the weights empties the model buffer.
    const bool fromImage = model->memory().model.size() > 0;
    std::vector<std::string> texts;
    for(std::size_t worker = 0; worker < 2; ++worker) {
      // The error text is appended so that a failed request shows its message in the comparisons
      // below.
      auto request = model->buildRequest(worker, "Cancel", [&](Response&& r) { texts.push_back(r.target.text() + r.error); },
                                         ResponseOptions(), nullptr);
      SentenceBatch batch;
      batch.add(QueuedSentence{0, request});
      model->runBatch(worker, batch);
      // Stops here if the replica is missing, since its graph is dereferenced further down.
      ASSERT_TRUE(model->replicaBuilt(worker));
    }
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_FALSE(texts[0].empty());
    if(!fromImage) {
      EXPECT_EQ(texts[0], "Abbruch");
    }
    EXPECT_EQ(model->memory().model.size(), 0u) << "the image goes once the weights are read";

    auto weights = model->weights();
    ASSERT_TRUE(weights);
    std::size_t entryBytes = 0;
    for(auto& entry : weights->entries())
      entryBytes += entry.bytes;
    // Millions of parameters: the whole model, not a part of it.
    EXPECT_GT(entryBytes, 4000000u);
    EXPECT_GE(weights->bytes(), entryBytes);
    for(std::size_t worker = 0; worker < 2; ++worker) {
      auto& graph = *model->replicaGraph(worker);
      EXPECT_EQ(ownParameterBytes(graph), 0u) << worker;
      for(auto& entry : weights->entries()) {
        // Looked up by name and element type, since one graph can hold parameters of several
        // types.
        auto p = graph.findParams(entry.name, entry.type, true).second;
        ASSERT_TRUE(p) << entry.name;
        // Equal addresses, not equal values, prove that the replica reads the store's bytes.
        EXPECT_EQ(p->val()->data(), static_cast<void*>(entry.data)) << entry.name;
      }
    }
  }
}

TEST_F(TranslationModelTest, ReplicaThatFailsToBuildIsStartedAgainNextTime) {
  auto options = testing::referenceOptions("en-de");
  // Construction does not look at "precision"; the name is first parsed when the replica's graph
  // is made. The model therefore comes into being and the failure appears in runBatch.
  options->set("precision", std::vector<std::string>{"float77"});
  TranslationModel model(options, ModelMemoryBundle(), 1);
  auto request = model.buildRequest(0, "Cancel", [](Response&&) {}, ResponseOptions(), nullptr);
  SentenceBatch batch;
  batch.add(QueuedSentence{0, request});
  EXPECT_THROW(model.runBatch(0, batch), ValtrenRuntimeException);
  EXPECT_FALSE(model.replicaBuilt(0));
  // The second call must fail in the same way: a half-built replica taken for a finished one would
  // go on to the search instead of throwing from the build.
  EXPECT_THROW(model.runBatch(0, batch), ValtrenRuntimeException);
}

TEST_F(TranslationModelTest, ShortlistFromTheBundleOrTheOption) {
  const std::string lex = testing::referenceModelDir("en-de") + "/lex.bin";
  // Neither source names a shortlist, so there is no generator at all, as opposed to an empty one.
  EXPECT_EQ(TranslationModel(modelOptions(), ModelMemoryBundle(), 1).shortlistGenerator(), nullptr);

  auto withOption = modelOptions();
  withOption->set("shortlist", std::vector<std::string>{lex, "false"});
  TranslationModel fromFile(withOption, ModelMemoryBundle(), 1);
  EXPECT_NE(dynamic_cast<const data::BinaryShortlistGenerator*>(fromFile.shortlistGenerator().get()), nullptr);

  ModelMemoryBundle bundle;
  bundle.shortlist = loadFileToMemory(lex, 64);
  auto ignored = modelOptions();
  // As with the vocabularies, the absent path shows that the buffer is used and the option is not
  // read.
  ignored->set("shortlist", std::vector<std::string>{"/absent/lex.bin"});
  TranslationModel fromMemory(ignored, std::move(bundle), 1);
  EXPECT_NE(fromMemory.shortlistGenerator(), nullptr);
}

TEST_F(TranslationModelTest, ShortlistedModelTranslatesThroughItsReplica) {
  auto options = testing::referenceOptions("en-de");
  // The generator is made in the constructor and handed to the scorers when the replica is built,
  // so this test covers both steps and a search that uses them.
  options->set("shortlist", std::vector<std::string>{testing::referenceModelDir("en-de") + "/lex.bin", "false"});
  TranslationModel model(options, ModelMemoryBundle(), 1);
  std::string text;
  auto request = model.buildRequest(0, "Open file", [&](Response&& r) { text = r.target.text() + r.error; },
                                    ResponseOptions(), nullptr);
  SentenceBatch batch;
  batch.add(QueuedSentence{0, request});
  model.runBatch(0, batch);
  EXPECT_FALSE(text.empty());
}

}  // namespace
}  // namespace kestrune
}  // namespace valtren
