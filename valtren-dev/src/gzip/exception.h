#pragma once

#include <zlib.h>

#include <exception>
#include <string>

namespace zstr {

// A failing zlib call. The text names the result and carries zlib's own message for the stream,
// e.g. "zlib: Z_DATA_ERROR: incorrect header check".
class Exception : public std::exception {
public:
  Exception(const z_stream& stream, int result);
  // For failures that zlib itself cannot see, such as compressed input that stops mid-stream.
  Exception(int result, const std::string& detail);

  const char* what() const noexcept override { return message_.c_str(); }

private:
  std::string message_;
};

}  // namespace zstr
