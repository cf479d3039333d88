#pragma once

#include "gzip/zlib_stream.h"

#include <cstddef>
#include <memory>
#include <streambuf>

namespace zstr {

// Compresses everything written to it into gzip members on another stream buffer. Every flush
// ends the current member (and pushes the bytes on to the underlying buffer); the destructor
// writes a last member unless finish() already did. zlib failures throw zstr::Exception; a short
// write by the underlying buffer fails the write or the flush instead.
class ostreambuf : public std::streambuf {
public:
  static constexpr std::size_t kBufferSize = 1 << 20;

  explicit ostreambuf(std::streambuf* underlying);
  ~ostreambuf() override;

  ostreambuf(const ostreambuf&) = delete;
  ostreambuf& operator=(const ostreambuf&) = delete;

  // The flush of the destructor, with its result: 0, or -1 when the data did not get through.
  int finish();

protected:
  int_type overflow(int_type c) override;
  int sync() override;

private:
  int pump(int flush);

  std::streambuf* underlying_;
  std::unique_ptr<char[]> inBuf_;   // the put area
  std::unique_ptr<char[]> outBuf_;  // compressed bytes on their way out
  std::unique_ptr<zlib_stream> deflater_;
  std::size_t bufferSize_;
  bool finished_;
  bool failed_;  // a write to the underlying buffer fell short
};

}  // namespace zstr
