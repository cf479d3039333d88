/*
 * Holds the SentencePiece vocabulary against the library it wraps: `loaded` and `libraryProcessor`
 * open the same model file, the lines of `sampleLines` go through both, and ids, byte offsets and
 * texts must agree. Further tests cover loading from memory, random segmentation, refused input
 * and use from several threads. The training half generates small corpora in a scratch folder,
 * trains models there and opens them again with the same `loaded` helper. Refusals are tested by
 * the exact abort text, so rewording a message means changing its test.
 */
#include "data/sentencepiece_vocab.h"

#include "common/options.h"
#include "common/tests/test_support.h"

#include <gtest/gtest.h>
#include <sentencepiece_processor.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <spdlog/spdlog.h>

namespace valtren {
namespace {

using test::abortMessage;

// Built on first use and then shared. Tests pick models by position, [0] "tiny", [1] "en-de" and
// [2] "de-en", so a new name belongs at the end.
const std::vector<std::string>& modelPaths() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> found;
    for(const char* name : {"tiny", "en-de", "de-en", "en-fr"})
      found.push_back(std::string(QUILLMERE_SOURCE_DIR) + "/tools/reference/models/" + name + "/vocab.spm");
    return found;
  }();
  return paths;
}

// English, German and French with accents, emoji, tabs and awkward spacing; the empty line last.
const std::vector<std::string>& sampleLines() {
  // The sampling test joins entries 0 to 2, so keep the long sentences in front. Some literals are
  // split because a hex escape swallows every hex digit that follows: without the break, the "c"
  // of "chte" would be read as part of \xB6, and the final "e" as part of \x9F.
  static const std::vector<std::string> lines = {
      "Hello, world! This is a small test.",
      "Ich m\xC3\xB6" "chte \xC3\x84pfel und \xC3\x96l f\xC3\xBCr die Stra\xC3\x9F" "e kaufen.",
      "O\xC3\xB9 est la biblioth\xC3\xA8que ? C'\xC3\xA9tait tr\xC3\xA8s \xC3\xA9l\xC3\xA9gant, \xC3\xA0 c\xC3\xB4t\xC3\xA9.",
      "Emoji \xF0\x9F\x98\x80 and \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD here",
      "tab\tseparated\twords",
      "   leading spaces",
      "repeated    spaces   inside",
      "trailing spaces   ",
      "e\xCC\x81t\xC3\xA9 \xEF\xBC\xA1\xEF\xBC\xA2 full-width and combining",
      " ",
      "",
  };
  return lines;
}

// Gives the reference side of the comparisons. ASSERT macros return without a value and cannot
// stand in a function that returns one, so a failed load is recorded with its path and the test
// carries on.
std::unique_ptr<sentencepiece::SentencePieceProcessor> libraryProcessor(const std::string& path) {
  auto spm = std::make_unique<sentencepiece::SentencePieceProcessor>();
  EXPECT_TRUE(spm->Load(path).ok()) << path;
  return spm;
}

// Makes a key under which a std::set can count different segmentations. The space after each id
// keeps {1, 23} apart from {12, 3}.
std::string wordsText(const Words& words) {
  std::string text;
  for(Word w : words)
    text += std::to_string(w.toWordIndex()) + " ";
  return text;
}

class SentencePieceVocabTest : public test::ScratchFolderTest {
protected:
  static void SetUpTestSuite() {
    // This static function hides the base's function of the same name, so the base's preparation
    // runs only because it is called here.
    test::ScratchFolderTest::SetUpTestSuite();
    // The training suite inherits this function and runs it again in the same process. spdlog
    // refuses to register two loggers under one name, hence the look before creating them.
    if(!spdlog::get("general"))
      createDefaultLoggers();
  }

  // Loads a model with its log output swallowed. GoogleTest allows one stderr capture at a time,
  // so a caller must end its own capture before calling this. Null options stand for an empty set,
  // and the batch index says which input stream the vocabulary serves.
  static std::shared_ptr<SentencePieceVocab> loaded(const std::string& path,
                                                    std::shared_ptr<Options> options = nullptr,
                                                    std::size_t batchIndex = 0) {
    auto vocab = std::make_shared<SentencePieceVocab>(options ? options : std::make_shared<Options>(), batchIndex);
    testing::internal::CaptureStderr();
    vocab->load(path);
    testing::internal::GetCapturedStderr();
    return vocab;
  }
};

