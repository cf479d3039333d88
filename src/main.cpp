#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTextStream>
#include <QTimer>

#include <memory>

#include "command_line_iface.h"
#include "common/logging.h"
#include "main_window.h"
#include "native_msg_iface.h"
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
  holdStandardDescriptors();
  valtren::setThrowOnAbort();
  routeEngineLogToDebugOutput();
  registerRecordTypes();

  const bool window = wantsWindow(argc, argv);
  auto* application = window ? new QApplication(argc, argv) : new QCoreApplication(argc, argv);
  QCoreApplication::setApplicationName("Quillmere");
  QCoreApplication::setApplicationVersion(applicationVersion());

  auto* parser = new QCommandLineParser();
  setupCommandLineParser(*application, *parser);
  if (!parser->isSet("debug")) QLoggingCategory::setFilterRules("*.debug=false");

  int status = 2;
  switch (chooseRunMode(*parser)) {
    case NativeMessaging: {
      auto* host = new NativeMsgIface(application);
      QObject::connect(host, &NativeMsgIface::finished, application, &QCoreApplication::quit, Qt::QueuedConnection);
      QTimer::singleShot(0, host, &NativeMsgIface::run);
      status = application->exec();
      break;
    }
    case CommandLine: {
      CommandLineIface cli;
      status = cli.run(*parser);
      break;
    }
    case Gui:
      if (window) {
        MainWindow mainWindow;
        mainWindow.show();
        status = application->exec();
      }
      break;
  }
  delete parser;
  delete application;
  return status;
}
