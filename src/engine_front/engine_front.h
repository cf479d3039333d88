#pragma once

#include <QObject>
#include <QString>

#include "engine_front/translation.h"
#include "settings/settings.h"

// What the window needs of the translation engine: it hands over a model directory and texts,
// and receives results, busy changes and errors. Both calls return at once; an implementation
// keeps one pending model request and one pending input, a newer one replacing the older, and
// emits its signals from its own worker thread.
class EngineFront : public QObject {
  Q_OBJECT
public:
  using QObject::QObject;

  // An empty path forgets the stored one and loads nothing.
  virtual void setModel(const QString& modelPath, const TranslationSettings& settings) = 0;
  virtual QString modelPath() const = 0;
  // Ignored while no model path is stored.
  virtual void translate(const QString& input) = 0;

signals:
  void translationReady(Translation translation);
  void pendingChanged(bool isBusy);
  void error(QString message);
  // After the error of a model that could not be loaded: the front then holds no model, so that
  // nothing is translated by the one loaded before under the failed one's name.
  void modelFailed(QString modelPath);
};
