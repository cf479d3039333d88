#include "settings/settings_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "files/atomic_file.h"
#include "files/regular_file.h"
#include "files/temporaries.h"
#include "files/working_folder.h"
#include "settings/settings_lock.h"

namespace {
const char* const kOrganisation = "Quillmere";
const char* const kApplication = "Quillmere";

bool valueIsSound(const QByteArray& value) {
  if (value.contains('\0')) return false;
  bool quoted = false;
  for (int i = 0; i < value.size(); ++i) {
    if (value[i] == '\\') {
      if (++i == value.size()) return false;  // runs on into the next line
    } else if (value[i] == '"') {
      quoted = !quoted;
    }
  }
  if (quoted) return false;
  QByteArray bare = value.trimmed();
  if (bare.startsWith('"') && bare.endsWith('"') && bare.size() >= 2) bare = bare.mid(1, bare.size() - 2);
  // "@Variant(", "@ByteArray(" and their kind end with their bracket; "@@" escapes a plain '@'.
  if (bare.size() >= 2 && bare[0] == '@' && std::isalpha(static_cast<unsigned char>(bare[1])))
    return bare.contains('(') && bare.endsWith(')');
  return true;
}

// Whether the toolkit's reader splits the line where its writer put it: that reader also ends a
// line at a carriage return and at a semicolon outside quotation marks (the writer quotes every
// one), and runs an open quotation on into the next line. A backslash escapes the next byte.
bool splitsAsWritten(QByteArray line) {
  if (line.endsWith('\r')) line.chop(1);
  int start = 0;
  while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start]))) ++start;
  bool quoted = false;
  for (int i = start; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == '\r' || (c == ';' && !quoted && i > start)) {
      return false;
    }
  }
  return !quoted;
}

// Qt keeps the mtime of the file it read and reads it again only when size or mtime changed;
// a rewrite of the same size within the clock's tick must still look changed.
void markChanged(const QByteArray& path, const struct stat& before) {
  struct stat after;
  if (::stat(path.constData(), &after) != 0 || after.st_size != before.st_size) return;
  const auto ms = [](const struct timespec& t) { return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000; };
  if (ms(after.st_mtim) != ms(before.st_mtim)) return;
  struct timeval times[2];
  const qint64 later = ms(before.st_mtim) + 1;
  times[0].tv_sec = times[1].tv_sec = time_t(later / 1000);
  times[0].tv_usec = times[1].tv_usec = suseconds_t(later % 1000) * 1000;
  ::utimes(path.constData(), times);
}

void keepDamaged(const QString& path, const QByteArray& text) {
  QString reason;
  writeFileAtomically(path + ".damaged", text, &reason);
}

// The text without its damaged lines, each reported; the damaged text is kept beside the file,
// for whoever wants to recover it by hand.
QByteArray dropDamage(const QString& path, const QByteArray& text) {
  const SettingsScan scan = scanSettingsText(text);
  if (scan.damaged.isEmpty()) return text;
  for (const QString& key : scan.damaged)
    qWarning().noquote() << "The settings file" << path << "held a damaged value for" << key
                         << "- it is dropped, and the setting reads as its default.";
  keepDamaged(path, text);
  return scan.sound;
}

QByteArray readIfRegular(const QString& path) {
  QFile file;
  return openRegularFile(file, path) == RegularFile::Opened ? file.readAll() : QByteArray();
}

bool isDamaged(const QString& path) { return !scanSettingsText(readIfRegular(path)).damaged.isEmpty(); }