// Takes the library's plain ids and its detailed record for the same line, then asks the
// vocabulary for ids with ranges, ids alone, and both again with the end id added.
TEST_F(SentencePieceVocabTest, EncodingMatchesTheLibraryWithRangesIntoTheCallersText) {
  for(const auto& path : modelPaths()) {
    auto vocab = loaded(path);
    auto spm = libraryProcessor(path);
    for(const auto& original : sampleLines()) {
      // A copy with a distinct address: ranges must point into this very buffer.
      const std::string line = original;
      SCOPED_TRACE(path + " | " + line);
      std::vector<int> expectedIds;
      ASSERT_TRUE(spm->Encode(line, &expectedIds).ok());
      // Besides the ids, this record holds the begin and end offset of each piece and the stretch
      // of input it covers, which is what the ranges are compared with.
      sentencepiece::ImmutableSentencePieceText record;
      ASSERT_TRUE(spm->Encode(line, record.mutable_proto()).ok());

      // The entry already in the list shifts everything by one: the range of ids[i] is found at
      // ranges[i + 1].
      ByteRanges ranges{std::string_view("kept")};  // appended to, never cleared
      Words ids = vocab->encodeWithByteRanges(line, ranges, /*addEOS=*/false, /*inference=*/true);
      // These two are ASSERTs because the loop below indexes into the lists and would run past the
      // end of a shorter one.
      ASSERT_EQ(ids.size(), expectedIds.size());
      ASSERT_EQ(ranges.size(), ids.size() + 1);
      EXPECT_EQ(ranges[0], "kept");
      for(std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(ids[i].toWordIndex(), static_cast<std::uint32_t>(expectedIds[i]));
        auto piece = record.pieces(static_cast<int>(i));
        // The address is compared, not just the text: a view into some internal copy would have
        // the right characters and still dangle once that copy is gone.
        EXPECT_EQ(ranges[i + 1].data(), line.data() + piece.begin());
        EXPECT_EQ(ranges[i + 1].size(), piece.end() - piece.begin());
        EXPECT_EQ(std::string(ranges[i + 1]), piece.surface());
      }
      EXPECT_EQ(vocab->encode(line, false, true), ids);

      // The end id comes from no part of the text and so gets no range: n pieces give n + 1 ids
      // but n ranges. Code that walks both lists together must stop at the shorter one.
      ByteRanges withEos;
      Words idsEos = vocab->encodeWithByteRanges(line, withEos, /*addEOS=*/true, /*inference=*/true);
      ASSERT_EQ(idsEos.size(), ids.size() + 1);
      EXPECT_EQ(withEos.size(), ids.size());
      EXPECT_EQ(idsEos.back(), vocab->getEosId());
      Words plainEos = vocab->encode(line, true, true);
      EXPECT_EQ(plainEos, idsEos);
    }
  }
}

// Decodes the ids the library made from each line, so both sides start from the same sequence, and
// compares the text and the position of every piece in it.
TEST_F(SentencePieceVocabTest, DecodingWithRangesGivesTheLibrarysTextAndOffsets) {
  for(const auto& path : modelPaths()) {
    auto vocab = loaded(path);
    auto spm = libraryProcessor(path);
    for(const auto& line : sampleLines()) {
      SCOPED_TRACE(path + " | " + line);
      std::vector<int> ids;
      ASSERT_TRUE(spm->Encode(line, &ids).ok());
      // The end id gives `ignoreEOS` something to act on: it has a range of its own when kept, and
      // there is one range fewer when it is ignored.
      ids.push_back(spm->eos_id());
      sentencepiece::ImmutableSentencePieceText record;
      ASSERT_TRUE(spm->Decode(ids, record.mutable_proto()).ok());
      std::string expectedText;
      ASSERT_TRUE(spm->Decode(ids, &expectedText).ok());

      Words sentence;
      for(int id : ids)
        sentence.push_back(Word::fromWordIndex(static_cast<std::uint32_t>(id)));
      // Starts out filled so that a decoder which appended to the text, rather than replacing it,
      // would be caught.
      std::string text = "old contents";
      ByteRanges ranges;
      vocab->decodeWithByteRanges(sentence, text, ranges, /*ignoreEOS=*/false);
      EXPECT_EQ(text, expectedText);
      EXPECT_EQ(text, record.text());
      ASSERT_EQ(ranges.size(), record.pieces_size());
      EXPECT_EQ(ranges.size(), sentence.size());  // these models give every id a piece
      for(std::size_t i = 0; i < ranges.size(); ++i) {
        auto piece = record.pieces(static_cast<int>(i));
        // These ranges are views into the caller's `text`, so they hold only until that string is
        // next changed.
        EXPECT_EQ(ranges[i].data(), text.data() + piece.begin());
        EXPECT_EQ(ranges[i].size(), piece.end() - piece.begin());
      }
      EXPECT_EQ(vocab->decode(sentence, false), expectedText);
      EXPECT_EQ(vocab->surfaceForm(sentence), expectedText);

      // This call writes into the same `text`, so the views in `ranges` may no longer be read;
      // only its size is used from here on.
      ByteRanges noEos;
      vocab->decodeWithByteRanges(sentence, text, noEos, /*ignoreEOS=*/true);
      EXPECT_EQ(noEos.size(), ranges.size() - 1);
    }
    // Nothing decoded, so nothing of the caller's list is removed.
    std::string text = "x";
    ByteRanges ranges{std::string_view("kept")};
    vocab->decodeWithByteRanges({}, text, ranges, /*ignoreEOS=*/true);
    EXPECT_EQ(text, "");
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0], "kept");
  }
}

