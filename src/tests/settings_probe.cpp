// Writes or reads settings from a process of its own, to show that values survive a restart.
#include <QColor>
#include <QCoreApplication>
#include <QTextStream>

#include "settings/settings.h"
#include "startup.h"

// The first argument picks the action. The named ones return early; any other word, or none, falls
// through to printing the stored values on one line. args.value() gives an empty text for a
// missing argument, where args[] would be out of range.
int main(int argc, char** argv) {
  registerRecordTypes();
  QCoreApplication application(argc, argv);
  const QStringList args = application.arguments();
  Settings settings;
  if (args.value(1) == "write") {
    settings.workspace.setValue(512);
    settings.split.setValue(Qt::Horizontal);
    settings.alignment_color.setValue(QColor(1, 2, 3, 4));
    settings.native_messaging_clients.setValue({"probe-client"});
    // setValue replaces the whole map, so the stored one is read first to keep its other entries.
    QSettingsMap repos = settings.newrepos.value();
    repos.insert("http://127.0.0.1/x.json", Quillmere::Repository{"Mine", "http://127.0.0.1/x.json", false});
    settings.newrepos.setValue(repos);
    return 0;
  }
  if (args.value(1) == "add-repository") {
    // One repository more, numbered by the argument, as the settings dialog adds one.
    QSettingsMap repos = settings.newrepos.value();
    // The URL is also the key: argument 7 gives r7.json, named R7, and a repeated number
    // overwrites its entry.
    const QString url = QString("http://127.0.0.1/r%1.json").arg(args[2]);
    repos.insert(url, Quillmere::Repository{"R" + args[2], url, false});
    return settings.newrepos.setValue(repos) ? 0 : 1;
  }
  // The exit status tells the caller whether setValue succeeded.
  if (args.value(1) == "set-cores") return settings.cpu_cores.setValue(args.value(2).toUInt()) ? 0 : 1;
  QTextStream out(stdout);
  if (args.value(1) == "cores") {
    // Prints the setting and its copy in the snapshot, so that the two can be compared.
    out << settings.cpu_cores.value() << ' ' << settings.translationSettings().cpu_cores << Qt::endl;
    return 0;
  }
  out << settings.workspace.value() << ' ' << int(settings.split.value()) << ' '
      << settings.alignment_color.value().value<QColor>().name(QColor::HexArgb) << ' '
      << settings.native_messaging_clients.value().values().join(',') << ' '
      << settings.newrepos.value().value("http://127.0.0.1/x.json").name << ' ' << settings.newrepos.value().size()
      << Qt::endl;
  return 0;
}
