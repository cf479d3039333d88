#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

#include "files/atomic_file.h"

// Where the command line writes a translation. Standard output and the descriptors named by
// /dev/stdout, /dev/fd/N and /proc/self/fd/N are written as they stand; so is an existing device,
// FIFO or socket, which must never be replaced by a regular file. Anything else is a regular file
// that only a finished translation replaces (an AtomicFile).
class OutputFile {
public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // An empty name is standard output.
  bool open(const QString& name);
  bool write(const QByteArray& bytes);
  bool finish();

  // What failed, the name and the system's reason, fit for the user.
  const QString& error() const { return error_; }

private:
  bool fail(const QString& what, const QString& reason);

  QString name_;
  std::unique_ptr<AtomicFile> file_;  // a regular file; otherwise fd_
  int fd_ = -1;
  bool ownsFd_ = false;
  QString error_;
};