// Loads one model from its file and from a string holding the same bytes; ids and ranges must come
// out alike.
TEST_F(SentencePieceVocabTest, MemoryLoadEncodesLikeFileLoad) {
  for(const auto& path : modelPaths()) {
    auto fromFile = loaded(path);
    std::string bytes = test::readFile(path);
    SentencePieceVocab fromMemory(std::make_shared<Options>(), 0);
    testing::internal::CaptureStderr();
    // The return value is the number of pieces, the same figure that `size` gives.
    EXPECT_EQ(fromMemory.loadFromSerialized(bytes), fromFile->size());
    testing::internal::GetCapturedStderr();
    // Assigning the same length overwrites the bytes where they lie, so a vocabulary still looking
    // into the buffer would find zeros and encode differently.
    bytes.assign(bytes.size(), '\0');  // the vocabulary keeps no reference to the buffer
    for(const auto& line : sampleLines()) {
      ByteRanges a, b;
      EXPECT_EQ(fromMemory.encodeWithByteRanges(line, a, true, true), fromFile->encodeWithByteRanges(line, b, true, true))
          << line;
      // String views compare by content, so this checks which text is covered; the addresses are
      // the business of the encoding test.
      EXPECT_EQ(a, b);
    }
  }
}

TEST_F(SentencePieceVocabTest, LookupsAndIdsAreTheLibrarys) {
  const std::string& path = modelPaths()[1];
  auto vocab = loaded(path);
  auto spm = libraryProcessor(path);
  ASSERT_EQ(vocab->size(), static_cast<std::size_t>(spm->GetPieceSize()));
  EXPECT_EQ(vocab->getEosId().toWordIndex(), static_cast<std::uint32_t>(spm->eos_id()));
  EXPECT_EQ(vocab->getUnkId().toWordIndex(), static_cast<std::uint32_t>(spm->unk_id()));
  // A stride of 37 samples ids 0, 37, 74 and so on across the vocabulary. Each goes from id to
  // piece and back, which also shows that the piece's text leads to that one id.
  for(std::size_t id = 0; id < vocab->size(); id += 37) {
    const std::string& piece = (*vocab)[Word::fromWordIndex(id)];
    EXPECT_EQ(piece, spm->IdToPiece(static_cast<int>(id)));
    EXPECT_EQ(vocab->lookupWord(piece), Word::fromWordIndex(id));
  }
  // An unknown text is an ordinary event and gives the unknown id, while an id outside the
  // vocabulary aborts. The id tried next is `size()` itself, the first one past the end.
  EXPECT_EQ(vocab->lookupWord("no such piece \x01"), vocab->getUnkId());
  EXPECT_EQ(abortMessage([&] { (*vocab)[Word::fromWordIndex(vocab->size())]; }),
            "Unknown word id: " + std::to_string(vocab->size()));
  EXPECT_EQ(vocab->type(), "SentencePieceVocab");
  EXPECT_EQ(vocab->canonicalSuffix(), ".spm");
  EXPECT_EQ(vocab->canonicalSuffixCopy(), ".spm");
  EXPECT_EQ(vocab->suffixes(), std::vector<std::string>{".spm"});
  // Case is mapped character by character: the sharp s has no single capital here and stays as it
  // is rather than growing into "SS", while the accented e changes from C3 A9 to C3 89.
  EXPECT_EQ(vocab->toUpperCase("stra\xC3\x9F" "e \xC3\xA9t\xC3\xA9"), "STRA\xC3\x9F" "E \xC3\x89T\xC3\x89");
  EXPECT_EQ(vocab->toTitleCase("hello world"), "Hello World");
  // Malformed bytes become replacement characters; nothing escapes as an exception.
  EXPECT_EQ(vocab->toUpperCase("\xFF" "ab\xC3"), "\xEF\xBF\xBD" "AB\xEF\xBF\xBD");
  // Title case differs from upper case on malformed input: the lone C3 and the FF come out
  // unchanged here, whereas above each turned into EF BF BD.
  EXPECT_EQ(vocab->toTitleCase("hello \xC3 world\xFF"), "Hello \xC3 World\xFF");
  EXPECT_EQ(abortMessage([&] { vocab->createFake(); }), "[SentencePiece] Fake SentencePiece vocabulary not supported");
}

