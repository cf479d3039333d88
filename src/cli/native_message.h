#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <cstdint>
#include <istream>
#include <variant>

#include "model_management/model.h"

// The records of one browser message. Every one starts with the request id.
struct Request {
  int id = -1;
  bool hasId = true;  // false when the message had no usable id: its error reply then carries none
};

struct TranslationRequest : Request {
  QString src, trg, model, pivot, text, command;
  bool html = false, quality = false, alignments = false;
};

struct ListRequest : Request {
  bool includeRemote = false;
};

struct DownloadRequest : Request {
  QString modelID;
};

struct MalformedRequest : Request {
  QString error;
};

using ParsedRequest = std::variant<TranslationRequest, ListRequest, DownloadRequest, MalformedRequest>;

Q_DECLARE_METATYPE(Request)
Q_DECLARE_METATYPE(DownloadRequest)
void registerNativeMessageTypes();

// Browsers send at most this much in one message; shorter than 2 bytes cannot be JSON.
constexpr std::int32_t kMinMessageSize = 2;
constexpr std::int32_t kMaxMessageSize = 0x9FFFFF;
// The Chromium family refuses larger messages from a host and drops the connection.
constexpr qint64 kMaxReplySize = 1024 * 1024;

enum class FrameStatus { Message, End, BadSize, ShortBody };

// Reads one length-prefixed message. End: input ended at a boundary or inside the prefix.
// On BadSize and ShortBody `length` holds the announced size.
FrameStatus readFrame(std::istream& in, QByteArray& body, std::int32_t& length);
// The line the host writes to standard error for a framing failure.
QString framingFailureText(FrameStatus status, std::int32_t length);

// Never throws; every message it cannot use becomes a MalformedRequest.
ParsedRequest parseJsonInput(const QByteArray& input);

QJsonObject successReply(const Request& request, const QJsonValue& data);
QJsonObject errorReply(const Request& request, const QString& error);
QJsonObject updateReply(const Request& request, const QJsonObject& data);

// The frame written for a reply: native-order length, then the indented JSON. A reply larger
// than kMaxReplySize is never sent, since the browser would drop the connection with it: a
// success becomes an error reply naming its size, an error keeps only the start of its text.
QByteArray replyFrame(const QJsonObject& reply);

QJsonObject modelToJson(const Model& model);
