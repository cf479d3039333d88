// Splits the input into length-prefixed messages the way the host reads standard input and
// parses each one; every message must become a request record without a crash.
#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "native_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  QByteArray body;
  std::int32_t length = 0;
  while (readFrame(in, body, length) == FrameStatus::Message) {
    const ParsedRequest request = parseJsonInput(body);
    if (request.valueless_by_exception()) __builtin_trap();
  }
  // The body alone, too: most of the interesting input is JSON, not framing.
  parseJsonInput(QByteArray(reinterpret_cast<const char*>(data), int(size)));
  return 0;
}
