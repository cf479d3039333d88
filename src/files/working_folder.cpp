/*
 * Clears out stale folders before making a new locked one, which the destructor removes again.
 */
#include "files/working_folder.h"

#include <unistd.h>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

#include "files/temporaries.h"

WorkingFolder::~WorkingFolder() {
  if (fd_ < 0) return;
  // The slot is forgotten only after the removal, so a signal in between still finds the name; the
  // lock goes last.
  temporaries::removeFolder(native_.constData());
  temporaries::forget(removalSlot_);
  ::close(fd_);
}

bool WorkingFolder::open(const QString& file) {
  const QFileInfo info(file);
  const QByteArray directory = QFile::encodeName(info.absolutePath());
  const QByteArray prefix = temporaries::prefixFor(QFile::encodeName(info.fileName()));
  temporaries::removeStale(directory, prefix);
  fd_ = temporaries::create(directory, prefix, temporaries::Kind::Folder, &native_, &removalSlot_);
  if (fd_ < 0) {
    reason_ = QString::fromLocal8Bit(std::strerror(errno));
    return false;
  }
  path_ = QFile::decodeName(native_);
  return true;
}
