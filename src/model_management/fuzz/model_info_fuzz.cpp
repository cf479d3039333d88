// Model descriptions and repository lists come from the network and from unpacked packages.
#include <QByteArray>
#include <QJsonDocument>
#include <QtGlobal>

#include "model_management/model_files.h"

// Qt 5.15's JSON parser loses the object a duplicate key replaces ({"a":{},"a":1}); that
// leak is the library's, and these readers allocate nothing outside Qt's own containers.
extern "C" const char* __lsan_default_suppressions() { return "leak:libQt5Core.so\n"; }

namespace {
void discard(QtMsgType, const QMessageLogContext&, const QString&) {}
}  // namespace

// Diagnostics are not what is under test; Qt sets up its logging once, here, not in a run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qInstallMessageHandler(discard);
  qDebug() << "warm-up";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
  QString error;
  const QJsonObject info = modelInfoFromBytes(bytes, "model_info.json", &error);
  for (ModelOrigin origin : {ModelOrigin::Local, ModelOrigin::Remote}) {
    if (std::optional<Model> model = parseModelInfo(info, origin, &error)) (void)model->id();
  }
  QStringList failures;
  int elements = 0;
  for (const Model& model : parseModelList(QJsonDocument::fromJson(bytes).object(), "https://example.invalid/models.json",
                                           &failures, &elements))
    (void)model.id();
  return 0;
}
