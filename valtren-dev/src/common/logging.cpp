#include "common/logging.h"

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "callstack/callstack.h"

#include <cxxabi.h>

namespace valtren {

namespace {

std::atomic<bool> throwOnAbort{false};

// Standard error, shared by all loggers of the process: one line is written and flushed under one
// lock, so lines of different loggers and threads never mix.
class StderrChannel {
public:
  void write(const char* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(data, 1, size, stderr);
    std::fflush(stderr);
  }

private:
  std::mutex mutex_;
};

std::shared_ptr<StderrChannel> stderrChannel() {
  static std::once_flag once;
  static std::shared_ptr<StderrChannel> channel;
  std::call_once(once, [] { channel = std::make_shared<StderrChannel>(); });
  return channel;
}

const char* const kGeneralPattern = "[%Y-%m-%d %T] %v";

// Each logger formats with a pattern of its own (the library keeps patterns in the sinks, so a
// sink shared between loggers would give all of them the pattern set last). Our sinks also take
// text that is already formatted: the abort sequence writes its lines that way, so that it never
// has to change a pattern that other threads are formatting with.
class TextSink : public spdlog::sinks::base_sink<std::mutex> {
public:
  void writeVerbatim(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    writeText(text.data(), text.size());
    flush_();
  }

protected:
  virtual void writeText(const char* data, std::size_t size) = 0;
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    writeText(line.data(), line.size());
  }
};

class StderrSink : public TextSink {
public:
  explicit StderrSink(std::shared_ptr<StderrChannel> channel) : channel_(std::move(channel)) {}

protected:
  void writeText(const char* data, std::size_t size) override { channel_->write(data, size); }
  void flush_() override {}

private:
  std::shared_ptr<StderrChannel> channel_;
};

class AppendingFileSink : public TextSink {
public:
  explicit AppendingFileSink(const std::string& fileName) { file_.open(fileName, /*truncate=*/false); }

protected:
  void writeText(const char* data, std::size_t size) override {
    spdlog::memory_buf_t buffer;
    buffer.append(data, data + size);
    file_.write(buffer);
  }
  void flush_() override { file_.flush(); }

private:
  spdlog::details::file_helper file_;
};

std::string demangledTypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  return name;
}

}  // namespace

Logger makeStderrLogger(const std::string& name,
                        const std::string& pattern,
                        const std::vector<std::string>& files,
                        bool quiet) {
  auto channel = stderrChannel();
  std::vector<spdlog::sink_ptr> sinks;
  if(!quiet)
    sinks.push_back(std::make_shared<StderrSink>(channel));
  for(const auto& file : files)
    sinks.push_back(std::make_shared<AppendingFileSink>(file));
  auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::trace);
  // Complete before it is registered: other threads may find it and log at once.
  logger->set_pattern(pattern);
  spdlog::register_logger(logger);
  return logger;
}

std::vector<Logger> createDefaultLoggers() {
  std::vector<Logger> loggers;
  loggers.push_back(makeStderrLogger("general", kGeneralPattern, {}, false));
  loggers.push_back(makeStderrLogger("valid", "[%Y-%m-%d %T] [valid] %v", {}, false));
  std::set_terminate(unhandledException);
  return loggers;
}

