/*
 * Builds the whole message in the constructors, so what() only has to return a stored string.
 */
#include "gzip/exception.h"

namespace zstr {

namespace {

std::string resultText(int result) {
  switch(result) {
    case Z_STREAM_ERROR: return "Z_STREAM_ERROR: ";
    case Z_DATA_ERROR: return "Z_DATA_ERROR: ";
    case Z_MEM_ERROR: return "Z_MEM_ERROR: ";
    case Z_BUF_ERROR: return "Z_BUF_ERROR: ";
    case Z_VERSION_ERROR: return "Z_VERSION_ERROR: ";
    default: return "[" + std::to_string(result) + "]: ";
  }
}

}  // namespace

Exception::Exception(const z_stream& stream, int result) : message_("zlib: " + resultText(result)) {
  // zlib leaves msg null when it has no text for the error, and appending a null pointer would be
  // undefined.
  if(stream.msg)
    message_ += stream.msg;
}

Exception::Exception(int result, const std::string& detail)
    : message_("zlib: " + resultText(result) + detail) {}

}  // namespace zstr
