/*
 * Drives the translator settings dialog against a live settings store and ModelManager, checking
 * what the user sees and what ends up stored. Showing the dialog copies the store into the form,
 * reject() drops the edits and accept() writes them back, so the tests read the store on both
 * sides of those calls. Widgets are reached through form(), the model table through proxy() and
 * the repository list through repositoryModel(). Modal boxes and dialogs block the call that opens
 * them, so their answers are set up beforehand, by a BoxAnswerer or a single-shot timer.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <thread>

#include "add_new_repo_dialog.h"
#include "choice_lists.h"
#include "model_management/model_manager.h"
#include "settings/settings.h"
#include "translator_settings_dialog.h"
#include "ui_add_new_repo_dialog.h"
#include "ui_translator_settings_dialog.h"
#include "window_support.h"

namespace {
using windowsupport::BoxAnswerer;

// Collects the numbers held as item data and checks on the way that every label is that same
// number in decimal. A wrong label fails the test, but the full list still comes back for
// comparison.
QVector<unsigned> items(const QComboBox* box) {
  QVector<unsigned> out;
  for (int i = 0; i < box->count(); ++i) {
    EXPECT_EQ(box->itemText(i), QString::number(box->itemData(i).toUInt()));
    out << box->itemData(i).toUInt();
  }
  return out;
}

class SettingsDialogTest : public WindowTest {
protected:
  // Being a fixture member, it outlives the managers and dialogs in the test bodies, which are
  // handed its address.
  Settings settings_;
};

TEST_F(SettingsDialogTest, ListsLoadClampAndApplyOnlyOnOk) {
  // Neither value is in its list: 0 is below the lowest thread choice, 1, and 1800 lies 38 above
  // 1762 but 248 below 2048, so the form should show 1 and 1762.
  settings_.cpu_cores.setValue(0);
  settings_.workspace.setValue(1800);
  settings_.sync_scrolling.setValue(false);
  settings_.alignment_color.setValue(QColor(1, 2, 3));
  ModelManager models(nullptr, &settings_);
  TranslatorSettingsDialog dialog(nullptr, &settings_, &models);
  auto* form = dialog.form();
  // Checked before show(), so the lists must already be filled once the dialog is constructed.
  EXPECT_EQ(items(form->coresBox), threadChoices(Settings::usableProcessors()));
  EXPECT_EQ(items(form->memoryBox), memoryChoices());

  dialog.show();
  // Stored values outside the lists show, and on OK store, the nearest entry.
  EXPECT_EQ(form->coresBox->currentData().toUInt(), 1u);
  EXPECT_EQ(form->memoryBox->currentData().toUInt(), 1762u);
  EXPECT_FALSE(form->syncScrollingCheckbox->isChecked());
  EXPECT_EQ(form->alignmentColorButton->color(), QColor(1, 2, 3));

  // Cancel keeps the store as it was.
  form->syncScrollingCheckbox->setChecked(true);
  form->memoryBox->setCurrentIndex(0);
  dialog.reject();
  EXPECT_FALSE(settings_.sync_scrolling.value());
  // Still 1800, not the 1762 on display: showing and cancelling must not write the clamped value
  // back.
  EXPECT_EQ(settings_.workspace.value(), 1800u);

  dialog.show();
  EXPECT_FALSE(form->syncScrollingCheckbox->isChecked()) << "each show reloads the form";
  // Attached after the cancelled round, so it counts just the signals caused by the OK below.
  QSignalSpy changed(&settings_.workspace, &Setting::valueChanged);
  form->syncScrollingCheckbox->setChecked(true);
  form->memoryBox->setCurrentIndex(form->memoryBox->findData(512u));
  dialog.accept();
  EXPECT_TRUE(settings_.sync_scrolling.value());
  EXPECT_EQ(settings_.workspace.value(), 512u);
  // The thread box was never touched, yet OK replaces the stored 0 with the 1 it displayed.
  EXPECT_EQ(settings_.cpu_cores.value(), 1u);
  EXPECT_EQ(changed.count(), 1);
}

// The core's table carries no colours (the command line has no display); the dialog's view of
// it tints installed rows and writes outdated ones in red.
TEST_F(SettingsDialogTest, InstalledRowsAreTintedAndOutdatedOnesRed) {
  // This folder is what makes en-de-tiny an installed model, so it has to be complete before the
  // ModelManager is built.
  const QString dir = testsupport::dataDirectory() + "/en-de-tiny-1";
  QDir().mkpath(dir);
  QFile info(dir + "/model_info.json");
  ASSERT_TRUE(info.open(QIODevice::WriteOnly | QIODevice::Truncate));
  info.write(R"({"shortName":"en-de-tiny","type":"tiny","version":1,"API":1,"src":"S","trg":"T"})");
  // QFile buffers its writes; closing flushes them, so the manager reads the whole JSON.
  info.close();
  ModelManager models(nullptr, &settings_);
  // Version 2 here against version 1 on disk makes en-de-tiny outdated, while cs-en-tiny exists
  // just in this list and stays a remote row.
  models.parseRepositoryModels(QJsonDocument::fromJson(R"({"models":[
      {"shortName":"en-de-tiny","url":"http://h/a.tar.gz","version":2,"API":1,"src":"S","trg":"T"},
      {"shortName":"cs-en-tiny","url":"http://h/b.tar.gz","version":1,"API":1,"src":"Czech","trg":"English"}]})")
                                   .object(),
                               "");
  for (int r = 0; r < models.rowCount(); ++r)
    EXPECT_FALSE(models.data(models.index(r, 0), Qt::BackgroundRole).isValid());

  TranslatorSettingsDialog dialog(nullptr, &settings_, &models);
  ModelTableProxy* table = dialog.proxy();
  // Finds rows by short name, so the test doesn't depend on the proxy's order. The -1 for a
  // missing model is caught by the assertions below before it can be used as a row.
  auto row = [&](const char* shortName) {
    for (int r = 0; r < table->rowCount(); ++r)
      if (table->data(table->index(r, 0), Qt::UserRole).value<Model>().shortName == shortName) return r;
    return -1;
  };
  const int installed = row("en-de-tiny"), remote = row("cs-en-tiny");
  ASSERT_GE(installed, 0);
  ASSERT_GE(remote, 0);
  EXPECT_TRUE(table->data(table->index(installed, 0), Qt::BackgroundRole).isValid());
  EXPECT_FALSE(table->data(table->index(remote, 0), Qt::BackgroundRole).isValid());
  EXPECT_TRUE(table->data(table->index(installed, 0), Qt::ForegroundRole).isValid());  // outdated
  EXPECT_FALSE(table->data(table->index(remote, 0), Qt::ForegroundRole).isValid());

  // A darker base gives a darker tint.
  const QColor light = table->data(table->index(installed, 0), Qt::BackgroundRole).value<QColor>();
  // A view repaints on dataChanged, so a new base colour has to announce itself, and once is
  // enough.
  QSignalSpy changed(table, &QAbstractItemModel::dataChanged);
  table->setTableBase(QColor(30, 30, 30));
  EXPECT_EQ(changed.count(), 1);
  // The last value() is the HSV brightness, from 0 to 255, not a variant conversion.
  EXPECT_LT(table->data(table->index(installed, 0), Qt::BackgroundRole).value<QColor>().value(), light.value());
}

TEST_F(SettingsDialogTest, RepositoriesAreEditedOnACopyAndDuplicatesRefused) {
  ModelManager models(nullptr, &settings_);
  TranslatorSettingsDialog dialog(nullptr, &settings_, &models);
  dialog.show();
  RepositoryTableModel* table = dialog.repositoryModel();
  ASSERT_EQ(table->rowCount(), 1);
  const QString builtin = table->data(table->index(0, RepositoryTableModel::URL)).toString();

  {
    // The refused add opens a message box inside addRepository(), so the answerer must exist
    // before the call.
    BoxAnswerer answerer(QMessageBox::Ok);
    table->addRepository("Again", builtin);
    EXPECT_EQ(answerer.seen().title, "Warning");
    EXPECT_EQ(answerer.seen().text, "This repository is already in the list.");
  }
  EXPECT_EQ(table->rowCount(), 1);

  // Through the add dialog: an empty URL adds nothing and says nothing.
  for (const QString& url : {QString(), QString("https://mirror.example/models.json")}) {
    // on_importRepo_clicked() doesn't return until its dialog closes. The timer is therefore
    // started first and fires inside the dialog's own event loop, where it fills in the fields and
    // accepts.
    QTimer::singleShot(50, [url] {
      auto* add = qobject_cast<AddNewRepoDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(add, nullptr);
      add->findChild<QLineEdit*>("nameLine")->setText("Mirror");
      add->findChild<QLineEdit*>("URLLine")->setText(url);
      add->accept();
    });
    dialog.on_importRepo_clicked();
  }
  // The built-in entry plus the mirror; the round with the empty URL left no row.
  ASSERT_EQ(table->rowCount(), 2);
  EXPECT_TRUE(table->map().contains("https://mirror.example/models.json"));

  // Deleting the built-in row is refused; the other goes.
  dialog.form()->repoTable->selectAll();
  EXPECT_TRUE(dialog.form()->deleteRepo->isEnabled());
  {
    BoxAnswerer answerer(QMessageBox::Yes);
    dialog.on_deleteRepo_clicked();
    // The answerer replies to two boxes in turn, the confirmation and then the warning, and the
    // second may arrive after the click handler, hence the wait.
    ASSERT_EVENTUALLY(answerer.seen().count == 2);
    // The question counts the selected rows, built-in included, although just one of the two can
    // go.
    EXPECT_EQ(answerer.seen().all[0], "Remove repo: Are you sure you want to remove 2 selected repo(s)?");
    EXPECT_EQ(answerer.seen().all[1], "Warning: Unable to remove the builtin repository.");
  }
  EXPECT_EQ(table->rowCount(), 1);
  EXPECT_EQ(settings_.newrepos.value().size(), 1) << "nothing stored before OK";

  {
    QTimer::singleShot(50, [] {
      auto* add = qobject_cast<AddNewRepoDialog*>(QApplication::activeModalWidget());
      if (!add) return;
      add->findChild<QLineEdit*>("URLLine")->setText("https://second.example/m.json");
      add->accept();
    });
    dialog.on_importRepo_clicked();
  }
  dialog.accept();
  // The mirror was added and deleted before OK, so it never reaches the store.
  EXPECT_EQ(settings_.newrepos.value().keys(), (QStringList{builtin, "https://second.example/m.json"}));
}

// OK stores the edits made in the dialog, not the whole list it showed: what another writer
// stored while the dialog was open stays.
TEST_F(SettingsDialogTest, OkKeepsRepositoriesStoredWhileTheDialogWasOpen) {
  const QString builtin = Settings::kDefaultRepositoryUrl, gone = "https://gone.example/m.json",
                mine = "https://mine.example/m.json", theirs = "https://theirs.example/m.json";
  QSettingsMap stored = settings_.newrepos.value();
  stored.insert(gone, Quillmere::Repository{"Gone", gone, false});
  ASSERT_TRUE(settings_.newrepos.setValue(stored));
  ModelManager models(nullptr, &settings_);
  TranslatorSettingsDialog dialog(nullptr, &settings_, &models);
  dialog.show();
  RepositoryTableModel* table = dialog.repositoryModel();
  // Guards the next step, which removes row 0: the rows are in URL order and "gone" must come
  // first.
  ASSERT_EQ(table->data(table->index(0, RepositoryTableModel::URL)).toString(), gone);
  table->removeSelected({table->index(0, RepositoryTableModel::URL)});
  table->addRepository("Mine", mine);

  // A second Settings object plays the other writer. Its map still contains "gone", because the
  // dialog's removal hasn't been stored yet.
  Settings other;
  stored.insert(theirs, Quillmere::Repository{"Theirs", theirs, false});
  ASSERT_TRUE(other.newrepos.setValue(stored));
  dialog.accept();
  // The store held gone, builtin and theirs; applying the dialog's edits takes out gone and adds
  // mine. Reading through new Settings objects checks the store itself rather than the state of
  // settings_.
  EXPECT_EQ(Settings().newrepos.value().keys(), (QStringList{mine, builtin, theirs}));
  EXPECT_EQ(Settings().newrepos.value().value(theirs).name, "Theirs");
}

}  // namespace