namespace detail {

bool levelFromName(const std::string& name, spdlog::level::level_enum& level) {
  using L = spdlog::level::level_enum;
  static const std::pair<const char*, L> names[] = {{"trace", L::trace},
                                                    {"debug", L::debug},
                                                    {"info", L::info},
                                                    {"warn", L::warn},
                                                    {"error", L::err},
                                                    {"critical", L::critical}};
  for(const auto& entry : names)
    if(name == entry.first) {
      level = entry.second;
      return true;
    }
  return false;
}

void warnUnknownLevel(spdlog::logger& logger, const std::string& level, const std::string& loggerName) {
  logger.warn("Unknown log level '{}' for logger '{}'", level, loggerName);
}

Logger enabledLogger(const std::string& loggerName, const std::string& level, spdlog::level::level_enum& lvl) {
  Logger logger = spdlog::get(loggerName);
  if(!logger)
    return nullptr;
  if(!levelFromName(level, lvl)) {
    warnUnknownLevel(*logger, level, loggerName);
    return nullptr;
  }
  return logger->should_log(lvl) ? logger : nullptr;
}

void writeLine(spdlog::logger& logger, spdlog::level::level_enum lvl, const char* text, std::size_t size) {
  logger.log(lvl, spdlog::string_view_t(text, size));
}

namespace {

Logger generalForAbort() {
  // Aborts on two threads of a process without loggers would otherwise both try to register it.
  static std::mutex making;
  std::lock_guard<std::mutex> lock(making);
  Logger general = spdlog::get("general");
  if(general)
    return general;
  try {
    return makeStderrLogger("general", kGeneralPattern, {}, false);
  } catch(const spdlog::spdlog_ex&) {
    return spdlog::get("general");  // registered meanwhile by someone else
  }
}

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::size_t length = std::strftime(text, sizeof text, "[%Y-%m-%d %H:%M:%S] ", &local);
  return std::string(text, length);
}

}  // namespace

std::string abortMessage(const std::string& format) {
  // A message without arguments is a format only where it is a valid one ("{{" stands for "{");
  // any other text with braces is the message as written, not a formatting failure.
  try {
    return fmt::format(fmt::runtime(format));
  } catch(const fmt::format_error&) {
    return format;
  }
}

std::string abortMessage(const std::string& format, fmt::format_args args) {
  try {
    return fmt::vformat(format, args);
  } catch(const fmt::format_error& e) {
    return format + " (message not formatted: " + e.what() + ")";
  }
}

// Out of line: the call stack lists from the caller of the function that failed, which is three
// frames up from here (this function, abortAt, the failing function).
__attribute__((noinline)) void abortWith(const std::string& logged,
                                         const std::string& message,
                                         const char* function,
                                         const char* file,
                                         int line) {
  CapturedCallStack frames = captureCurrentCallStack(2);
  Logger general = generalForAbort();
  if(general && general->should_log(spdlog::level::critical)) {
    const std::string stamp = timestamp();
    const std::string head = stamp + "Error: " + logged + "\n" + stamp + "Error: Aborted from "
                             + functionNameFromSignature(function) + " in " + sourcePathWithoutExtension(file) + ":"
                             + std::to_string(line) + "\n";
    const std::string text = head + callStackText(frames) + "\n";
    for(const auto& sink : general->sinks()) {
      if(auto* ours = dynamic_cast<TextSink*>(sink.get()))
        ours->writeVerbatim(text);
      else
        sink->log(spdlog::details::log_msg(general->name(), spdlog::level::critical, text));
    }
  }
  if(throwOnAbort.load())
    throw ValtrenRuntimeException(message, frames);
  std::abort();
}

}  // namespace detail

bool setLogLevel(spdlog::logger& logger, const std::string& level) {
  using L = spdlog::level::level_enum;
  static const std::pair<const char*, L> names[] = {{"trace", L::trace}, {"debug", L::debug},
                                                    {"info", L::info},   {"warn", L::warn},
                                                    {"err", L::err},     {"error", L::err},
                                                    {"critical", L::critical}, {"off", L::off}};
  for(const auto& entry : names)
    if(level == entry.first) {
      logger.set_level(entry.second);
      return true;
    }
  detail::warnUnknownLevel(logger, level, logger.name());
  return false;
}

void setThrowOnAbort() { throwOnAbort.store(true); }
bool throwOnAbortEnabled() { return throwOnAbort.load(); }

struct ValtrenRuntimeException::Stack {
  std::once_flag once;
  CapturedCallStack frames;
  std::string text;
};

ValtrenRuntimeException::ValtrenRuntimeException(const std::string& message, const std::string& callStack)
    : std::runtime_error(message), stack_(std::make_shared<Stack>()) {
  std::call_once(stack_->once, [&] { stack_->text = callStack; });
}

