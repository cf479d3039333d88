/*
 * Checks the smaller widgets and models behind the settings window: the colour button, the table
 * with a filter frame, the number lists with their nearest-entry lookup, and the repository table.
 * Signal spies run through most of the widget tests, because when a signal is sent, and when it is
 * not, matters as much as the resulting state. Their counts accumulate within a test, so an
 * expected count includes the steps before it.
 */
#include <gtest/gtest.h>

#include <QColorDialog>
#include <QSignalSpy>
#include <QTest>

#include "choice_lists.h"
#include "color_well.h"
#include "filter_table_view.h"
#include "repository_table_model.h"
#include "window_support.h"

namespace {
using windowsupport::BoxAnswerer;

// Renders the icon at 16 by 16 and samples a pixel at its middle, away from the edges.
QColor swatchColor(const ColorWell& well) { return well.icon().pixmap(16, 16).toImage().pixelColor(8, 8); }

using ColorWellTest = WindowTest;
TEST_F(ColorWellTest, SwatchColourAndSignalFollowTheirOwnRules) {
  ColorWell well;
  QSignalSpy selected(&well, &ColorWell::colorSelected);
  EXPECT_FALSE(well.color().isValid());

  // Setting the colour from code changes both colour and swatch but stays silent; colorSelected is
  // kept for updateColor().
  well.setColor(Qt::red);
  EXPECT_EQ(well.color(), QColor(Qt::red));
  EXPECT_EQ(swatchColor(well), QColor(Qt::red));
  EXPECT_EQ(selected.count(), 0);

  // Changes the picture alone, so swatch and colour may differ from here on.
  well.updateSwatch(Qt::green);
  EXPECT_EQ(swatchColor(well), QColor(Qt::green));
  EXPECT_EQ(well.color(), QColor(Qt::red));

  // An invalid colour is what QColorDialog returns on cancel, so it must be ignored.
  well.updateColor(QColor());
  EXPECT_EQ(well.color(), QColor(Qt::red));
  EXPECT_EQ(selected.count(), 0);

  well.updateColor(Qt::blue);
  EXPECT_EQ(well.color(), QColor(Qt::blue));
  EXPECT_EQ(swatchColor(well), QColor(Qt::blue));
  ASSERT_EQ(selected.count(), 1);
  EXPECT_EQ(selected[0][0].value<QColor>(), QColor(Qt::blue));

  // A cancelled picker keeps the colour and says nothing.
  {
    BoxAnswerer answerer;
    well.openColorDialog();
  }
  EXPECT_EQ(well.color(), QColor(Qt::blue));
  EXPECT_EQ(selected.count(), 1);
}

using FilterTableViewTest = WindowTest;
TEST_F(FilterTableViewTest, FrameShowsHidesAndReappliesItsFilter) {
  FilterTableView view;
  view.resize(300, 200);
  view.show();
  QSignalSpy filter(&view, &FilterTableView::filterTextChanged);

  view.hideFilterFrame();
  EXPECT_EQ(filter.count(), 0) << "hiding an empty filter changes nothing";

  view.showFilterFrame();
  EXPECT_TRUE(view.filterFrame()->isVisible());
  EXPECT_EQ(filter.count(), 0);
  QTest::keyClicks(view.filterLine(), "de");
  // Two signals, since the keys arrive one at a time: first "d", then "de".
  ASSERT_EQ(filter.count(), 2);
  EXPECT_EQ(filter.last()[0].toString(), "de");

  view.hideFilterFrame();
  EXPECT_FALSE(view.filterFrame()->isVisible());
  // Hiding sends an empty filter so that no rows stay hidden by an unseen text, while the line
  // keeps "de" for the next showing.
  ASSERT_EQ(filter.count(), 3);
  EXPECT_EQ(filter.last()[0].toString(), "");
  EXPECT_EQ(view.filterLine()->text(), "de");

  view.showFilterFrame();
  ASSERT_EQ(filter.count(), 4);
  EXPECT_EQ(filter.last()[0].toString(), "de");
  // The restored text comes back selected, so typing replaces it.
  EXPECT_EQ(view.filterLine()->selectedText(), "de");

  for (QSize size : {QSize(300, 200), QSize(451, 333)}) {
    view.resize(size);
    view.viewport()->grab();
    const QRect frame = view.filterFrame()->geometry();
    EXPECT_EQ(frame.left(), 8);
    // QRect::right() is left + width - 1, hence the + 1. In a view 300 wide the frame covers
    // pixels 8 to 291, leaving 8 on either side.
    EXPECT_EQ(view.width() - (frame.right() + 1), 8);
    EXPECT_EQ(view.height() - (frame.bottom() + 1), 8);
  }
}

// An odd count reaches 1 by itself, as in 7, 5, 3, 1; an even one stops at 2 and has 1 appended.
// Zero threads still gives one choice.
TEST(ChoiceLists, ThreadChoicesStepDownByTwoAndEndAtOne) {
  const struct {
    unsigned threads;
    QVector<unsigned> expected;
  } cases[] = {{0, {1}}, {1, {1}}, {2, {2, 1}}, {7, {7, 5, 3, 1}}, {8, {8, 6, 4, 2, 1}}, {15, {15, 13, 11, 9, 7, 5, 3, 1}}};
  for (const auto& c : cases) EXPECT_EQ(threadChoices(c.threads), c.expected) << c.threads;
  EXPECT_EQ(memoryChoices(), (QVector<unsigned>{64, 128, 256, 512, 768, 1024, 1280, 1536, 1762, 2048}));
}

// Ties go to the lower entry: 96 is 32 from both 64 and 128, and 1905 is 143 from both 1762 and
// 2048, while 1906 tips over to 2048. The four billion case doesn't fit a signed 32-bit int, so
// distances must not be computed in one.
TEST(ChoiceLists, OutsideValuesTakeTheNearestEntry) {
  const QVector<unsigned> memory = memoryChoices();
  const struct {
    unsigned value, expected;
  } cases[] = {{0, 64}, {64, 64}, {96, 64}, {100, 128}, {1800, 1762}, {1905, 1762}, {1906, 2048}, {4000000000u, 2048}};
  for (const auto& c : cases) EXPECT_EQ(nearestChoice(memory, c.value), c.expected) << c.value;
  // The thread list descends while the memory list ascends; the lookup has to work for both.
  EXPECT_EQ(nearestChoice(threadChoices(8), 0), 1u);
  EXPECT_EQ(nearestChoice(threadChoices(8), 100), 8u);
}

QStringList urls(const RepositoryTableModel& model) {
  QStringList out;
  for (int row = 0; row < model.rowCount(); ++row)
    out << model.data(model.index(row, RepositoryTableModel::URL)).toString();
  return out;
}

TEST(RepositoryTable, AddsInUrlOrderAndRefusesDuplicatesAndBuiltins) {
  // A plain TEST has no WindowTest fixture, so it starts the widget support itself.
  windowsupport::startWidgets();
  QSettingsMap initial;
  initial.insert("https://m/b.json", {"Builtin", "https://m/b.json", true});
  initial.insert("https://m/d.json", {"D", "https://m/d.json", false});
  RepositoryTableModel model(nullptr, initial);
  QSignalSpy warnings(&model, &RepositoryTableModel::warning);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);

