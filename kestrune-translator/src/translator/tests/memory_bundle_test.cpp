/*
 * Tests the loaders that read model, vocabulary, shortlist and quality files into aligned memory,
 * and the checks that guard a binary model buffer. Each test writes its input files into a
 * temporary directory, builds options from a YAML string and calls the loader. Aborts are switched
 * to exceptions for the whole suite, so a refusal can be compared by its exact message. A small
 * hand-built model image serves as the valid input that other cases cut short or alter.
 */
#include "memory_bundle.h"

#include "common/logging.h"
#include "common/options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <zlib.h>

namespace valtren {
namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty directory of its own. The process id in the name keeps test processes
// that run at the same time apart, and TearDown removes everything, including the file of over 2
// GiB.
class MemoryBundleTest : public ::testing::Test {
protected:
  // Must run before any refusal is tested, because abortMessage relies on aborts arriving as
  // exceptions.
  static void SetUpTestSuite() { setThrowOnAbort(); }
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("memory_bundle_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file is closed before a loader opens it.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  std::shared_ptr<Options> options(const std::string& yaml) {
    auto o = std::make_shared<Options>();
    o->parse(yaml);
    return o;
  }

  fs::path dir_;
};

// Returns the message of the abort that f raises, or "(accepted)" if f returns normally. Other
// exception types pass through and fail the test.
std::string abortMessage(const std::function<void()>& f) {
  try {
    f();
  } catch(const ValtrenRuntimeException& e) {
    return e.what();
  }
  return "(accepted)";
}

// Appends v as eight bytes, lowest byte first: 2 becomes one byte of 2 followed by seven zero
// bytes.
void putU64(std::string& out, std::uint64_t v) {
  for(int b = 0; b < 8; ++b)
    out.push_back(char((v >> (8 * b)) & 0xff));
}

// A binary model file of two items: version, count, headers, names, shapes, padding, data.
std::string binaryModel() {
  // The lengths in the headers must match what follows: names 4 + 2 = 6 bytes, shapes (2 + 1) x 4
  // = 12, data 24 + 8 = 32. With 16 bytes of version and count, 64 of headers, 8 of padding length
  // and 2 of padding, the image has 140 bytes.
  std::string out;
  putU64(out, 1);
  putU64(out, 2);
  // name length, type, shape entries, data bytes
  for(std::uint64_t v : {4ull, 7ull, 2ull, 24ull, 2ull, 7ull, 1ull, 8ull})
    putU64(out, v);
  out += "abcd";
  out += "ef";
  out += std::string(12, '\1');  // shapes: 3 entries of 4 bytes
  putU64(out, 2);                // padding length
  out += std::string(2, '\0');
  out += std::string(32, '\7');  // data
  return out;
}

TEST_F(MemoryBundleTest, LoadsWholeFilesAtTheRequestedAlignment) {
  std::string bytes;
  for(int i = 0; i < 1000; ++i)
    bytes.push_back(char(i * 7));
  // 1000 is not a multiple of any alignment tried, so the size check below also shows that the
  // reported size isn't rounded up.
  std::string path = write("blob.bin", bytes);
  for(std::size_t alignment : {64u, 256u, 4096u}) {
    AlignedVector v = loadFileToMemory(path, alignment);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % alignment, 0u) << alignment;
    ASSERT_EQ(v.size(), bytes.size());
    EXPECT_EQ(std::string(v.data(), v.size()), bytes);
  }
  EXPECT_EQ(loadFileToMemory(write("empty", ""), 64).size(), 0u);

  // The stream unpacks ".gz" files, so the size on disk is not what it delivers.
  std::string gz = (dir_ / "prefixes.txt.gz").string();
  gzFile f = gzopen(gz.c_str(), "wb");
  std::string many(5000, 'a');
  gzwrite(f, many.data(), unsigned(many.size()));
  gzclose(f);
  ASSERT_LT(fs::file_size(gz), many.size());
  // A mismatch between the size on disk and the bytes delivered must abort, not return a partly
  // filled buffer.
  EXPECT_EQ(abortMessage([&] { loadFileToMemory(gz, 64); }), "Error reading file " + gz);
  EXPECT_ANY_THROW(loadFileToMemory((dir_ / "missing").string(), 64));
}

