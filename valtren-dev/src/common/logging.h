#pragma once

// Engine logging and the abort sequence. Every engine check fails through ABORT*, which logs the
// message, its location and the call stack on "general" and then throws or ends the process.

#include <fmt/core.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The logging library stays out of this header, which nearly every file includes; code that
// configures loggers includes <spdlog/spdlog.h> itself.
namespace spdlog {
class logger;
namespace level {
enum level_enum : int;
}  // namespace level
}  // namespace spdlog

struct CapturedCallStack;

namespace valtren {

using Logger = std::shared_ptr<spdlog::logger>;

// A registered logger writing to standard error (unless quiet) and appending to each file. Its
// sinks lock, so one logger may be shared by any number of threads.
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
// The named logger when it exists and logs at `level` (after warning about an unknown level name).
Logger enabledLogger(const std::string& loggerName, const std::string& level, spdlog::level::level_enum& lvl);
void writeLine(spdlog::logger& logger, spdlog::level::level_enum lvl, const char* text, std::size_t size);
}  // namespace detail

namespace detail {
// Writes to a logger already known to log at `lvl`.
template <class... Args>
void logTo(spdlog::logger& logger, spdlog::level::level_enum lvl, const std::string& format, Args&&... args) {
  if constexpr(sizeof...(Args) == 0) {
    writeLine(logger, lvl, format.data(), format.size());
  } else {
    std::string text = fmt::vformat(format, fmt::make_format_args(args...));
    writeLine(logger, lvl, text.data(), text.size());
  }
}
}  // namespace detail

// Logs on the named logger; an unregistered name is silently ignored. Without arguments the
// message is written verbatim, with arguments it is a format of "{}" placeholders, formatted only
// when the level is enabled (a placeholder mismatch then throws fmt::format_error).
template <class... Args>
void logAtLevel(const std::string& loggerName, const std::string& level, const std::string& format, Args&&... args) {
  spdlog::level::level_enum lvl{};
  if(Logger logger = detail::enabledLogger(loggerName, level, lvl))
    detail::logTo(*logger, lvl, format, std::forward<Args>(args)...);
}

class ValtrenRuntimeException : public std::runtime_error {
public:
  ValtrenRuntimeException(const std::string& message, const std::string& callStack);
  // Takes the frames only; their text is made on the first call of stackText().
  ValtrenRuntimeException(const std::string& message, const CapturedCallStack& frames);
  const std::string& stackText() const;

private:
  struct Stack;
  std::shared_ptr<Stack> stack_;
};

// Once on, every abort throws ValtrenRuntimeException instead of ending the process.
void setThrowOnAbort();
bool throwOnAbortEnabled();

namespace detail {
// The message of an abort without arguments: the format with "{{" read as "{" where it is a valid
// format, the text as written otherwise.
std::string abortMessage(const std::string& format);
// A format that does not fit its arguments still gives a message (and the abort goes on).
std::string abortMessage(const std::string& format, fmt::format_args args);
// Logs the abort on "general" (never changing its pattern) and throws or ends the process.
// `logged` is the first line's text: the format itself when the abort had no arguments.
[[noreturn]] void abortWith(const std::string& logged,
                            const std::string& message,
                            const char* function,
                            const char* file,
                            int line);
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
  if constexpr(sizeof...(Args) == 0) {
    detail::abortWith(format, detail::abortMessage(format), function, file, line);
  } else {
    std::string message = detail::abortMessage(format, fmt::make_format_args(args...));
    detail::abortWith(message, message, function, file, line);
  }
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
// As logAtLevel on "general"; the arguments are not even evaluated when the level is off.
#define LOG(levelName, ...)                                                                              \
  do {                                                                                                   \
    ::spdlog::level::level_enum valtrenLogLevel_{};                                                      \
    if(::valtren::Logger valtrenLogger_ = ::valtren::detail::enabledLogger("general", #levelName, valtrenLogLevel_)) \
      ::valtren::detail::logTo(*valtrenLogger_, valtrenLogLevel_, __VA_ARGS__);                          \
  } while(0)
