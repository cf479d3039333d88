#include "files/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QFile>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {
constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The mount an open file lies on: statx's mount id, else (kernels before 5.8) the one /proc
// shows for the descriptor; nothing when neither tells.
std::optional<uint64_t> mountId(int fd) {
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID)) return sx.stx_mnt_id;
  char info[64];
  std::snprintf(info, sizeof info, "/proc/self/fdinfo/%d", fd);
  FILE* file = std::fopen(info, "re");
  if (!file) return std::nullopt;
  std::optional<uint64_t> id;
  char line[128];
  uint64_t value = 0;
  while (!id && std::fgets(line, sizeof line, file))
    if (std::sscanf(line, "mnt_id: %" SCNu64, &value) == 1) id = value;
  std::fclose(file);
  return id;
}

// Whether something is mounted on the open folder `fd`, reached from a folder on the mount
// `from`. A bind mount of a folder of the same file system shows the same device, so the
// device alone does not tell; where the kernel tells neither, only the device is left.
bool mountedOn(int fd, std::optional<uint64_t> from) {
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH, 0, &sx) == 0 && (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
    return sx.stx_attributes & STATX_ATTR_MOUNT_ROOT;
  const std::optional<uint64_t> here = mountId(fd);
  return here && from && *here != *from;
}

// The mount of the folder above the open folder `fd`, which ".." reaches across a mount.
std::optional<uint64_t> mountAbove(int fd) {
  const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return std::nullopt;
  const std::optional<uint64_t> id = mountId(parent);
  ::close(parent);
  return id;
}

// One folder on the way down. Two descriptors at most are open, however deep the tree: the way
// back up is "..", checked against the folder that was left.
struct Level {
  dev_t device;
  ino_t inode;
  std::string name;            // in the folder above
  std::set<std::string> kept;  // entries that could not be removed, not to be tried again
};

// Removes what it can in the open folder `dir`, which lies on `device` and `mount`. Returns a
// descriptor of the first subfolder still to be emptied, described in `below`, or -1 when the
// folder is as empty as it gets. Nothing mounted is entered: what it holds lies elsewhere.
int clearFolder(DIR* dir, Level& here, dev_t device, std::optional<uint64_t> mount, Level& below) {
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
        if (child >= 0 && ::fstat(child, &st) == 0 && st.st_dev == device && !mountedOn(child, mount)) {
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

bool isMountPoint(const QString& path) {
  const int fd = ::open(QFile::encodeName(path).constData(), folderFlags);
  if (fd < 0) return false;
  const bool mounted = mountedOn(fd, mountAbove(fd));
  ::close(fd);
  return mounted;
}

bool removeTree(const QString& path) {
  const QByteArray top = QFile::encodeName(path);
  int fd = ::open(top.constData(), folderFlags);
  if (fd < 0) return errno == ENOENT;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  // A folder something is mounted on is left whole, the top one too.
  if (mountedOn(fd, mountAbove(fd))) {
    ::close(fd);
    return false;
  }
  const dev_t device = st.st_dev;
  const std::optional<uint64_t> mount = mountId(fd);
  std::vector<Level> levels{{st.st_dev, st.st_ino, {}, {}}};
  for (;;) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return false;
    }
    Level below{};
    const int child = clearFolder(dir, levels.back(), device, mount, below);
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
