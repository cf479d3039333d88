#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTextStream>

#include "common/logging.h"
#include "startup.h"

int main(int argc, char** argv) {
  valtren::setThrowOnAbort();
  registerRecordTypes();

  auto* application = new QCoreApplication(argc, argv);
  QCoreApplication::setApplicationName("Quillmere");
  QCoreApplication::setApplicationVersion(applicationVersion());

  auto* parser = new QCommandLineParser();
  setupCommandLineParser(*application, *parser);
  if (!parser->isSet("debug")) QLoggingCategory::setFilterRules("*.debug=false");

  const RunMode mode = chooseRunMode(*parser);
  static const char* const names[] = {"command-line mode", "window", "native-messaging host"};
  // The front ends need the translation service, which this build does not have yet.
  QTextStream(stderr) << "Quillmere: the " << names[mode] << " is not built yet." << Qt::endl;
  delete parser;
  delete application;
  return 2;
}
