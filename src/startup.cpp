/*
 * Helper steps for program start, from low-level process setup to the choice between window,
 * command line and native messaging host. setupCommandLineParser has to run before chooseRunMode,
 * which reads the parsed options but looks at the raw arguments first, because a browser starts
 * the host without any option of this program. The message builders feed one another:
 * strayArgumentMessage ends with translateFileHint, and the DisplayCheck handler prints
 * noDisplayMessage. DisplayCheck shares file-level state with its message handler, so only one
 * instance may exist at a time.
 */
#include "startup.h"

#include <QDebug>
#include <QRegularExpression>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "engine_front/translation.h"
#include "model_management/model.h"
#include "settings/repository.h"
#include "settings/settings.h"

#ifndef QUILLMERE_REVISION
#define QUILLMERE_REVISION "0000000"
#endif

// A build that defines no revision reports v0.0.2+0000000. The macro must expand to a string
// literal.
QString applicationVersion() { return QString("v0.0.2+") + QUILLMERE_REVISION; }

// Keeps descriptors 0 to 2 occupied, so that a file or socket opened later cannot land on one of
// them and receive output meant for stderr. It must run before anything else opens descriptors.
void holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // F_GETFD only queries, so an open descriptor is left untouched. EBADF is the one error that
    // means it is closed.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is taken, and every lower one is open by now: this is fd.
    const int held = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    // Covers the case where open returned another number, for instance because another thread took
    // fd in between.
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

namespace {
// Passes engine log messages on to qDebug, so they go through whatever Qt message handler is
// installed. The base class holds its mutex around sink_it_, so the override needs no lock of its
// own.
class DebugOutputSink : public spdlog::sinks::base_sink<std::mutex> {
protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    // The payload is not null-terminated, hence the explicit size. Trimming drops a trailing
    // newline, since qDebug ends the line itself. Only the raw payload is used, so spdlog's
    // pattern with time and level does not appear.
    qDebug().noquote() << QString::fromUtf8(message.payload.data(), int(message.payload.size())).trimmed();
  }
  void flush_() override {}
};
}  // namespace

void routeEngineLogToDebugOutput() {
  auto sink = std::make_shared<DebugOutputSink>();
  for (const char* name : {"general", "valid"}) {
    // Registering a name twice makes spdlog throw. A logger that already exists keeps its own
    // sinks and level.
    if (spdlog::get(name)) continue;
    auto logger = std::make_shared<spdlog::logger>(name, sink);
    logger->set_level(spdlog::level::info);
    spdlog::register_logger(logger);
  }
}

void registerRecordTypes() {
  qRegisterMetaType<Translation>("Translation");
  qRegisterMetaType<QVector<WordAlignment>>("QVector<WordAlignment>");
  qRegisterMetaType<Translation::Direction>("Translation::Direction");
  qRegisterMetaType<Quillmere::Repository>("Quillmere::Repository");
  // The stream operators let QVariant, and so QSettings, save and load the type. The registered
  // name is stored with the data, so changing it makes values saved earlier unreadable.
  qRegisterMetaTypeStreamOperators<Quillmere::Repository>("Quillmere::Repository");
  qRegisterMetaType<QSettingsMap>("QMap<QString,Quillmere::Repository>");
  qRegisterMetaTypeStreamOperators<QSettingsMap>("QMap<QString,Quillmere::Repository>");
  qRegisterMetaType<Model>("Model");
  qRegisterMetaType<ModelMeta>("ModelMeta");
}

void addCommandLineOptions(QCommandLineParser& parser) {
  parser.setApplicationDescription(QCoreApplication::translate(
      "main", "A secure translation service that performs translations for you locally, on your own machine."));
  parser.addHelpOption();
  parser.addVersionOption();
  auto tr = [](const char* text) { return QCoreApplication::translate("main", text); };
  parser.addOption({{"l", "list-models"}, tr("List locally installed models.")});
  parser.addOption({{"a", "available-models"},
                    tr("Connect to the Internet and list available models. Only shows models that are NOT installed "
                       "locally or have a new version available online.")});
  parser.addOption({{"d", "download-model"}, tr("Connect to the Internet and download a model."), "output"});
  parser.addOption({{"r", "remove-model"},
                    tr("Remove a model from the local machine. Only works for models managed with Quillmere."),
                    "output"});
  parser.addOption({{"m", "model"}, tr("Select model for translation."), "model"});
  parser.addOption({{"i", "input"}, tr("Source translation file (or just used stdin)."), "input"});
  parser.addOption({{"o", "output"}, tr("Target translation file (or just used stdout)."), "output"});
  parser.addOption({{"p", "plugin"}, tr("Start native message server to use for a browser plugin.")});
  // No value name is given, so this is a plain flag and the ids arrive as positional arguments.
  // The same holds for remove-client.
  parser.addOption({"allow-client", tr("Add a native messaging client id that is allowed to use Native Messaging in the browser.")});
  parser.addOption({"remove-client", tr("Remove a native messaging client id.")});
  parser.addOption({"list-clients", tr("List allowed native messaging clients")});
  parser.addOption({"update-manifests", tr("Register native messaging clients with user profile.")});
  parser.addOption({"debug", tr("Print debug messages")});
}

void setupCommandLineParser(QCoreApplication& application, QCommandLineParser& parser) {
  addCommandLineOptions(parser);
  // Does not return for --help, --version or an unknown option: Qt prints its text and exits. The
  // options must therefore be added first.
  parser.process(application);
}