  model.addRepository("D again", "https://m/d.json");
  ASSERT_EQ(warnings.count(), 1);
  EXPECT_EQ(warnings[0][0].toString(), "This repository is already in the list.");
  // The refused add must not rename the existing entry either.
  EXPECT_EQ(model.map().value("https://m/d.json").name, "D");

  model.addRepository("Upper", "https://m/D.json");  // case matters
  model.addRepository("", "https://m/a.json");
  // Upper-case letters sort before lower-case ones, so D.json precedes a.json.
  EXPECT_EQ(urls(model), (QStringList{"https://m/D.json", "https://m/a.json", "https://m/b.json", "https://m/d.json"}));
  ASSERT_EQ(inserted.count(), 2);
  // Argument 1 of rowsInserted is the first new row: D.json went in at 0, then a.json at 1.
  EXPECT_EQ(inserted[0][1].toInt(), 0);
  EXPECT_EQ(inserted[1][1].toInt(), 1);
  EXPECT_EQ(model.data(model.index(1, RepositoryTableModel::Name)).toString(), "");
  EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), "Name");
  EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), "Repository");
  EXPECT_FALSE(model.data(model.index(4, 0)).isValid());

  // Built-in row 2 with rows 0 and 3 around it: one warning, the two others go.
  warnings.clear();
  EXPECT_FALSE(model.isRemovable(model.index(2, 0)));
  // The indexes refer to rows before any removal. Taking out row 0 shifts the later rows up by
  // one, and the right ones must still go.
  model.removeSelected({model.index(0, 0), model.index(2, 0), model.index(3, 0)});
  ASSERT_EQ(warnings.count(), 1);
  EXPECT_EQ(warnings[0][0].toString(), "Unable to remove the builtin repository.");
  EXPECT_EQ(urls(model), (QStringList{"https://m/a.json", "https://m/b.json"}));

  // Replacing the whole map isn't bound by the built-in rule, so even that row disappears.
  model.replaceAll({});
  EXPECT_EQ(model.rowCount(), 0);
}

}  // namespace
