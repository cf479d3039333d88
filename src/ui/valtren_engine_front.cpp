/*
 * Forwards calls to a ValtrenInterface, owned as a Qt child, and relays its three signals. The
 * direct connections re-emit on the thread that raised the signal, so this object's event loop is
 * not involved in passing results on.
 */
#include "valtren_engine_front.h"

#include "valtren_interface.h"

ValtrenEngineFront::ValtrenEngineFront(QObject* parent) : EngineFront(parent), engine_(new ValtrenInterface(this)) {
  connect(engine_, &ValtrenInterface::translationReady, this, &EngineFront::translationReady, Qt::DirectConnection);
  connect(engine_, &ValtrenInterface::pendingChanged, this, &EngineFront::pendingChanged, Qt::DirectConnection);
  connect(engine_, &ValtrenInterface::error, this, &EngineFront::error, Qt::DirectConnection);
}

void ValtrenEngineFront::setModel(const QString& modelPath, const TranslationSettings& settings) {
  engine_->setModel(modelPath, settings);
}

QString ValtrenEngineFront::modelPath() const { return engine_->modelPath(); }

void ValtrenEngineFront::translate(const QString& input) { engine_->translate(input); }
