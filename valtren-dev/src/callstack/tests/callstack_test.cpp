/*
 * Checks the name spacing, the text layout and the skip arithmetic of the call stack library, the
 * latter two on real stacks. The probes call one another in a known order and pass the collected
 * text back up, so a test knows which functions must be listed and which left out.
 */
#include "callstack/callstack.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

// Probes with external linkage, so that the dynamic symbol table names them. The empty asm after
// each call keeps the call from becoming a jump, which would drop the caller's frame.
namespace callstack_probe {

__attribute__((noinline)) std::string collect() {
  std::string text = valtren::currentCallStack(0);
  asm volatile("" ::: "memory");
  return text;
}
__attribute__((noinline)) std::string middle() {
  std::string text = collect();
  asm volatile("" ::: "memory");
  return text;
}
__attribute__((noinline)) std::string outer() {
  std::string text = middle();
  asm volatile("" ::: "memory");
  return text;
}

// Puts depth + 1 frames of the same function below collect.
__attribute__((noinline)) std::string recurse(int depth) {
  std::string text = depth == 0 ? collect() : recurse(depth - 1);
  asm volatile("" ::: "memory");
  return text;
}

}  // namespace callstack_probe

namespace {

// Internal linkage: not in the dynamic symbol table, so its frame has no name.
__attribute__((noinline)) std::string hiddenCaller() {
  std::string text = callstack_probe::collect();
  asm volatile("" ::: "memory");
  return text;
}

// Both markers, "    > " and "    - ", begin with four spaces, which the heading and the blank
// lines lack.
std::vector<std::string> frameLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for(std::string line; std::getline(in, line);)
    if(line.rfind("    ", 0) == 0)
      lines.push_back(line);
  return lines;
}

TEST(HighlightFunctionName, SetsTheOwnNameApart) {
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"", ""},
      {"main", "main"},
      {"a b", "a  b"},
      {"valtren::PerfectHash::PerfectHash", "valtren::PerfectHash::  PerfectHash"},
      {"ns::f(int, std::pair<int, int>) const", "ns::  f  (int,  std::pair<int,int>) const"},
      {"callstack_probe::middle()", "callstack_probe::  middle  ()"},
      // No parameter list: the last ">" is the first separator the walk meets.
      {"std::vector<int, std::allocator<int> >", "std::vector<int,std::allocator<int>>  "},
      {"ns::C<int>::get(std::vector<int> const&)", "ns::C<int>::  get  (std::vector<int> const&)"},
      {"ns::g(int (*)(char), long)", "ns::  g  (int (*)(char),  long)"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(highlightFunctionName(c.name), c.expected) << c.name;
}

TEST(CallStack, ListsFromTheCallerOfTheCollectingFunction) {
  std::string text = callstack_probe::outer();
  // Searching backwards from position 0 can match only at the start, so whatever called outer may
  // follow. collect itself is absent because currentCallStack leaves out its caller.
  ASSERT_EQ(text.rfind("\n[CALL STACK]\n    > callstack_probe::  middle  ()\n"
                       "    - callstack_probe::  outer  ()\n",
                       0),
            0u)
      << text;
  // One newline ends the last frame line, the other closes the text.
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
}

TEST(CallStack, ListsAtMostSixteenFramesOfADeepStack) {
  std::vector<std::string> lines = frameLines(callstack_probe::recurse(70));
  // Listing stops before index 20 and currentCallStack starts at index 4, so 16 frames remain. All
  // are recurse, which has 71 frames on the stack.
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[0], "    > callstack_probe::  recurse  (int)");
  for(size_t i = 1; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], "    - callstack_probe::  recurse  (int)");
}

TEST(CallStack, FrameWithoutNameShowsItsAddress) {
  // hiddenCaller calls collect directly, so its frame is the first one listed.
  std::vector<std::string> lines = frameLines(hiddenCaller());
  ASSERT_FALSE(lines.empty());
  const std::string prefix = "    > ", suffix = " (SymFromAddr() error)";
  // 16 hex digits fit 8-byte pointers, so this expects a 64-bit build.
  ASSERT_EQ(lines[0].size(), prefix.size() + 16 + suffix.size()) << lines[0];
  EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
  EXPECT_EQ(lines[0].find_first_not_of("0123456789ABCDEF", prefix.size()), prefix.size() + 16) << lines[0];
  EXPECT_EQ(lines[0].substr(prefix.size() + 16), suffix);
}

TEST(CallStack, SkippingPastTheStackLeavesOnlyTheFrame) {
  std::string text;
  // The first index would be 101, beyond the limit of 20, so the loop never runs.
  writeCallStack(100, [&](const std::string& piece) { text += piece; });
  EXPECT_EQ(text, "\n[CALL STACK]\n\n");
  // An empty std::function throws when called, here already at the heading, and writeCallStack
  // lets it through; callStackToString would catch it.
  EXPECT_THROW(writeCallStack(0, CallStackWriter()), std::bad_function_call);
}

TEST(ExceptionWithCallStack, CarriesMessageAndStack) {
  try {
    throw RuntimeErrorWithCallStack("broken", "\n[CALL STACK]\n\n");
  } catch(const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "broken");
    // The handler knows only the standard type. The stack interface is a separate base of the same
    // object, so it takes a dynamic_cast to reach it.
    auto* withStack = dynamic_cast<const IExceptionWithCallStackBase*>(&e);
    ASSERT_NE(withStack, nullptr);
    EXPECT_STREQ(withStack->storedCallStack(), "\n[CALL STACK]\n\n");
  }
}

}  // namespace
