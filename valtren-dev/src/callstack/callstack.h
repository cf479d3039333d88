#pragma once

// Text of the calling thread's stack for failure reports. This library stands alone: it never
// logs or aborts, so the engine's abort path can use it.

#include <functional>
#include <stdexcept>
#include <string>

// Receives the text piece by piece; the collector never holds the whole text.
using CallStackWriter = std::function<void(const std::string&)>;

// Frame 0 is writeCallStack itself; frames skip+1 up to 19 are listed (at most 62 captured).
void writeCallStack(unsigned int skip, const CallStackWriter& writer);
// writeCallStack(skip + 1) into one string; an empty text when anything throws.
std::string callStackToString(unsigned int skip);
// Sets the function's own name apart from its scope and parameters with spaces.
std::string highlightFunctionName(const std::string& symbolName);

// Return addresses only: taking them is cheap, naming them (the text) is what costs, so failure
// paths that may be caught keep these and make the text when someone asks for it.
struct CapturedCallStack {
  void* frames[20];
  unsigned int count = 0;
};
// Frame 0 is captureCallStack itself; the frames it keeps are those writeCallStack(skip) lists.
CapturedCallStack captureCallStack(unsigned int skip);
// The same text writeCallStack writes for these frames.
std::string callStackText(const CapturedCallStack& stack);

namespace valtren {
// callStackToString(skip + 2): with skip 0 the caller of the function that calls this is listed
// first.
std::string currentCallStack(unsigned int skip);
// The frames currentCallStack(skip) would list, from the same place.
CapturedCallStack captureCurrentCallStack(unsigned int skip);
}  // namespace valtren

class IExceptionWithCallStackBase {
public:
  virtual const char* storedCallStack() const noexcept = 0;
  virtual ~IExceptionWithCallStackBase() = default;
};

// A standard exception that also carries the stack text of where it was made.
template <class E>
class ExceptionWithCallStack : public E, public IExceptionWithCallStackBase {
public:
  ExceptionWithCallStack(const std::string& message, const std::string& callStack)
      : E(message), stackText(callStack) {}
  const char* storedCallStack() const noexcept override { return stackText.c_str(); }

  std::string stackText;
};

using InvalidArgumentWithCallStack = ExceptionWithCallStack<std::invalid_argument>;
using LogicErrorWithCallStack = ExceptionWithCallStack<std::logic_error>;
using RuntimeErrorWithCallStack = ExceptionWithCallStack<std::runtime_error>;
