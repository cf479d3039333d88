#include "remove_tree.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One folder on the way down. Two descriptors at most are open, however deep the tree: the way
// back up is "..", checked against the folder that was left.
struct Level {
  dev_t device;
  ino_t inode;
  std::string name;            // in the folder above
  std::set<std::string> kept;  // entries that could not be removed, not to be tried again
};

// Removes what it can in the open folder `dir`. Returns a descriptor of the first subfolder
// still to be emptied, described in `below`, or -1 when the folder is as empty as it gets.
int clearFolder(DIR* dir, Level& here, dev_t device, Level& below) {
  for (;;) {
    bool removed = false;
    while (const dirent* entry = ::readdir(dir)) {
      const char* name = entry->d_name;
      if (!std::strcmp(name, ".") || !std::strcmp(name, "..") || here.kept.count(name)) continue;
      if (::unlinkat(::dirfd(dir), name, 0) == 0) {
        removed = true;
        continue;
      }
      if (errno == ENOENT) continue;
      if (errno == EISDIR || errno == EPERM) {  // a folder: some systems answer EPERM for one
        const int child = ::openat(::dirfd(dir), name, folderFlags);
        struct stat st;
        if (child >= 0 && ::fstat(child, &st) == 0 && st.st_dev == device) {
          below = {st.st_dev, st.st_ino, name, {}};
          return child;
        }
        if (child >= 0) ::close(child);
      }
      here.kept.insert(name);
    }
    // Whether a listing still shows every entry once others were removed is not fixed: list
    // again until a pass removes nothing.
    if (!removed) return -1;
    ::rewinddir(dir);
  }
}
}  // namespace

bool removeTree(const QString& path) {
  const QByteArray top = QFile::encodeName(path);
  int fd = ::open(top.constData(), folderFlags);
  if (fd < 0) return errno == ENOENT;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  const dev_t device = st.st_dev;
  std::vector<Level> levels{{st.st_dev, st.st_ino, {}, {}}};
  for (;;) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return false;
    }
    Level below{};
    const int child = clearFolder(dir, levels.back(), device, below);
    if (child >= 0) {
      ::closedir(dir);
      levels.push_back(std::move(below));
      fd = child;
      continue;
    }
    if (levels.size() == 1) {
      ::closedir(dir);
      return levels.back().kept.empty() && (::rmdir(top.constData()) == 0 || errno == ENOENT);
    }
    const int parent = ::openat(::dirfd(dir), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::closedir(dir);
    const Level done = std::move(levels.back());
    levels.pop_back();
    // Moved elsewhere meanwhile: stop rather than remove what lies around its new place.
    if (parent < 0 || ::fstat(parent, &st) != 0 || st.st_dev != levels.back().device ||
        st.st_ino != levels.back().inode) {
      if (parent >= 0) ::close(parent);
      return false;
    }
    if (!done.kept.empty() || (::unlinkat(parent, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT))
      levels.back().kept.insert(done.name);
    fd = parent;
  }
}
