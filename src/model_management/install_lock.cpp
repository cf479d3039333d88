/*
 * Takes an exclusive flock on a file in the data directory at construction and gives it up by
 * closing the descriptor at destruction.
 */
#include "model_management/install_lock.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

InstallLock::InstallLock(const QString& dataDirectory) {
  const QByteArray path = QFile::encodeName(dataDirectory + "/" + fileName());
  fd_ = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return;
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // errno is read before close(), which may overwrite it.
    busy_ = errno == EWOULDBLOCK;
    ::close(fd_);
    fd_ = -1;
  }
}

InstallLock::~InstallLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}
