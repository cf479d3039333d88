/*
 * Walks the calling thread's stack with backtrace and turns return addresses into readable lines.
 * writeCallStack does both at once and hands the text to a writer; captureCallStack keeps only
 * addresses, which callStackText names later in the same layout. Both look for their own frame
 * first and count skip from there, so the wrappers add the frames they put in between.
 */
#include "callstack/callstack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// The buffers have room for the wrapper frames on top of these 62, so dropping the wrappers does
// not shorten the capture.
constexpr int kMaxCaptured = 62;
constexpr int kMaxWrapperFrames = 4;
constexpr unsigned int kListBelow = 20;

// The symbol that contains `address` in the dynamic symbol table, or null.
const char* symbolAt(void* address, void** start) {
  // A return address may already lie past the end of a function that ends in a call.
  void* inside = static_cast<char*>(address) - 1;
  Dl_info info{};
  if(dladdr(inside, &info) == 0 || info.dli_sname == nullptr)
    return nullptr;
  if(start)
    *start = info.dli_saddr;
  return info.dli_sname;
}

// Demangled, without the ABI tags ("[abi:cxx11]") that only the mangling needs; empty when the
// dynamic symbol table has no name (static functions, or a binary linked without exported symbols).
std::string functionNameAt(void* address) {
  const char* symbol = symbolAt(address, nullptr);
  if(!symbol)
    return {};
  int status = 0;
  // __cxa_demangle returns memory from malloc, hence free as the deleter. A plain C name such as
  // "main" does not demangle and is used as it is.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(symbol, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : symbol;
  // "f[abi:cxx11](int)" becomes "f(int)". The search resumes at the erased spot, so further tags
  // go too.
  for(size_t tag = name.find("[abi:"); tag != std::string::npos; tag = name.find("[abi:", tag)) {
    size_t close = name.find(']', tag);
    if(close == std::string::npos)
      break;
    name.erase(tag, close + 1 - tag);
  }
  return name;
}

// Index of writeCallStack's own frame: tools that wrap the capture call (sanitizers) add frames
// in front of it.
int ownFrame(void* const* frames, int captured) {
  for(int i = 0; i < captured && i < kMaxWrapperFrames; ++i) {
    void* start = nullptr;
    if(symbolAt(frames[i], &start) && start == reinterpret_cast<void*>(&writeCallStack))
      return i;
  }
  // Without a match, as when the symbol is not exported, the first frame is taken as our own.
  return 0;
}

std::string addressText(void* address) {
  // Two hex digits per byte and the closing NUL: 17 characters for 8-byte pointers.
  char text[2 * sizeof(void*) + 1];
  std::snprintf(text, sizeof(text), "%0*" PRIXPTR, int(2 * sizeof(void*)), reinterpret_cast<std::uintptr_t>(address));
  return text;
}

}  // namespace

// The frame arithmetic of the callers below depends on these staying real frames.
__attribute__((noinline)) void writeCallStack(unsigned int skip, const CallStackWriter& writer) {
  writer("\n[CALL STACK]\n");
  void* raw[kMaxCaptured + kMaxWrapperFrames];
  int rawCount = backtrace(raw, kMaxCaptured + kMaxWrapperFrames);
  int first = ownFrame(raw, rawCount);
  void* const* frames = raw + first;
  unsigned int captured = rawCount > first ? unsigned(std::min(rawCount - first, kMaxCaptured)) : 0u;
  unsigned int end = captured < kListBelow ? captured : kListBelow;
  // Index 0 is this function, so skip 0 starts at its caller. With 10 frames captured, skip 2
  // lists indexes 3 to 9 and skip 9 lists none.
  for(unsigned int i = skip + 1; i < end; ++i) {
    writer(i == skip + 1 ? "    > " : "    - ");
    std::string name = functionNameAt(frames[i]);
    if(!name.empty())
      writer(highlightFunctionName(name) + "\n");
    else
      writer(addressText(frames[i]) + " (SymFromAddr() error)\n");
  }
  writer("\n");
}

