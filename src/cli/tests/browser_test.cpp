/*
 * The test runs a Python driver as a child process and judges the JSON object it prints. The
 * checks go from the outside in: the driver's exit, the registered manifest, the extension's
 * report, the two replies and finally the arguments the host received. Checks that later steps
 * depend on are ASSERTs, so a failure stops the test before an empty array is indexed.
 */
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "files/tests/test_support.h"
#include "host_support.h"

namespace {

// A real browser: headless chromium with a fresh profile loads our test extension, which starts
// the host through the manifest the program registered and sends a listing and a translation.
using BrowserTest = testsupport::AppTest;
TEST_F(BrowserTest, ChromiumStartsTheHostThroughTheRegisteredManifest) {
  QUILLMERE_SKIP_UNLESS(QFileInfo::exists("/usr/bin/chromium"), "chromium is not installed");
  QProcess driver;
  driver.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  driver.start("/usr/bin/python3", {testsupport::testData("browser_driver.py"), QUILLMERE_PROGRAM, testsupport::sandbox()});
  // The limit is in milliseconds, so the whole browser run has 150 seconds.
  ASSERT_TRUE(driver.waitForFinished(150000));
  ASSERT_EQ(driver.exitCode(), 0);
  const QJsonObject result = QJsonDocument::fromJson(driver.readAllStandardOutput()).object();
  const QString id = result.value("extension_id").toString();
  // The default of -1 keeps a missing status from passing as 0.
  ASSERT_EQ(result.value("allow_status").toInt(-1), 0);
  ASSERT_TRUE(result.value("manifest_found").toBool());
  EXPECT_TRUE(result.value("manifest_path_was_program").toBool());
  EXPECT_TRUE(result.value("allowed_origins").toArray().contains("chrome-extension://" + id + "/"));

  const QJsonArray reports = result.value("reports").toArray();
  ASSERT_FALSE(reports.isEmpty()) << "the extension reported nothing";
  const QJsonObject report = reports[0].toObject();
  ASSERT_FALSE(report.contains("disconnected")) << report.value("disconnected").toString().toStdString();
  const QJsonArray replies = report.value("replies").toArray();
  ASSERT_EQ(replies.size(), 2);
  QJsonObject listing, translation;
  // Replies are told apart by id and not by position, so either may come first: id 1 is the
  // listing, and another id is taken as the translation.
  for (const QJsonValue& reply : replies)
    (reply.toObject().value("id").toInt() == 1 ? listing : translation) = reply.toObject();
  EXPECT_TRUE(listing.value("success").toBool());
  ASSERT_EQ(listing.value("data").toArray().size(), 1);
  EXPECT_EQ(listing.value("data").toArray()[0].toObject().value("id").toString(), "en-de-browser0");
  EXPECT_TRUE(translation.value("success").toBool()) << translation.value("error").toString().toStdString();
  EXPECT_EQ(translation.value("data").toObject().value("target").toObject().value("text").toString().toStdString(),
            hosttest::referenceTranslation("Hello world."));

  // On Linux Chromium passes the extension's origin and nothing else.
  EXPECT_EQ(result.value("host_arguments").toArray(), (QJsonArray{"chrome-extension://" + id + "/"}));
}

}  // namespace