ValtrenRuntimeException::ValtrenRuntimeException(const std::string& message, const CapturedCallStack& frames)
    : std::runtime_error(message), stack_(std::make_shared<Stack>()) {
  stack_->frames = frames;
}

const std::string& ValtrenRuntimeException::stackText() const {
  std::call_once(stack_->once, [this] { stack_->text = callStackText(stack_->frames); });
  return stack_->text;
}

namespace {

// Marks the symbol characters of "operator<<", "operator()" and the like, so that they are not
// taken for template brackets or a parameter list.
std::vector<bool> operatorSymbols(const std::string& s) {
  std::vector<bool> mask(s.size(), false);
  const std::string keyword = "operator";
  for(size_t at = s.find(keyword); at != std::string::npos; at = s.find(keyword, at + 1)) {
    bool wordStart = at == 0 || !(std::isalnum((unsigned char)s[at - 1]) || s[at - 1] == '_');
    size_t i = at + keyword.size();
    if(!wordStart || i >= s.size())
      continue;
    if(s.compare(i, 2, "()") == 0) {
      mask[i] = mask[i + 1] = true;
      continue;
    }
    while(i < s.size() && std::string("<>=!+-*/%^&|~[],").find(s[i]) != std::string::npos)
      mask[i++] = true;
  }
  return mask;
}

}  // namespace

std::string functionNameFromSignature(const char* signature) {
  const std::string s(signature);
  const std::vector<bool> symbol = operatorSymbols(s);
  // Cut the parameter list: the first '(' outside template arguments.
  int depth = 0;
  size_t paren = std::string::npos;
  for(size_t i = 0; i < s.size() && paren == std::string::npos; ++i) {
    if(symbol[i])
      continue;
    if(s[i] == '<')
      ++depth;
    else if(s[i] == '>' && depth > 0)
      --depth;
    else if(s[i] == '(' && depth == 0)
      paren = i;
  }
  const size_t headLength = paren == std::string::npos ? s.size() : paren;
  // Drop the return type: the name starts after the last blank outside template arguments
  // ("operator new" and conversion operators keep their blank).
  depth = 0;
  size_t start = 0;
  for(size_t i = 0; i < headLength; ++i) {
    if(symbol[i])
      continue;
    if(s[i] == '<')
      ++depth;
    else if(s[i] == '>' && depth > 0)
      --depth;
    else if(s[i] == ' ' && depth == 0 && !(i >= 8 && s.compare(i - 8, 8, "operator") == 0))
      start = i + 1;
  }
  std::string name = s.substr(start, headLength - start);
  while(!name.empty() && (name[0] == '*' || name[0] == '&'))
    name.erase(0, 1);
  return name;
}

std::string sourcePathWithoutExtension(const char* file) {
  std::string s(file);
  // Builds through ccache with a base directory name sources relative to the build folder.
  while(s.compare(0, 3, "../") == 0 || s.compare(0, 2, "./") == 0)
    s.erase(0, s[0] == '.' && s[1] == '/' ? 2 : 3);
  size_t slash = s.find_last_of('/');
  size_t dot = s.find_last_of('.');
  if(dot != std::string::npos && (slash == std::string::npos || dot > slash))
    s.erase(dot);
  return s;
}

}  // namespace valtren

void unhandledException() {
  std::exception_ptr current = std::current_exception();
  if(!current)
    std::abort();
  try {
    std::rethrow_exception(current);
  } catch(const std::exception& e) {
    ::valtren::abortAt("unhandledException", "valtren-dev/src/common/logging", __LINE__,
                       "Unhandled exception of type '{}': {}", ::valtren::demangledTypeName(typeid(e)), e.what());
  } catch(...) {
    ::valtren::abortAt("unhandledException", "valtren-dev/src/common/logging", __LINE__, "Unhandled exception");
  }
}
