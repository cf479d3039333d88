/*
 * Holds a path as one normalised text and derives everything else from it. Text given to a
 * constructor is normalised there, so the other methods can count on "/" separators and cut or
 * join the text directly, passing results back through a constructor. Resolving dots and relative
 * paths work on the text alone, without looking at the disk or following links. The queries at the
 * end do ask the system, and turn its errno into an ErrnoError.
 */
#include "paths/path.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace Pathie {

namespace {

// Drive letters ("C:") exist only on Windows; elsewhere "a:b" is an ordinary name.
bool hasDrive(const std::string& text) {
#ifdef _WIN32
  return text.size() >= 2 && text[1] == ':';
#else
  (void)text;
  // With false here the drive branches never run, so "C:/" loses its slash like any other name.
  return false;
#endif
}

// Idempotent: a normalised text normalises to itself, so that texts rebuilt from parts of a path
// (resolving dots, parents) mean what the path meant.
std::string normalise(std::string text) {
  for(char& c : text)
    if(c == '\\')
      c = '/';
  // A network path ("\\server\share", written "//server/share" once normalised) keeps its
  // leading pair of separators.
  const bool network = text.size() >= 2 && text[0] == '/' && text[1] == '/';
  // The first slash of a network path is set aside so that the second is not merged into it.
  // "///x//" starts as "/", takes one more slash, skips the third and becomes "//x/" before the
  // trailing slash goes.
  const size_t keep = network ? 1 : 0;
  std::string merged = text.substr(0, keep);
  merged.reserve(text.size());
  for(size_t i = keep; i < text.size(); ++i)
    if(!(text[i] == '/' && merged.size() > keep && merged.back() == '/'))
      merged += text[i];
  text.swap(merged);

  const size_t n = text.size();
  // Returning here keeps the slash of "/" and spares an empty text the back() call below.
  if(n <= 1)
    return text;
  if(hasDrive(text)) {
    // A drive ("C:") always keeps its root separator.
    if(n == 2)
      text += '/';
    else if(text[2] != '/')
      text.insert(2, 1, '/');
    else if(n > 3 && text.back() == '/')
      text.pop_back();
    return text;
  }
  if(text.back() == '/')
    text.pop_back();
  return text;
}

// The root prefix of a normalised text: "/", a drive root "C:/", or nothing for a relative text.
size_t rootLength(const std::string& text) {
  // A network path also gives 1. Its rest, "/srv/share", then splits into an empty first part,
  // which restores the second slash when the parts are joined again.
  if(!text.empty() && text[0] == '/')
    return 1;
  if(hasDrive(text) && text.size() >= 3 && text[2] == '/')
    return 3;
  return 0;
}

// The result has at least one part: "" gives one empty part, and "/a/b" gives "", "a", "b".
std::vector<std::string> splitComponents(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for(;;) {
    size_t slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if(slash == std::string::npos)
      return parts;
    start = slash + 1;
  }
}

// ENOTDIR means that the path runs through something that is not a directory, so nothing can exist
// there.
bool missingPathErrno(int value) { return value == ENOENT || value == ENOTDIR; }

}  // namespace

// This differs from Path(""), which keeps an empty text.
Path::Path() : text_(".") {}

Path::Path(std::string text) : text_(normalise(std::move(text))) {}

// The pointer must not be null, as std::string reads it unchecked.
Path::Path(const char* text) : Path(std::string(text)) {}

// A leading "~" counts as relative here; absolute() expands it.
bool Path::isAbsolute() const { return (!text_.empty() && text_[0] == '/') || hasDrive(text_); }

bool Path::isRoot() const { return text_ == "/" || (text_.size() == 3 && text_[1] == ':'); }

Path Path::root() const { return hasDrive(text_) ? Path(text_.substr(0, 3)) : Path("/"); }

// Counts separators plus one, so the root is a component of its own: "/a/b" gives 3 and "a/b"
// gives 2. An empty text gives 1, and "/" needs the early return or it would give 2.
std::size_t Path::componentCount() const {
  if(isRoot())
    return 1;
  std::size_t count = 1;
  for(char c : text_)
    count += c == '/';
  return count;
}

Path Path::basename() const {
  if(text_ == "." || text_ == ".." || isRoot())
    return *this;
  size_t slash = text_.rfind('/');
  return slash == std::string::npos ? *this : Path(text_.substr(slash + 1));
}

Path Path::parent() const {
  if(text_ == "." || text_ == "..")
    return Path(".");
  if(isRoot())
    return *this;
  size_t slash = text_.rfind('/');
  if(slash == std::string::npos)
    return Path(".");
  // For "/a" the text before the slash is empty, which would turn the root into a relative path.
  if(slash == 0)
    return Path("/");
  return Path(text_.substr(0, slash));
}

std::string Path::parentText() const { return parent().str(); }

