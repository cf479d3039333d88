#pragma once

#include <QByteArray>
#include <QHash>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <optional>

// The settings file of the user (organisation and application "Quillmere"), read through the
// toolkit's settings object. Writes never go through that object, whose writer can leave a file
// cut short on a full disk and still report success: the whole file is made again beside it,
// checked line by line, then put in place as one AtomicFile. Other processes (the window and the
// command line) write the same file: each change holds the file's SettingsLock while it reads the
// file again, changes its one key and puts the file back, so that it keeps every other key as
// stored. Reading takes no lock.
// A file that is not a regular one (a pipe, a device, a folder, or a link to one) is never opened
// as such nor replaced: the settings read as their defaults and a write is refused.
class SettingsFile {
public:
  // Drops the damaged lines of the file before it is read (see scanSettingsText), so that one
  // cut value does not take the next key with it; each is reported once, as a warning. Only a
  // damaged file makes it take the lock.
  SettingsFile();

  QVariant value(const QString& key, const QVariant& fallback = {}) const {
    return store_ ? store_->value(key, fallback) : fallback;
  }
  bool contains(const QString& key) const { return store_ && store_->contains(key); }

  // Gives `change` the key's value as stored now (`fallback` when it is not) and stores what it
  // returns; nothing is written when it returns no value, and `value` then reads what the file
  // holds. It may be asked first without the lock (on the value of the file there now, read from
  // its bytes) and, when it asks for a change,
  // again on the value read under the lock, so it must answer from its argument alone. False,
  // with a warning and `lastError` naming the file and the reason, when the file could not be
  // written; it is then left exactly as it was.
  // `afterwards`, when given, is called with the key's value as stored then, still under the
  // lock, once the file holds it (written or found so): what must follow the stored value, and
  // never a later one, follows it there. Its result is the result of `change`.
  using Change = std::function<std::optional<QVariant>(const QVariant& stored)>;
  using Afterwards = std::function<bool(const QVariant& stored)>;
  bool change(const QString& key, const QVariant& fallback, const Change& change, const Afterwards& afterwards = {});

  const QString& lastError() const { return lastError_; }
  const QString& fileName() const { return path_; }

private:
  bool failed(const QString& reason);
  void openStore();
  void readAgain();

  QString path_;
  std::optional<QSettings> store_;  // none while the file is not a regular one
  QString lastError_;
  // The file's bytes as this process last read or wrote them, and what the toolkit read in them,
  // from a copy it had never read before.
  struct Known {
    QByteArray bytes;
    QHash<QString, QVariant> values;
    static Known of(const QByteArray& bytes, const QSettings& parsed);
  };
  std::optional<Known> known_;
};

// The settings file's path, found without opening the file: the toolkit's settings object reads
// its file as it is made.
QString settingsFilePath();

// What a settings text holds line by line. A line is damaged when the toolkit's writer could not
// have made it: an open quotation, a value running on into the next line, an "@Type(" value
// without its closing bracket, a NUL byte, or a line that is neither a section, a comment nor a
// key with a value. Damaged lines are named ("line N" when no key can be read) and left out.
struct SettingsScan {
  QByteArray sound;  // the text without the damaged lines
  QStringList damaged;
  int keys = 0;  // sound key lines
};
SettingsScan scanSettingsText(const QByteArray& text);
