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

Logger makeStderrLogger(const std::string& name,
                        const std::string& pattern,
                        const std::vector<std::string>& files,
                        bool quiet);

// "general" then "valid"; also installs the terminate handler.
std::vector<Logger> createDefaultLoggers();

bool setLogLevel(spdlog::logger& logger, const std::string& level);

namespace detail {
bool levelFromName(const std::string& name, spdlog::level::level_enum& level);
void warnUnknownLevel(spdlog::logger& logger, const std::string& level, const std::string& loggerName);
}  // namespace detail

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
  if constexpr(sizeof...(Args) == 0)
    logger->log(lvl, spdlog::string_view_t(format));  // verbatim: braces are not a format
  else
    logger->log(lvl, fmt::runtime(format), std::forward<Args>(args)...);
}

class ValtrenRuntimeException : public std::runtime_error {
public:
  ValtrenRuntimeException(const std::string& message, const std::string& callStack)
      : std::runtime_error(message), stackText(callStack) {}
  std::string stackText;
};

void setThrowOnAbort();
bool throwOnAbortEnabled();

namespace detail {
// Steps 1-7 of the abort sequence that do not depend on the arguments' types.
void prepareAbortLogger();
void finishAbortLog(const char* function, const char* file, int line, std::string& callStack);
[[noreturn]] void raiseOrTerminate(const std::string& message, const std::string& callStack);
}  // namespace detail

// `function` is the compiler's signature text (__PRETTY_FUNCTION__) or a plain qualified name;
// `file` a source path, whose extension is dropped in the log line.
template <class... Args>
[[noreturn]] void abortAt(const char* function, const char* file, int line, const std::string& format, Args&&... args) {
  detail::prepareAbortLogger();
  logAtLevel("general", "critical", format, args...);
  std::string callStack;
  detail::finishAbortLog(function, file, line, callStack);
  std::string message;
  if constexpr(sizeof...(Args) == 0)
    message = fmt::format(fmt::runtime(format));
  else
    message = fmt::format(fmt::runtime(format), std::forward<Args>(args)...);
  detail::raiseOrTerminate(message, callStack);
}

// The qualified function name without return type and parameters, as abort messages print it.
std::string functionNameFromSignature(const char* signature);
// A source path without its extension.
std::string sourcePathWithoutExtension(const char* file);

}  // namespace valtren

void unhandledException();

#define ABORT(...) ::valtren::abortAt(__PRETTY_FUNCTION__, __FILE__, __LINE__, __VA_ARGS__)
#define ABORT_IF(condition, ...) \
  do {                           \
    if(condition)                \
      ABORT(__VA_ARGS__);        \
  } while(0)
#define ABORT_UNLESS(condition, ...) ABORT_IF(!(condition), __VA_ARGS__)
#define LOG(level, ...) ::valtren::logAtLevel("general", #level, __VA_ARGS__)
