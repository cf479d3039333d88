/*
 * Checks how vocabulary slots map to vocabulary objects, whether they are read from files or from
 * memory buffers. The last slot is the target and the ones before it are sources. Slots share an
 * object when they name the same path or hold the same buffer, and a set-up with fewer than two
 * slots is refused.
 */
#include "memory_bundle.h"
#include "vocabs.h"

#include "common/logging.h"
#include "common/options.h"

#include <gtest/gtest.h>

namespace valtren {
namespace kestrune {
namespace {

class VocabsTest : public ::testing::Test {
protected:
  // Lets the refusal test catch ValtrenRuntimeException.
  static void SetUpTestSuite() { setThrowOnAbort(); }
};

const std::string kModels = std::string(QUILLMERE_SOURCE_DIR) + "/tools/reference/models/";
const std::string kEnDe = kModels + "en-de/vocab.spm";
const std::string kEnFr = kModels + "en-fr/vocab.spm";

// An empty list is allowed too: it serves the test that hands over buffers and needs no paths.
std::shared_ptr<Options> withVocabs(const std::vector<std::string>& paths) {
  auto o = std::make_shared<Options>();
  o->set("vocabs", paths);
  return o;
}

TEST_F(VocabsTest, SlotsNamingOneFileShareOneVocabulary) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<int> object;  // which distinct object each slot holds
    std::vector<std::size_t> batchIndex;
  };
  // In the third case slots 0 and 2 name one file. They hold one object, which keeps the batch
  // index 0 of its first slot, so the target reports 0 and not 2.
  const Case cases[] = {
      {{kEnDe, kEnDe}, {0, 0}, {0, 0}},
      {{kEnDe, kEnFr}, {0, 1}, {0, 1}},
      {{kEnDe, kEnFr, kEnDe}, {0, 1, 0}, {0, 1, 0}},
  };
  for(const auto& c : cases) {
    // From files, and from buffers built the way the engine front builds them.
    auto o = withVocabs(c.paths);
    std::vector<std::shared_ptr<AlignedVector>> buffers;
    getVocabsMemoryFromConfig(o, buffers);
    for(bool fromMemory : {false, true}) {
      // The file pass comes first and gets an empty vector; the buffers are moved away only in the
      // second, last pass.
      Vocabs v(o, fromMemory ? std::move(buffers) : std::vector<std::shared_ptr<AlignedVector>>());
      std::vector<std::shared_ptr<Vocab>> slots = v.sources();
      slots.push_back(v.target());
      ASSERT_EQ(slots.size(), c.paths.size());
      for(std::size_t i = 0; i < slots.size(); ++i) {
        ASSERT_TRUE(slots[i]);
        // Compares both ways: a slot must equal slot 0 where the table says 0 and must differ from
        // it otherwise.
        EXPECT_EQ(slots[i] == slots[0], c.object[i] == 0) << i << (fromMemory ? " memory" : " file");
        EXPECT_EQ(slots[i]->batchIndex(), c.batchIndex[i]) << i;
        EXPECT_GT(slots[i]->size(), 0u);
      }
    }
  }
}

TEST_F(VocabsTest, EqualBytesInTwoBuffersGiveTwoVocabularies) {
  // The file is loaded twice on purpose, giving equal content at two addresses. Sharing goes by
  // buffer identity, so the bytes are not compared.
  auto a = std::make_shared<AlignedVector>(loadFileToMemory(kEnDe, 64));
  auto b = std::make_shared<AlignedVector>(loadFileToMemory(kEnDe, 64));
  Vocabs v(withVocabs({}), {a, b});
  EXPECT_NE(v.sources()[0], v.target());
  EXPECT_EQ(v.sources()[0]->size(), v.target()->size());
  EXPECT_EQ(v.target()->batchIndex(), 1u);
}

TEST_F(VocabsTest, FewerThanTwoVocabulariesAreRefused) {
  // One path without buffers, then one buffer: both must give the same message.
  for(bool fromMemory : {false, true}) {
    std::vector<std::shared_ptr<AlignedVector>> buffers;
    if(fromMemory)
      buffers.push_back(std::make_shared<AlignedVector>(loadFileToMemory(kEnDe, 64)));
    try {
      Vocabs v(withVocabs({kEnDe}), std::move(buffers));
      ADD_FAILURE() << "accepted one vocabulary";
    } catch(const ValtrenRuntimeException& e) {
      EXPECT_STREQ(e.what(), "Insufficient number of vocabularies.");
    }
  }
  // Here the option itself is missing, so only the exception type is checked and not the message.
  EXPECT_THROW(Vocabs(std::make_shared<Options>(), {}), ValtrenRuntimeException) << "no \"vocabs\" at all";
}

}  // namespace
}  // namespace kestrune
}  // namespace valtren