// With "no-spm-decode" set, decoding returns the pieces themselves, separated by single spaces,
// instead of running text.
TEST_F(SentencePieceVocabTest, KeepEncodedDecodingJoinsPieces) {
  auto options = std::make_shared<Options>();
  options->set("no-spm-decode", true);
  auto vocab = loaded(modelPaths()[0], options);
  Words ids = vocab->encode("Hello world", /*addEOS=*/true, true);
  std::string expected;
  for(Word w : ids)
    expected += (expected.empty() ? "" : " ") + (*vocab)[w];
  // Called without its second argument, `decode` keeps the end id, which is why "</s>" has to be
  // part of the expected string.
  EXPECT_EQ(vocab->decode(ids), expected);
  EXPECT_NE(expected.find("</s>"), std::string::npos);
  EXPECT_EQ(vocab->decode({}), "");
  // Decoding with ranges always gives the text.
  std::string text;
  ByteRanges ranges;
  vocab->decodeWithByteRanges(ids, text, ranges, false);
  EXPECT_EQ(text, "Hello world");
}

// Random segmentation needs three things at once: a stream with a sampling factor, a call that is
// not for inference, and plain `encode`. The test takes them away one at a time and expects the
// best segmentation each time.
TEST_F(SentencePieceVocabTest, OnlyPlainEncodingOfATrainingStreamSamples) {
  auto options = std::make_shared<Options>();
  // One factor is given, so stream 0 gets 0.1 and stream 1, which has no entry in the list, gets
  // 0.
  options->set("sentencepiece-alphas", std::vector<float>{0.1f});
  const std::string& path = modelPaths()[1];
  auto sampled = loaded(path, options, 0);
  auto unsampled = loaded(path, options, 1);
  EXPECT_FLOAT_EQ(sampled->samplingFactor(), 0.1f);
  EXPECT_EQ(unsampled->samplingFactor(), 0.f);

  // A long line has very many possible segmentations, so 40 draws that all agree are practically
  // ruled out. A short line could make the last check fail by chance.
  const std::string line = sampleLines()[2] + " " + sampleLines()[1] + " " + sampleLines()[0];
  const Words best = unsampled->encode(line, false, false);
  std::set<std::string> segmentations;
  for(int i = 0; i < 40; ++i) {
    segmentations.insert(wordsText(sampled->encode(line, false, /*inference=*/false)));
    EXPECT_EQ(sampled->encode(line, false, /*inference=*/true), best);
    EXPECT_EQ(unsampled->encode(line, false, false), best);
    // Ranges are asked for with inference off and still give the best segmentation: this call
    // never samples.
    ByteRanges ranges;
    EXPECT_EQ(sampled->encodeWithByteRanges(line, ranges, false, /*inference=*/false), best);
  }
  // A single draw may well equal the best segmentation, so the test asks only that more than one
  // was seen.
  EXPECT_GT(segmentations.size(), 1u);
}