std::string Path::extension() const {
  if(text_ == "." || text_ == "..")
    return std::string();
  size_t slash = text_.rfind('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = text_.rfind('.');
  // The dot must lie inside the last component, neither first nor last in it. "a.b/c" has its dot
  // at 1 and its name at 4, so there is no extension; nor is there in ".profile" or "a.".
  if(dot == std::string::npos || dot <= start || dot + 1 == text_.size())
    return std::string();
  return text_.substr(dot);
}

Path Path::operator/(const Path& other) const { return *this / other.text_; }

// "a" joined with "/b" becomes "a//b" and is normalised to "a/b".
Path Path::operator/(const std::string& other) const {
  // Joining onto an empty path must not root the other side at "/".
  if(text_.empty())
    return Path(other);
  // The root already ends in its separator; a second one would read as a network prefix.
  return Path(text_.back() == '/' ? text_ + other : text_ + "/" + other);
}

Path Path::operator/(const char* other) const { return *this / std::string(other); }

Path Path::resolveDots() const {
  const size_t rootLen = rootLength(text_);
  const bool rooted = rootLen > 0;
  std::vector<std::string> parts = splitComponents(text_.substr(rootLen));

  // Works as a stack of the parts that remain. For "a/../../b" it holds "a", nothing, "..", and
  // then "..", "b", which gives "../b".
  std::vector<std::string> kept;
  for(size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    // Only a "." or ".." after a separator is resolved; at the very start of a relative text it
    // is kept as written.
    const bool afterSeparator = rooted || i > 0;
    if(part == "." && afterSeparator)
      continue;
    if(part == ".." && afterSeparator) {
      if(!kept.empty() && kept.back() != ".." && kept.back() != ".")
        kept.pop_back();
      else if(!kept.empty() && kept.back() == ".")
        kept.back() = "..";  // "./.." is "..".
      else if(!rooted || !kept.empty())
        kept.push_back(part);
      // A ".." directly after the root goes nowhere and is dropped.
      continue;
    }
    kept.push_back(part);
  }

  std::string result = text_.substr(0, rootLen);
  for(size_t i = 0; i < kept.size(); ++i) {
    if(i > 0)
      result += '/';
    result += kept[i];
  }
  // "a/.." leaves no parts; "." still names a directory, while an empty text would not.
  if(result.empty())
    result = ".";
  return Path(result);
}

// The dots in the joined path are not resolved, and a relative base gives a relative result.
Path Path::absoluteAgainst(const Path& base) const { return isAbsolute() ? *this : base / *this; }

Path Path::absolute() const {
  Path result = *this;
  if(text_.empty() || text_[0] != '~') {
    // An empty text gives the current directory itself, since the separator added by the join is
    // dropped again.
    if(isRelative())
      result = currentDirectory() / text_;
  } else if(text_.size() == 1 || text_[1] == '/') {
    result = Path(homeDirectory().str() + text_.substr(1));
  }
  // "~name/..." is left as written.
  return result.resolveDots();
}

Path Path::relative(const Path& base) const {
  if(!isAbsolute())
    throw std::invalid_argument("Referenced path must be absolute.");
  if(!base.isAbsolute())
    throw std::invalid_argument("Argument path must be absolute.");
  // Dots go first, or ".." would be compared as if it were a name.
  const Path self = resolveDots();
  const Path from = base.resolveDots();
  if(self.text_ == from.text_)
    return Path(".");
  // Splitting "/" gives two empty parts, and the second would add a wrong "../", so the root is
  // handled by cutting off the leading slash.
  if(from.isRoot())
    return Path(self.text_.substr(hasDrive(self.text_) ? std::min<size_t>(3, self.text_.size()) : 1));

  // Whole components are compared, so "/a/bc" is not below "/a/b". For "/a/x/y" against "/a/b/c"
  // two parts agree (the empty one and "a"), two remain in the base, and the result is
  // "../../x/y".
  std::vector<std::string> own = splitComponents(self.text_);
  std::vector<std::string> other = splitComponents(from.text_);
  size_t common = 0;
  while(common < own.size() && common < other.size() && own[common] == other[common])
    ++common;
  std::string result;
  for(size_t i = common; i < other.size(); ++i)
    result += "../";
  for(size_t i = common; i < own.size(); ++i) {
    if(i > common)
      result += '/';
    result += own[i];
  }
  return Path(result.empty() ? std::string(".") : result);
}

Path Path::currentDirectory() {
  std::vector<char> buffer(256);
  for(;;) {
    if(getcwd(buffer.data(), buffer.size()))
      return Path(std::string(buffer.data()));
    // ERANGE means that the buffer is too small, so it is doubled; another error would not go away
    // with more room.
    if(errno != ERANGE)
      throw std::runtime_error("Failed to retrieve current working directory.");
    buffer.resize(buffer.size() * 2);
  }
}

Path Path::homeDirectory() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset.
  if(home && *home)
    return Path(std::string(home));
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 for no fixed limit, which must not be converted to a huge size.
  std::vector<char> buffer(hint > 0 ? size_t(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with `found` null. pw_dir points into `buffer`, so the text is
  // copied before the buffer is freed.
  if(getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir
     && *found->pw_dir)
    return Path(std::string(found->pw_dir));
  throw std::runtime_error("Home directory not defined.");
}

bool Path::exists() const {
  if(access(text_.c_str(), F_OK) == 0)
    return true;
  // errno is saved at once, before another call can change it.
  const int error = errno;
  if(missingPathErrno(error))
    return false;
  throw ErrnoError(error);
}

bool Path::isDirectory() const {
  struct stat status;
  if(stat(text_.c_str(), &status) != 0) {
    const int error = errno;
    if(missingPathErrno(error))
      return false;
    throw ErrnoError(error);
  }
  return S_ISDIR(status.st_mode);
}

// A missing path throws here too, as no size could stand for it.
std::uint64_t Path::fileSize() const {
  struct stat status;
  if(stat(text_.c_str(), &status) != 0)
    throw ErrnoError(errno);
  return std::uint64_t(status.st_size);
}

}  // namespace Pathie
