#include "native_message.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QStringList>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "repeated_json_key.h"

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

MalformedRequest malformed(int id, const QString& error) {
  MalformedRequest r;
  r.id = id;
  r.error = error;
  return r;
}

MalformedRequest withoutId(const QString& error) {
  MalformedRequest r = malformed(-1, error);
  r.hasId = false;
  return r;
}

const char* const kCommands[] = {"Translate", "ListModels", "DownloadModel"};
// An unknown command or a repeated key is named in the reply, but only this much of it: the
// reply must stay small.
constexpr int kEchoedLength = 64;

// At most `length` UTF-16 units from the start of `text`, cut before a surrogate pair rather
// than through it. A half pair the sender escaped on its own becomes U+FFFD: strict JSON readers,
// the browsers' among them, refuse a reply that holds one.
QString wholeCharacters(const QString& text, int length) {
  QString kept;
  for (int i = 0; i < text.size(); ++i) {
    const bool pair = text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
    if (kept.size() + (pair ? 2 : 1) > length) break;
    if (pair) {
      kept += text[i];
      kept += text[++i];
    } else {
      kept += text[i].isSurrogate() ? QChar(QChar::ReplacementCharacter) : text[i];
    }
  }
  return kept;
}

QString echoed(const QString& text) {
  return wholeCharacters(text, kEchoedLength) + (text.size() > kEchoedLength ? "..." : "");
}

// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const QByteArray& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
  const int n = bytes.size();
  for (int i = 0; i < n;) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int length = 0;
    unsigned code = 0, least = 0;
    if ((c & 0xE0) == 0xC0) length = 2, code = c & 0x1F, least = 0x80;
    else if ((c & 0xF0) == 0xE0) length = 3, code = c & 0x0F, least = 0x800;
    else if ((c & 0xF8) == 0xF0) length = 4, code = c & 0x07, least = 0x10000;
    else return false;
    if (n - i < length) return false;
    for (int k = 1; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i + k] & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// The id of a message, when it has one that is a whole 32-bit number.
std::optional<int> readId(const QJsonObject& message) {
  const QJsonValue value = message.value("id");
  if (!value.isDouble()) return std::nullopt;
  const double number = value.toDouble();
  if (std::floor(number) != number || number < std::numeric_limits<int>::min() ||
      number > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(number);
}

// Optional fields: absent or null take the default, any other type is refused by name.
std::optional<QString> readText(const QJsonObject& data, const char* key, QString* out) {
  if (absent(data, key)) return std::nullopt;
  const QJsonValue value = data.value(key);
  if (!value.isString()) return QString("data field key %1 must be a string!").arg(key);
  *out = value.toString();
  return std::nullopt;
}

std::optional<QString> readFlag(const QJsonObject& data, const char* key, bool* out) {
  if (absent(data, key)) return std::nullopt;
  const QJsonValue value = data.value(key);
  if (!value.isBool()) return QString("data field key %1 must be true or false!").arg(key);
  *out = value.toBool();
  return std::nullopt;
}
}  // namespace