// Makes the file `name` anew with `bytes`, without the toolkit's buffered file, whose short write
// on a full disk has no reason: 0, or the system's error code.
int writeNewFile(const QString& name, const QByteArray& bytes) {
  const int fd = ::open(QFile::encodeName(name).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int code = writeAllTo(fd, bytes.constData(), bytes.size()) ? 0 : errno;
  if (::close(fd) != 0 && code == 0) code = errno;
  return code;
}

QHash<QString, QVariant> valuesOf(const QSettings& parsed) {
  QHash<QString, QVariant> values;
  for (const QString& key : parsed.allKeys()) values.insert(key, parsed.value(key));
  return values;
}

// What the toolkit reads in `bytes`, from a file in memory that it has never read: without the
// lock and the disk, so that a full or read-only one cannot fail the change that finds its value
// stored. None when the system gives no such file.
std::optional<QHash<QString, QVariant>> parsedInMemory(const QByteArray& bytes) {
  const int fd = ::memfd_create("quillmere-settings", MFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<QHash<QString, QVariant>> values;
  // The toolkit reuses what it read of a path while its size and time stay: every copy gets a
  // time of its own, so that a copy of the same size at a reused descriptor is read anew.
  static std::atomic<long> copies{0};
  const struct timespec time = {1000000 + copies.fetch_add(1) * 10, 0};
  const struct timespec times[2] = {time, time};
  if (writeAllTo(fd, bytes.constData(), bytes.size()) && ::futimens(fd, times) == 0) {
    QSettings parsed(QString("/proc/self/fd/%1").arg(fd), QSettings::IniFormat);
    if (parsed.status() == QSettings::NoError) values = valuesOf(parsed);
  }
  ::close(fd);
  return values;
}

void repair(const QString& path) {
  // The file is only ever replaced whole, so it is read without the lock; only damage to repair
  // takes the lock, so that a start that merely reads never waits for another process's change.
  if (!isDamaged(path)) return;
  SettingsLock lock;
  QString reason;
  if (lock.take(path)) {
    // Read again: another process may have written it before the lock was taken.
    const QByteArray text = readIfRegular(path);
    const QByteArray sound = dropDamage(path, text);
    if (sound == text || writeFileAtomically(path, sound, &reason)) return;
  } else {
    reason = lock.reason();
  }
  qWarning().noquote() << "Couldn't repair the settings file" << path + ":" << reason;
}

// The toolkit's writer tells at most that it failed, and can even cut its file short without a
// word. As many bytes as it had to write (the stored text and room for the new value), written
// in the same folder, meet the system's reason, as a full disk's.
QString whyNotWritten(const QString& workFolder, qint64 storedBytes, const QString& otherwise) {
  const QString room = workFolder + "/room";
  const int code = writeNewFile(room, QByteArray(int(storedBytes) + 65536, '\0'));
  QFile::remove(room);
  return code != 0 ? QString::fromLocal8Bit(std::strerror(code)) : otherwise;
}

// What a killed writer left beside the file goes at the next change, also at one that writes
// nothing: its temporaries, and the lock file, which nobody holds. On a disk that refuses, it
// stays for a later change.
void removeLeftovers(const QString& path) {
  const QFileInfo info(path);
  temporaries::removeStale(QFile::encodeName(info.absolutePath()),
                           temporaries::prefixFor(QFile::encodeName(info.fileName())));
  if (QFileInfo::exists(path + ".lock")) SettingsLock().take(path, 0);  // a holder removes it as it lets go
}

}  // namespace

QString settingsFilePath() {
  // Where the toolkit keeps the file of the user's scope on this system.
  return QFileInfo(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/" + kOrganisation + "/" +
                   kApplication + ".conf")
      .absoluteFilePath();
}

SettingsScan scanSettingsText(const QByteArray& text) {
  SettingsScan scan;
  const QList<QByteArray> lines = text.split('\n');
  for (int n = 0; n < lines.size(); ++n) {
    const QByteArray& line = lines[n];
    if (n == lines.size() - 1 && line.isEmpty()) break;  // after the last line end
    QByteArray bare = line.trimmed();
    bool sound = true;
    QString key;
    // Only ';' starts a comment for the toolkit's reader, up to a line end of either kind; a '#'
    // line is a key line like any other.
    if (bare.isEmpty()) {
    } else if (bare.startsWith(';')) {
      sound = !bare.contains('\r');
    } else if (bare.startsWith('[')) {
      sound = bare.endsWith(']') && !bare.contains('\0') && splitsAsWritten(line);
    } else if (const int equals = line.indexOf('='); equals > 0 && !line.left(equals).trimmed().isEmpty()) {
      key = QString::fromLatin1(line.left(equals).trimmed());
      sound = valueIsSound(line.mid(equals + 1)) && !key.contains(QChar(0)) && splitsAsWritten(line);
      if (sound) ++scan.keys;
    } else {
      sound = false;
    }
    if (sound) {
      scan.sound += line + '\n';
    } else {
      scan.damaged << (key.isEmpty() ? QString("line %1").arg(n + 1) : key);
    }
  }
  return scan;
}

SettingsFile::SettingsFile() : path_(settingsFilePath()) {
  // The toolkit's settings object opens its file as it is made, and would wait for a pipe's writer.
  if (isOtherThanARegularFile(path_)) {
    static bool warned = false;
    if (!warned)
      qWarning().noquote() << "The settings file" << path_
                           << "is not a regular file: it is left as it is, and the settings read as their defaults.";
    warned = true;
    return;
  }
  repair(path_);  // before the store: the store must read the repaired file
  openStore();
}

void SettingsFile::openStore() {
  store_.emplace(QSettings::NativeFormat, QSettings::UserScope, kOrganisation, kApplication);
}

void SettingsFile::readAgain() {
  if (store_)
    store_->sync();
  else
    openStore();
}

bool SettingsFile::failed(const QString& reason) {
  lastError_ = QString("Couldn't save the settings in %1: %2").arg(path_, reason);
  qWarning().noquote() << lastError_;
  return false;
}

SettingsFile::Known SettingsFile::Known::of(const QByteArray& bytes, const QSettings& parsed) {
  return {bytes, valuesOf(parsed)};
}

bool SettingsFile::change(const QString& key, const QVariant& fallback, const Change& change,
                          const Afterwards& afterwards) {
  const QString& path = path_;
  // A change that leaves the value as the file holds it now needs neither the lock nor the disk,
  // so it never fails on a full or read-only one: the file is only ever replaced whole, so what
  // it holds now, read without the lock, is a file it really was. It is decided from the bytes
  // alone: the toolkit's copy is read again only when the file's time or size changed, which a
  // change within the same second on a coarse clock, or of the same size, does not show.
  if (!afterwards && store_) {
    QFile file;
    QString reason;
    const RegularFile opened = openRegularFile(file, path, QIODevice::ReadOnly, &reason);
    const QByteArray now = opened == RegularFile::Opened ? file.readAll() : QByteArray();
    const bool readable = opened == RegularFile::Opened || opened == RegularFile::Missing;
    // Damage is for the locked path to repair.
    if (readable && (!known_ || known_->bytes != now) && scanSettingsText(now).damaged.isEmpty())
      if (auto values = parsedInMemory(now)) known_ = Known{now, std::move(*values)};
    if (readable && known_ && now == known_->bytes && !change(known_->values.value(key, fallback))) {
      readAgain();  // this process reads the value as found from then on
      removeLeftovers(path);
      return true;
    }
  }
  const QFileInfo info(path);
  const QString folder = info.absolutePath();
  if (!QDir().mkpath(folder)) return failed("the folder " + folder + " could not be made");
  // So that another process of the program does not write in between.
  SettingsLock lock;
  if (!lock.take(path)) return failed(lock.reason());

  // Read from the file itself: the store's copy may be older than another process's last write.
  // Lines damaged since the start are dropped as they are then: the toolkit would read a cut
  // value into the next key, or refuse to write the file at all.
  QByteArray stored;
  {
    QFile file;
    QString reason;
    switch (openRegularFile(file, path, QIODevice::ReadOnly, &reason)) {
      case RegularFile::Opened:
        stored = file.readAll();
        if (file.error() != QFileDevice::NoError) return failed(file.errorString());
        break;
      case RegularFile::Missing: break;
      case RegularFile::NotRegular: return failed("it is not a regular file");
      case RegularFile::Failed: return failed(reason);
    }
  }
  const QByteArray asFound = stored;
  stored = dropDamage(path, stored);
  // The copy that is changed lies beside the file, on the disk that must hold the settings
  // anyway, in a folder of its own: the toolkit's writer makes its lock file and its temporary
  // file beside the copy, and the folder goes with all of them however the process ends.
  WorkingFolder work;
  if (!work.open(path)) return failed(work.reason());
  QString copy = work.path() + "/" + info.fileName();
  if (const int code = writeNewFile(copy, stored)) return failed(QString::fromLocal8Bit(std::strerror(code)));
  int keys = 0;
  Known written;
  {
    std::optional<QSettings> twin(std::in_place, copy, QSettings::IniFormat);
    QVariant current = twin->value(key, fallback);  // the toolkit reads, and judges, the file at the first read
    // The toolkit splits lines where the scan does not (at a carriage return, at a semicolon) and
    // would not write a file it cannot read; what it cannot read is kept aside whole, as damage.
    if (twin->status() == QSettings::FormatError) {
      twin.reset();
      keepDamaged(path, asFound);
      qWarning().noquote() << "The settings file" << path << "could not be read: it is kept as" << path + ".damaged"
                           << "and the settings read as their defaults.";
      stored.clear();
      copy = work.path() + "/fresh-" + info.fileName();  // a name the toolkit has not read
      if (const int code = writeNewFile(copy, stored)) return failed(QString::fromLocal8Bit(std::strerror(code)));
      twin.emplace(copy, QSettings::IniFormat);
      current = fallback;
    }
    const std::optional<QVariant> value = change(current);
    if (!value) {
      if (stored == asFound) known_ = Known::of(stored, *twin);
      readAgain();  // this process's copy may be older than what was compared
      return !afterwards || afterwards(current);
    }
    twin->setValue(key, *value);
    twin->sync();
    if (twin->status() != QSettings::NoError)
      return failed(whyNotWritten(work.path(), stored.size(), "the toolkit could not write them"));
    keys = twin->allKeys().size();
    written = Known::of({}, *twin);
  }
  QFile file(copy);
  if (!file.open(QIODevice::ReadOnly)) return failed(file.errorString());
  const QByteArray text = file.readAll();
  const SettingsScan scan = scanSettingsText(text);
  if (!scan.damaged.isEmpty() || scan.keys != keys || (!text.isEmpty() && !text.endsWith('\n')))
    return failed(whyNotWritten(work.path(), stored.size(), "the toolkit wrote them short"));

  const QByteArray native = QFile::encodeName(path);
  struct stat before {};
  const bool existed = ::stat(native.constData(), &before) == 0;
  QString reason;
  known_.reset();  // until it is known which file stands there
  if (!writeFileAtomically(path, text, &reason)) return failed(reason);
  written.bytes = text;
  known_ = written;
  if (existed) markChanged(native, before);
  readAgain();
  return !afterwards || afterwards(known_->values.value(key, fallback));
}
