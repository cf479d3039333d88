#pragma once

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <optional>
#include <type_traits>

#include "settings/repository.h"
#include "settings/settings_file.h"

Q_DECLARE_METATYPE(QSet<QString>)

// The settings the engine front needs, read on the main thread and passed by value.
struct TranslationSettings {
  quint64 cpu_cores = 0;
  quint64 workspace = 0;
  bool cache_translations = false;
};

enum EmitPolicy { AlwaysEmit = 0, EmitWhenChanged = 1 };

// One stored key; every write is announced on this object only.
class Setting : public QObject {
  Q_OBJECT
signals:
  void valueChanged(QString name, QVariant value);
};

// Reads and writes one key of the store at every call; it caches nothing, so all instances
// over the same storage agree.
template <typename T> class SettingImpl : public Setting {
public:
  SettingImpl(SettingsFile* store, QString name, const T& defaultValue)
      : store_(store), name_(std::move(name)), default_(toStored(defaultValue)) {}

  T value() const { return fromStored(store_->value(name_, default_)); }

  // False when the file could not be written (the reason is the store's lastError): the value
  // is then unchanged and nothing is announced. With EmitWhenChanged, a value equal to the one
  // stored now, read again under the file's lock, writes and announces nothing: what this
  // process read earlier may be older than another process's write.
  bool setValue(const T& value, EmitPolicy policy = EmitWhenChanged) {
    return write([&](const T& stored) {
      return policy == AlwaysEmit || !(value == stored) ? std::optional<T>(value) : std::nullopt;
    });
  }

  // Changes the value as stored now, read again under the file's lock, by `change` (a function
  // from T to T): what another process stored meanwhile is kept, as it is when one client is
  // added to the allowed set. A result equal to the stored value writes and announces nothing.
  template <typename Change> bool update(Change change) { return write(changedBy(change)); }

  // As update, and then `follow` (a function from the value as stored to bool, its result that
  // of the whole) is called with the value as stored, changed or not, still under the file's
  // lock: what is made from the stored value (the browser manifests from the allowed clients)
  // is then never made from an older value after another process's newer one.
  template <typename Change, typename Follow> bool update(Change change, Follow follow) {
    return write(changedBy(change), [&](const QVariant& stored) { return follow(fromStored(stored)); });
  }

  const QString& name() const { return name_; }

private:
  // What `change` makes of the stored value, or nothing when that is the stored value itself.
  template <typename Change> static auto changedBy(Change& change) {
    return [&change](const T& stored) {
      T after = change(stored);
      return after == stored ? std::nullopt : std::optional<T>(std::move(after));
    };
  }

  // Stores and announces what `decide` makes of the value as stored now, unless it makes nothing.
  template <typename Decide> bool write(Decide decide, const SettingsFile::Afterwards& afterwards = {}) {
    bool changed = false;
    const bool written = store_->change(
        name_, default_,
        [&](const QVariant& stored) -> std::optional<QVariant> {
          // Asked again under the lock when the first answer, without it, was a change.
          const std::optional<T> after = decide(fromStored(stored));
          changed = after.has_value();
          if (!after) return std::nullopt;
          return toStored(*after);
        },
        afterwards);
    if (written && changed) emit valueChanged(name_, store_->value(name_));
    return written;
  }

  // Enumerations are stored as their number: the INI back-end cannot stream enum variants.
  static QVariant toStored(const T& value) {
    if constexpr (std::is_enum_v<T>)
      return QVariant(static_cast<int>(value));
    else
      return QVariant::fromValue(value);
  }

  static T fromStored(QVariant stored) {
    if constexpr (std::is_same_v<T, QVariant>) {
      return stored;
    } else if constexpr (std::is_enum_v<T>) {
      bool ok = false;
      const int number = stored.toInt(&ok);
      return ok ? static_cast<T>(number) : static_cast<T>(0);
    } else {
      const int type = qMetaTypeId<T>();
      if (stored.userType() == type) return stored.value<T>();
      if (stored.convert(type)) return stored.value<T>();
      return T{};
    }
  }

  SettingsFile* store_;
  QString name_;
  QVariant default_;
};

// The program's typed settings, kept in the user's native settings storage of organisation and
// application "Quillmere".
class Settings : public QObject {
  Q_OBJECT
public:
  explicit Settings(QObject* parent = nullptr);

  // cpu_cores clamped to 1 .. usableProcessors().
  TranslationSettings translationSettings() const;
  // Why the last write failed, naming the file; already printed as a warning, for every front end.
  const QString& lastWriteError() const { return store_.lastError(); }

  // The processors this process may run on (its scheduler CPU set), at least 1.
  static unsigned usableProcessors();

  // Deployment values behind two defaults.
  static const char* const kDefaultRepositoryUrl;
  static QSet<QString> builtinClients();

private:
  SettingsFile store_;

public:
  SettingImpl<bool> translate_immediately;
  SettingImpl<QString> translation_model;
  SettingImpl<unsigned int> cpu_cores;
  SettingImpl<unsigned int> workspace;
  SettingImpl<Qt::Orientation> split;
  SettingImpl<bool> show_alignment;
  // A colour, held as the variant the window stores (a QColor): the core is shared with the
  // command line, which links no display library. The default is its name, "#edd400".
  SettingImpl<QVariant> alignment_color;
  SettingImpl<bool> sync_scrolling;
  SettingImpl<QByteArray> window_geometry;
  SettingImpl<bool> cache_translations;
  SettingImpl<QSettingsMap> newrepos;
  SettingImpl<QSet<QString>> native_messaging_clients;
};
