#pragma once

#include <QByteArray>
#include <QString>

// A private folder beside a file, for a writer that needs names of its own on the way to the
// file: the toolkit's settings writer makes a lock file and a temporary file beside the file it
// writes. Named and locked as the file's temporary files are, it goes with everything in it when
// the object goes, on a caught SIGINT, SIGTERM or SIGHUP, and, when its process was killed
// otherwise, at the next writer beside the same file.
class WorkingFolder {
public:
  WorkingFolder() = default;
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  ~WorkingFolder();

  // Beside `file`, which need not exist; false with the system's reason.
  bool open(const QString& file);
  const QString& path() const { return path_; }
  const QString& reason() const { return reason_; }

private:
  QString path_;
  QByteArray native_;
  int fd_ = -1;  // holds the lock
  int removalSlot_ = -1;
  QString reason_;
};
