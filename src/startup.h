#pragma once

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSet>
#include <QString>
#include <QStringList>

enum RunMode { CommandLine = 0, Gui = 1, NativeMessaging = 2 };

// The exit status of a window that finds no display it can open.
constexpr int kNoDisplayStatus = 8;

// The version shown by --version and sent as the User-Agent's second half.
QString applicationVersion();

// A standard descriptor the caller closed would go to the next file the program opens, and
// output meant for the user would land in it (the settings file, say). Each closed one is held
// by /dev/null opened the other way round, so that its reads and writes fail as on a closed one.
// Call first, before anything opens a file.
void holdStandardDescriptors();

// The engine's log ("general", "valid"), which carries the call stack of every failure, goes to
// the application's debug output (shown with --debug); the front ends show only the message.
void routeEngineLogToDebugOutput();

// Registers the records that queued signals carry and the stored settings refer to.
// Must run before the first Settings and before any thread that sends them.
void registerRecordTypes();

// Description, help and version options, then the program's options, in their help order.
void addCommandLineOptions(QCommandLineParser& parser);
void setupCommandLineParser(QCoreApplication& application, QCommandLineParser& parser);

// The browser extension id a native-messaging launch passed, or an empty text.
QString nativeMessagingClientId(const QStringList& arguments);
QString nativeMessagingClientId();

// The mode the options ask for, leaving browser launches aside.
RunMode runModeFromOptions(const QCommandLineParser& parser);

// Ends the process with exit code 128 when a browser launch names a client that is not allowed,
// and with 1 when the options choose the window or the host and an argument is no option.
RunMode chooseRunMode(const QCommandLineParser& parser);

// Why `argument`, which is no option, is refused, with how to translate it as a file with
// `model` (a place holder when empty).
QString strayArgumentMessage(const QString& argument, const QString& model);
// How to translate `file` with `model`, as a line to paste into a shell.
QString translateFileHint(const QString& file, const QString& model);

// Held while the window's application object is made. A toolkit that can open no display (none
// set, over ssh, in a container) would abort; the process ends instead with kNoDisplayStatus and
// a message that says so and where the command line is. What the toolkit says meanwhile is shown
// after that message with `details`, and otherwise, once the display is open, as it came.
class DisplayCheck {
public:
  explicit DisplayCheck(bool details);
  ~DisplayCheck();
  DisplayCheck(const DisplayCheck&) = delete;
  DisplayCheck& operator=(const DisplayCheck&) = delete;
};

// Why the window cannot open, from the display variables, with where the command line is.
QString noDisplayMessage();
