#pragma once

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSet>
#include <QString>
#include <QStringList>

enum RunMode { CommandLine = 0, Gui = 1, NativeMessaging = 2 };

// The version shown by --version and sent as the User-Agent's second half.
QString applicationVersion();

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

// Ends the process with exit code 128 when a browser launch names a client that is not allowed.
RunMode chooseRunMode(const QCommandLineParser& parser);
