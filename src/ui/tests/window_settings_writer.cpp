// Prepares the settings of a window the screenshot script starts: highlighting on, and one
// repository (the first argument, when given) in place of the built-in one.
#include <QColor>
#include <QCoreApplication>

#include "settings/settings.h"
#include "startup.h"

int main(int argc, char** argv) {
  registerRecordTypes();
  QCoreApplication application(argc, argv);
  Settings settings;
  settings.show_alignment.setValue(true);
  settings.alignment_color.setValue(QColor(220, 40, 40));
  const QStringList args = application.arguments();
  if (args.size() > 1) {
    QSettingsMap repositories;
    repositories.insert(args[1], Quillmere::Repository{"Loopback", args[1], false});
    settings.newrepos.setValue(repositories);
  }
  return 0;
}
