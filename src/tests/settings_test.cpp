/*
 * Checks the settings store through its public fields: defaults, change signals, conversion of
 * stored text, snapshots and persistence. Where the stored form itself matters, a test opens the
 * same store with a plain QSettings, and the restart test uses a separate probe process.
 */
#include <gtest/gtest.h>

#include <QSettings>
#include <QSignalSpy>
#include <thread>

#include "settings.h"
#include "test_support.h"

namespace {
using testsupport::AppTest;

using SettingsTest = AppTest;

TEST_F(SettingsTest, AFreshStoreReadsTheTwelveDefaults) {
  Settings s;
  EXPECT_TRUE(s.translate_immediately.value());
  EXPECT_EQ(s.translation_model.value(), "");
  EXPECT_EQ(s.cpu_cores.value(), std::thread::hardware_concurrency());
  EXPECT_EQ(s.workspace.value(), 128u);
  EXPECT_EQ(s.split.value(), Qt::Vertical);
  EXPECT_FALSE(s.show_alignment.value());
  EXPECT_EQ(s.alignment_color.value(), QColor(237, 212, 0, 255));
  EXPECT_TRUE(s.sync_scrolling.value());
  EXPECT_TRUE(s.window_geometry.value().isEmpty());
  EXPECT_TRUE(s.cache_translations.value());
  const QSettingsMap repos = s.newrepos.value();
  ASSERT_EQ(repos.size(), 1);
  EXPECT_TRUE(repos.first().builtin);
  EXPECT_EQ(repos.first().name, "Kestrune");
  EXPECT_EQ(repos.firstKey(), repos.first().url);
  EXPECT_TRUE(repos.firstKey().startsWith("https://"));
  EXPECT_TRUE(repos.firstKey().endsWith("/models.json"));
  EXPECT_EQ(s.native_messaging_clients.value().size(), 2);
}

// Comparison is by value, against the default when nothing is stored, and the signal comes only
// from the instance that was written to.
TEST_F(SettingsTest, WritesAnnounceOnlyChangesUnlessAskedOnTheWritingInstance) {
  Settings s, other;
  QSignalSpy spy(&s.workspace, &Setting::valueChanged);
  QSignalSpy otherSpy(&other.workspace, &Setting::valueChanged);
  s.workspace.setValue(128);  // equal to the default
  EXPECT_EQ(spy.count(), 0);
  // Writing a value equal to the default does not even create the key.
  EXPECT_FALSE(QSettings(QSettings::NativeFormat, QSettings::UserScope, "Quillmere", "Quillmere").contains("workspace"));
  s.workspace.setValue(256);
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy[0][0].toString(), "workspace");
  EXPECT_EQ(spy[0][1].toUInt(), 256u);
  EXPECT_EQ(other.workspace.value(), 256u);  // no cache in either instance
  EXPECT_EQ(otherSpy.count(), 0);

  QSignalSpy text(&s.translation_model, &Setting::valueChanged);
  s.translation_model.setValue("/m");
  s.translation_model.setValue("/m");
  EXPECT_EQ(text.count(), 1);
  // The value is still /m; AlwaysEmit alone raises the count from 1 to 2.
  s.translation_model.setValue("/m", AlwaysEmit);
  EXPECT_EQ(text.count(), 2);

  QSignalSpy repos(&s.newrepos, &Setting::valueChanged);
  QSettingsMap map = s.newrepos.value();
  // An unchanged map counts as equal; changing one name inside an entry is enough to make it
  // differ.
  s.newrepos.setValue(map);
  EXPECT_EQ(repos.count(), 0);
  map.first().name = "Renamed";
  s.newrepos.setValue(map);
  EXPECT_EQ(repos.count(), 1);
  EXPECT_EQ(other.newrepos.value().first().name, "Renamed");
}

// Text that does not convert reads as 0, not as the default: "lots" gives a workspace of 0 rather
// than 128, and "garbage" a split of 0, which is neither Qt::Horizontal (1) nor Qt::Vertical (2).
TEST_F(SettingsTest, StoredTextConvertsOnReading) {
  Settings s;
  QSettings raw(QSettings::NativeFormat, QSettings::UserScope, "Quillmere", "Quillmere");
  raw.setValue("cpu_cores", "8");
  raw.setValue("workspace", "lots");
  raw.setValue("split", "garbage");
  raw.sync();
  EXPECT_EQ(s.cpu_cores.value(), 8u);
  EXPECT_EQ(s.workspace.value(), 0u);
  EXPECT_EQ(int(s.split.value()), 0);
}

// The snapshot holds copies, so the later write of 1024 leaves its workspace at 64.
TEST_F(SettingsTest, TranslationSettingsIsASnapshot) {
  Settings s;
  s.cpu_cores.setValue(3);
  s.workspace.setValue(64);
  s.cache_translations.setValue(false);
  const TranslationSettings t = s.translationSettings();
  s.workspace.setValue(1024);
  EXPECT_EQ(t.cpu_cores, 3u);
  EXPECT_EQ(t.workspace, 64u);
  EXPECT_FALSE(t.cache_translations);
}

TEST_F(SettingsTest, ValuesSurviveARestart) {
  testsupport::run(QUILLMERE_SETTINGS_PROBE, {"write"});
  const QString read = QString::fromUtf8(testsupport::run(QUILLMERE_SETTINGS_PROBE, {"read"})).trimmed();
  // In order: workspace, Qt::Horizontal as 1, the color with alpha first (4, then 1, 2, 3), the
  // client, the added repository's name, and two repositories, the built-in one included.
  EXPECT_EQ(read, "512 1 #04010203 probe-client Mine 2");
  Settings s;  // and this process reads the same storage
  EXPECT_EQ(s.workspace.value(), 512u);
  EXPECT_EQ(s.split.value(), Qt::Horizontal);
  EXPECT_EQ(s.alignment_color.value(), QColor(1, 2, 3, 4));
  EXPECT_EQ(s.newrepos.value().size(), 2);
  EXPECT_FALSE(s.newrepos.value().value("http://127.0.0.1/x.json").builtin);
  EXPECT_TRUE(QFile::exists(testsupport::sandbox() + "/config/Quillmere/Quillmere.conf"));
}

}  // namespace