TEST_F(SentencePieceVocabTest, ClampedRangesStayInsideTheText) {
  const std::string text = "abcdef";
  // `begin` and `end` go in; `offset` and `length` describe the view that must come out.
  struct Case {
    std::uint32_t begin, end;
    std::size_t offset, length;
  };
  const Case cases[] = {
      {1, 3, 1, 2},   // inside
      {4, 10, 4, 2},  // end beyond the text
      {9, 12, 6, 0},  // begin beyond the text too
      {3, 2, 3, 0},   // end before begin
      {0, 0, 0, 0},
      {0, 6, 0, 6},
  };
  for(const auto& c : cases) {
    // Begin is limited to the text's length, and end to the span from begin to that length. For 4
    // and 10 in a text of 6 the end drops to 6, leaving 2 bytes; for 9 and 12 both become 6; for 3
    // and 2 the end rises to 3. Even an empty view points into the text.
    auto view = clampedByteRange(text, c.begin, c.end);
    EXPECT_EQ(view.data(), text.data() + c.offset) << c.begin << "," << c.end;
    EXPECT_EQ(view.size(), c.length) << c.begin << "," << c.end;
  }
}

TEST_F(SentencePieceVocabTest, BadModelsAndIdsAreRefused) {
  // One object goes through all the failed loads, since the last check on it is about the state
  // they leave behind.
  SentencePieceVocab vocab(std::make_shared<Options>(), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(test::abortText([&] { vocab.load(path("missing.spm")); }),
            "SentencePiece vocabulary file " + path("missing.spm") + " does not exist");
  // The loading message has to be there although the file is not, so it must be logged before the
  // file is looked for.
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[data] Loading SentencePiece vocabulary from file"), std::string::npos);

  const std::string model = test::readFile(modelPaths()[0]);
  test::writeFile(path("cut.spm"), model.substr(0, model.size() / 2));
  // One input is no model at all and the other is the start of a real one; both must end in an
  // abort with the vocabulary's own prefix, whatever the library adds after it.
  for(const auto& bad : {std::string("not a model"), model.substr(0, model.size() / 3)}) {
    EXPECT_NE(abortMessage([&] { vocab.loadFromSerialized(bad); }).find("SentencePiece vocabulary error: "),
              std::string::npos);
  }
  EXPECT_NE(abortMessage([&] { vocab.load(path("cut.spm")); }).find("SentencePiece vocabulary error: "),
            std::string::npos);
  // A failed load leaves nothing half-usable behind.
  EXPECT_EQ(abortMessage([&] { vocab.size(); }), "SentencePiece vocabulary used before a model was loaded");

  auto good = loaded(modelPaths()[0]);
  // Id 5 is valid and the other lies past the end. One bad id is enough to refuse the whole
  // sentence, with ranges or without.
  Words bogus = {Word::fromWordIndex(5), Word::fromWordIndex(good->size() + 7)};
  std::string text;
  ByteRanges ranges;
  EXPECT_NE(abortMessage([&] { good->decodeWithByteRanges(bogus, text, ranges, false); })
                .find("SentencePiece could not decode the ids"),
            std::string::npos);
  EXPECT_NE(abortMessage([&] { good->decode(bogus); }).find("SentencePiece could not decode the ids"),
            std::string::npos);
}

// Records the result for each line on one thread, then has eight threads share the vocabulary and
// repeat the work: 8 x 30 rounds x 11 lines is 2640 runs that must match the record.
TEST_F(SentencePieceVocabTest, OneVocabularyServesManyThreads) {
  auto vocab = loaded(modelPaths()[2]);
  // Single-thread results first.
  struct Expected {
    Words ids;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    std::string text;
  };
  // Runs on several threads at once. The vocabulary is all it shares; everything it writes to is
  // local to the call.
  auto run = [&](const std::string& line) {
    Expected e;
    ByteRanges ranges;
    e.ids = vocab->encodeWithByteRanges(line, ranges, false, true);
    for(auto r : ranges)
      e.ranges.emplace_back(static_cast<std::size_t>(r.data() - line.data()), r.size());
    Words withEos = e.ids;
    withEos.push_back(vocab->getEosId());
    ByteRanges decoded;
    vocab->decodeWithByteRanges(withEos, e.text, decoded, false);
    return e;
  };
  std::vector<Expected> expected;
  for(const auto& line : sampleLines())
    expected.push_back(run(line));

  // Each thread counts in its own element, so no lock is needed, and the checking is left to the
  // main thread after the joins.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for(int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for(int round = 0; round < 30; ++round)
        for(std::size_t i = 0; i < sampleLines().size(); ++i) {
          std::string line = sampleLines()[i];  // each thread its own buffer
          Expected got = run(line);
          if(got.ids != expected[i].ids || got.ranges != expected[i].ranges || got.text != expected[i].text)
            ++mismatches[t];
        }
    });
  // The threads refer to local variables of this test, and destroying a thread that was not joined
  // ends the process, so the joins come before anything else.
  for(auto& thread : threads)
    thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

