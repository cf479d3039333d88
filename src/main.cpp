#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTextStream>
#include <QTimer>

#include <cstring>
#include <memory>

#include "app_core.h"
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
  // An argument that is no option is refused later, without a display.
  return runModeFromOptions(parser) == Gui && parser.positionalArguments().isEmpty();
}

// The core is made once the mode is known, and outlives whichever front end it is handed to.
int runFrontEnd(RunMode mode, bool window, QCoreApplication& application, QCommandLineParser& parser) {
  AppCore core;
  switch (mode) {
    case NativeMessaging: {
      NativeMsgIface host(nullptr, core);
      QObject::connect(&host, &NativeMsgIface::finished, &application, &QCoreApplication::quit, Qt::QueuedConnection);
      QTimer::singleShot(0, &host, &NativeMsgIface::run);
      return application.exec();
    }
    case CommandLine: {
      CommandLineIface cli(core);
      return cli.run(parser);
    }
    case Gui:
      if (window) {
        MainWindow mainWindow(core);
        mainWindow.show();
        return application.exec();
      }
      break;
  }
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  holdStandardDescriptors();
  valtren::setThrowOnAbort();
  routeEngineLogToDebugOutput();
  registerRecordTypes();

  const bool window = wantsWindow(argc, argv);
  QCoreApplication* application = nullptr;
  if (window) {
    bool debug = false;
    for (int i = 1; i < argc; ++i) debug = debug || std::strcmp(argv[i], "--debug") == 0;
    DisplayCheck check(debug);
    application = new QApplication(argc, argv);
  } else {
    application = new QCoreApplication(argc, argv);
  }
  QCoreApplication::setApplicationName("Quillmere");
  QCoreApplication::setApplicationVersion(applicationVersion());

  auto* parser = new QCommandLineParser();
  setupCommandLineParser(*application, *parser);
  if (!parser->isSet("debug")) QLoggingCategory::setFilterRules("*.debug=false");

  const int status = runFrontEnd(chooseRunMode(*parser), window, *application, *parser);
  delete parser;
  delete application;
  return status;
}