QString nativeMessagingClientId(const QStringList& arguments) {
  // Manifest path and extension id: the form of browsers that start the host with both.
  if (arguments.size() == 3 && arguments[1].endsWith(".json")) return arguments[2];
  // The extension's origin: Chromium-family browsers on Linux pass it as the only argument,
  // elsewhere a window handle follows it.
  static const QRegularExpression origin("^chrome-extension://([^/]+)/$");
  if (arguments.size() >= 2) {
    const QRegularExpressionMatch match = origin.match(arguments[1]);
    if (match.hasMatch()) return match.captured(1);
  }
  return {};
}

QString nativeMessagingClientId() { return nativeMessagingClientId(QCoreApplication::arguments()); }

// The plugin option wins over the others. An option missing from the list does not count: --debug
// alone still opens the window. A new command line action has to be added here as well as to the
// parser.
RunMode runModeFromOptions(const QCommandLineParser& parser) {
  if (parser.isSet("plugin")) return NativeMessaging;
  for (const char* option : {"l", "a", "d", "r", "m", "i", "o", "allow-client", "remove-client", "update-manifests",
                             "list-clients"})
    if (parser.isSet(option)) return CommandLine;
  return Gui;
}

RunMode chooseRunMode(const QCommandLineParser& parser) {
  const QString client = nativeMessagingClientId();
  if (!client.isEmpty()) {
    QSet<QString> allowed;
    {
      // The inner scope destroys the settings object before the std::exit below, which does not
      // unwind the stack.
      Settings settings;
      allowed = settings.native_messaging_clients.value();
    }
    if (allowed.contains(client)) return NativeMessaging;
    qCritical().noquote() << "The command line args matched that of a browser trying to start a native messaging "
                             "host, but the extension id provided is not known to Quillmere. Did you register it "
                             "using `Quillmere --allow-client " + client + "`?";
    std::exit(128);
  }
  const RunMode mode = runModeFromOptions(parser);
  // The command line, whose client options take arguments, sees to its own.
  if (mode != CommandLine && !parser.positionalArguments().isEmpty()) {
    // A bare "Quillmere notes.txt" ends here with status 1 and a hint, instead of opening a window
    // that ignores the file.
    qCritical().noquote() << strayArgumentMessage(parser.positionalArguments().front(), QString());
    std::exit(1);
  }
  return mode;
}

QString strayArgumentMessage(const QString& argument, const QString& model) {
  return "Unexpected argument: " + argument +
         ". Only --allow-client and --remove-client take arguments besides options (client ids). " +
         translateFileHint(argument, model);
}

QString translateFileHint(const QString& file, const QString& model) {
  // The example is meant to be pasted into a shell as it stands.
  static const QRegularExpression plain("^[A-Za-z0-9_./,:=@%+-]+$");
  const auto word = [](const QString& text) {
    // Inside single quotes the shell takes everything literally except the quote itself, which is
    // closed, escaped and reopened: it's becomes 'it'\''s'. An empty text fails the pattern and
    // becomes ''.
    return plain.match(text).hasMatch() ? text : "'" + QString(text).replace("'", "'\\''") + "'";
  };
  return "To translate a file, name it with -i, as in: Quillmere -m " +
         (model.isEmpty() ? QString("<model>") : word(model)) + " -i " + word(file);
}

namespace {
QtMessageHandler gPreviousHandler = nullptr;
bool gDetails = false;
QStringList* gHeld = nullptr;

// Collects messages while the check lasts. Qt aborts once a handler returns from a fatal message,
// so that case prints its own explanation and ends the process here.
void holdToolkitMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // The toolkit's last word before it aborts suggests reinstalling, which would not help.
  if (type != QtFatalMsg) {
    gHeld->append(qFormatLogMessage(type, context, message));
    return;
  }
  QString text = noDisplayMessage();
  text += gDetails ? "\nThe toolkit reported:\n  " + gHeld->join("\n  ")
                   : QString(" Run with --debug to see what the toolkit reported.");
  std::fputs((text + "\n").toLocal8Bit().constData(), stderr);
  // _Exit runs no destructors or exit handlers and need not flush stdio buffers, so they are
  // flushed by hand.
  std::fflush(nullptr);
  std::_Exit(kNoDisplayStatus);
}
}  // namespace

DisplayCheck::DisplayCheck(bool details) {
  gDetails = details;
  // The list must exist before the handler is installed, since a message may arrive at once.
  gHeld = new QStringList;
  gPreviousHandler = qInstallMessageHandler(holdToolkitMessage);
}

DisplayCheck::~DisplayCheck() {
  // The handler is restored before the list is printed and deleted, so that no later message is
  // appended to a freed list. Held messages are delayed until here, not lost.
  qInstallMessageHandler(gPreviousHandler);
  for (const QString& line : *gHeld) std::fputs((line + "\n").toLocal8Bit().constData(), stderr);
  delete gHeld;
  gHeld = nullptr;
}

QString noDisplayMessage() {
  QStringList set;
  // A variable that is set but empty counts as unset. With only DISPLAY=:0 the message says that
  // the one set could not be opened (DISPLAY=:0).
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"})
    if (!qEnvironmentVariableIsEmpty(name)) set << QString(name) + "=" + qEnvironmentVariable(name);
  const QString why = set.isEmpty()
                          ? QString(
                                "none is set (DISPLAY and WAYLAND_DISPLAY are empty, as over ssh without -X or "
                                "in a container)")
                          : "the one set could not be opened (" + set.join(", ") + ")";
  return "The window needs a display, and " + why +
         ". The command line works without one: Quillmere --help lists its options (-m to translate, -l, -d "
         "and -r for models).";
}