// --- training ------------------------------------------------------------------------------

class SentencePieceTrainingTest : public SentencePieceVocabTest {
protected:
  // Enough varied text for a small vocabulary.
  std::string writeCorpus(const std::string& name) {
    std::ostringstream text;
    const char* words[] = {"house", "garden", "river", "stone", "window", "light", "winter", "summer",
                           "bread",  "water",  "city",  "train", "music",  "paper", "orange", "yellow"};
    for(int i = 0; i < 400; ++i)
      text << words[i % 16] << " " << words[(i * 7 + 3) % 16] << " and the " << words[(i * 5 + 1) % 16] << "s\n";
    test::writeFile(path(name), text.str());
    return path(name);
  }
  std::shared_ptr<Options> trainingOptions(const std::string& extra = "") {
    auto options = std::make_shared<Options>();
    // The temporary folder is the scratch folder, which lets a test look there for files that
    // training left behind. `extra` is handed on as one string of trainer flags.
    options->set("sentencepiece-max-lines", 0, "tempdir", dir_.string(), "sentencepiece-options", extra);
    return options;
  }
};

TEST_F(SentencePieceTrainingTest, CreateWritesALoadableModelAndRemovesTheListing) {
  // If the target path were pasted into a flag string, it would break at the space and its second
  // half would become a flag of its own. The model must still arrive at exactly this path.
  std::filesystem::create_directory(dir_ / "with space --model_prefix=oops");
  const std::string target = (dir_ / "with space --model_prefix=oops" / "new.spm").string();
  const std::string corpus = writeCorpus("corpus.txt");
  // Both limits go through the same checks. The target is removed at the end of each round, so the
  // second cannot pass on the file of the first.
  for(std::size_t maxLines : {0, 100}) {
    auto options = trainingOptions("--character_coverage=1.0 --hard_vocab_limit=false");
    options->set("sentencepiece-max-lines", maxLines);
    SentencePieceVocab trainer(options, 0);
    testing::internal::CaptureStderr();
    trainer.create(target, {corpus}, 60);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::filesystem::exists(target));
    // The trainer writes a ".model" and a ".vocab" beside its prefix; only the file under the
    // requested name may remain.
    EXPECT_FALSE(std::filesystem::exists(target + ".vocab"));
    EXPECT_FALSE(std::filesystem::exists(target + ".model"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "oops.model"));

    auto vocab = loaded(target);
    EXPECT_EQ(vocab->getEosId(), Word::defaultEosId);
    EXPECT_EQ(vocab->getUnkId(), Word::defaultUnkId);
    // With the hard limit off, the trainer may settle for fewer pieces than asked, so 60 is an
    // upper bound and not the exact size.
    EXPECT_LE(vocab->size(), 60u);
    EXPECT_EQ(vocab->lookupWord("<s>"), vocab->getUnkId());  // no begin-of-sentence piece
    ByteRanges ranges;
    Words ids = vocab->encodeWithByteRanges("river house", ranges, false, true);
    EXPECT_EQ(vocab->decode(ids), "river house");
    std::filesystem::remove(target);
  }
  // Only our own temporary file was used, and it is gone.
  std::size_t left = 0;
  // `rfind` with position 0 tests whether the name starts with the prefix; the comparison adds 1
  // for a match and 0 otherwise.
  for(const auto& entry : std::filesystem::directory_iterator(dir_))
    left += entry.path().filename().string().rfind("valtren.", 0) == 0;
  EXPECT_EQ(left, 0u);
}

