#include "paths/errors.h"

#include <cstdio>
#include <cstring>

namespace Pathie {

PathieError::PathieError() : message_("Unknown pathie exception.") {}

PathieError::PathieError(std::string message) : message_(std::move(message)) {}

const char* PathieError::what() const noexcept { return message_.c_str(); }

namespace {

std::string errnoText(int value) {
  char buffer[256];
  // The GNU form returns the text, which need not be in the buffer.
  return strerror_r(value, buffer, sizeof(buffer));
}

}  // namespace

ErrnoError::ErrnoError(int errnoValue) : errnoValue_(errnoValue) {
  message_ = "Errno " + std::to_string(errnoValue) + ": " + errnoText(errnoValue);
}

// This platform has no message table for these codes, so the text ends after the colon.
WindowsError::WindowsError(std::uint32_t code) : code_(code) {
  message_ = "Windows Error Code " + std::to_string(code) + ": ";
}

WindowsHresultError::WindowsHresultError(std::int32_t hresult) : hresult_(hresult) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned int>(hresult));
  message_ = std::string("Windows HRESULT ") + text;
}

}  // namespace Pathie
