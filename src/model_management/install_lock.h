#pragma once

#include <QString>

// Keeps model installs of every process that shares a data directory apart: an advisory lock on
// a file in that directory. The system drops it when its holder ends, killed or not, so a lock
// is never left behind by a crash.
class InstallLock {
public:
  // Tries once and never waits: a second install says that one is under way instead of blocking
  // the window or the host behind a long extraction.
  explicit InstallLock(const QString& dataDirectory);
  ~InstallLock();
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // Another holder has it; false also when the lock file could not be opened at all, in which
  // case the install goes on and meets the real trouble (an unwritable directory) itself.
  bool busy() const { return busy_; }

  static QString fileName() { return QStringLiteral(".install-lock"); }

private:
  int fd_ = -1;
  bool busy_ = false;
};
