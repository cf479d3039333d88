#include "settings/settings_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files/atomic_file.h"

namespace {
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The process the holder wrote into the file, or 0 when it has not yet (or never will).
qint64 holderNamed(int fd) {
  char text[32];
  const ssize_t got = ::pread(fd, text, sizeof text, 0);
  if (got <= 0) return 0;
  bool ok = false;
  const qint64 pid = QByteArray(text, int(got)).split('\n').value(0).trimmed().toLongLong(&ok);
  return ok && pid > 0 ? pid : 0;
}

QString systemReason(int code) { return QString::fromLocal8Bit(std::strerror(code)); }
}  // namespace

SettingsLock::~SettingsLock() {
  if (fd_ < 0) return;
  // Only the holder removes the file, so the name is still this one's; a process that opened it
  // meanwhile finds it removed once it gets the lock, and makes a new one.
  struct stat held, named;
  if (::fstat(fd_, &held) == 0 && ::lstat(path_.constData(), &named) == 0 && sameFile(held, named))
    ::unlink(path_.constData());
  ::close(fd_);
}

bool SettingsLock::fail(const QString& reason) {
  reason_ = reason;
  return false;
}

bool SettingsLock::take(const QString& settingsFile, int patienceMs) {
  const QString name = settingsFile + ".lock";
  path_ = QFile::encodeName(name);
  const QString notRegular = "its lock file " + name + " is not a regular file";
  QElapsedTimer waited;
  waited.start();
  int pauseMs = 1;
  qint64 holder = 0;
  for (;;) {
    if (waited.elapsed() > patienceMs)
      return fail(holder > 0 ? QString("another running program (process %1) holds the settings locked").arg(holder)
                             : QString("another running program holds the settings locked"));
    // Looked at before opening: a FIFO would lock nothing, and opening a device can have effects
    // of its own. O_NOFOLLOW and the fstat below catch one put in its place meanwhile.
    struct stat named, held;
    if (::lstat(path_.constData(), &named) == 0 && !S_ISREG(named.st_mode)) return fail(notRegular);
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::open(path_.constData(), O_RDWR | O_CREAT | flags, 0644);
    if (fd < 0) {
      const int code = errno;
      if (code == EINTR) continue;
      if (code == ELOOP || code == EISDIR) return fail(notRegular);
      // Locking needs no writing: a lock file this user may only read, or one on a disk that has
      // turned read-only, locks all the same.
      if (code == EACCES || code == EROFS) fd = ::open(path_.constData(), O_RDONLY | flags);
      if (fd < 0) return fail(systemReason(code));
    }
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      ::close(fd);
      return fail(notRegular);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // The lock of a file its last holder removed as it let go keeps nobody out: take the new one.
      if (::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::lstat(path_.constData(), &named) == 0 &&
          sameFile(held, named)) {
        // A file with another name too (a hard link to the settings or to any other file), or one
        // of another user, is not this program's to write into: its name goes, while it is held so
        // that no other process of the program holds it, and a new lock file is made.
        if (held.st_nlink != 1 || held.st_uid != ::geteuid()) {
          const int code = ::unlink(path_.constData()) == 0 ? 0 : errno;
          ::close(fd);
          if (code != 0)
            return fail(QString("its lock file %1 is also another file (it has other names, or another owner) "
                                "and could not be replaced: %2. Remove it")
                            .arg(name, systemReason(code)));
          qWarning().noquote() << "The settings lock file" << name
                               << "was also another file (it had other names, or another owner): it is replaced, "
                                  "and that file is left as it was.";
          continue;
        }
        fd_ = fd;
        // Only for the message of a process that waits in vain; the lock holds without it.
        const QByteArray pid = QByteArray::number(qint64(::getpid())) + "\n";
        if (::ftruncate(fd_, 0) == 0) writeAllTo(fd_, pid.constData(), pid.size());
        return true;
      }
      ::close(fd);
      continue;
    }
    const int code = errno;
    if (code == EWOULDBLOCK) holder = holderNamed(fd);
    ::close(fd);
    if (code == EINTR) continue;
    if (code != EWOULDBLOCK) return fail(systemReason(code));
    ::usleep(useconds_t(pauseMs) * 1000);
    pauseMs = std::min(pauseMs * 2, 50);
  }
}
