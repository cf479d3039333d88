// The program's two non-window modes over the stand-in engine: "--host" serves the browser
// protocol, anything else runs the command line with the program's own options. A first
// argument "--named-temporaries" makes the files it writes behave as on a file system without
// nameless files.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>
#include <cstring>

#include "command_line_iface.h"
#include "common/logging.h"
#include "fake_backend.h"
#include "files/atomic_file_testing.h"
#include "native_msg_iface.h"
#include "startup.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--named-temporaries") == 0) {
    useNamedTemporaryFiles(true);
    argv[1] = argv[0];
    --argc;
    ++argv;
  }
  holdStandardDescriptors();
  valtren::setThrowOnAbort();
  registerRecordTypes();
  QCoreApplication application(argc, argv);
  QCoreApplication::setApplicationName("Quillmere");
  if (argc > 1 && std::strcmp(argv[1], "--host") == 0) {
    auto* host = new NativeMsgIface(&application, std::make_shared<FakeBackend>());
    QObject::connect(host, &NativeMsgIface::finished, &application, &QCoreApplication::quit, Qt::QueuedConnection);
    QTimer::singleShot(0, host, &NativeMsgIface::run);
    return application.exec();
  }
  QCommandLineParser parser;
  addCommandLineOptions(parser);
  parser.process(application);
  CommandLineIface cli(std::make_shared<FakeBackend>());
  return cli.run(parser);
}
