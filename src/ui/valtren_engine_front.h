#pragma once

#include "engine_front.h"

class ValtrenInterface;

// The window's engine front over the real engine: it hands everything to a ValtrenInterface and
// passes its signals on unchanged (still from the worker thread, so receivers get them queued).
class ValtrenEngineFront : public EngineFront {
  Q_OBJECT
public:
  explicit ValtrenEngineFront(QObject* parent = nullptr);

  void setModel(const QString& modelPath, const TranslationSettings& settings) override;
  QString modelPath() const override;
  void translate(const QString& input) override;

private:
  ValtrenInterface* engine_;
};
