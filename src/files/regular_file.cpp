/*
 * Opens files for reading only after making sure, by path and again by descriptor, that they are
 * regular ones.
 */
#include "files/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace {
RegularFile failed(int code, QString* reason) {
  // ENOTDIR means a parent in the path is not a folder, so nothing can exist there; `reason` stays
  // untouched.
  if (code == ENOENT || code == ENOTDIR) return RegularFile::Missing;
  if (reason) *reason = QString::fromLocal8Bit(std::strerror(code));
  return RegularFile::Failed;
}
}  // namespace

bool isOtherThanARegularFile(const QString& path) {
  struct stat st;
  // Any stat failure gives false, a denied permission as well as a missing file.
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode);
}

RegularFile openRegularFile(QFile& file, const QString& path, QIODevice::OpenMode mode, QString* reason) {
  const QByteArray native = QFile::encodeName(path);
  struct stat named, opened;
  if (::stat(native.constData(), &named) != 0) return failed(errno, reason);
  if (!S_ISREG(named.st_mode)) return RegularFile::NotRegular;
  // Without waiting and looked at again: it may have been replaced since.
  const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return failed(errno, reason);
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return RegularFile::NotRegular;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Once this succeeds the QFile owns the descriptor and closes it; on failure it is still ours to
  // close.
  if (!file.open(fd, mode | QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    if (reason) *reason = file.errorString();
    return RegularFile::Failed;
  }
  return RegularFile::Opened;
}
