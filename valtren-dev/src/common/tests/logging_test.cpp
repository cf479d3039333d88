/*
 * Checks the engine's logging and abort handling by capturing standard error and comparing the
 * text written. The first tests cover loggers, levels, patterns and file sinks. The later ones run
 * ABORT, which logs a message, a location and a call stack and then throws or ends the process,
 * depending on the throw-on-abort switch. Loggers live in a registry shared by the whole process,
 * so the fixture clears the engine's names around each test. Tests that need the switch off run as
 * death tests in a process of their own.
 */
#include "common/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

// Probes with external linkage, so that the call stack names them.
namespace logging_probe {

// Filled in at run time, so the expected location follows the probe when lines are added above it.
int failLine = 0;

// Inlining would remove this function's own frame, and the stack check relies on the frames of
// both probes.
__attribute__((noinline)) void fail(int value) {
  // Has to stay directly above the ABORT line, as it records the next line's number.
  failLine = __LINE__ + 1;
  ABORT("Bad value {} in {{set}}", value);
}
__attribute__((noinline)) void caller() {
  fail(7);
  // An empty statement that the compiler must keep after the call. Without it the call could
  // become a tail call, and this function would be gone from the stack by the time of the abort.
  asm volatile("" ::: "memory");
}

}  // namespace logging_probe

namespace valtren {
namespace {

// "[YYYY-MM-DD hh:mm:ss] "
bool hasDatePrefix(const std::string& line) {
  // A '0' stands for any digit and other characters for themselves. The prefix is 22 characters
  // long, which is why tests cut lines with substr(22).
  const std::string shape = "[0000-00-00 00:00:00] ";
  if(line.size() < shape.size())
    return false;
  // The cast is needed because isdigit is undefined for negative values, which a plain char may
  // hold.
  for(size_t i = 0; i < shape.size(); ++i)
    if(shape[i] == '0' ? !std::isdigit((unsigned char)line[i]) : line[i] != shape[i])
      return false;
  return true;
}

// Each test starts without the engine's loggers and leaves none behind.
class Logging : public testing::Test {
protected:
  void SetUp() override { dropAll(); }
  void TearDown() override { dropAll(); }
  // A logger name can be registered only once, so a leftover from one test would make the next
  // creation throw. Dropping a name that isn't registered does nothing.
  static void dropAll() {
    for(const char* name : {"general", "valid", "probe"})
      spdlog::drop(name);
  }
  // Empty lines in the middle are kept, but the final newline doesn't add an empty last line.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for(std::string line; std::getline(in, line);)
      result.push_back(line);
    return result;
  }
};

// Levels must match exactly, case and blanks included. A rejected one produces a warning on the
// same logger in place of the message. Here "err" and "off" are rejected, though setLogLevel
// accepts both.
TEST_F(Logging, LogAtLevelAcceptsOnlyItsLevelNames) {
  auto probe = makeStderrLogger("probe", "%v", {}, false);
  struct Case {
    const char* level;
    const char* expected;
  } cases[] = {
      {"info", "message\n"},
      {"warn", "message\n"},
      {"error", "message\n"},
      {"critical", "message\n"},
      {"debug", ""},  // below the initial level info
      {"trace", ""},
      {"err", "Unknown log level 'err' for logger 'probe'\n"},
      {"off", "Unknown log level 'off' for logger 'probe'\n"},
      {"Info", "Unknown log level 'Info' for logger 'probe'\n"},
      {"info ", "Unknown log level 'info ' for logger 'probe'\n"},
  };
  for(const auto& c : cases) {
    testing::internal::CaptureStderr();
    logAtLevel("probe", c.level, "message");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected) << c.level;
  }
}

