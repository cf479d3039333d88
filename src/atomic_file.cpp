#include "atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "atomic_file_testing.h"

namespace {
std::atomic<bool> namedOnly{false};

// A temporary file is "." + the file's name + "." + six letters or digits + this suffix; a
// user's own ".name.backup" or ".name.orig" never matches, so it is never taken for a leftover.
constexpr char suffix[] = ".partial";
constexpr int randomLength = 6;

QByteArray randomName(const QByteArray& directory, const QByteArray& prefix) {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<int> pick(0, int(sizeof letters) - 2);
  QByteArray name = directory + "/" + prefix;
  for (int i = 0; i < randomLength; ++i) name += letters[pick(device)];
  return name + suffix;
}

// "." + the name + ".", the name cut (at a whole UTF-8 character) so that a temporary name fits
// where the file's own fits: a long name must not fail only for its temporary.
QByteArray temporaryPrefix(QByteArray name) {
  const int room = NAME_MAX - 2 - randomLength - int(sizeof suffix - 1);
  if (name.size() > room) {
    int cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.truncate(cut);
  }
  return "." + name + ".";
}

bool isTemporaryName(const char* name, const QByteArray& prefix) {
  const size_t length = std::strlen(name), fixed = size_t(prefix.size()) + randomLength + sizeof suffix - 1;
  if (length != fixed || std::strncmp(name, prefix.constData(), size_t(prefix.size())) != 0) return false;
  for (int i = 0; i < randomLength; ++i) {
    const char c = name[prefix.size() + i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return std::strcmp(name + prefix.size() + randomLength, suffix) == 0;
}

// Every writer holds an exclusive lock on its temporary file until the file is renamed or
// removed, so a temporary file without a lock was left by a process that died.
void removeStaleTemporaries(const QByteArray& directory, const QByteArray& prefix) {
  DIR* dir = ::opendir(directory.constData());
  if (!dir) return;
  const int dirFd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (!isTemporaryName(entry->d_name, prefix)) continue;
    struct stat named, held;
    // Looked at before opening: opening a device can have effects of its own.
    if (::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) continue;
    const int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
        ::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino)
      ::unlinkat(dirFd, entry->d_name, 0);
    ::close(fd);
  }
  ::closedir(dir);
}

void lock(int fd) {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// The names of the named temporary files of this process, for the signal handler. Whoever
// exchanges a name out of its slot owns it: the handler removes the file and lets the name leak
// as the process ends; the AtomicFile frees it.
constexpr int removalSlots = 64;
std::atomic<char*> pendingRemovals[removalSlots] = {};
static_assert(std::atomic<char*>::is_always_lock_free, "the signal handler needs lock-free slots");

void removeTemporariesAndEnd(int signal) {
  for (std::atomic<char*>& slot : pendingRemovals)
    if (char* name = slot.exchange(nullptr)) ::unlink(name);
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

int reserveRemoval(const QByteArray& name) {
  char* copy = ::strdup(name.constData());
  if (!copy) return -1;
  for (int i = 0; i < removalSlots; ++i) {
    char* empty = nullptr;
    if (pendingRemovals[i].compare_exchange_strong(empty, copy)) return i;
  }
  std::free(copy);  // more at once than slots: only the next write's clean-up removes this one
  return -1;
}

void releaseRemoval(int slot) {
  if (slot >= 0) std::free(pendingRemovals[slot].exchange(nullptr));
}

QByteArray descriptorPath(int fd) { return "/proc/self/fd/" + QByteArray::number(fd); }

// A file without a name in the directory, or -1. Its name comes from /proc at commit.
int openNameless(const QByteArray& directory) {
  if (namedOnly) return -1;
  const int fd = ::open(directory.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::access(descriptorPath(fd).constData(), F_OK) == 0) return fd;
  ::close(fd);
  return -1;
}

int createNamed(const QByteArray& directory, const QByteArray& prefix, QByteArray* name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = randomName(directory, prefix);
    const int fd = ::open(name->constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -1;
    lock(fd);
    // Another process's clean-up may have removed it before the lock was taken.
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
    ::close(fd);
  }
  errno = EEXIST;
  return -1;
}
}  // namespace

void useNamedTemporaryFiles(bool named) { namedOnly = named; }

bool writeAllTo(int fd, const char* data, qint64 size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size_t(size));
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

AtomicFile::~AtomicFile() {
  if (!temporary_.isEmpty()) ::unlink(temporary_.constData());
  forgetTemporary();
  if (fd_ >= 0) ::close(fd_);
}

void AtomicFile::forgetTemporary() {
  releaseRemoval(removalSlot_);
  removalSlot_ = -1;
  temporary_.clear();
}

bool AtomicFile::fail(int code) {
  reason_ = QString::fromLocal8Bit(std::strerror(code));
  return false;
}

bool AtomicFile::open(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  struct stat existing;
  const bool exists = ::stat(name.constData(), &existing) == 0;
  if (!exists && errno != ENOENT) return fail(errno);
  if (exists && ::access(name.constData(), W_OK) != 0) return fail(errno);
  char resolved[PATH_MAX];
  target_ = exists && ::realpath(name.constData(), resolved) ? QByteArray(resolved) : name;
  const QFileInfo target(QFile::decodeName(target_));
  directory_ = QFile::encodeName(target.absolutePath());
  prefix_ = temporaryPrefix(QFile::encodeName(target.fileName()));
  removeStaleTemporaries(directory_, prefix_);

  fd_ = openNameless(directory_);
  if (fd_ >= 0) {
    lock(fd_);
  } else {
    removeOnCaughtSignals();
    fd_ = createNamed(directory_, prefix_, &temporary_);
    if (fd_ < 0) {
      const int code = errno;
      temporary_.clear();
      return fail(code);
    }
    removalSlot_ = reserveRemoval(temporary_);
  }
  mode_t mode = 0;
  if (exists) {
    mode = existing.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(fd_, mode) != 0) return fail(errno);
  return true;
}

bool AtomicFile::write(const QByteArray& bytes) {
  if (fd_ < 0) return fail(EBADF);
  return writeAllTo(fd_, bytes.constData(), bytes.size()) || fail(errno);
}

bool AtomicFile::commit() {
  if (fd_ < 0) return fail(EBADF);
  // Synced first: after a crash the name holds the old file or the whole new one.
  if (::fsync(fd_) != 0) return fail(errno);
  if (temporary_.isEmpty()) {
    // A fresh name first, as linkat never replaces a file, then at once the target's.
    QByteArray linked;
    int code = EEXIST;
    for (int attempt = 0; attempt < 100 && code == EEXIST; ++attempt) {
      linked = randomName(directory_, prefix_);
      code = ::linkat(AT_FDCWD, descriptorPath(fd_).constData(), AT_FDCWD, linked.constData(), AT_SYMLINK_FOLLOW) == 0
                 ? 0
                 : errno;
    }
    if (code != 0) return fail(code);
    if (::rename(linked.constData(), target_.constData()) != 0) {
      code = errno;
      ::unlink(linked.constData());
      return fail(code);
    }
  } else {
    if (::rename(temporary_.constData(), target_.constData()) != 0) return fail(errno);
    forgetTemporary();
  }
  // Closed only now: the lock, and a nameless file itself, last as long as the descriptor. The
  // content is synced, so closing has nothing left to report.
  ::close(fd_);
  fd_ = -1;
  return true;
}

bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* reason) {
  AtomicFile file;
  if (file.open(path) && file.write(bytes) && file.commit()) return true;
  if (reason) *reason = file.reason();
  return false;
}
