/*
 * Writes binary shortlist images by hand and loads them, to pin down the file format, the choice
 * of target words and the text of every refusal tested. `imageOf` lays out an image and stamps its
 * checksum, `fromBytes` turns it into a generator, and `loadMessage` reduces a load to its abort
 * text or "(no abort)". The file tests add option values, compressed input and the import of text
 * tables, whose dumps `listsOf` parses without help from the generator. At the end the shortlists
 * stored beside the models are loaded with the same generator.
 */
#include "data/binary_shortlist.h"
#include "data/corpus_base.h"
#include "data/lexical_shortlist.h"

#include "common/file_stream.h"
#include "common/options.h"
#include "common/tests/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace valtren {
namespace data {
namespace {

using test::abortMessage;
typedef std::vector<std::uint32_t> Ids;

// Words "w0", "w1", ...; an unknown text gives id 1.
class ListVocab : public IVocab {
  std::vector<std::string> words_;

public:
  // Text and id determine each other: word 7 reads "w7". `n` may be 0, which the case of a table
  // without offsets relies on.
  explicit ListVocab(std::size_t n) {
    for(std::size_t i = 0; i < n; ++i)
      words_.push_back("w" + std::to_string(i));
  }
  std::size_t load(const std::string&, std::size_t) override { return words_.size(); }
  void create(const std::string&, const std::vector<std::string>&, std::size_t) override {}
  const std::string& canonicalSuffix() const override { return words_[0]; }
  const std::vector<std::string>& suffixes() const override { return words_; }
  // `at` throws for an id outside the list instead of reading past its end.
  const std::string& operator[](Word id) const override { return words_.at(id.toWordIndex()); }
  // The id for a miss is also the id of "w1", so the two cannot be told apart by the result alone.
  Word lookupWord(const std::string& word) const override {
    for(std::size_t i = 0; i < words_.size(); ++i)
      if(words_[i] == word)
        return Word::fromWordIndex(i);
    return Word::defaultUnkId;
  }
  Words encode(const std::string&, bool, bool) const override { return {}; }
  std::string decode(const Words&, bool) const override { return ""; }
  std::string surfaceForm(const Words&) const override { return ""; }
  std::size_t size() const override { return words_.size(); }
  std::string type() const override { return "list"; }
  Word getEosId() const override { return Word::defaultEosId; }
  Word getUnkId() const override { return Word::defaultUnkId; }
  void createFake() override {}
};

std::shared_ptr<const IVocab> vocabOf(std::size_t n) { return std::make_shared<ListVocab>(n); }

Words wordsOf(const Ids& ids) {
  Words words;
  for(auto id : ids)
    words.push_back(Word::fromWordIndex(id));
  return words;
}

// The upper bound is left out: from 0 to 3 gives {0, 1, 2}, and equal bounds give an empty list.
Ids ascending(std::uint32_t from, std::uint32_t to) {
  Ids ids;
  for(std::uint32_t i = from; i < to; ++i)
    ids.push_back(i);
  return ids;
}

// Copying bytes works at any alignment, which a cast pointer would not. The number lands in the
// machine's own byte order, and the caller must leave 8 bytes of room after `at`.
void putU64(std::string& image, std::size_t at, std::uint64_t v) { std::memcpy(&image[at], &v, 8); }
std::uint64_t getU64(const std::string& image, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, &image[at], 8);
  return v;
}

// A shortlist image written field by field, independently of the importer.
std::string imageOf(std::uint64_t firstNum, std::uint64_t bestNum, const std::vector<std::uint64_t>& offsets, const Ids& ids) {
  // Six 8-byte fields make the 48-byte header: magic, checksum, firstNum, bestNum, number of
  // offsets, number of ids. After it come the offsets at 8 bytes each and the ids at 4. Three
  // offsets and three ids give 48 + 24 + 12 = 84 bytes.
  std::string image(48 + 8 * offsets.size() + 4 * ids.size(), '\0');
  putU64(image, 0, 0xf11a48d5013417f5ULL);
  putU64(image, 16, firstNum);
  putU64(image, 24, bestNum);
  putU64(image, 32, offsets.size());
  putU64(image, 40, ids.size());
  for(std::size_t i = 0; i < offsets.size(); ++i)
    putU64(image, 48 + 8 * i, offsets[i]);
  // An empty vector may return a null pointer, which memcpy does not allow even for zero bytes.
  if(!ids.empty())
    std::memcpy(&image[48 + 8 * offsets.size()], ids.data(), 4 * ids.size());
  // Has to come last, since the sum covers everything from byte 16 on. Only whole 8-byte words
  // count: of 84 bytes, 68 follow byte 16, which is 8 words, and the last 4 bytes stay out.
  putU64(image, 8, shortlistChecksum(image.data() + 16, (image.size() - 16) / 8));
  return image;
}

// Two source words: w0 -> {1, 4}, w1 -> {12}; 84 bytes, so the last target id lies beyond the
// checksum's whole words.
std::string smallImage() { return imageOf(2, 2, {0, 2, 3}, {1, 4, 12}); }

// Loads from a heap copy of exactly the given bytes, so that AddressSanitizer sees any read past them.
std::shared_ptr<BinaryShortlistGenerator> fromBytes(const std::string& bytes, bool check,
                                                    std::size_t srcSize = 2, std::size_t trgSize = 16) {
  auto copy = std::make_shared<std::vector<char>>(bytes.begin(), bytes.end());
  // The generator reads the block it is given without owning it, so Holder keeps the buffer
  // together with the generator. The base is built before the member, which is why it takes its
  // pointer from the parameter `b`.
  struct Holder : BinaryShortlistGenerator {
    std::shared_ptr<std::vector<char>> bytes;
    Holder(std::shared_ptr<std::vector<char>> b, bool check, std::size_t s, std::size_t t)
        : BinaryShortlistGenerator(b->data(), b->size(), vocabOf(s), vocabOf(t), 0, 1, false, check), bytes(b) {}
  };
  return std::make_shared<Holder>(copy, check, srcSize, trgSize);
}

// Builds the generator and drops it at once; what is left is the abort text, or "(no abort)" when
// loading succeeds.
std::string loadMessage(const std::string& bytes, bool check, std::size_t srcSize = 2, std::size_t trgSize = 16) {
  return abortMessage([&] { fromBytes(bytes, check, srcSize, trgSize); });
}

class ShortlistTest : public test::ScratchFolderTest {};

TEST(Shortlist, PositionOfFindsOnlyListedIds) {
  Shortlist list({3, 5, 9});
  // Covers listed ids, one below the first, one in a gap, one above the last, and the largest
  // 32-bit value.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
      {3, 0}, {5, 1}, {9, 2}, {0, Shortlist::npos}, {4, Shortlist::npos}, {10, Shortlist::npos},
      {0xFFFFFFFFu, Shortlist::npos}};
  for(auto [id, position] : cases)
    EXPECT_EQ(list.positionOf(id), position) << id;
  // For listed ids `wordAt` undoes `positionOf`. Positions and vocabulary ids are both plain
  // integers, so mixing them up would go unnoticed by the compiler.
  for(std::uint32_t id : list.wordIds())
    EXPECT_EQ(list.wordAt(static_cast<int>(list.positionOf(id))), id);
  EXPECT_EQ(Shortlist({}).positionOf(0), Shortlist::npos);
}

