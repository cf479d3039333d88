/*
 * Checks the decompressing stream buffer against data packed directly with zlib: plain input must
 * come through untouched, packed input must decode across member and block borders, and damaged
 * input must raise an Exception with a known text. Most tests pull data through decode() or
 * readAll(), which call sgetn() themselves and so let exceptions out; one goes through
 * std::istream and sees the same failure as a stream state.
 */
#include "gzip/exception.h"
#include "gzip/istreambuf.h"
#include "zlib_oracle.h"

#include <gtest/gtest.h>

#include <istream>
#include <sstream>

namespace zstr {
namespace {

using testing::gzipMember;
using testing::randomBytes;
using testing::zlibStream;

// Reads through the buffer in odd-sized pieces; exceptions reach the caller.
std::string readAll(std::streambuf& buf, std::string* partial = nullptr) {
  std::string out;
  char piece[7777];
  for(;;) {
    std::streamsize n = buf.sgetn(piece, sizeof(piece));
    if(n <= 0)
      return out;
    out.append(piece, static_cast<std::size_t>(n));
    // The copy is refreshed after each piece because out is lost when a later sgetn() throws;
    // partial is then all the caller has.
    if(partial)
      *partial = out;
  }
}

std::string decode(const std::string& input) {
  std::stringbuf source(input);
  istreambuf zbuf(&source);
  return readAll(zbuf);
}

// Plain data starting with a random byte that is neither 0x1F nor 0x78.
std::string plainBlock(std::size_t n) {
  std::string s = randomBytes(n, 11);
  s[0] = 'P';
  return s;
}

TEST(GzipInput, PlainDataPassesUnchanged) {
  // The lone 0x1F and 0x78 are first header bytes with nothing after them. 0x78 0x5E would pass
  // zlib's header check, 0x785E being 30814 = 31 * 994, yet must be left alone here; 0x1F 0x8A
  // misses the gzip magic 0x1F 0x8B by one bit. The last two cases end exactly on a buffer border
  // and just past one.
  const std::string cases[] = {
      "",
      "a",
      "\x1F",
      "\x78",
      "text\nwith lines\r\n",
      std::string("\x78\x5E rest of a file that only looks compressed", 44),
      std::string("\x1F\x8A near miss", 12),
      plainBlock(istreambuf::kBufferSize),
      plainBlock(2 * istreambuf::kBufferSize + 3),
  };
  for(const auto& input : cases)
    EXPECT_EQ(decode(input), input) << "size " << input.size();
}

TEST(GzipInput, CompressedFormsAndConcatenatedMembersDecode) {
  std::string a = "first member\n", b = "second member\n";
  std::string big = randomBytes(3 * istreambuf::kBufferSize + 5, 3);
  struct Case {
    const char* what;
    std::string input;
    std::string expected;
  } cases[] = {
      {"gzip", gzipMember(a), a},
      {"zlib", zlibStream(a), a},
      {"empty gzip member", gzipMember(""), ""},
      {"two gzip members", gzipMember(a) + gzipMember(b), a + b},
      {"zlib then gzip", zlibStream(a) + gzipMember(b), a + b},
      {"empty member between", gzipMember(a) + gzipMember("") + gzipMember(b), a + b},
      {"many blocks", gzipMember(big), big},
      {"large members joined", gzipMember(big) + gzipMember(a) + gzipMember(big), big + a + big},
  };
  for(const auto& c : cases)
    EXPECT_TRUE(decode(c.input) == c.expected) << c.what;
}

TEST(GzipInput, DataCutInsideAMemberIsAnError) {
  std::string original = randomBytes(istreambuf::kBufferSize + 1000, 5) + std::string(5000, 'x');
  std::string packed = gzipMember("complete\n") + gzipMember(original);
  std::size_t secondStart = gzipMember("complete\n").size();
  // The cuts leave one byte of the second header, a whole 10-byte header with no data, about half
  // of the input, and everything but the last trailer byte.
  const std::size_t cuts[] = {secondStart + 1, secondStart + 10, packed.size() / 2, packed.size() - 1};
  for(std::size_t cut : cuts) {
    std::stringbuf source(packed.substr(0, cut));
    istreambuf zbuf(&source);
    std::string partial;
    try {
      readAll(zbuf, &partial);
      ADD_FAILURE() << "no error for a cut at " << cut;
    } catch(const Exception& e) {
      EXPECT_STREQ(e.what(), "zlib: Z_BUF_ERROR: unexpected end of compressed data");
    }
    // What was decoded before the cut is delivered, and it is correct.
    std::string whole = "complete\n" + original;
    EXPECT_LE(partial.size(), whole.size());
    EXPECT_TRUE(whole.compare(0, partial.size(), partial) == 0) << "cut at " << cut;
  }
}

TEST(GzipInput, IstreamSeesACutStreamAsBad) {
  std::string packed = gzipMember(std::string(100000, 'q'));
  std::stringbuf source(packed.substr(0, packed.size() - 4));  // trailer incomplete
  istreambuf zbuf(&source);
  std::istream in(&zbuf);
  std::string line;
  // getline() catches what the buffer throws and sets badbit, so the loop ends without an
  // exception; bad() is what tells damage from a plain end of input.
  while(std::getline(in, line)) {
  }
  EXPECT_TRUE(in.bad());
}

TEST(GzipInput, ForeignBytesAfterAMemberAndPresetDictionariesThrow) {
  EXPECT_THROW(
      {
        try {
          decode(gzipMember("ok") + "trailing junk");
        } catch(const Exception& e) {
          // With position 0, rfind() can match only at the start, so this tests a prefix; the
          // rethrow lets EXPECT_THROW see the exception too.
          EXPECT_EQ(std::string(e.what()).rfind("zlib: Z_DATA_ERROR: ", 0), 0u) << e.what();
          throw;
        }
      },
      Exception);

  // A zlib stream whose header asks for a preset dictionary.
  z_stream zs{};
  ASSERT_EQ(deflateInit(&zs, Z_DEFAULT_COMPRESSION), Z_OK);
  const char dict[] = "dictionary words";
  // Must come after deflateInit() and before the first deflate(), because the header written there
  // records the dictionary.
  ASSERT_EQ(deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict), sizeof(dict)), Z_OK);
  std::string data = "words from the dictionary", packed(256, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(&data[0]);
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(&packed[0]);
  zs.avail_out = static_cast<uInt>(packed.size());
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  packed.resize(zs.total_out);
  deflateEnd(&zs);
  // The second byte has bit 0x20 set, the preset-dictionary flag. Both accepted values pass the
  // header check: 0x78BB = 31 * 997 and 0x78F9 = 31 * 999.
  ASSERT_EQ(static_cast<unsigned char>(packed[0]), 0x78);
  ASSERT_TRUE(static_cast<unsigned char>(packed[1]) == 0xBB || static_cast<unsigned char>(packed[1]) == 0xF9);
  // Such a start does not make the first block count as compressed, so it follows a member.
  try {
    decode(gzipMember("x") + packed);
    FAIL() << "no error";
  } catch(const Exception& e) {
    // Z_NEED_DICT is 2 and gets no name, only its number in brackets, with no message text after
    // it.
    EXPECT_STREQ(e.what(), "zlib: [2]: ");
  }
}

TEST(GzipException, MessageNamesTheResult) {
  struct Case {
    int result;
    const char* msg;
    const char* text;
  } cases[] = {
      {Z_STREAM_ERROR, nullptr, "zlib: Z_STREAM_ERROR: "},
      {Z_DATA_ERROR, "invalid block type", "zlib: Z_DATA_ERROR: invalid block type"},
      {Z_MEM_ERROR, nullptr, "zlib: Z_MEM_ERROR: "},
      {Z_BUF_ERROR, nullptr, "zlib: Z_BUF_ERROR: "},
      {Z_VERSION_ERROR, nullptr, "zlib: Z_VERSION_ERROR: "},
      {Z_NEED_DICT, nullptr, "zlib: [2]: "},
      {Z_ERRNO, "x", "zlib: [-1]: x"},
  };
  for(const auto& c : cases) {
    z_stream zs{};
    zs.msg = const_cast<char*>(c.msg);
    EXPECT_STREQ(Exception(zs, c.result).what(), c.text);
  }
}

}  // namespace
}  // namespace zstr
