#pragma once

#include <zlib.h>

namespace zstr {

// One zlib stream, inflating (zlib or gzip header recognised automatically) or deflating (gzip
// members). Starting it throws zstr::Exception on failure.
class zlib_stream {
public:
  explicit zlib_stream(bool inflating);
  ~zlib_stream();

  zlib_stream(const zlib_stream&) = delete;
  zlib_stream& operator=(const zlib_stream&) = delete;

  z_stream stream;

private:
  bool inflating_;
};

}  // namespace zstr
