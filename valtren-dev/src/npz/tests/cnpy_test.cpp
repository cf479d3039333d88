/*
 * Checks archive saving and loading down to single bytes: the text of array headers, the ZIP
 * records around them, round trips, and the refusal of cut or altered files. Most tests share a
 * fixture with a temporary directory, save members built in memory, and then either load them back
 * or patch the raw bytes and compare the error text. The fixed offsets rest on one layout: a
 * 30-byte local header, the name with ".npy", an 80-byte array header, then the values. A change
 * to that layout in the writer moves those offsets. Two tests also need an archive from the test
 * data directory.
 */
#include "npz/cnpy.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace cnpy {
namespace {

// A fresh directory for each test keeps parallel runs apart and lets checks for leftover files
// look at that test's files alone.
class Npz : public testing::Test {
protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the pattern must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/cnpy_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Removal is recursive because some tests leave directories with files in them. It also runs
  // after a failed SetUp, when dir_ is still empty and rm gets an empty name.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

// A file that cannot be opened gives an empty string, so callers notice it through a size or
// content check.
std::string readFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces an existing file. The stream closes on return, so a load that follows sees all the
// bytes.
void writeFile(const std::string& name, const std::string& bytes) {
  std::ofstream out(name, std::ios::binary);
  out << bytes;
}

// Turns the outcome into text, so that an unexpected success shows up as "(loaded)" in a failed
// comparison. An exception that is not a std::runtime_error escapes and fails the test.
std::string loadError(const std::string& name) {
  try {
    npz_load(name);
  } catch(const std::runtime_error& e) {
    return e.what();
  }
  return "(loaded)";
}

// The byte length comes from the values and not from the shape, so both must be given to match.
// The member copies the bytes, which is why the vector may end with this call.
NpzMember floats(const std::string& name, std::vector<unsigned int> shape, std::vector<float> values) {
  return NpzMember(name, 'f', 4, std::move(shape), reinterpret_cast<const char*>(values.data()),
                   values.size() * sizeof(float));
}

TEST(NpyHeader, DictionaryTextAndPadding) {
  unsigned int dims[] = {3, 4};
  // Ten bytes stand before the dictionary: six of magic, two of version and two of length. The
  // dictionary has 59 characters, so ten spaces and a newline bring the total to 80, a multiple of
  // 16.
  std::vector<char> header = build_npy_header('f', 4, dims, 2);
  ASSERT_EQ(header.size(), 80u);
  EXPECT_EQ(std::string(header.data(), 8), std::string("\x93NUMPY\x01\x00", 8));
  // The length is little-endian and excludes the ten bytes before the dictionary: 80 - 10 = 70.
  // The casts stop a byte of 0x80 or more from being sign-extended.
  EXPECT_EQ(static_cast<unsigned char>(header[8]) | (static_cast<unsigned char>(header[9]) << 8), 70);
  std::string dict(header.data() + 10, header.size() - 10);
  EXPECT_EQ(dict, "{'descr': '<f4', 'fortran_order': False, 'shape': (3, 4), }" + std::string(10, ' ') + "\n");

  // Every length of dimension text pads to a multiple of 16 and ends in a newline.
  for(unsigned int first = 1; first < 100000000; first = first * 10 + 3) {
    // `first` runs 1, 13, 133 up to 13333333, one digit longer each time, so the padding has to
    // change. With n = 0 the shape is that of a scalar and the array is not used.
    for(unsigned int n = 0; n <= 3; ++n) {
      unsigned int shape[] = {first, 7, 12345};
      std::vector<char> h = build_npy_header('i', 1, shape, n);
      EXPECT_EQ(h.size() % 16, 0u);
      EXPECT_EQ(h.back(), '\n');
    }
  }
  // A single extent needs its trailing comma: in Python "(5,)" is a tuple, while "(5)" is just the
  // number 5.
  unsigned int five = 5;
  std::vector<char> one = build_npy_header('f', 4, &five, 1);
  EXPECT_NE(std::string(one.begin(), one.end()).find("'shape': (5,), }"), std::string::npos);
}

TEST(NpyHeader, KindLetters) {
  EXPECT_EQ(kind_char_of<float>(), 'f');
  EXPECT_EQ(kind_char_of<long double>(), 'f');
  EXPECT_EQ(kind_char_of<char>(), 'i');
  EXPECT_EQ(kind_char_of<std::int64_t>(), 'i');
  EXPECT_EQ(kind_char_of<unsigned short>(), 'u');
  EXPECT_EQ(kind_char_of<std::uint64_t>(), 'u');
  EXPECT_EQ(kind_char_of<bool>(), 'b');
  EXPECT_EQ(kind_char_of<std::complex<double>>(), 'c');
  // A type with no kind letter gives '?' and does not throw.
  EXPECT_EQ(kind_char_of<std::string>(), '?');
}

TEST_F(Npz, ArchiveLayout) {
  std::string file = path("one.npz");
  npz_save(file, {floats("w", {2}, {1.0f, 2.0f})});
  std::string bytes = readFile(file);
  std::size_t npy = 80;  // header of a one-dimensional float array
  // 30 + 5 + 80 + 8 = 123 bytes for the one member. The directory entry (46 + 5) and the end
  // record (22) bring the file to 196.
  std::size_t member = 30 + 5 + npy + 8;
  ASSERT_EQ(bytes.size(), member + 46 + 5 + 22);
  EXPECT_EQ(bytes.substr(0, 4), "PK\x03\x04");
  EXPECT_EQ(bytes.substr(30, 5), "w.npy");
  EXPECT_EQ(bytes.substr(35, 6), "\x93NUMPY");
  EXPECT_EQ(bytes.substr(member, 4), "PK\x01\x02");
  // The directory entry repeats 26 bytes of the local header, from the version needed to the extra
  // field length. They sit two bytes later there because the entry first names the version that
  // made it.
  EXPECT_EQ(bytes.substr(member + 6, 26), bytes.substr(4, 26));
  EXPECT_EQ(bytes.substr(member + 51, 4), "PK\x05\x06");
  // Copies the bytes because offsets such as 123 + 51 + 12 = 186 are not aligned for a 32-bit
  // read. The result is in host order, so the test expects a little-endian machine.
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  EXPECT_EQ(u32(18), npy + 8);                    // stored size
  EXPECT_EQ(u32(member + 51 + 12), 46u + 5u);     // directory size
  EXPECT_EQ(u32(member + 51 + 16), member);       // directory offset
  EXPECT_FALSE(std::ifstream(file + "$$").good());
}

TEST_F(Npz, RoundTripInNameOrder) {
  std::string file = path("r.npz");
  // The text ends in a zero byte that must survive, so it is stored and later compared by length.
  std::int8_t text[] = {'h', 'i', 0};
  std::vector<NpzMember> members{floats("zeta", {2, 3}, {1, 2, 3, 4, 5, 6}),
                                 NpzMember("alpha", 'i', 1, {3}, reinterpret_cast<const char*>(text), 3),
                                 floats("zeta", {1}, {9}), floats("scalar", {}, {7})};
  npz_save(file, members);
  npz_t arrays = npz_load(file);
  ASSERT_EQ(arrays.size(), 3u);
  auto it = arrays.begin();
  EXPECT_EQ(it->first, "alpha");
  EXPECT_EQ(it->second->kind, 'i');
  EXPECT_EQ(it->second->wordSize, 1u);
  EXPECT_EQ(std::string(it->second->bytes.data(), 3), std::string("hi\0", 3));
  ++it;
  EXPECT_EQ(it->first, "scalar");
  // A scalar has no extents; the product over none is 1, so it still holds one float.
  EXPECT_TRUE(it->second->shape.empty());
  EXPECT_EQ(it->second->data<float>()[0], 7.0f);
  ++it;
  EXPECT_EQ(it->first, "zeta");  // the later member of a repeated name wins
  EXPECT_EQ(it->second->shape, std::vector<unsigned int>{1});
  EXPECT_EQ(it->second->data<float>()[0], 9.0f);
  EXPECT_EQ(it->second->byteOrder, '<');
  EXPECT_FALSE(it->second->fortranOrder);
}

// An axis of 0 holds no values, even with a byte stored after the header and a word size
// larger than that byte.
TEST_F(Npz, ArraysWithAnEmptyAxisLoad) {
  std::string file = path("e.npz");
  char zero = 0;
  npz_save(file, {NpzMember("empty", 'f', 4, {1, 0}, &zero, 1), floats("after", {2}, {3, 4})});
  npz_t arrays = npz_load(file);
  ASSERT_EQ(arrays.size(), 2u);
  EXPECT_EQ(arrays.at("empty")->shape, (std::vector<unsigned int>{1, 0}));
  EXPECT_TRUE(arrays.at("empty")->bytes.empty());
  // Reading this member correctly shows that the surplus byte in "empty" does not shift the record
  // after it.
  EXPECT_EQ(arrays.at("after")->data<float>()[1], 4.0f);
}

TEST_F(Npz, EmptyArchive) {
  std::string file = path("empty.npz");
  npz_save(file, {});
  // With no members the archive is the 22-byte end record alone.
  EXPECT_EQ(readFile(file).size(), 22u);
  EXPECT_TRUE(npz_load(file).empty());
}

// Members with a zero dimension hold no values; the CRC of such a member covers its array header
// alone, and every member's CRC is the zip sum of header and values (zlib computes it here).
TEST_F(Npz, EmptyMembersRoundTripWithTheirCrc) {
  std::string file = path("zero.npz");
  // An empty vector may hand over a null data pointer with length 0, which saving has to accept.
  std::vector<NpzMember> members{floats("a", {1, 0}, {}), floats("b", {3, 0}, {}), floats("c", {0}, {}),
                                 floats("d", {2}, {1, 2})};
  npz_save(file, members);
  const std::string bytes = readFile(file);
  std::size_t at = 0;
  // Walks the local records by their own sizes: a header of 30 bytes, the name, ".npy", then the
  // stored size. They start at 0, 115, 230 and 345, and the signature check stops the walk if a
  // step lands elsewhere.
  for(const auto& m : members) {
    ASSERT_EQ(bytes.substr(at, 4), "PK\x03\x04") << m.name;
    std::uint32_t crc, size;
    std::memcpy(&crc, bytes.data() + at + 14, 4);
    std::memcpy(&size, bytes.data() + at + 18, 4);
    std::size_t npy = at + 30 + m.name.size() + 4;
    EXPECT_EQ(crc, crc32(0L, reinterpret_cast<const Bytef*>(bytes.data() + npy), size)) << m.name;
    at = npy + size;
  }
  npz_t arrays = npz_load(file);
  ASSERT_EQ(arrays.size(), 4u);
  EXPECT_EQ(arrays.at("a")->shape, (std::vector<unsigned int>{1, 0}));
  EXPECT_EQ(arrays.at("b")->shape, (std::vector<unsigned int>{3, 0}));
  EXPECT_EQ(arrays.at("c")->shape, (std::vector<unsigned int>{0}));
  EXPECT_TRUE(arrays.at("b")->bytes.empty());
  EXPECT_EQ(arrays.at("d")->data<float>()[1], 2.0f);
}

TEST_F(Npz, FlippedBytesFailTheCrcCheck) {
  std::string file = path("crc.npz");
  npz_save(file, {floats("w", {3}, {1, 2, 3}), floats("e", {2, 0}, {})});
  const std::string good = readFile(file);
  // Values start at 115, so the damaged offsets are 120 (in the second float), 112 (a padding
  // space) and 15 (in the CRC at 14 to 17). None of them breaks the header's syntax, so the CRC
  // has to catch them.
  const std::size_t values = 30 + 5 + 80;
  // A value byte, a byte of the array header's padding, and a byte of the stored CRC itself.
  for(std::size_t offset : {values + 5, values - 3, std::size_t(15)}) {
    std::string damaged = good;
    damaged[offset] ^= 0x10;
    writeFile(file, damaged);
    EXPECT_EQ(loadError(file), "npz_load: member 'w' fails its CRC check, archive " + file) << offset;
  }
}

TEST_F(Npz, ReadsNumpyArchives) {
  npz_t arrays = npz_load(std::string(QUILLMERE_TEST_DATA_DIR) + "/numpy_model.npz");
  ASSERT_EQ(arrays.size(), 3u);
  const NpyArray& a = *arrays.at("a");
  EXPECT_EQ(a.shape, (std::vector<unsigned int>{2, 3}));
  EXPECT_EQ(a.kind, 'f');
  EXPECT_EQ(a.wordSize, 4u);
  EXPECT_EQ(std::vector<float>(a.data<float>(), a.data<float>() + 6), (std::vector<float>{1.5f, -2, 3, 4, 5, 6.25f}));
  EXPECT_EQ(arrays.at("b")->shape, std::vector<unsigned int>{5});
  EXPECT_EQ(arrays.at("b")->data<float>()[4], 4.0f);
  const NpyArray& text = *arrays.at("special:model.yml");
  EXPECT_EQ(text.kind, 'i');
  EXPECT_EQ(text.byteOrder, '|');
  EXPECT_EQ(std::string(text.bytes.begin(), text.bytes.end()), std::string("dim-emb: 4\n\0", 12));
}

TEST_F(Npz, TruncatedArchivesAreRefused) {
  std::string whole = readFile(std::string(QUILLMERE_TEST_DATA_DIR) + "/numpy_model.npz");
  std::string ours = path("ours.npz");
  npz_save(ours, {floats("a", {3}, {1, 2, 3}), floats("b", {2, 2}, {1, 2, 3, 4})});
  std::string mine = readFile(ours);
  // The first member of `ours` ends at byte 127. A cut there leaves a complete member with nothing
  // after it, which must still be refused: the end of the file does not stand for the end of the
  // archive.
  std::size_t firstMember = 30 + 5 + 80 + 12;
  for(const std::string* archive : {&whole, &mine}) {
    // Cuts inside a local header, a name, an NPY header, the values, and right after a member.
    for(std::size_t cut : {std::size_t(0), std::size_t(3), std::size_t(20), std::size_t(33), std::size_t(60),
                           std::size_t(130), firstMember - 1, firstMember}) {
      std::string file = path("cut.npz");
      writeFile(file, archive->substr(0, cut));
      std::string error = loadError(file);
      EXPECT_NE(error.find("failed fread"), std::string::npos) << cut << ": " << error;
    }
  }
}

TEST_F(Npz, DamagedArchivesAreRefused) {
  std::string file = path("good.npz");
  npz_save(file, {floats("a", {3}, {1, 2, 3})});
  const std::string good = readFile(file);
  // The dictionary starts at byte 45. Within it 13 is the word size digit, 34 the word "False", 50
  // the opening bracket and 51 the first extent. Damage here also breaks the CRC, so the expected
  // texts require the parse error to be reported first.
  std::size_t dict = 30 + 5 + 10;
  struct Case {
    std::size_t at;
    std::string bytes;
    const char* error;
  } cases[] = {
      {0, "XK", "unexpected record"},
      {8, "\x08", "compressed members"},
      {6, "\x08", "trailing size records"},
      {18, "\x5D", "does not match its recorded size"},  // 93 instead of 92
      {26, "\x04", "is not an NPY array"},  // name without ".npy"
      {35, "\x92", "not an NPY array"},
      {41, "\x07", "unsupported NPY version"},
      {dict + 2, "x", "no 'descr' entry"},
      {dict + 13, "x", "malformed word size"},
      {dict + 34, "Maybe", "malformed 'fortran_order'"},
      {dict + 50, "[", "malformed 'shape'"},
      {dict + 51, "x", "malformed dimension"},
      {dict + 51, "9999999999)", "dimension too large"},
      {dict + 51, "9", "failed fread"},  // more values than the member holds
      {43, "\xFF", "failed fread"},       // dictionary longer than the archive
  };
  for(const auto& c : cases) {
    std::string damaged = good;
    // Overwrites as many bytes as it inserts, so the file keeps its length and later offsets still
    // hold.
    damaged.replace(c.at, c.bytes.size(), c.bytes);
    writeFile(file, damaged);
    std::string error = loadError(file);
    EXPECT_NE(error.find(c.error), std::string::npos) << "offset " << c.at << ": " << error;
  }
}

TEST_F(Npz, MissingArchiveThrowsAndPrintsNothing) {
  // Capturing starts before the load and ends with GetCapturedStdout, so later failures print
  // normally.
  testing::internal::CaptureStdout();
  std::string error = loadError(path("absent.npz"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(error, "npz_load: Error! Unable to open file " + path("absent.npz") + "!");
}

TEST_F(Npz, FailedSaveKeepsTheEarlierArchive) {
  std::string file = path("keep.npz");
  npz_save(file, {floats("a", {1}, {1})});
  std::string before = readFile(file);

  // A non-empty directory where the temporary file would go.
  ASSERT_EQ(mkdir((file + "$$").c_str(), 0700), 0);
  // The file inside keeps the directory from being removed as an empty one.
  writeFile(file + "$$/x", "x");
  try {
    npz_save(file, {floats("b", {1}, {2})});
    // FAIL returns from the test and throws nothing, so the handler below cannot swallow it.
    FAIL() << "saved";
  } catch(const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "npz_save: error opening file for writing: " + file + "$$");
  }
  EXPECT_EQ(readFile(file), before);

  // Data shorter than the shape claims is refused before anything is written.
  std::string other = path("short.npz");
  // Four values of 4 bytes need 16 bytes, but only 4 are given.
  EXPECT_THROW(npz_save(other, {NpzMember("a", 'f', 4, {4}, "abcd", 4)}), std::runtime_error);
  EXPECT_FALSE(std::ifstream(other).good());

  // A target that cannot be replaced: the temporary file does not stay behind.
  std::string blocked = path("blocked.npz");
  // Here the temporary file can be written, and the failure comes at the rename: a file cannot
  // replace a directory.
  ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
  writeFile(blocked + "/x", "x");
  EXPECT_THROW(npz_save(blocked, {floats("a", {1}, {1})}), std::runtime_error);
  EXPECT_FALSE(std::ifstream(blocked + "$$").good());
}

}  // namespace
}  // namespace cnpy
