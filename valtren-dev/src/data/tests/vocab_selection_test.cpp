/*
 * Checks how a vocabulary class is picked from a path's suffix and the stream's input type, and
 * how the Vocab handle then holds on to that pick. The first test calls createVocabForPath
 * directly, the second goes through Vocab with real files in a scratch folder, and the third
 * exercises the defaults that IVocab supplies. Classes are compared by the short names kindOf
 * returns, so a wrong pick shows up as readable text.
 */
#include "common/options.h"
#include "common/tests/test_support.h"
#include "data/default_vocab.h"
#include "data/factored_vocab.h"
#include "data/sentencepiece_vocab.h"
#include "data/vocab_base.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>
#include <spdlog/spdlog.h>

namespace valtren {
namespace {

using test::abortMessage;

const std::string kModel = std::string(QUILLMERE_SOURCE_DIR) + "/tools/reference/models/tiny/vocab.spm";

// The class behind a vocabulary, told apart by what it derives from.
std::string kindOf(const std::shared_ptr<IVocab>& vocab) {
  if(std::dynamic_pointer_cast<SentencePieceVocab>(vocab))
    return "spm";
  if(std::dynamic_pointer_cast<FactoredVocab>(vocab))
    return "factored";
  // ClassVocab is tried before DefaultVocab, so an object that is both reports "class". A null
  // pointer fails every cast and ends up as "?".
  if(std::dynamic_pointer_cast<ClassVocab>(vocab))
    return "class";
  if(std::dynamic_pointer_cast<DefaultVocab>(vocab))
    return "default";
  return "?";
}

class VocabSelectionTest : public test::ScratchFolderTest {
protected:
  static void SetUpTestSuite() {
    // This static function hides the one in the base class, so the base setup has to be called by
    // hand.
    test::ScratchFolderTest::SetUpTestSuite();
    // The spdlog registry is shared by the whole process, so the loggers are created only if
    // "general" is not registered yet.
    if(!spdlog::get("general"))
      createDefaultLoggers();
  }
  // Entry i of the list is the type of the stream whose batchIndex is i.
  static std::shared_ptr<Options> withInputTypes(const std::vector<std::string>& types) {
    auto options = std::make_shared<Options>();
    options->set("input-types", types);
    return options;
  }
};

TEST_F(VocabSelectionTest, SuffixThenInputTypeChoosesTheClass) {
  auto none = std::make_shared<Options>();
  auto mixed = withInputTypes({"sequence", "class"});
  auto classOnly = withInputTypes({"class"});
  struct Case {
    std::string path;
    std::shared_ptr<Options> options;
    std::size_t batchIndex;
    std::string kind;
  };
  // With mixed, "v.yml" at index 1 reads "class", while index 2 lies past the two entries and
  // falls back to the word list. The near misses ".SPM", ".spm.gz", a bare "spm" and "classes" pin
  // down exact matching, and the nullptr row shows that options may be absent.
  const Case cases[] = {
      {"model.spm", none, 0, "spm"},
      {"dir.spm/model.spm", none, 3, "spm"},
      {"model.SPM", none, 0, "default"},
      {"model.spm.gz", none, 0, "default"},
      {"spm", none, 0, "default"},
      {"v.fsv", none, 0, "factored"},
      {"v.fm", classOnly, 0, "factored"},
      {"v.yml", mixed, 0, "default"},
      {"v.yml", mixed, 1, "class"},
      {"v.yml", mixed, 2, "default"},
      {"v.spm", classOnly, 0, "spm"},
      {"v.txt", classOnly, 0, "class"},
      {"v.txt", withInputTypes({"classes"}), 0, "default"},
      {"v.txt", nullptr, 0, "default"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(kindOf(createVocabForPath(c.path, c.options, c.batchIndex)), c.kind) << c.path << " @" << c.batchIndex;

  // One shared object per factored path string; other classes are new each time.
  testing::internal::CaptureStderr();  // the reuse is logged
  EXPECT_EQ(createVocabForPath(path("same.fsv"), none, 0), createVocabForPath(path("same.fsv"), none, 1));
  testing::internal::GetCapturedStderr();
  // Both temporaries live until the end of the statement, so the second object cannot reuse the
  // first one's address and the comparison is reliable.
  EXPECT_NE(createVocabForPath("a.spm", none, 0), createVocabForPath("a.spm", none, 0));
}

TEST_F(VocabSelectionTest, HandleKeepsTheClassOfItsFirstLoad) {
  // Same bytes under a name without a special suffix: with "class" as the input type, choosing
  // again from this name would give a class vocabulary.
  std::filesystem::copy_file(kModel, path("copy.bin"));
  auto options = withInputTypes({"class", "class"});
  testing::internal::CaptureStderr();

  Vocab fromFile(options, 1);
  std::size_t n = fromFile.load(kModel);
  EXPECT_EQ(fromFile.load(path("copy.bin")), n);  // not re-chosen from the new name
  EXPECT_EQ(kindOf(fromFile.impl()), "spm");

  Vocab fromMemory(options, 0);
  EXPECT_EQ(fromMemory.loadFromSerialized(test::readFile(kModel)), n);
  EXPECT_EQ(kindOf(fromMemory.impl()), "spm");

  test::writeFile(path("labels.txt"), "yes\nno\n");
  Vocab labels(options, 0);
  labels.load(path("labels.txt"));
  EXPECT_EQ(kindOf(labels.impl()), "class");
  // The handle already holds a class vocabulary, so the call goes to that object and reaches the
  // aborting default in IVocab instead of creating a SentencePiece one.
  std::string message = test::abortText([&] { labels.loadFromSerialized("bytes"); });
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(message, "loadFromSerialized(...) is not implemented for this VocabType.");

  // The handle forwards to the implementation.
  auto spm = std::dynamic_pointer_cast<SentencePieceVocab>(fromFile.impl());
  EXPECT_EQ(fromFile.getEosId(), spm->getEosId());
  EXPECT_EQ(fromFile.getUnkId(), spm->getUnkId());
  EXPECT_EQ(fromFile.size(), spm->size());
  EXPECT_EQ(fromFile[Word::fromWordIndex(7)], (*spm)[Word::fromWordIndex(7)]);
  const std::string line = "Hello there";
  ByteRanges a, b;
  // The flags false and true are the ones the handle fixes itself: no end-of-sentence token,
  // inference on.
  EXPECT_EQ(fromFile.encodeWithByteRanges(line, a), spm->encodeWithByteRanges(line, b, false, true));
  // Views compare by content; both sets point into line, which must outlive them.
  EXPECT_EQ(a, b);
}

TEST_F(VocabSelectionTest, InterfaceDefaultsChangeNothingOrRefuse) {
  DefaultVocab vocab;
  vocab.createFake();
  IVocab& base = vocab;
  EXPECT_EQ(base.toUpperCase("abc \xC3\xA9"), "abc \xC3\xA9");
  EXPECT_EQ(base.toTitleCase("abc def"), "abc def");
  // Descending ids, so that a reordering would be noticed as well as a changed value.
  Words ids = {Word::fromWordIndex(1), Word::fromWordIndex(0)};
  base.mapToLemmaUnits(ids.data(), ids.size());
  EXPECT_EQ(ids, (Words{Word::fromWordIndex(1), Word::fromWordIndex(0)}));
  // The draw is rand() modulo size(), so this bound holds for every draw only while the fake
  // vocabulary has at most two entries.
  EXPECT_LT(base.randomWord().toWordIndex(), 2u);
  ByteRanges ranges;
  std::string text;
  EXPECT_EQ(abortMessage([&] { base.encodeWithByteRanges("a", ranges, false, true); }),
            "encodeWithByteRanges(...) is not implemented for this VocabType.");
  EXPECT_EQ(abortMessage([&] { base.decodeWithByteRanges({}, text, ranges, false); }),
            "decodeWithByteRanges(...) is not implemented for this VocabType.");
}

}  // namespace
}  // namespace valtren
