/*
 * Tries random eight-character suffixes in the first usable directory until lstat reports that
 * nothing has the name.
 */
#include "common/temp_name.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace valtren {
namespace io {

namespace {

bool isDirectory(const char* path) {
  struct stat st;
  return path && *path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string randomSuffix() {
  static const char symbols[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // One generator per thread needs no lock; the seed mixes in clock and process id, so it does not
  // rest on random_device alone.
  thread_local std::mt19937_64 gen([] {
    std::random_device device;
    auto clock = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return (static_cast<std::uint64_t>(device()) << 32) ^ clock ^ static_cast<std::uint64_t>(::getpid());
  }());
  std::string suffix(8, '\0');
  for(auto& c : suffix)
    c = symbols[gen() % (sizeof(symbols) - 1)];
  return suffix;
}

}  // namespace

std::string temporaryName(const std::string& dir, const std::string& prefix) {
  std::string directory;
  if(const char* env = std::getenv("TMPDIR"); isDirectory(env))
    directory = env;
  else if(isDirectory(dir.c_str()))
    directory = dir;
  else
    directory = P_tmpdir;
  if(directory.empty() || directory.back() != '/')
    directory += '/';

  for(int attempt = 0; attempt < 100; ++attempt) {
    std::string name = directory + prefix + randomSuffix();
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as taken. Errors other than
    // ENOENT, such as a denied directory, do not count as a free name either.
    if(::lstat(name.c_str(), &st) != 0 && errno == ENOENT)
      return name;
  }
  // The caller must check for this empty text.
  return {};
}

}  // namespace io
}  // namespace valtren
