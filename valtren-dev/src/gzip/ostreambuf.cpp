#include "gzip/ostreambuf.h"

#include "gzip/exception.h"

namespace zstr {

ostreambuf::ostreambuf(std::streambuf* underlying)
    : underlying_(underlying), bufferSize_(kBufferSize), finished_(false), failed_(false) {
  deflater_.reset(new zlib_stream(false));  // fails before any buffer exists
  inBuf_.reset(new char[bufferSize_]);
  outBuf_.reset(new char[bufferSize_]);
  setp(inBuf_.get(), inBuf_.get() + bufferSize_);
}

ostreambuf::~ostreambuf() {
  // The destructor cannot report; writers that must know call finish() first.
  if(!finished_ || pptr() != pbase()) {
    try {
      sync();
    } catch(...) {
    }
  }
}

int ostreambuf::finish() {
  finished_ = true;
  return sync();
}

int ostreambuf::pump(int flush) {
  z_stream& zs = deflater_->stream;
  for(;;) {
    zs.next_out = reinterpret_cast<Bytef*>(outBuf_.get());
    zs.avail_out = static_cast<uInt>(bufferSize_);
    int result = deflate(&zs, flush);
    if(result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
      throw Exception(zs, result);
    std::streamsize produced = reinterpret_cast<char*>(zs.next_out) - outBuf_.get();
    if(produced > 0 && underlying_->sputn(outBuf_.get(), produced) != produced) {
      failed_ = true;  // the member is damaged for good; later flushes must not claim success
      return -1;
    }
    if(result == Z_STREAM_END || result == Z_BUF_ERROR || produced == 0)
      return 0;
  }
}

ostreambuf::int_type ostreambuf::overflow(int_type c) {
  if(failed_) {
    setp(nullptr, nullptr);
    return traits_type::eof();
  }
  z_stream& zs = deflater_->stream;
  zs.next_in = reinterpret_cast<Bytef*>(pbase());
  zs.avail_in = static_cast<uInt>(pptr() - pbase());
  while(zs.avail_in > 0) {
    if(pump(Z_NO_FLUSH) != 0) {
      setp(nullptr, nullptr);
      return traits_type::eof();
    }
  }
  setp(inBuf_.get(), inBuf_.get() + bufferSize_);
  if(traits_type::eq_int_type(c, traits_type::eof()))
    return traits_type::eof();
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

int ostreambuf::sync() {
  overflow(traits_type::eof());
  if(!pptr())
    return -1;
  z_stream& zs = deflater_->stream;
  zs.next_in = Z_NULL;
  zs.avail_in = 0;
  if(pump(Z_FINISH) != 0)
    return -1;
  deflateReset(&zs);
  // A flush promises the bytes have left this layer, so pass it on.
  return underlying_->pubsync() == 0 ? 0 : -1;
}

}  // namespace zstr
