#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QTest>
#include <QImage>
#include <QMessageBox>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>

#include "files/tests/test_support.h"

// QTest's waiting macros report into QTest, not into this test runner; these wait while
// serving events and then check through GoogleTest.
#define QUILLMERE_WAIT_UNTIL(condition)                                               \
  do {                                                                                \
    QElapsedTimer waited_;                                                            \
    waited_.start();                                                                  \
    while (!(condition) && waited_.elapsed() < 10000) QTest::qWait(10);               \
  } while (0)
#define ASSERT_EVENTUALLY(condition)   \
  QUILLMERE_WAIT_UNTIL(condition);     \
  ASSERT_TRUE(condition)
#define ASSERT_EVENTUALLY_EQ(value, expected) \
  QUILLMERE_WAIT_UNTIL((value) == (expected)); \
  ASSERT_EQ(value, expected)

namespace windowsupport {

// A widget application on the off-screen platform, in the sandbox of the application tests.
void startWidgets();

// What a modal box showed before the watcher answered it.
struct SeenBox {
  QString title;
  QString text;
  int count = 0;
  QStringList all;
};

// Answers every modal dialog that opens while it lives: message boxes with `button`, other
// dialogs are rejected. Records what the message boxes said.
class BoxAnswerer {
public:
  explicit BoxAnswerer(QMessageBox::StandardButton button = QMessageBox::Ok);
  ~BoxAnswerer();
  const SeenBox& seen() const { return seen_; }

private:
  QTimer timer_;
  SeenBox seen_;
  QMessageBox::StandardButton button_;
};

// The most frequent colour inside `rect` of `image`: the background under glyphs.
QColor dominantColor(const QImage& image, const QRect& rect);

// `over` at `alpha` composed onto `base`, as a scalar per channel.
QColor blend(const QColor& base, const QColor& over, double alpha);

// Whether every channel differs by at most `tolerance`.
bool near(const QColor& a, const QColor& b, int tolerance = 3);

}  // namespace windowsupport

// The widget application must exist before the application tests' base would make a plain one.
struct WidgetsFirst {
  WidgetsFirst() { windowsupport::startWidgets(); }
};

class WindowTest : private WidgetsFirst, public testsupport::AppTest {};