ParsedRequest parseJsonInput(const QByteArray& input) {
  if (!isValidUtf8(input)) {
    // The id is read from the message with the bad bytes replaced, so the reply can still be matched.
    const QByteArray replaced = QString::fromUtf8(input.constData(), input.size()).toUtf8();
    const QJsonObject readable =
        repeatedJsonKey(replaced) ? QJsonObject() : QJsonDocument::fromJson(replaced).object();
    const std::optional<int> id = readId(readable);
    const QString error = "invalid UTF-8 in message";
    return id ? ParsedRequest(malformed(*id, error)) : ParsedRequest(withoutId(error));
  }
  // Which of two values would count is a guess, and Qt's reader leaks the one it drops when
  // that is an object or an array, so such a message never reaches it.
  if (const std::optional<std::string> key = repeatedJsonKey(input)) {
    return withoutId(
        QString("invalid JSON: an object repeats the key \"%1\"").arg(echoed(QString::fromStdString(*key))));
  }
  QJsonParseError parseError;
  const QJsonDocument document = QJsonDocument::fromJson(input, &parseError);
  if (parseError.error != QJsonParseError::NoError)
    return withoutId(QString("invalid JSON: %1 at byte %2").arg(parseError.errorString()).arg(parseError.offset));
  if (!document.isObject()) return withoutId("invalid JSON: the message is not an object");
  const QJsonObject message = document.object();

  if (absent(message, "id")) return withoutId("ID field in message cannot be null!");
  // A reply to an id the extension did not send could be matched to the wrong request, so an id
  // that is not a whole 32-bit number is refused instead of being read as 0.
  const std::optional<int> readable = readId(message);
  if (!readable) return withoutId("ID field in message must be a 32-bit integer!");
  const int id = *readable;

  if (absent(message, "command")) return malformed(id, "command field in message cannot be null!");
  if (!message.value("command").isString()) return malformed(id, "command field in message must be a string!");
  const QString command = message.value("command").toString();
  QStringList available;
  for (const char* name : kCommands) available << name;
  if (!available.contains(command)) {
    return malformed(id, QString("Unrecognised message command: %1 AvailableCommands: %2")
                             .arg(echoed(command), available.join(' ')));
  }

  if (absent(message, "data")) return malformed(id, "data field in message cannot be null!");
  if (!message.value("data").isObject()) return malformed(id, "data field in message must be an object!");
  const QJsonObject data = message.value("data").toObject();

  if (command == "Translate") {
    if (absent(data, "text")) return malformed(id, "data field key text cannot be null!");
    TranslationRequest r;
    r.id = id;
    for (const auto& [key, field] : {std::pair<const char*, QString*>{"text", &r.text},
                                     {"src", &r.src},
                                     {"trg", &r.trg},
                                     {"model", &r.model},
                                     {"pivot", &r.pivot}})
      if (auto error = readText(data, key, field)) return malformed(id, *error);
    for (const auto& [key, field] : {std::pair<const char*, bool*>{"html", &r.html},
                                     {"quality", &r.quality},
                                     {"alignments", &r.alignments}})
      if (auto error = readFlag(data, key, field)) return malformed(id, *error);
    const bool pairGiven = !r.src.isEmpty() && !r.trg.isEmpty();
    const bool modelGiven = !r.model.isEmpty();
    if (pairGiven == modelGiven)
      return malformed(id, "either the data fields src and trg, or the field model has to be specified");
    return r;
  }
  if (command == "ListModels") {
    ListRequest r;
    r.id = id;
    if (auto error = readFlag(data, "includeRemote", &r.includeRemote)) return malformed(id, *error);
    return r;
  }
  if (absent(data, "modelID")) return malformed(id, "data field key modelID cannot be null!");
  DownloadRequest r;
  r.id = id;
  if (auto error = readText(data, "modelID", &r.modelID)) return malformed(id, *error);
  return r;
}

QJsonObject successReply(const Request& request, const QJsonValue& data) {
  return {{"success", true}, {"id", request.id}, {"data", data}};
}

QJsonObject errorReply(const Request& request, const QString& error) {
  QJsonObject reply{{"success", false}, {"error", error}};
  if (request.hasId) reply.insert("id", request.id);
  return reply;
}

QJsonObject updateReply(const Request& request, const QJsonObject& data) {
  return {{"update", true}, {"id", request.id}, {"data", data}};
}

QByteArray replyFrame(const QJsonObject& reply) {
  QByteArray body = QJsonDocument(reply).toJson(QJsonDocument::Indented);
  if (body.size() > kMaxReplySize) {
    QJsonObject small{{"success", false}};
    if (reply.contains("id")) small.insert("id", reply.value("id"));
    if (reply.contains("error"))
      small.insert("error", wholeCharacters(reply.value("error").toString(), 1000) + "...");
    else
      small.insert("error", QString("The reply of %1 bytes is larger than the browser accepts (%2 bytes).")
                                .arg(body.size())
                                .arg(kMaxReplySize));
    body = QJsonDocument(small).toJson(QJsonDocument::Indented);
  }
  const auto size = static_cast<std::uint32_t>(body.size());
  return QByteArray(reinterpret_cast<const char*>(&size), sizeof size) + body;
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
