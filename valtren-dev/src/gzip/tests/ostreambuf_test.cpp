/*
 * Writes through the compressing stream buffer, then unpacks the sink with plain zlib and compares
 * the bytes and the number of gzip members. The inner scopes matter: the destructor writes the
 * last member, so the sink is read only after the buffer is gone. A sink with limited room shows
 * that a short write fails the write and later flushes as well.
 */
#include "gzip/ostreambuf.h"
#include "zlib_oracle.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>

namespace zstr {
namespace {

using testing::inflateMembers;
using testing::randomBytes;

constexpr std::size_t kBlock = ostreambuf::kBufferSize;

TEST(GzipOutput, WrittenDataDecodesWithOneMemberPerFlush) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> flushAt;  // offsets at which the stream is flushed
  } cases[] = {
      {0, {}},
      {1, {}},
      {kBlock - 1, {}},
      {kBlock, {}},
      {kBlock + 1, {kBlock}},
      {3 * kBlock + 5, {1, kBlock + 7, 2 * kBlock}},
  };
  for(const auto& c : cases) {
    std::string data = randomBytes(c.size / 2, 1) + std::string(c.size - c.size / 2, 'z');
    std::stringbuf sink;
    {
      ostreambuf zbuf(&sink);
      std::ostream out(&zbuf);
      std::size_t pos = 0;
      for(std::size_t at : c.flushAt) {
        out.write(data.data() + pos, static_cast<std::streamsize>(at - pos));
        out.flush();
        pos = at;
      }
      out.write(data.data() + pos, static_cast<std::streamsize>(data.size() - pos));
      ASSERT_TRUE(out.good());
    }
    auto decoded = inflateMembers(sink.str());
    EXPECT_TRUE(decoded.data == data) << "size " << c.size;
    // The destructor adds one member after the flushes: three flushes give four members, and no
    // data at all still gives one.
    EXPECT_EQ(decoded.members, static_cast<int>(c.flushAt.size()) + 1) << "size " << c.size;
  }
}

TEST(GzipOutput, ByteFFAtAFullPutAreaIsKept) {
  std::string data = randomBytes(kBlock, 2);
  std::stringbuf sink;
  {
    ostreambuf zbuf(&sink);
    ASSERT_EQ(zbuf.sputn(data.data(), static_cast<std::streamsize>(data.size())), static_cast<std::streamsize>(kBlock));
    // The put area is exactly full, so this byte goes through overflow(). As an int it is 255,
    // distinct from eof(); taken for eof() it would be dropped.
    EXPECT_EQ(zbuf.sputc('\xFF'), 0xFF);
  }
  EXPECT_TRUE(inflateMembers(sink.str()).data == data + '\xFF');
}

TEST(GzipOutput, EmptyMembers) {
  const std::string empty = testing::gzipMember("");
  auto members = [](const std::string& packed) {
    auto decoded = inflateMembers(packed);
    EXPECT_EQ(decoded.data, "");
    return decoded.members;
  };

  std::stringbuf untouched;
  { ostreambuf zbuf(&untouched); }
  EXPECT_EQ(members(untouched.str()), 1);
  EXPECT_EQ(untouched.str().size(), empty.size());

  std::stringbuf twoFlushes;
  {
    ostreambuf zbuf(&twoFlushes);
    EXPECT_EQ(zbuf.pubsync(), 0);
    EXPECT_EQ(zbuf.pubsync(), 0);
  }
  // One empty member per flush and one from the destructor.
  EXPECT_EQ(members(twoFlushes.str()), 3);

  // After finish() the destructor adds nothing.
  std::stringbuf finished;
  {
    ostreambuf zbuf(&finished);
    EXPECT_EQ(zbuf.finish(), 0);
  }
  EXPECT_EQ(members(finished.str()), 1);
}

// Accepts a fixed number of bytes, then refuses.
class LimitedSink : public std::streambuf {
public:
  explicit LimitedSink(std::size_t room) : room_(room) {}
  std::size_t accepted = 0;

protected:
  // Counts bytes without reading them, which is why overflow() may pass a null pointer.
  std::streamsize xsputn(const char*, std::streamsize n) override {
    auto take = std::min<std::streamsize>(n, static_cast<std::streamsize>(room_ - accepted));
    accepted += static_cast<std::size_t>(take);
    return take;
  }
  int_type overflow(int_type c) override { return xsputn(nullptr, 1) == 1 ? c : traits_type::eof(); }

private:
  std::size_t room_;
};

TEST(GzipOutput, ShortWritesFailTheWriteAndEveryLaterFlush) {
  std::string data = randomBytes(2 * kBlock, 4);

  LimitedSink small(100);
  ostreambuf zbuf(&small);
  std::ostream out(&zbuf);
  // The first full block already compresses to far more than 100 bytes, so overflow() fails and
  // drops the put area; the null pptr() then makes sync() return -1.
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  EXPECT_TRUE(out.bad());
  EXPECT_EQ(zbuf.pubsync(), -1);
  EXPECT_EQ(zbuf.finish(), -1);

  // A failure of the final flush itself.
  LimitedSink tiny(5);
  ostreambuf quiet(&tiny);
  // The three bytes fit in the put area, so the sink's limit shows only at finish(): the gzip
  // header alone needs 10 bytes.
  EXPECT_EQ(quiet.sputn("abc", 3), 3);
  EXPECT_EQ(quiet.finish(), -1);
  EXPECT_EQ(quiet.pubsync(), -1);
}

}  // namespace
}  // namespace zstr