TEST_F(Logging, FormatsOnlyWithArguments) {
  auto probe = makeStderrLogger("probe", "%v", {}, false);
  testing::internal::CaptureStderr();
  // With no arguments the text isn't treated as a format, so even "{{" stays doubled.
  logAtLevel("probe", "info", "verbatim {} and {{");
  logAtLevel("probe", "info", std::string("x {} y {}"), 5, "z");
  // An unknown logger swallows the call silently, and a bad level name isn't reported there
  // either.
  logAtLevel("nobody", "info", "never written");
  logAtLevel("nobody", "err", "no warning either");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "verbatim {} and {{\nx 5 y z\n");

  // Unlike ABORT, a mismatched format in an ordinary log call throws to the caller.
  EXPECT_THROW(logAtLevel("probe", "info", "{} {}", 1), fmt::format_error);
  EXPECT_NO_THROW(logAtLevel("probe", "debug", "{} {}", 1));  // disabled: never formatted
}

TEST_F(Logging, DisabledLevelsDoNotEvaluateTheArguments) {
  makeStderrLogger("general", "%v", {}, false);
  // Counts how often the argument expression runs; only the info line may raise it, hence "shown
  // 1".
  int evaluated = 0;
  auto costly = [&] { return ++evaluated; };
  testing::internal::CaptureStderr();
  LOG(debug, "hidden {}", costly());
  LOG(trace, "hidden {}", costly());
  LOG(info, "shown {}", costly());
  // The missing braces are deliberate: LOG has to act as a single statement, or the else would not
  // belong to this if.
  if(evaluated > 5)
    LOG(info, "never");
  else
    LOG(info, "else branch");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "shown 1\nelse branch\n");
  EXPECT_EQ(evaluated, 1);
}

