// The test processes start as the program does (its records registered, its name and version
// set), so this part of the test support sits with the composition root it calls into.
#include <QCoreApplication>
#include <QDir>
#include <cstdlib>

#include "files/tests/test_support.h"
#include "startup.h"

namespace testsupport {

void startApplication() {
  if (QCoreApplication::instance()) return;
  const QByteArray root = sandbox().toUtf8();
  QDir(sandbox()).mkpath("config");
  setenv("HOME", root.constData(), 1);
  setenv("XDG_CONFIG_HOME", (root + "/config").constData(), 1);
  registerRecordTypes();
  static int argc = 1;
  static char name[] = "quillmere_app_tests";
  static char* argv[] = {name, nullptr};
  new QCoreApplication(argc, argv);
  QCoreApplication::setApplicationName("Quillmere");
  QCoreApplication::setApplicationVersion(applicationVersion());
}

}  // namespace testsupport
