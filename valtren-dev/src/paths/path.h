#pragma once

// Path value of the engine: UTF-8 text with "/" as the only separator, normalised whenever a path
// is built so that paths combine and compare predictably. Failures are raised as the Pathie
// exceptions (paths/errors.h) or as standard exceptions; nothing here aborts or logs.

#include "paths/errors.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Pathie {

class Path {
public:
  Path();  // "."
  Path(std::string text);
  Path(const char* text);

  const std::string& str() const { return text_; }

  bool isAbsolute() const;
  bool isRelative() const { return !isAbsolute(); }
  bool isRoot() const;
  Path root() const;
  std::size_t componentCount() const;

  Path basename() const;
  Path parent() const;
  std::string parentText() const;
  std::string extension() const;  // with its leading ".", or empty

  // Joins with "/"; an absolute right-hand side is appended, never substituted.
  Path operator/(const Path& other) const;
  Path operator/(const std::string& other) const;
  Path operator/(const char* other) const;

  Path resolveDots() const;
  Path absoluteAgainst(const Path& base) const;
  // Against the current directory, with a leading "~" or "~/" taken as the home directory.
  Path absolute() const;
  // Both paths must be absolute.
  Path relative(const Path& base) const;

  // Read from the process on every call.
  static Path currentDirectory();
  static Path homeDirectory();

  bool exists() const;
  bool isDirectory() const;
  std::uint64_t fileSize() const;

  bool operator==(const Path& other) const { return text_ == other.text_; }
  bool operator!=(const Path& other) const { return text_ != other.text_; }

private:
  std::string text_;
};

// Conversions at the platform boundary; malformed input becomes U+FFFD.
std::u16string utf8ToUtf16(const std::string& text);
std::string utf16ToUtf8(const std::u16string& text);

}  // namespace Pathie
