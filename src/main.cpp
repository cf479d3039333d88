#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTextStream>
#include <memory>

#include "common/logging.h"
#include "main_window.h"
#include "startup.h"

namespace {
// The window needs a widget application, the other modes must run without a display; the
// arguments are read once without an application object to tell which.
bool wantsWindow(int argc, char** argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  if (!nativeMessagingClientId(arguments).isEmpty()) return false;
  QCommandLineParser parser;
  addCommandLineOptions(parser);
  if (!parser.parse(arguments) || parser.isSet("help") || parser.isSet("version")) return false;
  return runModeFromOptions(parser) == Gui;
}
}  // namespace

int main(int argc, char** argv) {
  valtren::setThrowOnAbort();
  registerRecordTypes();

  const bool window = wantsWindow(argc, argv);
  auto* application = window ? new QApplication(argc, argv) : new QCoreApplication(argc, argv);
  QCoreApplication::setApplicationName("Quillmere");
  QCoreApplication::setApplicationVersion(applicationVersion());

  auto* parser = new QCommandLineParser();
  setupCommandLineParser(*application, *parser);
  if (!parser->isSet("debug")) QLoggingCategory::setFilterRules("*.debug=false");

  const RunMode mode = chooseRunMode(*parser);
  if (mode == Gui && window) {
    int status = 0;
    {
      MainWindow mainWindow;
      mainWindow.show();
      status = application->exec();
    }
    delete parser;
    delete application;
    return status;
  }
  static const char* const names[] = {"command-line mode", "window", "native-messaging host"};
  // These front ends need the translation service, which this build does not have yet.
  QTextStream(stderr) << "Quillmere: the " << names[mode] << " is not built yet." << Qt::endl;
  delete parser;
  delete application;
  return 2;
}
