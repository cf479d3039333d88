#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTextStream>
#include <QTimer>

#include "command_line_iface.h"
#include "common/logging.h"
#include "native_msg_iface.h"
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
      // The window needs the translation service, which this build does not have yet.
      QTextStream(stderr) << "Quillmere: the window is not built yet." << Qt::endl;
      break;
  }
  delete parser;
  delete application;
  return status;
}
