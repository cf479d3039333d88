/*
 * Sets up an off-screen widget application for tests and gives them helpers for modal dialogs and
 * pixel colours. A BoxAnswerer polls on a timer for the active modal widget, records message box
 * texts and closes what it finds. Live answerers share one stack, and its last entry alone reacts.
 * startWidgets must run before another application object exists, since it then returns without
 * changes.
 */
#include "window_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QHash>
#include <algorithm>
#include <cmath>
#include <vector>
#include <cstdlib>

#include "startup.h"

namespace windowsupport {

void startWidgets() {
  if (QCoreApplication::instance()) return;
  const QByteArray root = testsupport::sandbox().toUtf8();
  QDir(testsupport::sandbox()).mkpath("config");
  // The environment is set before QApplication is built, because Qt picks its platform plugin in
  // that constructor.
  setenv("HOME", root.constData(), 1);
  setenv("XDG_CONFIG_HOME", (root + "/config").constData(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  registerRecordTypes();
  // QApplication keeps references to argc and argv, so they must outlive this call.
  static int argc = 1;
  static char name[] = "quillmere_ui_tests";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
  QCoreApplication::setApplicationName("Quillmere");
  QCoreApplication::setApplicationVersion(applicationVersion());
}

namespace {
// Only the innermost answerer acts, so a test's own one overrides the fixture's guard.
std::vector<BoxAnswerer*>& answerers() {
  static std::vector<BoxAnswerer*> stack;
  return stack;
}
}  // namespace

BoxAnswerer::BoxAnswerer(QMessageBox::StandardButton button) : button_(button) {
  answerers().push_back(this);
  QObject::connect(&timer_, &QTimer::timeout, [this] {
    if (answerers().back() != this) return;
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      seen_.title = box->windowTitle();
      seen_.text = box->text();
      seen_.all << box->windowTitle() + ": " + box->text();
      ++seen_.count;
      if (QAbstractButton* b = box->button(button_)) b->click();
      else box->reject();
    } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
      dialog->reject();
    }
  });
  timer_.start(20);
}

BoxAnswerer::~BoxAnswerer() {
  timer_.stop();
  // Searching for the entry instead of popping the last one lets answerers be destroyed in any
  // order.
  answerers().erase(std::find(answerers().begin(), answerers().end(), this));
}

QColor dominantColor(const QImage& image, const QRect& rect) {
  QHash<QRgb, int> counts;
  const QRect area = rect.intersected(image.rect());
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) ++counts[image.pixel(x, y) | 0xff000000u];
  QRgb best = 0;
  int bestCount = -1;
  for (auto it = counts.begin(); it != counts.end(); ++it)
    if (it.value() > bestCount) {
      best = it.key();
      bestCount = it.value();
    }
  // An empty intersection leaves best at 0, which QColor turns into opaque black.
  return QColor(best);
}

QColor blend(const QColor& base, const QColor& over, double alpha) {
  // Base 255 and over 0 at alpha 0.25 give 191.25, rounded to 191.
  auto channel = [alpha](int b, int o) { return static_cast<int>(std::lround(b * (1 - alpha) + o * alpha)); };
  return QColor(channel(base.red(), over.red()), channel(base.green(), over.green()),
                channel(base.blue(), over.blue()));
}

bool near(const QColor& a, const QColor& b, int tolerance) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

}  // namespace windowsupport
