#include "files/temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

namespace temporaries {
namespace {
constexpr char suffix[] = ".partial";
constexpr int randomLength = 6;

bool isTemporaryName(const char* name, const QByteArray& prefix) {
  const size_t length = std::strlen(name), fixed = size_t(prefix.size()) + randomLength + sizeof suffix - 1;
  if (length != fixed || std::strncmp(name, prefix.constData(), size_t(prefix.size())) != 0) return false;
  for (int i = 0; i < randomLength; ++i) {
    const char c = name[prefix.size() + i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return std::strcmp(name + prefix.size() + randomLength, suffix) == 0;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Unlinks every entry but the folders. Async-signal-safe: getdents64 and unlinkat only.
void emptyFolder(int fd) {
  alignas(struct dirent64) char buffer[4096];
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got <= 0) return;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      if (entry->d_type != DT_DIR) ::unlinkat(fd, entry->d_name, 0);
    }
  }
}

const int openFlags[] = {O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC,
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC};

// The names of this process's named temporaries, for the signal handler; a folder's ends in "/".
// Whoever exchanges a name out of its slot owns it: the handler removes the temporary and lets
// the name leak as the process ends; `forget` frees it.
constexpr int removalSlots = 64;
std::atomic<char*> pendingRemovals[removalSlots] = {};
static_assert(std::atomic<char*>::is_always_lock_free, "the signal handler needs lock-free slots");

int reserveRemoval(const QByteArray& name, Kind kind) {
  char* copy = ::strdup((kind == Kind::Folder ? name + "/" : name).constData());
  if (!copy) return -1;
  for (int i = 0; i < removalSlots; ++i) {
    char* empty = nullptr;
    if (pendingRemovals[i].compare_exchange_strong(empty, copy)) return i;
  }
  std::free(copy);  // more at once than slots: only the next writer's clean-up removes this one
  return -1;
}

void removeTemporariesAndEnd(int signal) {
  for (std::atomic<char*>& slot : pendingRemovals) {
    char* name = slot.exchange(nullptr);
    if (!name) continue;
    const size_t length = std::strlen(name);
    if (length > 0 && name[length - 1] == '/') {
      name[length - 1] = '\0';
      removeFolder(name);
    } else {
      ::unlink(name);
    }
  }
  // Ended by the same signal, so the exit status stays what it would have been.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  ::sigaction(signal, &byDefault, nullptr);
  ::raise(signal);
}

void removeOnCaughtSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    const int caught[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction remove {};
    remove.sa_handler = removeTemporariesAndEnd;
    remove.sa_flags = SA_RESTART;
    sigemptyset(&remove.sa_mask);
    for (const int s : caught) sigaddset(&remove.sa_mask, s);
    for (const int s : caught) {
      // A signal that the program ignores (as under nohup) or handles itself stays so.
      struct sigaction current;
      if (::sigaction(s, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL)
        ::sigaction(s, &remove, nullptr);
    }
  });
}
}  // namespace

QByteArray prefixFor(QByteArray name) {
  const int room = NAME_MAX - 2 - randomLength - int(sizeof suffix - 1);
  if (name.size() > room) {
    int cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.truncate(cut);
  }
  return "." + name + ".";
}

QByteArray randomName(const QByteArray& directory, const QByteArray& prefix) {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<int> pick(0, int(sizeof letters) - 2);
  QByteArray name = directory + "/" + prefix;
  for (int i = 0; i < randomLength; ++i) name += letters[pick(device)];
  return name + suffix;
}

void lock(int fd) {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

int create(const QByteArray& directory, const QByteArray& prefix, Kind kind, QByteArray* name, int* removalSlot) {
  removeOnCaughtSignals();
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = randomName(directory, prefix);
    // Known to the handler before it exists: a signal may come at any moment after.
    *removalSlot = reserveRemoval(*name, kind);
    const bool made = kind == Kind::File || ::mkdir(name->constData(), 0700) == 0;
    const int fd = made ? ::open(name->constData(), openFlags[int(kind)], 0600) : -1;
    const int code = errno;
    if (fd >= 0) {
      lock(fd);
      // Another process's clean-up may have removed it before the lock was taken.
      struct stat held, named;
      if (::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::lstat(name->constData(), &named) == 0 &&
          sameFile(held, named))
        return fd;
      ::close(fd);
    } else if (made && kind == Kind::Folder) {
      ::rmdir(name->constData());
    }
    forget(*removalSlot);
    *removalSlot = -1;
    if (fd < 0 && code != EEXIST && !(kind == Kind::Folder && code == ENOENT)) {
      errno = code;
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

// Every writer holds the lock on its temporary until it is renamed or removed, so one without a
// lock was left by a process that died. Both kinds go, whichever writer comes next: a change
// that turns out to write nothing still opens its working folder, and must not leave the file a
// killed writer left beside it.
void removeStale(const QByteArray& directory, const QByteArray& prefix) {
  DIR* dir = ::opendir(directory.constData());
  if (!dir) return;
  const int dirFd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (!isTemporaryName(entry->d_name, prefix)) continue;
    struct stat named, held;
    // Looked at before opening: opening a device can have effects of its own.
    if (::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool folder = S_ISDIR(named.st_mode);
    if (!folder && !S_ISREG(named.st_mode)) continue;
    const int fd =
        ::openat(dirFd, entry->d_name,
                 (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
        ::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(named, held)) {
      if (folder) emptyFolder(fd);
      ::unlinkat(dirFd, entry->d_name, folder ? AT_REMOVEDIR : 0);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

void removeFolder(const char* path) {
  // A file made in it meanwhile by another thread is taken at the next round.
  for (int round = 0; round < 8; ++round) {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    emptyFolder(fd);
    ::close(fd);
    if (::rmdir(path) == 0 || errno != ENOTEMPTY) return;
  }
}

int removeOnSignal(const QByteArray& name, Kind kind) {
  removeOnCaughtSignals();
  return reserveRemoval(name, kind);
}

void forget(int slot) {
  if (slot >= 0) std::free(pendingRemovals[slot].exchange(nullptr));
}

}  // namespace temporaries
