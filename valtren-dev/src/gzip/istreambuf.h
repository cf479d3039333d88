#pragma once

#include "gzip/zlib_stream.h"

#include <cstddef>
#include <memory>
#include <streambuf>

namespace zstr {

// Delivers the decompressed bytes of gzip or zlib data read from another stream buffer;
// concatenated members read as one stream. Data that does not start like either is passed
// through unchanged. zlib failures, and compressed data that stops inside a member, throw
// zstr::Exception out of underflow (a std::istream above turns that into its bad state).
class istreambuf : public std::streambuf {
public:
  static constexpr std::size_t kBufferSize = 1 << 20;

  explicit istreambuf(std::streambuf* underlying);
  ~istreambuf() override;

  istreambuf(const istreambuf&) = delete;
  istreambuf& operator=(const istreambuf&) = delete;

protected:
  int_type underflow() override;

private:
  static bool startsCompressed(const char* begin, const char* end);

  std::streambuf* underlying_;
  std::unique_ptr<char[]> inBuf_;
  char* inStart_;  // unconsumed input inside inBuf_
  char* inEnd_;
  std::unique_ptr<char[]> outBuf_;  // the get area is a prefix of it
  std::unique_ptr<zlib_stream> inflater_;  // live only inside a member
  std::size_t bufferSize_;
  bool decided_;
  bool plain_;
};

}  // namespace zstr
