#include <gtest/gtest.h>

#include <QJsonDocument>
#include <sstream>

#include "native_message.h"
#include "test_support.h"

namespace {

std::string frame(std::int32_t length, const std::string& body) {
  std::string out(reinterpret_cast<const char*>(&length), 4);
  return out + body;
}

TEST(Framing, SizesBoundariesAndShortInput) {
  struct Case {
    std::string input;
    FrameStatus status;
    std::int32_t length;
  } cases[] = {
      {frame(2, "{}"), FrameStatus::Message, 2},
      {frame(0x9FFFFF, std::string(0x9FFFFF, ' ')), FrameStatus::Message, 0x9FFFFF},
      {frame(0, ""), FrameStatus::BadSize, 0},
      {frame(1, "x"), FrameStatus::BadSize, 1},
      {frame(0xA00000, std::string(16, ' ')), FrameStatus::BadSize, 0xA00000},
      {frame(-1, "{}"), FrameStatus::BadSize, -1},
      {frame(10, "{\"id\""), FrameStatus::ShortBody, 10},
      {std::string("\x05\x00", 2), FrameStatus::End, 0},
      {"", FrameStatus::End, 0},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    QByteArray body;
    std::int32_t length = 0;
    EXPECT_EQ(readFrame(in, body, length), c.status) << c.length;
    if (c.status != FrameStatus::End) {
      EXPECT_EQ(length, c.length);
    }
    if (c.status == FrameStatus::Message) {
      EXPECT_EQ(body.size(), c.length);
    }
  }
  EXPECT_EQ(framingFailureText(FrameStatus::ShortBody, 10),
            "Error while reading input message of length 10. Shutting down.");
  EXPECT_EQ(framingFailureText(FrameStatus::BadSize, 0), "Invalid message size. Shutting down.");
}

TEST(Framing, ConsecutiveMessagesKeepTheirBoundaries) {
  std::istringstream in(frame(2, "{}") + frame(3, "[1]") + frame(2, "{"));
  QByteArray body;
  std::int32_t length = 0;
  ASSERT_EQ(readFrame(in, body, length), FrameStatus::Message);
  EXPECT_EQ(body, "{}");
  ASSERT_EQ(readFrame(in, body, length), FrameStatus::Message);
  EXPECT_EQ(body, "[1]");
  EXPECT_EQ(readFrame(in, body, length), FrameStatus::ShortBody);
}

// What the parser makes of a message: the kind, the id and the error text or a field.
TEST(Parsing, EveryCheckInOrder) {
  const QString bothForms = "either the data fields src and trg, or the field model has to be specified";
  struct Case {
    const char* body;
    int index;  // variant alternative
    int id;
    QString error;
  } cases[] = {
      {"{}", 3, -1, "ID field in message cannot be null!"},
      {"not json at all", 3, -1, "ID field in message cannot be null!"},
      {"[1,2]", 3, -1, "ID field in message cannot be null!"},
      {R"({"id":null,"command":"ListModels","data":{}})", 3, -1, "ID field in message cannot be null!"},
      {R"({"id":2.5,"command":"ListModels","data":{}})", 3, -1, "ID field in message must be a 32-bit integer!"},
      {R"({"id":"7","command":"ListModels","data":{}})", 3, -1, "ID field in message must be a 32-bit integer!"},
      {R"({"id":4294967296,"command":"ListModels","data":{}})", 3, -1,
       "ID field in message must be a 32-bit integer!"},
      {R"({"id":-3})", 3, -3, "command field in message cannot be null!"},
      {R"({"id":1,"command":"translate","data":{}})", 3, 1,
       "Unrecognised message command: translate AvailableCommands: Translate ListModels DownloadModel"},
      {R"({"id":1,"command":5,"data":{}})", 3, 1,
       "Unrecognised message command:  AvailableCommands: Translate ListModels DownloadModel"},
      {R"({"id":1,"command":"Translate"})", 3, 1, "data field in message cannot be null!"},
      {R"({"id":1,"command":"Translate","data":{"model":"m"}})", 3, 1, "data field key text cannot be null!"},
      {R"({"id":1,"command":"Translate","data":{"text":"a","src":"en","trg":"de","model":"m"}})", 3, 1, bothForms},
      {R"({"id":1,"command":"Translate","data":{"text":"a","src":"en"}})", 3, 1, bothForms},
      {R"({"id":1,"command":"Translate","data":{"text":"a","pivot":"p"}})", 3, 1, bothForms},
      {R"({"id":1,"command":"Translate","data":{"text":"a","model":"m"}})", 0, 1, {}},
      {R"({"id":1,"command":"Translate","data":{"text":"a","src":"en","trg":"de"}})", 0, 1, {}},
      {R"({"id":9,"command":"ListModels","data":7})", 1, 9, {}},
      {R"({"id":9,"command":"DownloadModel","data":{}})", 3, 9, "data field key modelID cannot be null!"},
      {R"({"id":9,"command":"DownloadModel","data":{"modelID":"x"},"extra":1})", 2, 9, {}},
  };
  for (const Case& c : cases) {
    const ParsedRequest parsed = parseJsonInput(c.body);
    ASSERT_EQ(int(parsed.index()), c.index) << c.body;
    EXPECT_EQ(std::visit([](const auto& r) { return r.id; }, parsed), c.id) << c.body;
    if (const auto* bad = std::get_if<MalformedRequest>(&parsed)) {
      EXPECT_EQ(bad->error, c.error) << c.body;
    }
  }
}

TEST(Parsing, FieldsAndTheirLenientReadings) {
  const auto t = std::get<TranslationRequest>(parseJsonInput(
      R"({"id":3,"command":"Translate","data":{"text":5,"model":"m","pivot":"p","html":"true","quality":true,"alignments":true}})"));
  EXPECT_EQ(t.text, "");
  EXPECT_EQ(t.model, "m");
  EXPECT_EQ(t.pivot, "p");
  EXPECT_FALSE(t.html);
  EXPECT_TRUE(t.quality);
  EXPECT_TRUE(t.alignments);
  EXPECT_TRUE(t.command.isEmpty());
  EXPECT_TRUE(std::get<TranslationRequest>(
                  parseJsonInput(R"({"id":3,"command":"Translate","data":{"text":"<b>x</b>","model":"m","html":true}})"))
                  .html);
  EXPECT_FALSE(std::get<ListRequest>(parseJsonInput(R"({"id":1,"command":"ListModels","data":{}})")).includeRemote);
  EXPECT_TRUE(std::get<ListRequest>(parseJsonInput(R"({"id":1,"command":"ListModels","data":{"includeRemote":true}})"))
                  .includeRemote);
  EXPECT_EQ(std::get<DownloadRequest>(parseJsonInput(R"({"id":1,"command":"DownloadModel","data":{"modelID":"a1"}})"))
                .modelID,
            "a1");
}

TEST(Replies, FormsAndIds) {
  Request negative;
  negative.id = -3;
  EXPECT_EQ(QJsonDocument(errorReply(negative, "e")).toJson(QJsonDocument::Compact),
            R"({"error":"e","success":false})");
  EXPECT_EQ(QJsonDocument(successReply(negative, QJsonArray{})).toJson(QJsonDocument::Compact),
            R"({"data":[],"id":-3,"success":true})");
  Request zero;
  zero.id = 0;
  EXPECT_EQ(QJsonDocument(errorReply(zero, "e")).toJson(QJsonDocument::Compact), R"({"error":"e","id":0,"success":false})");
  EXPECT_EQ(QJsonDocument(updateReply(zero, {{"read", qint64(1) << 40}})).toJson(QJsonDocument::Compact),
            R"({"data":{"read":1099511627776},"id":0,"update":true})");
}

TEST(Replies, ModelObject) {
  Model m;
  m.shortName = "en-de-tiny";
  m.modelName = "English-German";
  m.src = "English";
  m.trg = "German";
  m.srcTags = {{"en", "English"}};
  m.trgTag = "de";
  m.type = "tiny";
  m.repositoryUrl = "a";  // hash 97
  QJsonObject o = modelToJson(m);
  EXPECT_EQ(o.value("id").toString(), "en-de-tiny97");
  EXPECT_FALSE(o.value("local").toBool());
  m.path = "/x";
  o = modelToJson(m);
  EXPECT_TRUE(o.value("local").toBool());
  EXPECT_EQ(QJsonDocument(o).toJson(QJsonDocument::Compact),
            R"({"id":"en-de-tiny97","local":true,"modelName":"English-German","repositoryUrl":"a",)"
            R"("shortname":"en-de-tiny","src":"English","srcTags":{"en":"English"},"trg":"German","trgTag":"de",)"
            R"("type":"tiny"})");
}

}  // namespace
