#pragma once

#include <QByteArray>
#include <QString>

// A file that only a complete new content replaces: written to a temporary file beside it,
// synced, then renamed over it, so a full disk or a crash leaves either the old file or the new
// one, never a cut one. A link is followed: the file it names is replaced and the link stays;
// a pipe, a device or a folder is refused, not replaced. The file's permission bits are kept (a
// new file gets 0666 less the umask).
// The temporary file has no name until it is complete where the file system allows it, so an
// interrupted process leaves nothing behind. Elsewhere it is named, removed on SIGINT, SIGTERM
// and SIGHUP, and one left by a killed process is removed at the next write to the same file.
class AtomicFile {
public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();  // an uncommitted temporary file is removed

  bool open(const QString& path);
  bool write(const QByteArray& bytes);
  bool commit();

  // The system's reason for the last failure.
  const QString& reason() const { return reason_; }

private:
  bool fail(int code);
  void forgetTemporary();

  QByteArray target_, directory_, prefix_;
  QByteArray temporary_;  // empty while the file has no name
  int fd_ = -1;
  int removalSlot_ = -1;  // where a caught signal finds the temporary's name
  QString reason_;
};

// Opens, writes and commits; false with the system's reason.
bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* reason);

// Writes every byte to the descriptor, going on after interruptions and short writes; false
// with errno set on failure.
bool writeAllTo(int fd, const char* data, qint64 size);