TEST(ShortlistGenerator, HasNoDumpOfItsOwn) {
  // Overrides just what is needed to create an object, so that the call below reaches the base
  // class's `dump`.
  struct Fixed : ShortlistGenerator {
    std::shared_ptr<Shortlist> makeShortlist(std::shared_ptr<CorpusBatch>) const override { return nullptr; }
  };
  EXPECT_EQ(abortMessage([] { Fixed().dump("x"); }), "Not implemented");
}

TEST(BinaryShortlist, TheSmallImageCarriesItsKnownChecksumAndLoads) {
  std::string image = smallImage();
  ASSERT_EQ(image.size(), 84u);
  // Found by an exhaustive search over small images outside this code base.
  EXPECT_EQ(getU64(image, 8), 0x6772bd5bd678e49aULL);
  auto generator = fromBytes(image, true);
  EXPECT_EQ(generator->firstNum(), 2u);
  EXPECT_EQ(generator->bestNum(), 2u);
  // {0, 1} first, then the words' lists, then ids from 2 upwards up to a length of 8.
  const std::vector<std::pair<Ids, Ids>> cases = {
      {{0}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {{1}, {0, 1, 2, 3, 4, 5, 6, 12}},
      {{1, 0, 1, 1, 0}, {0, 1, 2, 3, 4, 5, 6, 12}},
      {{}, {0, 1, 2, 3, 4, 5, 6, 7}}};
  // Word w1 lists 12, so {0, 1, 12} is filled with 2 to 6 to reach eight. Words w0 and w1 together
  // give {0, 1, 4, 12}, filled with 2, 3, 5 and 6, which is the same list. Repeats and the order
  // of the source words make no difference.
  for(const auto& [source, expected] : cases)
    EXPECT_EQ(generator->makeShortlist(wordsOf(source))->wordIds(), expected);
}

TEST(BinaryShortlist, ChecksumCoversEveryWholeWordAndNotTheTail) {
  std::string image = smallImage();
  std::uint64_t original = getU64(image, 8);
  // Flips one bit in each byte after the checksum field. Eight whole words reach from byte 16 to
  // byte 79, so the sum must change below 80 and stay the same for the last four bytes.
  for(std::size_t at = 16; at < image.size(); ++at) {
    std::string flipped = image;
    flipped[at] ^= 0x01;
    std::uint64_t sum = shortlistChecksum(flipped.data() + 16, (flipped.size() - 16) / 8);
    if(at < 80)
      EXPECT_NE(sum, original) << at;
    else
      EXPECT_EQ(sum, original) << at;
  }
  // A changed tail id still loads (it is below the vocabulary); a changed covered byte does not.
  std::string tail = image;
  // The ids begin at byte 48 + 24 = 72, so the third one starts at byte 80, and its lowest byte
  // turns 12 into 9 on a little-endian machine.
  tail[80] = 9;
  EXPECT_EQ(fromBytes(tail, true)->makeShortlist(wordsOf({1}))->wordIds(), (Ids{0, 1, 2, 3, 4, 5, 6, 9}));
  std::string covered = image;
  // Turns the second id from 4 into 5, still a valid word. Nothing but the checksum can notice, so
  // with checking off the image loads.
  covered[76] ^= 0x01;
  EXPECT_EQ(loadMessage(covered, true), "checksum check failed: this binary shortlist is corrupted");
  EXPECT_EQ(loadMessage(covered, false), "(no abort)");
}

TEST(BinaryShortlist, HeaderAndSizeFaultsAreRefused) {
  std::string image = smallImage();
  std::string badMagic = image;
  // Byte 0 lies outside the checksummed part, so this tests the comparison of the magic by itself.
  badMagic[0] ^= 0x20;
  std::string huge = image;
  // 8 x (2^61 + 1) leaves 8 after wrapping, and the size would come out as 48 + 8 + 12 = 68. The
  // message expected below names the counts, so they must be held against the file's size before
  // the multiplication.
  putU64(huge, 32, 0x2000000000000001ULL);  // 8 x this wraps around 64 bits
  const std::vector<std::pair<std::string, std::string>> cases = {
      {image.substr(0, 47), "Shortlist length 47 too short to have a header"},
      {badMagic, "Incorrect magic in binary shortlist"},
      {image + '\0', "Shortlist header claims file size should be 84 but file is 85"},
      {image.substr(0, 83), "Shortlist header claims file size should be 84 but file is 83"},
      {huge, "Shortlist header claims 2305843009213693953 offsets and 3 target ids, more than a file of 84 bytes holds"}};
  // The messages are the same with checking on and off: the header and the size are tested
  // whatever the flag says.
  for(const auto& [bytes, message] : cases) {
    EXPECT_EQ(loadMessage(bytes, true), message);
    EXPECT_EQ(loadMessage(bytes, false), message);
  }
}

TEST(BinaryShortlist, EveryTruncationIsRefused) {
  std::string image = smallImage();
  // Below 48 bytes the header does not fit; from there on the file is shorter than the 84 bytes
  // its header claims.
  for(std::size_t n = 0; n < image.size(); ++n)
    EXPECT_NE(loadMessage(image.substr(0, n), true), "(no abort)") << n;
}

// The table is read by word id for every batch, so these are refused even without checking.
TEST(BinaryShortlist, ABadTableIsRefusedWhateverTheCheckFlag) {
  const std::string outOfBounds = "Error: shortlist indices are out of bounds";
  struct Case {
    std::string name;
    std::string image;
    std::size_t srcSize, trgSize;
    std::string message;
  };
  // `imageOf` gives these images a matching checksum, so it is the table that gets them refused.
  // Offsets may not fall, must start within the ids and must end at their number, here 3; 16 is
  // the first id outside 16 words. A vocabulary of n words needs n + 1 offsets, so even an empty
  // one needs a single offset.
  const std::vector<Case> cases = {
      {"descending offsets", imageOf(2, 2, {0, 3, 2}, {1, 4, 12}), 2, 16, outOfBounds},
      {"first offset past the ids", imageOf(2, 2, {4, 4, 3}, {1, 4, 12}), 2, 16, outOfBounds},
      {"last offset short", imageOf(2, 2, {0, 2, 2}, {1, 4, 12}), 2, 16, outOfBounds},
      {"id beyond the target vocabulary", imageOf(2, 2, {0, 2, 3}, {1, 4, 16}), 2, 16, outOfBounds},
      {"offsets for another vocabulary", smallImage(), 3, 16,
       "Shortlist has 3 offsets but its source vocabulary of 3 words needs 4"},
      {"no offsets", imageOf(2, 2, {}, {}), 0, 16,
       "Shortlist has 0 offsets but its source vocabulary of 0 words needs 1"}};
  for(const Case& c : cases)
    for(bool check : {true, false})
      EXPECT_EQ(loadMessage(c.image, check, c.srcSize, c.trgSize), c.message) << c.name << " check " << check;
}

TEST(BinaryShortlist, EmptyListsLoadWhereverTheyAre) {
  // w1 and w3 have no translations; w3 is the last word, so its offset equals the id count.
  std::string image = imageOf(0, 2, {0, 1, 1, 2, 2}, {5, 7});
  // Word w of the table owns the ids from offset w up to, but not including, offset w + 1. Thus w0
  // has {5}, w2 has {7}, and for w1 and w3 the two offsets are equal.
  auto generator = fromBytes(image, true, 4, 16);
  EXPECT_EQ(generator->makeShortlist(wordsOf({3, 1, 0}))->wordIds(), (Ids{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(fromBytes(image, true, 4, 9)->makeShortlist(wordsOf({2, 3}))->wordIds(), (Ids{0, 1, 2, 3, 4, 5, 6, 7}));
  // Id 4 is the first one past a source vocabulary of 4. It is refused when the shortlist is made,
  // before it can be used as an index into the offsets.
  EXPECT_EQ(abortMessage([&] { generator->makeShortlist(wordsOf({4})); }),
            "Source word id 4 is outside the source vocabulary of 4 words");
}

TEST(BinaryShortlist, SelectionRules) {
  struct Case {
    std::string name;
    std::uint64_t firstNum;
    std::size_t trgSize;
    bool shared;
    Ids source;
    Ids expected;
  };
  // w0 -> {150}, w5 -> {120, 130}, the other words list nothing.
  std::vector<std::uint64_t> offsets(11, 3);
  // Ten words need eleven offsets, which now read 0, then five times 1, then five times 3. So w0
  // owns id 0 of the list, w1 to w4 own nothing, w5 owns ids 1 and 2, and w6 to w9 own nothing.
  offsets[0] = 0;
  for(int i = 1; i <= 5; ++i)
    offsets[i] = 1;
  std::string image = imageOf(0, 2, offsets, {150, 120, 130});
  // With nothing to add, the first 100 ids are padded to 104, the next multiple of 8.
  Ids upTo104 = ascending(0, 104);
  // Adding 150 to the first 100 makes 101 ids; the padding takes the lowest free ones, 100 to 102,
  // to reach 104.
  Ids with150 = ascending(0, 103);
  with150.push_back(150);
  // Here 120 and 130 make 102 ids, so the padding needs just 100 and 101. The source ids 5 and 9
  // are already among the first 100.
  Ids shared = ascending(0, 102);
  for(std::uint32_t id : {120u, 130u})
    shared.push_back(id);
  const std::vector<Case> cases = {
      {"no translations: first 100 padded to 104", 100, 200, false, {3, 7}, upTo104},
      {"a listed word", 100, 200, false, {0}, with150},
      {"a word many times counts once", 100, 200, false, {0, 0, 0, 0}, with150},
      {"shared vocabularies add the source word", 100, 200, true, {5, 9}, shared},
      {"firstNum past the vocabulary: everything, unpadded", 300, 151, false, {5}, ascending(0, 151)}};
  for(const Case& c : cases) {
    std::string bytes = image;
    // firstNum is patched after the image got its checksum, which then no longer matches; that is
    // why the generator below is built with checking off. The last case uses 151 target words, the
    // smallest vocabulary that still contains id 150.
    putU64(bytes, 16, c.firstNum);
    // The generator reads from this buffer, so it is declared first and therefore outlives it.
    auto copy = std::make_shared<std::vector<char>>(bytes.begin(), bytes.end());
    BinaryShortlistGenerator generator(copy->data(), copy->size(), vocabOf(10), vocabOf(c.trgSize), 0, 1, c.shared,
                                       false);
    EXPECT_EQ(generator.makeShortlist(wordsOf(c.source))->wordIds(), c.expected) << c.name;
  }
  // Padding stops at the end of a small target vocabulary.
  EXPECT_EQ(fromBytes(imageOf(2, 0, {0, 0, 0}, {}), true, 2, 5)->makeShortlist(wordsOf({1}))->wordIds(),
            ascending(0, 5));
}

TEST(BinaryShortlist, ReadsTheSourceStreamOfABatch) {
  auto generator = fromBytes(smallImage(), true);
  // Stream 0 is the source and stream 1 the target. Had the target's ids been read, all of them
  // w0, the result would be 0 to 7 and the 12 would be missing.
  auto source = std::make_shared<SubBatch>(2, 2);
  source->indices() = wordsOf({1, 1, 1, 1});
  auto target = std::make_shared<SubBatch>(2, 1);
  target->indices() = wordsOf({0, 0});
  auto batch = std::make_shared<CorpusBatch>(std::vector<std::shared_ptr<SubBatch>>{source, target});
  EXPECT_EQ(generator->makeShortlist(batch)->wordIds(), (Ids{0, 1, 2, 3, 4, 5, 6, 12}));
}

TEST_F(ShortlistTest, LoadsFilesPlainOrCompressedWithTheCheckFlagFromOptions) {
  std::string image = smallImage();
  std::string corrupt = image;
  // Only the stored checksum is wrong and the table stays valid, so this file shows by itself
  // whether checking is on.
  putU64(corrupt, 8, 1);
  test::writeFile(path("lex.bin"), image);
  test::writeFile(path("corrupt.bin"), corrupt);
  {
    io::OutputFileStream out(path("lex.bin.gz"));
    out.write(image.data(), image.size());
    out.close();
  }
  // The same gzip bytes under a name without ".gz" must not be unpacked quietly; the loader
  // recognises them and asks for the right name.
  test::writeFile(path("gzip-named-plain.bin"), test::readFile(path("lex.bin.gz")));

  // The values are the path and, optionally, the check flag. The shortlist is made inside the same
  // call, so "(no abort)" also means that the selected ids were right.
  auto load = [&](std::vector<std::string> values) {
    return abortMessage([&] {
      auto options = std::make_shared<Options>();
      options->set("shortlist", values);
      BinaryShortlistGenerator generator(options, vocabOf(2), vocabOf(16));
      ABORT_UNLESS(generator.makeShortlist(wordsOf({1}))->wordIds() == (Ids{0, 1, 2, 3, 4, 5, 6, 12}),
                   "wrong shortlist");
    });
  };
  EXPECT_EQ(load({path("lex.bin")}), "(no abort)");
  EXPECT_EQ(load({path("lex.bin.gz")}), "(no abort)");
  // Without a flag the checksum is verified; turning that off takes an explicit "0" or "false".
  EXPECT_EQ(load({path("corrupt.bin")}), "checksum check failed: this binary shortlist is corrupted");
  EXPECT_EQ(load({path("corrupt.bin"), "1"}), "checksum check failed: this binary shortlist is corrupted");
  EXPECT_EQ(load({path("corrupt.bin"), "0"}), "(no abort)");
  // Configuration files spell the flag as a word too.
  EXPECT_EQ(load({path("corrupt.bin"), "true"}), "checksum check failed: this binary shortlist is corrupted");
  EXPECT_EQ(load({path("corrupt.bin"), "false"}), "(no abort)");
  // Apart from the two words, a flag must be a number as a whole, so "1x" is refused and not read
  // as 1.
  EXPECT_EQ(load({path("lex.bin"), "check"}), "Shortlist option value 'check' is not a number");
  EXPECT_EQ(load({path("lex.bin"), "1x"}), "Shortlist option value '1x' is not a number");
  EXPECT_EQ(load({}), "No path to shortlist file given");
  EXPECT_EQ(load({path("gzip-named-plain.bin")}),
            "Shortlist file " + path("gzip-named-plain.bin")
                + " is gzip-compressed; name it with the extension .gz to have it read");
  // The test for a binary shortlist also goes by the file's name: it looks through the compression
  // of a ".gz" file, but sees plain bytes otherwise.
  EXPECT_TRUE(isBinaryShortlist(path("lex.bin.gz")));
  EXPECT_FALSE(isBinaryShortlist(path("gzip-named-plain.bin")));
  test::writeFile(path("short.bin"), image.substr(0, 7));
  // Seven bytes cannot hold the 8-byte magic. That makes the file something else and is no error,
  // whereas a file that is not there aborts.
  EXPECT_FALSE(isBinaryShortlist(path("short.bin")));
  EXPECT_EQ(abortMessage([&] { isBinaryShortlist(path("missing.bin")); }),
            "File '" + path("missing.bin") + "' does not exist");

  auto options = std::make_shared<Options>();
  options->set("shortlist", std::vector<std::string>{path("lex.bin")});
  BinaryShortlistGenerator mapped(options, vocabOf(2), vocabOf(16));
  // A generator that came from a binary file has converted nothing, so it refuses to write another
  // copy.
  EXPECT_EQ(abortMessage([&] { mapped.dump(path("again.bin")); }), "No need to dump again");
}

// Parses an image written by the importer: the lists per source word.
std::vector<Ids> listsOf(const std::string& image) {
  std::uint64_t offsetCount = getU64(image, 32);
  std::vector<Ids> lists;
  // n offsets describe n - 1 words. The condition adds to `w` rather than subtracting from the
  // count, because with a count of 0 the unsigned subtraction would wrap and the loop would run
  // on.
  for(std::uint64_t w = 0; w + 1 < offsetCount; ++w) {
    Ids ids;
    for(std::uint64_t j = getU64(image, 48 + 8 * w); j < getU64(image, 48 + 8 * (w + 1)); ++j) {
      std::uint32_t id;
      std::memcpy(&id, &image[48 + 8 * offsetCount + 4 * j], 4);
      ids.push_back(id);
    }
    lists.push_back(ids);
  }
  return lists;
}

TEST_F(ShortlistTest, ImportsATextTableAndDumpsItsImage) {
  // target source probability
  test::writeFile(path("lex.txt"),
                  "w3 w0 0.5\n"
                  "w2 w0 0.25\n"
                  "w4 w0 0.5\n"       // ties w3: the larger id wins the second place
                  "w2 w0 0.75\n"      // read twice: the larger probability stays
                  "NULL w1 0.9\n"
                  "w5 NULL 0.9\n"
                  "w6 w2 -0.5\n"      // only negative: kept with 0
                  "w7 w2 0.01\n"      // below the threshold below
                  "w5 w1 0.3\n"
                  "\n");
  // The values are the path, firstNum, bestNum and a probability threshold, the last of which may
  // be left out. The lists are those of w0 to w3.
  struct Case {
    std::vector<std::string> values;
    std::vector<Ids> lists;
  };
  // Word w0 has w2 at 0.75 and w3 and w4 at 0.5. Two places go to w2 and w4 and are stored by id;
  // five places hold all three. A threshold of 0.1 empties the list of w2, whose entries have 0
  // and 0.01, while a threshold of 0 keeps both.
  const std::vector<Case> cases = {
      {{path("lex.txt"), "3", "2"}, {{2, 4}, {5}, {6, 7}, {}}},
      {{path("lex.txt"), "3", "2", "0.1"}, {{2, 4}, {5}, {}, {}}},
      {{path("lex.txt"), "3", "5", "0"}, {{2, 3, 4}, {5}, {6, 7}, {}}},
      {{path("lex.txt"), "3", "0"}, {{}, {}, {}, {}}}};
  for(const Case& c : cases) {
    auto options = std::make_shared<Options>();
    options->set("shortlist", c.values);
    BinaryShortlistGenerator generator(options, vocabOf(4), vocabOf(10));
    generator.dump(path("lex.bin"));
    std::string image = test::readFile(path("lex.bin"));
    // The two numbers from the options are written into the header, so a reader of the dump needs
    // no options to select in the same way.
    EXPECT_EQ(getU64(image, 16), 3u);
    EXPECT_EQ(getU64(image, 24), std::stoul(c.values[2]));
    EXPECT_EQ(listsOf(image), c.lists) << c.values.size();
    EXPECT_EQ(getU64(image, 8), shortlistChecksum(image.data() + 16, (image.size() - 16) / 8));
    // The dump reads back, checked.
    options->set("shortlist", std::vector<std::string>{path("lex.bin")});
    BinaryShortlistGenerator reread(options, vocabOf(4), vocabOf(10));
    EXPECT_EQ(reread.makeShortlist(wordsOf({0}))->wordIds(), generator.makeShortlist(wordsOf({0}))->wordIds());
  }
  auto options = std::make_shared<Options>();
  options->set("shortlist", std::vector<std::string>{path("lex.txt"), "many"});
  EXPECT_EQ(abortMessage([&] { BinaryShortlistGenerator(options, vocabOf(4), vocabOf(10)); }),
            "Shortlist option value 'many' is not a number");
}

TEST_F(ShortlistTest, TextImportRefusesAMalformedLineByItsNumberAndAThresholdThatIsNoNumber) {
  struct Case {
    const char* table;
    std::string message;
  };
  const std::string name = path("bad.txt");
  // Builds the complete expected text, so the line number and the quoted line are both tested.
  auto lineMessage = [&](int line, const std::string& text) {
    return "Line " + std::to_string(line) + " of the text lexical shortlist " + name +
           " is not 'target source probability': '" + text + "'";
  };
  // Blank lines are allowed but counted: in the second table the bad line is number 3. The first
  // bad line ends the import, and a number must fill its whole field, so "0.5x" is refused, as is
  // "nan".
  const Case cases[] = {
      {"w1 w0 0.5\nw9 w3 abc\nw8 w3 0.9\n", lineMessage(2, "w9 w3 abc")},
      {"w1 w0 0.5\n\nw2 w1\n", lineMessage(3, "w2 w1")},            // a field short
      {"w1 w0 0.5 0.25\n", lineMessage(1, "w1 w0 0.5 0.25")},         // a field too many
      {"w1 w0 0.5x\n", lineMessage(1, "w1 w0 0.5x")},
      {"w1 w0 nan\n", lineMessage(1, "w1 w0 nan")},
  };
  for(const Case& c : cases) {
    test::writeFile(name, c.table);
    auto options = std::make_shared<Options>();
    options->set("shortlist", std::vector<std::string>{name, "3", "2"});
    EXPECT_EQ(abortMessage([&] { BinaryShortlistGenerator(options, vocabOf(4), vocabOf(10)); }), c.message);
  }
  // This table is valid, so the threshold is the only thing left to refuse. An empty threshold is
  // refused too and does not fall back to a default.
  test::writeFile(name, "w1 w0 0.5\r\n");
  for(const char* threshold : {"abc", "0.5x", ""}) {
    auto options = std::make_shared<Options>();
    options->set("shortlist", std::vector<std::string>{name, "3", "2", threshold});
    EXPECT_EQ(abortMessage([&] { BinaryShortlistGenerator(options, vocabOf(4), vocabOf(10)); }),
              std::string("Shortlist option value '") + threshold + "' is not a number");
  }
  auto options = std::make_shared<Options>();
  options->set("shortlist", std::vector<std::string>{name, "3", "2", "0.25"});
  BinaryShortlistGenerator generator(options, vocabOf(4), vocabOf(10));  // CRLF reads alike
  generator.dump(path("bad.bin"));
  // If the carriage return stayed attached to 0.5, the line would be refused as malformed; instead
  // w0 gets its one entry.
  EXPECT_EQ(listsOf(test::readFile(path("bad.bin"))), (std::vector<Ids>{{1}, {}, {}, {}}));
}

TEST_F(ShortlistTest, AGeneratorOnABorrowedBlockDumpsAnEmptyFile) {
  auto generator = fromBytes(smallImage(), true);
  // This generator reads memory it was handed and has no image of its own to write. The dump still
  // creates the file, with nothing in it.
  generator->dump(path("empty.bin"));
  EXPECT_EQ(test::readFile(path("empty.bin")), "");
}

TEST_F(ShortlistTest, LexicalGeneratorSelectsAndDumpsItsTables) {
  // The index is the source id, and each table maps target ids to probabilities. Word w1 is left
  // empty.
  std::vector<LexicalShortlistGenerator::Table> tables(3);
  tables[0] = {{9, 0.5f}, {4, 0.2f}};
  tables[2] = {{11, 0.9f}};
  LexicalShortlistGenerator generator(vocabOf(3), vocabOf(12), 0, false, 2, tables);
  // Two first ids plus 4, 9 and 11 make five; 2, 3 and 5 fill the list up to eight.
  EXPECT_EQ(generator.makeShortlist(wordsOf({2, 0}))->wordIds(), (Ids{0, 1, 2, 3, 4, 5, 9, 11}));
  EXPECT_EQ(generator.makeShortlist(wordsOf({1}))->wordIds(), ascending(0, 8));
  generator.dump(path("lex"));
  // The ".top" file lists the first target words, here two. The ".dic" file has one pair per line,
  // source then target, written as words and ordered by id: w4 comes before w9 although w9 is more
  // probable.
  EXPECT_EQ(test::readFile(path("lex.top")), "w0\nw1\n");
  EXPECT_EQ(test::readFile(path("lex.dic")), "w0\tw4\nw0\tw9\nw2\tw11\n");
  // Ids run from 0 to 11 here, so 12 is the first one that must be refused, and that happens when
  // the generator is built.
  tables[1] = {{12, 0.1f}};
  EXPECT_EQ(abortMessage([&] { LexicalShortlistGenerator(vocabOf(3), vocabOf(12), 0, false, 2, tables); }),
            "Translation table names target id 12 outside a vocabulary of 12");
}

}  // namespace
}  // namespace data
}  // namespace valtren

namespace valtren {
namespace data {
namespace {

// The shortlists committed beside the trained models load checked against their 6000-piece
// vocabulary and give shortlists the integer output path accepts.
TEST(CommittedShortlists, LoadCheckedAndSelect) {
  // Nothing here goes through `abortMessage`, so the test itself asks for aborts to be thrown; a
  // bad file then fails this test instead of ending the run.
  setThrowOnAbort();
  for(const char* model : {"en-de", "de-en", "en-fr"}) {
    auto options = std::make_shared<Options>();
    options->set("shortlist",
                 std::vector<std::string>{std::string(QUILLMERE_SOURCE_DIR) + "/tools/reference/models/" + model + "/lex.bin"});
    // The true at the end says that source and target share one vocabulary, which is what puts the
    // source ids themselves into the shortlist.
    BinaryShortlistGenerator generator(options, vocabOf(6000), vocabOf(6000), 0, 1, true);
    EXPECT_EQ(generator.firstNum(), 100u) << model;
    // Ids 300, 4999 and 5999 lie above the first 100 and can be expected because the vocabulary is
    // shared; 5999 is also the last valid id, so the end of the offset table is read as well.
    auto list = generator.makeShortlist(wordsOf({0, 2, 57, 300, 4999, 5999}))->wordIds();
    EXPECT_EQ(list.size() % 8, 0u) << model;
    EXPECT_EQ(Ids(list.begin(), list.begin() + 100), ascending(0, 100)) << model;
    for(std::uint32_t w : {300u, 4999u, 5999u})
      EXPECT_NE(Shortlist(list).positionOf(w), Shortlist::npos) << model << " " << w;
  }
}

}  // namespace
}  // namespace data
}  // namespace valtren
