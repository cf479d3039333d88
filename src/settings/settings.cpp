/*
 * Gives every setting its key and default, all over one shared store_, and limits the stored
 * worker count to the processors at hand when a translation asks for it.
 */
#include "settings/settings.h"

#include <sched.h>

#include <algorithm>
#include <thread>

const char* const Settings::kDefaultRepositoryUrl = "https://models.quillmere.app/models.json";

QSet<QString> Settings::builtinClients() {
  return {"jlkbjdhhohjpnlcllmfohgbfjjoabjec", "quillmere-browser@quillmere.app"};
}

namespace {
QSettingsMap builtinRepositories() {
  QSettingsMap map;
  const QString url = Settings::kDefaultRepositoryUrl;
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

unsigned Settings::usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A process bound to 2 of 16 processors gets 2 here. The call fails where the kernel's set is
  // larger than cpu_set_t; the fallback below can itself report 0 for unknown, hence its own lower
  // bound.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// store_ is declared before the settings in the class, so it is built, and its file checked,
// before any of them can use it.
Settings::Settings(QObject* parent)
    : QObject(parent),
      translate_immediately(&store_, "translate_immediately", true),
      translation_model(&store_, "translation_model", QString()),
      cpu_cores(&store_, "cpu_cores", usableProcessors()),
      workspace(&store_, "workspace", 128u),
      split(&store_, "split", Qt::Vertical),
      show_alignment(&store_, "show_alignment", false),
      alignment_color(&store_, "alignment_color", QStringLiteral("#edd400")),
      sync_scrolling(&store_, "sync_scrolling", true),
      window_geometry(&store_, "window_geometry", QByteArray()),
      cache_translations(&store_, "cache_translations", true),
      newrepos(&store_, "newrepos", builtinRepositories()),
      native_messaging_clients(&store_, "native_messaging_clients", (registerSetType(), builtinClients())) {}

TranslationSettings Settings::translationSettings() const {
  // More workers than processors only cost memory; none would translate nothing.
  const unsigned cores = std::clamp(cpu_cores.value(), 1u, usableProcessors());
  // With 8 usable processors a stored 0 gives 1 and a stored 64 gives 8; the stored value itself
  // is not changed.
  return TranslationSettings{cores, workspace.value(), cache_translations.value()};
}