// With byte fallback any character outside the pieces is spelt as its UTF-8 bytes, and split digits
// spell every number digit by digit; decoding goes through the library and gives the text back,
// which is what lets a model copy names, numbers and symbols it never saw.
TEST_F(SentencePieceTrainingTest, BytePiecesSpellUnseenCharactersAndDecodeToTheText) {
  const std::string target = path("bytes.spm");
  auto options = trainingOptions("--character_coverage=1.0 --hard_vocab_limit=false --byte_fallback=true "
                                 "--split_digits=true");
  // ASCII letters and numbers, the same numbers many times, so that a piece would pay for them.
  std::ostringstream numbers;
  for(int i = 0; i < 400; ++i)
    numbers << "room " << (i % 10) * 111 << " opens at " << 10 + i % 3 << ":" << 40 + i % 2 << " for the river house\n";
  test::writeFile(path("numbers.txt"), numbers.str());
  SentencePieceVocab trainer(options, 0);
  testing::internal::CaptureStderr();
  // Byte fallback takes 256 of the 320 pieces, which leaves 64 for control pieces, letters, digits
  // and words. A much smaller vocabulary would have no room for them.
  trainer.create(target, {writeCorpus("corpus.txt"), path("numbers.txt")}, 320);
  testing::internal::GetCapturedStderr();
  auto vocab = loaded(target);
  auto spm = libraryProcessor(target);

  // The corpus is lower-case ASCII: "Z", the e with diaeresis, the euro sign and the emoji have no piece.
  const std::string line = "Zo\xC3\xAB paid 499 \xE2\x82\xAC at 11:40 \xF0\x9F\x98\x80 support@example.com";
  Words ids = vocab->encode(line, /*addEOS=*/true, /*inference=*/true);
  std::vector<std::string> pieces;
  for(Word w : ids)
    pieces.push_back((*vocab)[w]);
  // These are the UTF-8 bytes of the accented e (two), the euro sign (three) and the emoji (four).
  // Only their presence is tested here; their order is covered by decoding back to the line.
  for(const char* byte : {"<0xC3>", "<0xAB>", "<0xE2>", "<0x82>", "<0xAC>", "<0xF0>", "<0x9F>", "<0x98>", "<0x80>"})
    EXPECT_NE(std::find(pieces.begin(), pieces.end(), byte), pieces.end()) << byte;
  for(const char* digit : {"4", "9", "1", "0"})
    EXPECT_NE(std::find(pieces.begin(), pieces.end(), digit), pieces.end()) << digit;
  for(std::size_t i = 0; i < vocab->size(); ++i) {  // no piece but a byte's name holds two digits
    const std::string& piece = (*vocab)[Word::fromWordIndex(i)];
    // A byte piece such as "<0x98>" holds several digits in its name without standing for a
    // number, so it is left out of the count.
    if(!spm->IsByte(static_cast<int>(i))) {
      EXPECT_LE(std::count_if(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }), 1) << piece;
    }
  }
  EXPECT_EQ(std::find(ids.begin(), ids.end(), vocab->getUnkId()), ids.end());
  EXPECT_EQ(vocab->decode(ids, false), line);

  // Byte pieces chosen by a decoder, one by one, come out as the characters they spell.
  Words spelt;
  // Six byte pieces spell two characters, C3 AB and F0 9F 98 80. Each name must lead to its own id
  // first, or the decoded text would say nothing about joining bytes.
  for(const char* byte : {"<0xC3>", "<0xAB>", "<0xF0>", "<0x9F>", "<0x98>", "<0x80>"}) {
    ASSERT_EQ(vocab->lookupWord(byte).toWordIndex(), static_cast<std::uint32_t>(spm->PieceToId(byte)));
    spelt.push_back(vocab->lookupWord(byte));
  }
  spelt.push_back(vocab->getEosId());
  EXPECT_EQ(vocab->decode(spelt, false), "\xC3\xAB\xF0\x9F\x98\x80");
  std::string text;
  ByteRanges ranges;
  vocab->decodeWithByteRanges(spelt, text, ranges, /*ignoreEOS=*/false);
  EXPECT_EQ(text, "\xC3\xAB\xF0\x9F\x98\x80");
}

