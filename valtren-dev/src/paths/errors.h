#pragma once

// The path library's own exceptions; it never aborts or logs, its callers decide.

#include <cstdint>
#include <exception>
#include <string>

namespace Pathie {

class PathieError : public std::exception {
public:
  PathieError();
  explicit PathieError(std::string message);
  const char* what() const noexcept override;

protected:
  std::string message_;
};

// A failed C library call; the message carries the errno value and its text.
class ErrnoError : public PathieError {
public:
  explicit ErrnoError(int errnoValue);
  int errnoValue() const { return errnoValue_; }

private:
  int errnoValue_;
};

// A platform error code of the Windows API family.
class WindowsError : public PathieError {
public:
  explicit WindowsError(std::uint32_t code);
  std::uint32_t errorCode() const { return code_; }

private:
  std::uint32_t code_;
};

class WindowsHresultError : public PathieError {
public:
  explicit WindowsHresultError(std::int32_t hresult);
  std::int32_t hresult() const { return hresult_; }

private:
  std::int32_t hresult_;
};

}  // namespace Pathie
