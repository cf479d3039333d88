#include "model_id.h"
#include "translation_model.h"

#include "common/logging.h"
#include "common/options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <list>

namespace valtren {
namespace kestrune {
namespace {

class TranslationModelTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { setThrowOnAbort(); }
};

const std::string kVocab = std::string(QUILLMERE_SOURCE_DIR) + "/tools/reference/models/en-de/vocab.spm";

std::shared_ptr<Options> modelOptions() {
  auto o = std::make_shared<Options>();
  o->set("vocabs", std::vector<std::string>{kVocab, kVocab});
  o->set("mini-batch-words", 1024, "max-length-break", 128, "skerrow-mode", std::string("paragraph"));
  return o;
}

std::string abortMessage(const std::function<void()>& f) {
  try {
    f();
  } catch(const ValtrenRuntimeException& e) {
    return e.what();
  }
  return "(accepted)";
}

std::string neutralQualityFile(std::uint64_t n = 4, std::size_t cut = 0) {
  std::string out;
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
  std::uint64_t first = nextModelId();
  TranslationModel a(modelOptions(), ModelMemoryBundle(), 1);
  TranslationModel b(modelOptions(), ModelMemoryBundle(), 2);
  EXPECT_EQ(a.modelId(), first + 1);
  EXPECT_EQ(b.modelId(), first + 2);
  EXPECT_EQ(nextModelId(), first + 3);
}

TEST_F(TranslationModelTest, ReadsVocabulariesFromBuffersWhenTheBundleHasThem) {
  auto o = modelOptions();
  TranslationModel fromFiles(o, ModelMemoryBundle(), 1);
  EXPECT_TRUE(fromFiles.sharedVocabulary());
  EXPECT_GT(fromFiles.vocabs().target()->size(), 0u);

  ModelMemoryBundle bundle;
  getVocabsMemoryFromConfig(o, bundle.vocabularies);
  auto ignored = modelOptions();
  ignored->set("vocabs", std::vector<std::string>{"/absent/a.spm", "/absent/b.spm"});
  TranslationModel fromMemory(ignored, std::move(bundle), 1);
  EXPECT_TRUE(fromMemory.sharedVocabulary()) << "one buffer for both slots";
  EXPECT_EQ(fromMemory.vocabs().target()->size(), fromFiles.vocabs().target()->size());
  EXPECT_EQ(bundle.vocabularies.size(), 0u) << "the bundle moved into the model";
  EXPECT_EQ(fromMemory.memory().vocabularies.size(), 2u);
}

TEST_F(TranslationModelTest, QualityEstimatorFollowsTheQualityModel) {
  TranslationModel none(modelOptions(), ModelMemoryBundle(), 1);
  EXPECT_NE(dynamic_cast<const UnsupervisedQualityEstimator*>(none.qualityEstimator().get()), nullptr);

  std::string file = neutralQualityFile();
  ModelMemoryBundle bundle;
  bundle.qualityModel = AlignedVector(file.data(), file.size(), 64);
  TranslationModel regression(modelOptions(), std::move(bundle), 1);
  EXPECT_NE(dynamic_cast<const LogisticRegressorQualityEstimator*>(regression.qualityEstimator().get()), nullptr);
  EXPECT_EQ(regression.memory().qualityModel.size(), 0u) << "the estimator keeps its own copy";

  for(const std::string& bad : {neutralQualityFile(4, 1), neutralQualityFile(3)}) {
    ModelMemoryBundle b;
    b.qualityModel = AlignedVector(bad.data(), bad.size(), 64);
    EXPECT_THROW(TranslationModel(modelOptions(), std::move(b), 1), ValtrenRuntimeException) << bad.size();
  }
}

TEST_F(TranslationModelTest, RefusesUnusableSetUpsWhenMade) {
  EXPECT_EQ(abortMessage([] { TranslationModel(modelOptions(), ModelMemoryBundle(), 0); }),
            "At least one replica needs to be created.");

  // An 8-aligned buffer that is not 256-aligned: allocate until one lands off the boundary.
  std::list<AlignedVector> tries;
  do
    tries.emplace_back(40 + 8 * tries.size(), 8);
  while(reinterpret_cast<std::uintptr_t>(tries.back().data()) % 256 == 0 && tries.size() < 64);
  ASSERT_NE(reinterpret_cast<std::uintptr_t>(tries.back().data()) % 256, 0u);
  ModelMemoryBundle unaligned;
  unaligned.model = std::move(tries.back());
  EXPECT_EQ(abortMessage([&] { TranslationModel(modelOptions(), std::move(unaligned), 1); }),
            "The provided memory is not aligned to 256 bytes and will crash when vector instructions are used on it.");

  ModelMemoryBundle truncated;
  truncated.model = AlignedVector(4096, 256);
  std::memset(truncated.model.data(), 0xff, 4096);  // item count far beyond the buffer
  auto checking = modelOptions();
  checking->set("check-bytearray", true);
  EXPECT_EQ(abortMessage([&] { TranslationModel(checking, std::move(truncated), 1); }),
            "The binary file is invalid. Incomplete or corrupted download?");

  auto small = modelOptions();
  small->set("mini-batch-words", 300);
  EXPECT_THROW(TranslationModel(small, ModelMemoryBundle(), 1), ValtrenRuntimeException);
}

}  // namespace
}  // namespace kestrune
}  // namespace valtren
