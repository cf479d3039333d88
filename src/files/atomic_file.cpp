#include "files/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "files/atomic_file_testing.h"
#include "files/temporaries.h"

namespace {
std::atomic<bool> namedOnly{false};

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
  temporaries::forget(removalSlot_);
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
  // Renaming over a pipe or a device would put a file in its place.
  if (exists && !S_ISREG(existing.st_mode)) {
    reason_ = "it is not a regular file";
    return false;
  }
  if (exists && ::access(name.constData(), W_OK) != 0) return fail(errno);
  char resolved[PATH_MAX];
  target_ = exists && ::realpath(name.constData(), resolved) ? QByteArray(resolved) : name;
  const QFileInfo target(QFile::decodeName(target_));
  directory_ = QFile::encodeName(target.absolutePath());
  prefix_ = temporaries::prefixFor(QFile::encodeName(target.fileName()));
  temporaries::removeStale(directory_, prefix_);

  fd_ = openNameless(directory_);
  if (fd_ >= 0) {
    temporaries::lock(fd_);
  } else {
    fd_ = temporaries::create(directory_, prefix_, temporaries::Kind::File, &temporary_, &removalSlot_);
    if (fd_ < 0) {
      const int code = errno;
      temporary_.clear();
      return fail(code);
    }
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
    int code = EEXIST, slot = -1;
    for (int attempt = 0; attempt < 100 && code == EEXIST; ++attempt) {
      temporaries::forget(slot);
      linked = temporaries::randomName(directory_, prefix_);
      slot = temporaries::removeOnSignal(linked, temporaries::Kind::File);
      code = ::linkat(AT_FDCWD, descriptorPath(fd_).constData(), AT_FDCWD, linked.constData(), AT_SYMLINK_FOLLOW) == 0
                 ? 0
                 : errno;
    }
    if (code == 0 && ::rename(linked.constData(), target_.constData()) != 0) {
      code = errno;
      ::unlink(linked.constData());
    }
    temporaries::forget(slot);
    if (code != 0) return fail(code);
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
