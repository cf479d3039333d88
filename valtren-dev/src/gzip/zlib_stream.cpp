/*
 * Starts a zlib stream for one direction and ends it with the matching call, since inflating_
 * fixes for life which of the two families of functions applies.
 */
#include "gzip/zlib_stream.h"

#include "gzip/exception.h"

namespace zstr {

namespace {
constexpr int kAutoHeaderWindowBits = 15 + 32;
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemoryLevel = 8;
}  // namespace

zlib_stream::zlib_stream(bool inflating) : stream(), inflating_(inflating) {
  stream.zalloc = Z_NULL;
  stream.zfree = Z_NULL;
  stream.opaque = Z_NULL;
  stream.msg = Z_NULL;
  int result;
  if(inflating_) {
    stream.next_in = Z_NULL;
    stream.avail_in = 0;
    result = inflateInit2(&stream, kAutoHeaderWindowBits);
  } else {
    result = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                          Z_DEFAULT_STRATEGY);
  }
  if(result != Z_OK) {
    // A throwing constructor gets no destructor call, so the stream is ended here, after the error
    // has been built from it.
    Exception error(stream, result);
    // zlib has released what it allocated; ending a half-made stream is harmless.
    if(inflating_)
      inflateEnd(&stream);
    else
      deflateEnd(&stream);
    throw error;
  }
}

zlib_stream::~zlib_stream() {
  if(inflating_)
    inflateEnd(&stream);
  else
    deflateEnd(&stream);
}

}  // namespace zstr