// Flags from the options reach the trainer only if they have the form --name=value and do not name
// a setting that `create` fills in itself.
TEST_F(SentencePieceTrainingTest, PassThroughOptionsCannotRedirectTraining) {
  const std::string corpus = writeCorpus("corpus.txt");
  struct Case {
    std::string options;
    std::string message;
  };
  const Case cases[] = {
      {"--model_prefix=" + path("elsewhere"), "SentencePiece trainer option --model_prefix is set by the vocabulary itself"},
      {"--input=/etc/passwd", "SentencePiece trainer option --input is set by the vocabulary itself"},
      {"--eos_id=5", "SentencePiece trainer option --eos_id is set by the vocabulary itself"},
      {"vocab_size=10", "SentencePiece trainer option 'vocab_size=10' is not of the form --name=value"},
      {"--=x", "SentencePiece trainer option '--=x' is not of the form --name=value"},
  };
  for(const auto& c : cases) {
    SentencePieceVocab trainer(trainingOptions(c.options), 0);
    // The refusal must come before any training: after it neither the requested file nor the
    // redirected one exists.
    EXPECT_EQ(abortMessage([&] { trainer.create(path("v.spm"), {corpus}, 60); }), c.message) << c.options;
    EXPECT_FALSE(std::filesystem::exists(path("elsewhere.model")));
    EXPECT_FALSE(std::filesystem::exists(path("v.spm")));
  }
  // Flags are separated by spaces or tabs. One without "=" gets the value "true", and a value
  // starts after the first "=", so --c=x=y gives "c" the value "x=y".
  EXPECT_EQ(parseTrainerFlags(" --a=1\t--b --c=x=y "),
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "true"}, {"c", "x=y"}}));
}

TEST_F(SentencePieceTrainingTest, ReservoirFillsInOrderThenReplacesAndSkipsUnusableLines) {
  test::writeFile(path("a.txt"), "one\n\ntwo\n");
  test::writeFile(path("b.txt"), "three\n" + std::string(2048, 'x') + "\nfour\n");
  SentencePieceVocab vocab(trainingOptions(), 0);
  // The caller owns the sample and the count and passes both on from file to file. `seen` counts
  // usable lines over all files so far and sets the odds of a replacement, so it must not be reset
  // in between.
  std::vector<std::string> sample;
  std::size_t seen = 0;
  vocab.reservoirSampling(sample, seen, path("a.txt"), 3);
  EXPECT_EQ(sample, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(seen, 2u);
  // "three" takes the last free place, the 2048-character line is skipped without being counted,
  // and "four" is the fourth usable line, which makes `seen` 4.
  vocab.reservoirSampling(sample, seen, path("b.txt"), 3);
  EXPECT_EQ(seen, 4u);
  ASSERT_EQ(sample.size(), 3u);
  // "four" either replaced one of the first three or was dropped; order is otherwise kept.
  std::vector<std::string> kept;
  // The outcome is random: three of the first lines remain if "four" was dropped, two if it went
  // in. The test accepts either.
  for(const auto& line : sample)
    if(line != "four")
      kept.push_back(line);
  EXPECT_GE(kept.size(), 2u);
  std::vector<std::string> all = {"one", "two", "three"};
  // A replacement goes into the place of the line it pushes out, so the others stay where they
  // were.
  for(std::size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(sample[i] == all[i] || sample[i] == "four") << i;

  EXPECT_EQ(abortMessage([&] { vocab.reservoirSampling(sample, seen, path("a.txt"), 0); }),
            "Sample needs to be larger 0");

  std::ostringstream out;
  testing::internal::CaptureStderr();
  // Copying skips the same empty and overlong lines as sampling, and returns the number of lines
  // written.
  EXPECT_EQ(vocab.copyAllLinesToFile(out, {path("a.txt"), path("b.txt")}), 4u);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.str(), "one\ntwo\nthree\nfour\n");
}

TEST_F(SentencePieceTrainingTest, ReservoirIsUniformOverAllInputs) {
  // Each of 8 lines should end up in a 2-line sample with probability 1/4.
  test::writeFile(path("a.txt"), "l0\nl1\nl2\n");
  test::writeFile(path("b.txt"), "l3\nl4\nl5\nl6\nl7\n");
  SentencePieceVocab vocab(trainingOptions(), 0);
  // Each line is expected about 1000 times in 4000 rounds. The tolerance of 0.04 is nearly six
  // standard deviations, wide enough for chance, yet restarting the count at the second file would
  // favour that file's lines far beyond it.
  std::vector<int> hits(8, 0);
  const int rounds = 4000;
  for(int r = 0; r < rounds; ++r) {
    std::vector<std::string> sample;
    std::size_t seen = 0;
    vocab.reservoirSampling(sample, seen, path("a.txt"), 2);
    vocab.reservoirSampling(sample, seen, path("b.txt"), 2);
    // The digit in the name is the line's index: "l5" counts for slot 5.
    for(const auto& line : sample)
      ++hits[line[1] - '0'];
  }
  for(int i = 0; i < 8; ++i)
    EXPECT_NEAR(hits[i] / double(rounds), 0.25, 0.04) << i;
}

}  // namespace
}  // namespace valtren
