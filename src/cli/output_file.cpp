/*
 * Output goes either to a descriptor or to an AtomicFile, and open decides which from the name and
 * from what already exists there. After a successful open, write may be called repeatedly; finish
 * must follow, since it commits the regular file and does nothing for a descriptor. A step that
 * fails returns false and leaves its text in error_.
 */
#include "output_file.h"

#include <QFile>
#include <QRegularExpression>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QString reason(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

// The descriptor a name stands for, or -1. Opening such a name anew would start a second file
// position at 0 (or replace the file the shell redirected to), so the descriptor itself is used.
int namedDescriptor(const QString& name) {
  if (name == "/dev/stdout") return 1;
  if (name == "/dev/stderr") return 2;
  // Six digits at most keep toInt within range; /proc/self/fd/3 gives 3.
  static const QRegularExpression numbered("^/(?:dev|proc/self)/fd/(\\d{1,6})$");
  const QRegularExpressionMatch match = numbered.match(name);
  return match.hasMatch() ? match.captured(1).toInt() : -1;
}
}  // namespace

OutputFile::~OutputFile() {
  if (ownsFd_) ::close(fd_);
}

bool OutputFile::fail(const QString& what, const QString& why) {
  error_ = what + ": " + why;
  return false;
}

bool OutputFile::open(const QString& name) {
  name_ = name;
  const QString what = "Couldn't open output file:" + name;
  if (name.isEmpty()) {
    fd_ = 1;
  } else if (const int fd = namedDescriptor(name); fd >= 0) {
    // Reading the flags changes nothing and fails when the descriptor is not open, so a bad number
    // is reported before any writing.
    if (::fcntl(fd, F_GETFL) == -1) return fail(what, reason(errno));
    fd_ = fd;
  } else {
    struct stat existing;
    const QByteArray path = QFile::encodeName(name);
    // stat follows symbolic links, so a link to a device is written as the device.
    if (::stat(path.constData(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
      fd_ = ::open(path.constData(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (fd_ < 0) return fail(what, reason(errno));
      ownsFd_ = true;
    } else {
      file_ = std::make_unique<AtomicFile>();
      if (!file_->open(name)) return fail(what, file_->reason());
    }
  }
  return true;
}

bool OutputFile::write(const QByteArray& bytes) {
  const QString what = name_.isEmpty() ? QString("Couldn't write to standard output") : "Couldn't write output file " + name_;
  if (file_) return file_->write(bytes) || fail(what, file_->reason());
  return writeAllTo(fd_, bytes.constData(), bytes.size()) || fail(what, reason(errno));
}

bool OutputFile::finish() {
  if (!file_) return true;
  return file_->commit() || fail("Couldn't write output file " + name_, file_->reason());
}
