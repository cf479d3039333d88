#include "common/logging.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <typeinfo>

#if __has_include("callstack/callstack.h")
#include "callstack/callstack.h"
#define VALTREN_HAVE_CALLSTACK 1
#endif

#include <cxxabi.h>

namespace valtren {

namespace {

std::atomic<bool> throwOnAbort{false};

// One standard-error sink for the whole process, so lines of all loggers never mix.
std::shared_ptr<spdlog::sinks::sink> stderrSink() {
  static std::once_flag once;
  static std::shared_ptr<spdlog::sinks::sink> sink;
  std::call_once(once, [] { sink = std::make_shared<spdlog::sinks::stderr_sink_mt>(); });
  return sink;
}

}  // namespace

Logger makeStderrLogger(const std::string& name,
                        const std::string& pattern,
                        const std::vector<std::string>& files,
                        bool quiet) {
  auto err = stderrSink();
  std::vector<spdlog::sink_ptr> sinks;
  if(!quiet)
    sinks.push_back(err);
  for(const auto& file : files) {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_st>(file, /*truncate=*/false);
    sinks.push_back(sink);
  }
  auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::trace);
  spdlog::register_logger(logger);
  logger->set_pattern(pattern);
  return logger;
}

std::vector<Logger> createDefaultLoggers() {
  std::vector<Logger> loggers;
  loggers.push_back(makeStderrLogger("general", "[%Y-%m-%d %T] %v", {}, false));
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

void prepareAbortLogger() {
  auto general = spdlog::get("general");
  if(general)
    general->set_pattern("[%Y-%m-%d %T] Error: %v");
  else
    makeStderrLogger("general", "[%Y-%m-%d %T] Error: %v", {}, false);
}

void finishAbortLog(const char* function, const char* file, int line, std::string& callStack) {
  logAtLevel("general", "critical", "Aborted from {} in {}:{}", functionNameFromSignature(function),
             sourcePathWithoutExtension(file), line);
  if(auto general = spdlog::get("general"))
    general->set_pattern("%v");
#ifdef VALTREN_HAVE_CALLSTACK
  callStack = currentCallStack(0);
#else
  callStack = "\n[CALL STACK]\n";
#endif
  logAtLevel("general", "critical", callStack);
}

[[noreturn]] void raiseOrTerminate(const std::string& message, const std::string& callStack) {
  if(throwOnAbort.load())
    throw ValtrenRuntimeException(message, callStack);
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

std::string functionNameFromSignature(const char* signature) {
  std::string s(signature);
  // Cut the parameter list: the last '(' at template depth 0 that is followed by the matching ')'
  // at the end (ignoring cv/ref qualifiers).
  int depth = 0;
  size_t paren = std::string::npos;
  for(size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if(c == '<')
      ++depth;
    else if(c == '>' && depth > 0)
      --depth;
    else if(c == '(' && depth == 0) {
      // "operator()" is a name, not the parameter list.
      if(i >= 8 && s.compare(i - 8, 8, "operator") == 0 && i + 1 < s.size() && s[i + 1] == ')') {
        ++i;
        continue;
      }
      paren = i;
      break;
    }
  }
  std::string head = paren == std::string::npos ? s : s.substr(0, paren);
  // Drop the return type: the name starts after the last blank at template depth 0.
  depth = 0;
  size_t start = 0;
  for(size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if(c == '<')
      ++depth;
    else if(c == '>' && depth > 0)
      --depth;
    else if(c == ' ' && depth == 0) {
      // keep "operator new" style names whole
      if(i >= 8 && head.compare(i - 8, 8, "operator") == 0)
        continue;
      start = i + 1;
    }
  }
  std::string name = head.substr(start);
  while(!name.empty() && (name[0] == '*' || name[0] == '&'))
    name.erase(0, 1);
  return name;
}

std::string sourcePathWithoutExtension(const char* file) {
  std::string s(file);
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
    int status = 0;
    const char* mangled = typeid(e).name();
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string typeName = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    ::valtren::abortAt("unhandledException", "valtren-dev/src/common/logging", __LINE__,
                       "Unhandled exception of type '{}': {}", typeName, e.what());
  } catch(...) {
    ::valtren::abortAt("unhandledException", "valtren-dev/src/common/logging", __LINE__, "Unhandled exception");
  }
}
