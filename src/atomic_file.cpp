#include "atomic_file.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.isEmpty()) ::unlink(QFile::encodeName(temporary_).constData());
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
  target_ = exists && ::realpath(name.constData(), resolved) ? QFile::decodeName(resolved) : path;
  const QFileInfo target(target_);
  QByteArray pattern = QFile::encodeName(target.absolutePath() + "/." + target.fileName() + ".XXXXXX");
  fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) return fail(errno);
  temporary_ = QFile::decodeName(pattern);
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
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail(errno);
  if (::rename(QFile::encodeName(temporary_).constData(), QFile::encodeName(target_).constData()) != 0)
    return fail(errno);
  temporary_.clear();
  return true;
}

bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* reason) {
  AtomicFile file;
  if (file.open(path) && file.write(bytes) && file.commit()) return true;
  if (reason) *reason = file.reason();
  return false;
}
