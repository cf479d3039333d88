#pragma once

// Engine logging and the abort sequence. Every engine check fails through ABORT*, which logs the
// message, its location and the call stack on "general" and then throws or ends the process.

#include <spdlog/spdlog.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace valtren {

using Logger = std::shared_ptr<spdlog::logger>;

// A registered logger writing to standard error (unless quiet) and appending to each file.
Logger makeStderrLogger(const std::string& name,
                        const std::string& pattern,
                        const std::vector<std::string>& files,
                        bool quiet);

// "general" then "valid"; also installs the terminate handler.
std::vector<Logger> createDefaultLoggers();

// Accepts "trace", "debug", "info", "warn", "err", "error", "critical" and "off".
bool setLogLevel(spdlog::logger& logger, const std::string& level);

namespace detail {
bool levelFromName(const std::string& name, spdlog::level::level_enum& level);
void warnUnknownLevel(spdlog::logger& logger, const std::string& level, const std::string& loggerName);
}  // namespace detail

// Logs on the named logger; an unregistered name is silently ignored. Without arguments the
// message is written verbatim, with arguments it is a format of "{}" placeholders, formatted only
// when the level is enabled (a placeholder mismatch then throws fmt::format_error).
template <class... Args>
void logAtLevel(std::string loggerName, std::string level, const std::string& format, Args&&... args) {
  auto logger = spdlog::get(loggerName);
  if(!logger)
    return;
  spdlog::level::level_enum lvl;
  if(!detail::levelFromName(level, lvl)) {
    detail::warnUnknownLevel(*logger, level, loggerName);
    return;
  }
  if(!logger->should_log(lvl))
    return;
  if constexpr(sizeof...(Args) == 0) {
    logger->log(lvl, spdlog::string_view_t(format));
  } else {
    std::string text = fmt::format(fmt::runtime(format), std::forward<Args>(args)...);
    logger->log(lvl, spdlog::string_view_t(text));
  }
}

class ValtrenRuntimeException : public std::runtime_error {
public:
  ValtrenRuntimeException(const std::string& message, const std::string& callStack)
      : std::runtime_error(message), stackText(callStack) {}
  std::string stackText;
};

// Once on, every abort throws ValtrenRuntimeException instead of ending the process.
void setThrowOnAbort();
bool throwOnAbortEnabled();

namespace detail {
// The parts of the abort sequence that do not depend on the arguments' types.
Logger prepareAbortLogger();
std::string finishAbortLog(const Logger& general, const char* function, const char* file, int line);
std::string abortMessage(const std::string& format);
[[noreturn]] void raiseOrTerminate(const std::string& message, const std::string& callStack);
}  // namespace detail

// `function` is the compiler's signature text (__PRETTY_FUNCTION__) or a plain qualified name;
// `file` a source path, whose extension is dropped in the log line. Kept out of line so that the
// call stack it logs starts at a fixed distance from the failing function.
template <class... Args>
[[noreturn]] __attribute__((noinline)) void abortAt(const char* function,
                                                    const char* file,
                                                    int line,
                                                    const std::string& format,
                                                    Args&&... args) {
  Logger general = detail::prepareAbortLogger();
  logAtLevel("general", "critical", format, args...);
  std::string callStack = detail::finishAbortLog(general, function, file, line);
  std::string message;
  if constexpr(sizeof...(Args) == 0)
    message = detail::abortMessage(format);
  else
    message = fmt::format(fmt::runtime(format), std::forward<Args>(args)...);
  detail::raiseOrTerminate(message, callStack);
}

// The qualified function name without return type and parameters, as abort messages print it.
std::string functionNameFromSignature(const char* signature);
// A source path without its extension.
std::string sourcePathWithoutExtension(const char* file);

}  // namespace valtren

// Terminate handler: reports the exception that nothing caught through the abort sequence.
void unhandledException();

#define ABORT(...) ::valtren::abortAt(__PRETTY_FUNCTION__, __FILE__, __LINE__, __VA_ARGS__)
#define ABORT_IF(condition, ...) \
  do {                           \
    if(condition)                \
      ABORT(__VA_ARGS__);        \
  } while(0)
#define ABORT_UNLESS(condition, ...) ABORT_IF(!(condition), __VA_ARGS__)
#define LOG(level, ...) ::valtren::logAtLevel("general", #level, __VA_ARGS__)