__attribute__((noinline)) CapturedCallStack captureCallStack(unsigned int skip) {
  CapturedCallStack stack;
  void* raw[kMaxCaptured + kMaxWrapperFrames];
  int rawCount = backtrace(raw, kMaxCaptured + kMaxWrapperFrames);
  int first = 0;
  for(int i = 0; i < rawCount && i < kMaxWrapperFrames; ++i) {
    void* start = nullptr;
    if(symbolAt(raw[i], &start) && start == reinterpret_cast<void*>(&captureCallStack)) {
      first = i;
      break;
    }
  }
  void* const* frames = raw + first;
  unsigned int captured = rawCount > first ? unsigned(std::min(rawCount - first, kMaxCaptured)) : 0u;
  unsigned int end = captured < kListBelow ? captured : kListBelow;
  // end is at most 20, the size of stack.frames, so count cannot run past the array.
  for(unsigned int i = skip + 1; i < end; ++i)
    stack.frames[stack.count++] = frames[i];
  asm volatile("" ::: "memory");  // keeps this a real frame (no sibling call)
  return stack;
}

std::string callStackText(const CapturedCallStack& stack) {
  std::string text = "\n[CALL STACK]\n";
  for(unsigned int i = 0; i < stack.count; ++i) {
    text += i == 0 ? "    > " : "    - ";
    std::string name = functionNameAt(stack.frames[i]);
    if(!name.empty())
      text += highlightFunctionName(name) + "\n";
    else
      text += addressText(stack.frames[i]) + " (SymFromAddr() error)\n";
  }
  text += "\n";
  return text;
}

__attribute__((noinline)) std::string callStackToString(unsigned int skip) {
  std::string text;
  try {
    writeCallStack(skip + 1, [&text](const std::string& piece) { text += piece; });
  } catch(...) {
    return std::string();
  }
  return text;
}

namespace valtren {
__attribute__((noinline)) std::string currentCallStack(unsigned int skip) {
  // Indexes 0 to 3 are writeCallStack, callStackToString, this function and its caller, so skip 0
  // lists from index 4.
  return callStackToString(skip + 2);
}
__attribute__((noinline)) CapturedCallStack captureCurrentCallStack(unsigned int skip) {
  // No string function lies in between here, so skip 0 starts at index 3, which is again the
  // caller's caller.
  CapturedCallStack stack = captureCallStack(skip + 2);
  asm volatile("" ::: "memory");
  return stack;
}
}  // namespace valtren

// Walks from the last character to the first, because the parameter list at the end shows where
// the name stops. The next separator to its left shows where the name starts: "ns::f(int)" becomes
// "ns::  f  (int)".
std::string highlightFunctionName(const std::string& symbolName) {
  std::string head = symbolName;
  std::string tail;
  // A trailing qualifier such as " const" stays as it is.
  size_t last = symbolName.find_last_not_of(" abcdefghijklmnopqrstuvwxyz");
  // The tail can also be the end of a name: "PerfectHash" is cut after its "H" and joined again on
  // return.
  if(last != std::string::npos) {
    head = symbolName.substr(0, last + 1);
    tail = symbolName.substr(last + 1);
  }
  // Without a closing ")" there is no list to pass, so the first separator met is marked.
  bool passedParameters = head.empty() || head.back() != ')';
  bool marked = false;
  int angleDepth = 0;
  int parenDepth = 0;
  // Edits happen at or to the right of i, so the characters still to be visited keep their
  // indexes.
  for(std::ptrdiff_t i = std::ptrdiff_t(head.size()) - 1; i >= 0; --i) {
    char c = head[i];
    if(c == '>')
      ++angleDepth;
    else if(c == '<')
      --angleDepth;
    else if(c == ')')
      ++parenDepth;
    else if(c == '(')
      --parenDepth;

    if(c == ' ' && size_t(i) + 1 < head.size() && head[i + 1] == '>') {
      head.erase(i, 1);
      c = head[i];
    }
    if(c == ',') {
      if(size_t(i) + 1 < head.size() && head[i + 1] == ' ')
        head.erase(i + 1, 1);
      // Only commas between the function's own parameters are widened; those inside template
      // arguments or nested parentheses lose their space.
      if(!passedParameters && angleDepth == 0 && parenDepth == 1)
        head.insert(i + 1, "  ");
    } else if((c == '(' || c == '<') && angleDepth == 0 && parenDepth == 0 && (i == 0 || head[i - 1] != '>')
              && !passedParameters && !marked) {
      // A "(" right after ">" is passed over, so template arguments stay with the parameters:
      // "f<int>(int)" becomes "f  <int>(int)".
      head.insert(i, "  ");
      passedParameters = true;
    } else if((c == ' ' || c == ':' || c == '>') && i > 0 && passedParameters && !marked) {
      // An existing space counts as one of the two.
      head.insert(i + 1, c == ' ' ? " " : "  ");
      marked = true;
    }
  }
  return head + tail;
}