TEST_F(MemoryBundleTest, FilesOfTwoGibibytesAndMoreLoadWhole) {
  // A sparse file just over 2 GiB, with marks at both ends: a 32-bit size would lose it.
  const std::uint64_t size = (std::uint64_t(1) << 31) + 3;
  fs::path p = dir_ / "large.bin";
  {
    // Seeking past the end leaves a hole, so little is really written. "TAIL" starts at offset
    // 2^31 - 1 and crosses the 2 GiB mark. The block closes the stream before the size is read.
    std::ofstream out(p, std::ios::binary);
    out << "HEAD";
    out.seekp(std::streamoff(size - 4));
    out << "TAIL";
  }
  ASSERT_EQ(fs::file_size(p), size);
  AlignedVector v = loadFileToMemory(p.string(), 256);
  ASSERT_EQ(v.size(), size);
  EXPECT_EQ(std::string(v.data(), 4), "HEAD");
  EXPECT_EQ(std::string(v.data() + size - 4, 4), "TAIL");
}

TEST_F(MemoryBundleTest, BundleReadsEachFileOnceAndSharesRepeatedVocabularies) {
  std::string spm = write("a.spm", "spm bytes");
  std::string other = write("b.spm", "spm bytes");
  std::string model = write("model.bin", binaryModel());
  std::string quality = write("qe.bin", "quality");
  auto o = options("models: [" + model + "]\nvocabs: [" + spm + ", " + other + ", " + spm + "]\nquality: " + quality
                   + "\nskerrow-prefix-file: ''\n");
  ModelMemoryBundle bundle = getModelMemoryBundleFromConfig(o);
  EXPECT_EQ(bundle.model.size(), binaryModel().size());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bundle.model.data()) % 256, 0u);
  EXPECT_EQ(bundle.shortlist.size(), 0u);
  EXPECT_EQ(bundle.prefixes.size(), 0u);
  EXPECT_EQ(std::string(bundle.qualityModel.data(), bundle.qualityModel.size()), "quality");
  ASSERT_EQ(bundle.vocabularies.size(), 3u);
  // Compares shared pointers, so this is about the same buffer, not equal bytes: the path listed
  // twice is loaded once.
  EXPECT_EQ(bundle.vocabularies[0], bundle.vocabularies[2]);
  EXPECT_NE(bundle.vocabularies[0], bundle.vocabularies[1]) << "equal bytes from two files stay two buffers";

  ModelMemoryBundle moved = std::move(bundle);
  // The move must hand over the buffer and leave the source null and empty, so that only one
  // bundle owns the memory.
  EXPECT_EQ(bundle.model.data(), nullptr);
  EXPECT_EQ(bundle.model.size(), 0u);
  EXPECT_NE(moved.model.data(), nullptr);
}

TEST_F(MemoryBundleTest, ConfigurationsTheLoadersRefuse) {
  std::string spm = write("a.spm", "x");
  std::string vocab = write("b.vocab", "x");
  std::string npz = write("m.npz", "x");
  std::string bin = write("m.bin", "x");
  std::string table = write("lex.txt", "word word 0.5\n");
  std::string binaryShortlist;
  putU64(binaryShortlist, 0xf11a48d5013417f5ull);
  binaryShortlist += "rest";
  std::string lex = write("lex.bin", binaryShortlist);

  struct Case {
    std::string yaml;
    std::function<void(const std::shared_ptr<Options>&)> load;
    std::string message;
  };
  // The lambdas give the three loaders one signature and drop their results, since the table
  // compares only the abort message.
  auto vocabs = [](const std::shared_ptr<Options>& o) {
    std::vector<std::shared_ptr<AlignedVector>> out;
    getVocabsMemoryFromConfig(o, out);
  };
  auto model = [](const std::shared_ptr<Options>& o) { getModelMemoryFromConfig(o); };
  auto shortlist = [](const std::shared_ptr<Options>& o) { getShortlistMemoryFromConfig(o); };
  const Case cases[] = {
      {"vocabs: [" + spm + ", " + vocab + "]", vocabs, "Loading non-SentencePiece vocab files into memory is not supported"},
      {"vocabs: [" + spm + "]", vocabs, "Insufficient number of vocabularies."},
      {"models: [" + bin + ", " + bin + "]",
       model,
       "Loading multiple binary models is not supported for now as it is not necessary."},
      {"models: [m.onnx]", model, "Unknown extension for model: m.onnx, should be one of `.bin` or `.npz`"},
      {"models: [" + npz + "]", model, "(accepted)"},
      {"shortlist: [" + table + ", 50, 50]", shortlist, "Loading non-binary shortlist file into memory is not supported"},
      {"shortlist: [" + lex + ", false]", shortlist, "(accepted)"},
      {"shortlist: []", shortlist, "(accepted)"},
  };
  for(const auto& c : cases) {
    // Parsed outside abortMessage, so a YAML error can't be mistaken for a refusal by the loader.
    auto o = options(c.yaml);
    EXPECT_EQ(abortMessage([&] { c.load(o); }), c.message) << c.yaml;
  }
  EXPECT_EQ(getModelMemoryFromConfig(options("models: [" + npz + "]")).size(), 0u) << "npz models are read from file";
  EXPECT_EQ(getShortlistMemoryFromConfig(options("shortlist: [" + lex + "]")).size(), binaryShortlist.size());
}

