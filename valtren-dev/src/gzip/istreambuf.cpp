/*
 * Refills a stream's get area with inflated or untouched bytes, one block at a time. underflow()
 * reads a block from the underlying buffer, lets startsCompressed() choose the mode on the first
 * one, then either swaps the buffers or inflates. Unconsumed input and the live inflater carry
 * over between calls, so a member may span many refills.
 */
#include "gzip/istreambuf.h"

#include "gzip/exception.h"

#include <utility>

namespace zstr {

istreambuf::istreambuf(std::streambuf* underlying)
    : underlying_(underlying),
      inBuf_(new char[kBufferSize]),
      inStart_(inBuf_.get()),
      inEnd_(inBuf_.get()),
      outBuf_(new char[kBufferSize]),
      bufferSize_(kBufferSize),
      decided_(false),
      plain_(false) {
  setg(outBuf_.get(), outBuf_.get(), outBuf_.get());
}

istreambuf::~istreambuf() = default;

bool istreambuf::startsCompressed(const char* begin, const char* end) {
  // Fewer than two bytes cannot show a header, so a one-byte first block is passed through as
  // plain.
  if(end - begin < 2)
    return false;
  auto b0 = static_cast<unsigned char>(begin[0]);
  auto b1 = static_cast<unsigned char>(begin[1]);
  bool gzip = b0 == 0x1F && b1 == 0x8B;
  bool zlib = b0 == 0x78 && (b1 == 0x01 || b1 == 0x9C || b1 == 0xDA);
  return gzip || zlib;
}

istreambuf::int_type istreambuf::underflow() {
  if(gptr() != egptr())
    return traits_type::to_int_type(*gptr());

  char* freePoint = outBuf_.get();
  // inflate may use up input, such as a header, without producing output; returning then would
  // look like end of file, so repeat until a byte arrives or the input ends.
  do {
    if(inStart_ == inEnd_) {
      std::streamsize got = underlying_->sgetn(inBuf_.get(), static_cast<std::streamsize>(bufferSize_));
      inStart_ = inBuf_.get();
      inEnd_ = inBuf_.get() + (got > 0 ? got : 0);
      if(inStart_ == inEnd_) {
        // A live inflater means the last member has not ended: the data was cut short. Whatever
        // an earlier refill decoded has been handed out already.
        if(inflater_)
          throw Exception(Z_BUF_ERROR, "unexpected end of compressed data");
        break;
      }
    }
    // Decided once for the whole stream: after a compressed start, bytes following a member are
    // inflated too, never passed through.
    if(!decided_) {
      decided_ = true;
      plain_ = !startsCompressed(inStart_, inEnd_);
    }
    if(plain_) {
      // Hand the block out as it is by exchanging the buffers.
      std::swap(inBuf_, outBuf_);
      // inStart_ and inEnd_ still point into the block that outBuf_ now owns, so take its length
      // before resetting them.
      freePoint = outBuf_.get() + (inEnd_ - inStart_);
      inStart_ = inBuf_.get();
      inEnd_ = inBuf_.get();
    } else {
      if(!inflater_)
        inflater_.reset(new zlib_stream(true));
      z_stream& zs = inflater_->stream;
      zs.next_in = reinterpret_cast<Bytef*>(inStart_);
      zs.avail_in = static_cast<uInt>(inEnd_ - inStart_);
      zs.next_out = reinterpret_cast<Bytef*>(freePoint);
      zs.avail_out = static_cast<uInt>(outBuf_.get() + bufferSize_ - freePoint);
      int result = inflate(&zs, Z_NO_FLUSH);
      if(result != Z_OK && result != Z_STREAM_END)
        throw Exception(zs, result);
      inStart_ = reinterpret_cast<char*>(zs.next_in);
      inEnd_ = inStart_ + zs.avail_in;
      freePoint = reinterpret_cast<char*>(zs.next_out);
      // Input left after the member stays between inStart_ and inEnd_ for the next inflater.
      if(result == Z_STREAM_END)
        inflater_.reset();  // what follows is another member
    }
  } while(freePoint == outBuf_.get());

  setg(outBuf_.get(), outBuf_.get(), freePoint);
  return gptr() == egptr() ? traits_type::eof() : traits_type::to_int_type(*gptr());
}

}  // namespace zstr
