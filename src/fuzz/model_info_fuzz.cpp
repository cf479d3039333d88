// Model descriptions and repository lists come from the network and from unpacked packages.
#include <QByteArray>
#include <QJsonDocument>

#include "model_files.h"

// Reads the same bytes first as one model description, then as a repository list. Results are
// dropped, since only a crash or a sanitizer report counts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
  QString error;
  const QJsonObject info = modelInfoFromBytes(bytes, "model_info.json", &error);
  // The same description is parsed under both origins, so one input exercises both.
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
