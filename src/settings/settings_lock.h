#pragma once

#include <QByteArray>
#include <QString>

// Keeps the changes of every process that shares a settings file apart: an advisory lock on the
// file's name + ".lock" beside it. The system drops the lock with its holder however that ends,
// so a crash leaves at most a file that nobody holds, and the next process takes it at once,
// whatever is in it (a file of the toolkit's own lock, empty or naming a dead process, too).
class SettingsLock {
public:
  SettingsLock() = default;
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;
  // Removes the lock file while still holding it, then lets go: a clean run leaves nothing.
  ~SettingsLock();

  // Waits while another process holds the lock, up to `patienceMs`. False with `reason` when it
  // is held still, or when the lock file cannot be made or is not a regular file.
  bool take(const QString& settingsFile, int patienceMs = 10000);
  const QString& reason() const { return reason_; }

private:
  bool fail(const QString& reason);

  QByteArray path_;
  int fd_ = -1;
  QString reason_;
};