TEST_F(MemoryBundleTest, ModelMemoryCheckFollowsTheItemTable) {
  std::string model = binaryModel();
  auto check = [](const std::string& bytes) { return checkModelMemory(bytes.data(), bytes.size()); };
  EXPECT_TRUE(check(model));
  EXPECT_TRUE(check(model + "extra")) << "trailing bytes are allowed";
  EXPECT_FALSE(check(model.substr(0, model.size() - 1)));
  // The version and count take 16 bytes, so 15 cut the count itself.
  EXPECT_FALSE(check(model.substr(0, 15)));
  EXPECT_FALSE(check(model.substr(0, 16 + 32 * 2 - 1))) << "headers cut";
  EXPECT_FALSE(check(model.substr(0, 16 + 64 + 18 + 7))) << "padding length cut";

  // Lengths chosen so the sums wrap around 64 bits and would come out small.
  std::string wrapped = model;
  // This is 2^64 - 11. Data starts at byte 108, and 108 plus this length plus the 8 bytes of item
  // 1 wraps to 105, which would seem to fit in 140 bytes.
  std::uint64_t huge = ~std::uint64_t(0) - 10;
  for(int b = 0; b < 8; ++b)
    wrapped[16 + 24 + b] = char((huge >> (8 * b)) & 0xff);  // data length of item 0
  EXPECT_FALSE(check(wrapped));
  std::string manyItems = model;
  // The wrapped product equals the size of the two real headers, so a check of the product alone
  // would accept this count.
  std::uint64_t count = (std::uint64_t(1) << 59) + 2;  // 32 x count wraps to 64
  for(int b = 0; b < 8; ++b)
    manyItems[8 + b] = char((count >> (8 * b)) & 0xff);
  EXPECT_FALSE(check(manyItems));
}

TEST_F(MemoryBundleTest, ModelBufferIsCheckedWhenTheModelIsMade) {
  std::string model = binaryModel();
  // The spare 512 bytes leave room for the copy shifted by 8 further down.
  AlignedVector aligned(model.size() + 512, 256);
  std::memcpy(aligned.data(), model.data(), model.size());
  EXPECT_EQ(abortMessage([&] { checkModelBuffer(aligned.data(), model.size(), true); }), "(accepted)");
  // With the last argument false the contents aren't examined, so a buffer one byte short passes
  // here and fails in the next call.
  EXPECT_EQ(abortMessage([&] { checkModelBuffer(aligned.data(), model.size() - 1, false); }), "(accepted)");
  EXPECT_EQ(abortMessage([&] { checkModelBuffer(aligned.data(), model.size() - 1, true); }),
            "The binary file is invalid. Incomplete or corrupted download?");
  // The contents stay whole and only the address moves off the 256-byte boundary. The alignment is
  // checked even when the contents are not.
  std::memcpy(aligned.data() + 8, model.data(), model.size());
  EXPECT_EQ(abortMessage([&] { checkModelBuffer(aligned.data() + 8, model.size(), false); }),
            "The provided memory is not aligned to 256 bytes and will crash when vector instructions are used on it.");
  EXPECT_EQ(abortMessage([&] { checkModelBuffer(nullptr, 0, true); }), "(accepted)") << "no buffer: read from file";
}

}  // namespace
}  // namespace kestrune
}  // namespace valtren
