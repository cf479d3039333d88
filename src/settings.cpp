/*
 * Gives every setting its key in the user's settings store and its default, and gathers the three
 * values a translation needs into one struct.
 */
#include "settings.h"

#include <thread>

const char* const Settings::kDefaultRepositoryUrl = "https://models.quillmere.app/models.json";

QSet<QString> Settings::builtinClients() {
  return {"jlkbjdhhohjpnlcllmfohgbfjjoabjec", "quillmere-browser@quillmere.app"};
}

namespace {
QSettingsMap builtinRepositories() {
  QSettingsMap map;
  const QString url = Settings::kDefaultRepositoryUrl;
  // Keyed by its own URL, so the key and the url field must stay the same text.
  map.insert(url, Quillmere::Repository{"Kestrune", url, true});
  return map;
}

// The store streams sets through these; registering twice is harmless.
const char* registerSetType() {
  qRegisterMetaType<QSet<QString>>("QSet<QString>");
  qRegisterMetaTypeStreamOperators<QSet<QString>>("QSet<QString>");
  return "QSet<QString>";
}
}  // namespace

// The comma expression at the end runs registerSetType() before builtinClients(), so the set
// type's stream operators are known before the store has to write or read a set; the returned name
// is discarded.
Settings::Settings(QObject* parent)
    : QObject(parent),
      store_(QSettings::NativeFormat, QSettings::UserScope, "Quillmere", "Quillmere"),
      translate_immediately(&store_, "translate_immediately", true),
      translation_model(&store_, "translation_model", QString()),
      cpu_cores(&store_, "cpu_cores", std::thread::hardware_concurrency()),
      workspace(&store_, "workspace", 128u),
      split(&store_, "split", Qt::Vertical),
      show_alignment(&store_, "show_alignment", false),
      alignment_color(&store_, "alignment_color", QColor(237, 212, 0, 255)),
      sync_scrolling(&store_, "sync_scrolling", true),
      window_geometry(&store_, "window_geometry", QByteArray()),
      cache_translations(&store_, "cache_translations", true),
      newrepos(&store_, "newrepos", builtinRepositories()),
      native_messaging_clients(&store_, "native_messaging_clients", (registerSetType(), builtinClients())) {}

// A copy of the values at this moment; a later change to a setting does not reach it.
TranslationSettings Settings::translationSettings() const {
  return TranslationSettings{cpu_cores.value(), workspace.value(), cache_translations.value()};
}
