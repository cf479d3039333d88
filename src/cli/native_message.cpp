#include "native_message.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QStringList>
#include <cmath>
#include <cstring>
#include <limits>

void registerNativeMessageTypes() {
  qRegisterMetaType<Request>("Request");
  qRegisterMetaType<DownloadRequest>("DownloadRequest");
}

FrameStatus readFrame(std::istream& in, QByteArray& body, std::int32_t& length) {
  length = 0;
  char prefix[4];
  if (!in.read(prefix, sizeof prefix)) return FrameStatus::End;
  std::memcpy(&length, prefix, sizeof length);  // native byte order, as browsers write it
  if (length < kMinMessageSize || length > kMaxMessageSize) return FrameStatus::BadSize;
  body.resize(length);
  if (!in.read(body.data(), length)) return FrameStatus::ShortBody;
  return FrameStatus::Message;
}

QString framingFailureText(FrameStatus status, std::int32_t length) {
  if (status == FrameStatus::BadSize) return "Invalid message size. Shutting down.";
  if (status == FrameStatus::ShortBody)
    return QString("Error while reading input message of length %1. Shutting down.").arg(length);
  return {};
}

namespace {
bool absent(const QJsonObject& object, const char* key) {
  const QJsonValue value = object.value(key);
  return value.isUndefined() || value.isNull();
}

QString text(const QJsonObject& object, const char* key) { return object.value(key).toString(); }

bool flag(const QJsonObject& object, const char* key) { return object.value(key).toBool(false); }

MalformedRequest malformed(int id, const QString& error) {
  MalformedRequest r;
  r.id = id;
  r.error = error;
  return r;
}

const char* const kCommands[] = {"Translate", "ListModels", "DownloadModel"};
}  // namespace

ParsedRequest parseJsonInput(const QByteArray& input) {
  const QJsonObject message = QJsonDocument::fromJson(input).object();

  if (absent(message, "id")) return malformed(-1, "ID field in message cannot be null!");
  // A reply to an id the extension did not send could be matched to the wrong request, so an id
  // that is not a whole 32-bit number is refused instead of being read as 0.
  const QJsonValue idValue = message.value("id");
  const double number = idValue.toDouble(std::numeric_limits<double>::quiet_NaN());
  if (!idValue.isDouble() || std::floor(number) != number || number < std::numeric_limits<int>::min() ||
      number > std::numeric_limits<int>::max())
    return malformed(-1, "ID field in message must be a 32-bit integer!");
  const int id = static_cast<int>(number);

  if (absent(message, "command")) return malformed(id, "command field in message cannot be null!");
  const QString command = text(message, "command");
  QStringList available;
  for (const char* name : kCommands) available << name;
  if (!available.contains(command))
    return malformed(id, QString("Unrecognised message command: %1 AvailableCommands: %2")
                             .arg(command, available.join(' ')));

  if (absent(message, "data")) return malformed(id, "data field in message cannot be null!");
  const QJsonObject data = message.value("data").toObject();

  if (command == "Translate") {
    if (absent(data, "text")) return malformed(id, "data field key text cannot be null!");
    TranslationRequest r;
    r.id = id;
    r.text = text(data, "text");
    r.html = flag(data, "html");
    r.quality = flag(data, "quality");
    r.alignments = flag(data, "alignments");
    r.src = text(data, "src");
    r.trg = text(data, "trg");
    r.model = text(data, "model");
    r.pivot = text(data, "pivot");
    const bool pairGiven = !r.src.isEmpty() && !r.trg.isEmpty();
    const bool modelGiven = !r.model.isEmpty();
    if (pairGiven == modelGiven)
      return malformed(id, "either the data fields src and trg, or the field model has to be specified");
    return r;
  }
  if (command == "ListModels") {
    ListRequest r;
    r.id = id;
    r.includeRemote = flag(data, "includeRemote");
    return r;
  }
  if (absent(data, "modelID")) return malformed(id, "data field key modelID cannot be null!");
  DownloadRequest r;
  r.id = id;
  r.modelID = text(data, "modelID");
  return r;
}

QJsonObject successReply(const Request& request, const QJsonValue& data) {
  return {{"success", true}, {"id", request.id}, {"data", data}};
}

QJsonObject errorReply(const Request& request, const QString& error) {
  QJsonObject reply{{"success", false}, {"error", error}};
  if (request.id >= 0) reply.insert("id", request.id);
  return reply;
}

QJsonObject updateReply(const Request& request, const QJsonObject& data) {
  return {{"update", true}, {"id", request.id}, {"data", data}};
}

QJsonObject modelToJson(const Model& model) {
  return {{"id", model.id()},
          {"shortname", model.shortName},
          {"modelName", model.modelName},
          {"local", !model.path.isEmpty()},
          {"src", model.src},
          {"trg", model.trg},
          {"srcTags", QJsonObject::fromVariantMap(model.srcTags)},
          {"trgTag", model.trgTag},
          {"type", model.type},
          {"repositoryUrl", model.repositoryUrl}};
}