TEST_F(Logging, SetLogLevelByName) {
  auto probe = makeStderrLogger("probe", "%v", {}, false);
  using L = spdlog::level::level_enum;
  struct Case {
    const char* name;
    L level;
  } cases[] = {{"trace", L::trace}, {"debug", L::debug}, {"info", L::info},         {"warn", L::warn},
               {"err", L::err},     {"error", L::err},   {"critical", L::critical}, {"off", L::off}};
  for(const auto& c : cases) {
    // Going back to info each time keeps a level set by the previous case from hiding a call that
    // does nothing.
    probe->set_level(L::info);
    EXPECT_TRUE(setLogLevel(*probe, c.name)) << c.name;
    EXPECT_EQ(probe->level(), c.level) << c.name;
  }

  // Starts from debug rather than the initial info, so that a fallback to the default would be
  // noticed.
  probe->set_level(L::debug);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(setLogLevel(*probe, "fatal"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown log level 'fatal' for logger 'probe'\n");
  EXPECT_EQ(probe->level(), L::debug);

  // "off" silences the logger completely, its warnings included.
  ASSERT_TRUE(setLogLevel(*probe, "off"));
  testing::internal::CaptureStderr();
  logAtLevel("probe", "critical", "hidden");
  logAtLevel("probe", "err", "hidden");
  EXPECT_FALSE(setLogLevel(*probe, "fatal"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Logging, DefaultLoggersKeepTheirOwnPatterns) {
  auto loggers = createDefaultLoggers();
  ASSERT_EQ(loggers.size(), 2u);
  EXPECT_EQ(loggers[0]->name(), "general");
  EXPECT_EQ(loggers[1]->name(), "valid");

  testing::internal::CaptureStderr();
  LOG(info, "shown {}", 1);
  LOG(debug, "dropped");
  // The pattern of "valid" puts its name after the date, while that of "general" doesn't.
  logAtLevel("valid", "info", "checked");
  std::vector<std::string> out = lines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(hasDatePrefix(out[0])) << out[0];
  EXPECT_EQ(out[0].substr(22), "shown 1");
  EXPECT_TRUE(hasDatePrefix(out[1])) << out[1];
  EXPECT_EQ(out[1].substr(22), "[valid] checked");

  // The names stay taken until both loggers are dropped.
  EXPECT_THROW(createDefaultLoggers(), spdlog::spdlog_ex);
  EXPECT_EQ(spdlog::get("general"), loggers[0]);
  spdlog::drop("general");
  spdlog::drop("valid");
  auto fresh = createDefaultLoggers();
  // The old loggers are still held by the vector above, so the new one can't have been given the
  // same address.
  EXPECT_NE(fresh[0], loggers[0]);
}

TEST_F(Logging, FileSinksAppendAndQuietDropsStderr) {
  const std::string file = testing::TempDir() + "logging_test_append.log";
  // The temporary stream closes at the end of this statement, so the line is on disk before the
  // logger opens the file.
  std::ofstream(file) << "kept\n";
  auto probe = makeStderrLogger("probe", "%v", {file}, true);
  testing::internal::CaptureStderr();
  logAtLevel("probe", "info", "to file {}", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The logger still has the file open here, so the line can be read only because it was flushed
  // when written.
  std::ifstream in(file);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "kept\nto file 1\n");  // flushed at once
  std::remove(file.c_str());

  // Quiet and without files, the logger has no sinks at all, yet creating it is no error.
  auto silent = makeStderrLogger("valid", "%v", {}, true);
  EXPECT_TRUE(silent->sinks().empty());
}

TEST_F(Logging, AbortLogsMessageLocationAndStackThenThrows) {
  // The switch belongs to the process and isn't turned back by the fixture, so each test that
  // needs it sets it itself.
  setThrowOnAbort();
  ASSERT_TRUE(throwOnAbortEnabled());
  testing::internal::CaptureStderr();
  std::string stackText;
  try {
    logging_probe::caller();
    ADD_FAILURE() << "no exception";
  } catch(const ValtrenRuntimeException& e) {
    EXPECT_STREQ(e.what(), "Bad value 7 in {set}");
    // Copied out because the exception object is gone once the handler ends.
    stackText = e.stackText();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> out = lines(err);
  ASSERT_GE(out.size(), 4u) << err;
  EXPECT_TRUE(hasDatePrefix(out[0])) << err;
  EXPECT_EQ(out[0].substr(22), "Error: Bad value 7 in {set}");
  EXPECT_EQ(out[1].substr(22), "Error: Aborted from logging_probe::fail in valtren-dev/src/common/tests/logging_test:"
                                   + std::to_string(logging_probe::failLine));
  // The stack text follows unchanged and lists the failing function's caller first.
  EXPECT_EQ(stackText.rfind("\n[CALL STACK]\n    > logging_probe::  caller  ()\n", 0), 0u) << stackText;
  // Skips to the end of the "Aborted from" line; the remainder must be the exception's stack text
  // plus one newline, so log and exception agree.
  EXPECT_EQ(err.substr(err.find('\n', err.find("Aborted from")) + 1), stackText + "\n");

  // "general" was made by the abort with the usual pattern, and later lines keep it.
  testing::internal::CaptureStderr();
  LOG(info, "after {}", "abort");
  out = lines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(hasDatePrefix(out[0])) << out[0];
  EXPECT_EQ(out[0].substr(22), "after abort");
}

// An abort may not leave its own pattern on the logger: a line logged after a caught abort must
// look as it did before, on standard error and in the file.
TEST_F(Logging, CaughtAbortLeavesEveryPatternAsItWas) {
  setThrowOnAbort();
  const std::string file = testing::TempDir() + "logging_test_abort.log";
  // File sinks append, so a file left by an earlier run would spoil the comparison at the end.
  std::remove(file.c_str());
  makeStderrLogger("general", "<%v>", {file}, false);
  testing::internal::CaptureStderr();
  EXPECT_THROW(ABORT("first {}", 1), ValtrenRuntimeException);
  LOG(info, "after");
  const std::string err = testing::internal::GetCapturedStderr();
  // Searching from size - 2 skips the final newline and finds the one before it, so the substring
  // is the last line.
  EXPECT_EQ(err.substr(err.rfind('\n', err.size() - 2) + 1), "<after>\n") << err;
  std::ifstream in(file);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), err);  // the file got the same abort text and the same later line
  std::remove(file.c_str());
}

// The formats are broken in four ways: too few arguments, an unclosed brace, an index out of range
// and a specifier that doesn't fit an int. The caller must still get the engine's exception, not
// the formatter's own, with the raw format at its start.
TEST_F(Logging, AbortWithMismatchedFormatStillThrowsTheEngineException) {
  setThrowOnAbort();
  struct Case {
    const char* format;
    int argument;
  } cases[] = {{"two {} {}", 1}, {"bad {:d", 2}, {"index {5}", 3}, {"spec {:s}", 4}};
  for(const auto& c : cases) {
    testing::internal::CaptureStderr();
    try {
      ABORT(std::string(c.format), c.argument);
      ADD_FAILURE() << c.format;
    } catch(const ValtrenRuntimeException& e) {
      // Finding the text with rfind at position 0 tests for a prefix without searching the rest of
      // the string.
      EXPECT_EQ(std::string(e.what()).rfind(c.format, 0), 0u) << e.what();
    } catch(const std::exception& e) {
      ADD_FAILURE() << c.format << ": " << e.what();
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find(std::string("Error: ") + c.format), std::string::npos);
  }
}

TEST_F(Logging, AbortMessageWithoutArguments) {
  setThrowOnAbort();
  struct Case {
    const char* format;
    const char* message;
  } cases[] = {
      {"Plain", "Plain"},
      {"Doubled {{braces}}", "Doubled {braces}"},
      {"Not a format: {", "Not a format: {"},  // kept as written, not a formatting error
      {"Empty {} placeholder", "Empty {} placeholder"},
  };
  for(const auto& c : cases) {
    testing::internal::CaptureStderr();
    try {
      ABORT(c.format);
      ADD_FAILURE() << c.format;
    } catch(const ValtrenRuntimeException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("Error: ") + c.format + "\n"), std::string::npos) << err;
  }
}

TEST_F(Logging, AbortOnSilencedLoggerStillThrows) {
  setThrowOnAbort();
  auto loggers = createDefaultLoggers();
  // Silencing the logger hides the abort's text but must not stop the abort itself; the two macros
  // whose conditions don't call for an abort carry on.
  setLogLevel(*loggers[0], "off");
  testing::internal::CaptureStderr();
  EXPECT_THROW(ABORT_IF(1 + 1 == 2, "hidden {}", 1), ValtrenRuntimeException);
  EXPECT_NO_THROW(ABORT_IF(false, "never"));
  EXPECT_NO_THROW(ABORT_UNLESS(true, "never"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Many threads log on one logger (standard error and a file) while another aborts again and
// again: every line arrives whole, once, and keeps its pattern.
TEST_F(Logging, LoggingThreadsWhileOneAborts) {
  setThrowOnAbort();
  const std::string file = testing::TempDir() + "logging_test_threads.log";
  std::remove(file.c_str());
  makeStderrLogger("general", "[%Y-%m-%d %T] %v", {file}, false);
  constexpr int kThreads = 6, kLines = 150, kAborts = 20;
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for(int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for(int i = 0; i < kLines; ++i)
        LOG(info, "thread {} line {}", t, i);
    });
  // A plain int is enough: one thread changes it, and it is read after the join.
  int caught = 0;
  threads.emplace_back([&caught] {
    for(int i = 0; i < kAborts; ++i) {
      try {
        ABORT("abort {}", i);
      } catch(const ValtrenRuntimeException&) {
        ++caught;
      }
    }
  });
  // Joining before the capture ends makes sure that no thread is still writing when the text is
  // collected.
  for(auto& thread : threads)
    thread.join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(caught, kAborts);

  std::ifstream in(file);
  std::stringstream content;
  content << in.rdbuf();
  std::remove(file.c_str());
  // Both outputs must pass the same checks. Stack lines match neither branch and are passed over.
  for(const std::string& text : {err, content.str()}) {
    std::map<std::string, int> seen;
    int errors = 0;
    for(const std::string& line : lines(text)) {
      if(line.find("thread ") != std::string::npos) {
        EXPECT_TRUE(hasDatePrefix(line)) << line;
        ++seen[line.substr(22)];
      } else if(line.find("Error: abort ") != std::string::npos) {
        EXPECT_TRUE(hasDatePrefix(line)) << line;
        ++errors;
      }
    }
    EXPECT_EQ(errors, kAborts);
    // 6 * 150 = 900 different lines. This has to come before the loops, because looking up a
    // missing key in the map would insert it.
    EXPECT_EQ(seen.size(), size_t(kThreads * kLines));
    for(int t = 0; t < kThreads; ++t)
      for(int i = 0; i < kLines; ++i)
        EXPECT_EQ(seen["thread " + std::to_string(t) + " line " + std::to_string(i)], 1) << t << " " << i;
  }
}

// The name can't be found by cutting at the first blank or parenthesis. "std::map<int, int>" has a
// blank inside its brackets, "operator()" has parentheses in the name and "operator bool" a blank.
// Text without a parameter list comes back unchanged.
TEST(FunctionName, DropsReturnTypeAndParameters) {
  struct Case {
    const char* signature;
    const char* name;
  } cases[] = {
      {"valtren::PerfectHash::PerfectHash(const std::vector<long unsigned int>&)", "valtren::PerfectHash::PerfectHash"},
      {"void valtren::io::loadItems(const std::string&)", "valtren::io::loadItems"},
      {"T valtren::Options::get(const char*) const [with T = int]", "valtren::Options::get"},
      {"std::map<int, int> f::g()", "f::g"},
      {"bool valtren::X::operator()(int) const", "valtren::X::operator()"},
      {"std::ostream& valtren::operator<<(std::ostream&, const valtren::Shape&)", "valtren::operator<<"},
      {"bool valtren::operator<(const A&, const B&)", "valtren::operator<"},
      {"valtren::X::operator bool() const", "valtren::X::operator bool"},
      {"void* operator new(size_t)", "operator new"},
      {"const char* valtren::Y::name() const", "valtren::Y::name"},
      {"unhandledException", "unhandledException"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(functionNameFromSignature(c.signature), c.name) << c.signature;
}

// Leading "./" and "../" parts go, and so does the extension, but only a dot after the last slash
// starts one: "a.b/c" stays whole.
TEST(SourcePath, DropsExtensionAndBuildRelativePrefix) {
  const std::pair<const char*, const char*> cases[] = {
      {"valtren-dev/src/common/io.cpp", "valtren-dev/src/common/io"},
      {"../../valtren-dev/src/common/io.cpp", "valtren-dev/src/common/io"},
      {"./a/b.h", "a/b"},
      {"a.b/c", "a.b/c"},
      {"/abs/x.cpp", "/abs/x"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(sourcePathWithoutExtension(c.first), c.second) << c.first;
}

// Death tests run in a fresh process, where the throw-on-abort switch is still off.
class LoggingDeathTest : public testing::Test {
protected:
  // The threadsafe style starts the test program anew for each death statement instead of
  // continuing in a plain fork, so nothing set by earlier tests carries over.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LoggingDeathTest, AbortWithoutThrowSwitchEndsTheProcess) {
  // Both exits with status 0 make the test fail, since only an end by SIGABRT is accepted: one
  // covers the switch being on, the other an abort that returns.
  EXPECT_EXIT(
      {
        if(throwOnAbortEnabled())
          std::exit(0);  // would not be the case under test
        logging_probe::caller();
        std::exit(0);
      },
      testing::KilledBySignal(SIGABRT),
      "Error: Bad value 7 in \\{set\\}\n.*Error: Aborted from logging_probe::fail in .*\n\n\\[CALL STACK\\]\n");
}

TEST_F(LoggingDeathTest, TerminateHandlerReportsUncaughtExceptions) {
  auto terminateWith = [](auto value) {
    createDefaultLoggers();
    try {
      throw value;
    } catch(...) {
      // Called inside the handler, where the thrown value is still the current exception and its
      // type and text can be looked up.
      std::terminate();
    }
  };
  EXPECT_DEATH(terminateWith(std::runtime_error("boom")),
               "Error: Unhandled exception of type 'std::runtime_error': boom\n.*Error: Aborted from "
               "unhandledException in valtren-dev/src/common/logging:[0-9]+\n");
  // An int has no what() text, so the message names neither type nor value.
  EXPECT_DEATH(terminateWith(42), "Error: Unhandled exception\n");
  // Called directly, with no exception in flight and no loggers created in this process, it still
  // ends by SIGABRT but writes nothing.
  EXPECT_EXIT(unhandledException(), testing::KilledBySignal(SIGABRT), testing::IsEmpty());
}

}  // namespace
}  // namespace valtren
