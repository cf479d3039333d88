/*
 * Tests the message layer inside the test process, with strings in place of pipes. The path is the
 * one a message takes: readFrame cuts a body out of a stream, parseJsonInput turns it into one of
 * four request types, and successReply, errorReply or updateReply builds an object that replyFrame
 * encodes behind its length. The Framing, Parsing and Replies tests cover these stages in that
 * order, largely with tables of input and expected result. Many rows pin exact limits and error
 * texts, so a change of wording or of a limit in the layer has to be made here as well.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <cstring>
#include <optional>
#include <sstream>

#include "files/tests/test_support.h"
#include "native_message.h"

namespace {

// Copies the length in the machine's own byte order, as native messaging prescribes. It is passed
// separately from the body so that a test can announce a size the body does not have.
std::string frame(std::int32_t length, const std::string& body) {
  std::string out(reinterpret_cast<const char*>(&length), 4);
  return out + body;
}

TEST(Framing, SizesBoundariesAndShortInput) {
  // The accepted sizes run up to 0x9FFFFF; 0, 1, negative sizes and 0xA00000 are refused. The size
  // is judged before the body is read: the 0xA00000 row supplies only 16 bytes and is still
  // BadSize, not ShortBody. Fewer than four bytes of prefix count as the end of the input, the
  // same as none at all.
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
    // At the end of the input there is no complete prefix, so there is no length to compare. For a
    // refused size or a short body the announced length is still reported, because the error text
    // quotes it.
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
  // The third frame announces two bytes and has one. The two before it must come out whole, which
  // shows that each read stops exactly at the end of its own frame.
  std::istringstream in(frame(2, "{}") + frame(3, "[1]") + frame(2, "{"));
  QByteArray body;
  std::int32_t length = 0;
  ASSERT_EQ(readFrame(in, body, length), FrameStatus::Message);
  EXPECT_EQ(body, "{}");
  ASSERT_EQ(readFrame(in, body, length), FrameStatus::Message);
  EXPECT_EQ(body, "[1]");
  EXPECT_EQ(readFrame(in, body, length), FrameStatus::ShortBody);
}

// What the parser makes of a message: the kind, the id (none: -1 without an "id" in the error
// reply) and the start of the error text.
TEST(Parsing, EveryCheckInOrder) {
  const QString bothForms = "either the data fields src and trg, or the field model has to be specified";
  // Far longer than what is echoed, to show that the error quotes only the first 64 letters of an
  // unknown command.
  const QByteArray longCommand = R"({"id":1,"command":")" + QByteArray(100000, 'c') + R"(","data":{}})";
  // Rows with several faults fix the order of the checks. {"id":-3} lacks both command and data,
  // and the complaint is about the command. The id is examined first, so errors found after it can
  // carry it, while a wrong id gives a reply without one. Null counts as absent: a null id "cannot
  // be null", and a null html is accepted.
  struct Case {
    // Bytes and not a QString, since some rows are deliberately not UTF-8. The row with a NUL byte
    // passes its length, because the literal would otherwise end at that byte.
    QByteArray body;
    // 0 is a translation, 1 a listing, 2 a download and 3 a malformed message, following the order
    // of the types in ParsedRequest. Reordering that variant breaks these numbers.
    int index;  // variant alternative
    // Empty when the message gave no usable id, which is different from an id of 0.
    std::optional<int> id;
    // Only the beginning has to match, since some texts go on with details of the parser or the
    // list of commands. Empty for requests that are accepted.
    QString error;
  } cases[] = {
      {"{}", 3, {}, "ID field in message cannot be null!"},
      {"not json at all", 3, {}, "invalid JSON: "},
      {R"({"id":1,"command":"ListModels","data":{})", 3, {}, "invalid JSON: "},
      {"[1,2]", 3, {}, "invalid JSON: the message is not an object"},
      {"\"text\"", 3, {}, "invalid JSON: "},
      {R"({"id":null,"command":"ListModels","data":{}})", 3, {}, "ID field in message cannot be null!"},
      {R"({"id":2.5,"command":"ListModels","data":{}})", 3, {}, "ID field in message must be a 32-bit integer!"},
      {R"({"id":"7","command":"ListModels","data":{}})", 3, {}, "ID field in message must be a 32-bit integer!"},
      {R"({"id":4294967296,"command":"ListModels","data":{}})", 3, {},
       "ID field in message must be a 32-bit integer!"},
      {R"({"id":-3})", 3, -3, "command field in message cannot be null!"},
      {R"({"id":1,"command":"translate","data":{}})", 3, 1,
       "Unrecognised message command: translate AvailableCommands: Translate ListModels DownloadModel"},
      {R"({"id":1,"command":5,"data":{}})", 3, 1, "command field in message must be a string!"},
      {longCommand, 3, 1, "Unrecognised message command: " + QString(64, 'c') + "... AvailableCommands: "},
      {R"({"id":1,"command":"Translate"})", 3, 1, "data field in message cannot be null!"},
      {R"({"id":9,"command":"ListModels","data":7})", 3, 9, "data field in message must be an object!"},
      {R"({"id":9,"command":"ListModels","data":[]})", 3, 9, "data field in message must be an object!"},
      {R"({"id":1,"command":"Translate","data":{"model":"m"}})", 3, 1, "data field key text cannot be null!"},
      {R"({"id":1,"command":"Translate","data":{"text":42,"model":"m"}})", 3, 1,
       "data field key text must be a string!"},
      {R"({"id":1,"command":"Translate","data":{"text":"a","model":["m"]}})", 3, 1,
       "data field key model must be a string!"},
      {R"({"id":1,"command":"Translate","data":{"text":"a","src":"en","trg":1}})", 3, 1,
       "data field key trg must be a string!"},
      {R"({"id":1,"command":"Translate","data":{"text":"a","model":"m","pivot":{}}})", 3, 1,
       "data field key pivot must be a string!"},
      {R"({"id":1,"command":"Translate","data":{"text":"a","model":"m","html":"yes"}})", 3, 1,
       "data field key html must be true or false!"},
      {R"({"id":1,"command":"Translate","data":{"text":"a","model":"m","quality":1}})", 3, 1,
       "data field key quality must be true or false!"},
      {R"({"id":1,"command":"Translate","data":{"text":"a","model":"m","alignments":"false"}})", 3, 1,
       "data field key alignments must be true or false!"},
      {R"({"id":1,"command":"Translate","data":{"text":"a","src":"en","trg":"de","model":"m"}})", 3, 1, bothForms},
      {R"({"id":1,"command":"Translate","data":{"text":"a","src":"en"}})", 3, 1, bothForms},
      {R"({"id":1,"command":"Translate","data":{"text":"a","pivot":"p"}})", 3, 1, bothForms},
      {R"({"id":1,"command":"Translate","data":{"text":"a","model":"m"}})", 0, 1, {}},
      {R"({"id":1,"command":"Translate","data":{"text":"a","src":"en","trg":"de","html":null}})", 0, 1, {}},
      {R"({"id":9,"command":"ListModels","data":{"includeRemote":"true"}})", 3, 9,
       "data field key includeRemote must be true or false!"},
      {R"({"id":9,"command":"ListModels","data":{}})", 1, 9, {}},
      {R"({"id":9,"command":"DownloadModel","data":{}})", 3, 9, "data field key modelID cannot be null!"},
      {R"({"id":9,"command":"DownloadModel","data":{"modelID":3}})", 3, 9, "data field key modelID must be a string!"},
      {R"({"id":9,"command":"DownloadModel","data":{"modelID":"x"},"extra":1})", 2, 9, {}},
      // Bytes that are not UTF-8, inside a string and outside one; the id is still read where it can be.
      {"{\"id\":4,\"command\":\"Translate\",\"data\":{\"text\":\"a\xff\",\"model\":\"m\"}}", 3, 4,
       "invalid UTF-8 in message"},
      {"{\"id\":5,\"command\":\"Translate\",\"data\":{\"text\":\"\xed\xa0\x80\",\"model\":\"m\"}}", 3, 5,
       "invalid UTF-8 in message"},  // a surrogate
      {"{\"id\":6,\"command\":\"Translate\",\"data\":{\"text\":\"\xc0\xaf\",\"model\":\"m\"}}", 3, 6,
       "invalid UTF-8 in message"},  // an overlong '/'
      {"{\"id\":\xe2\x82,\"command\":\"ListModels\",\"data\":{}}", 3, {}, "invalid UTF-8 in message"},
      {QByteArray("{\"a\":\"\0\",\"id\":8,\"command\":\"ListModels\",\"data\":{\"x\":\"\xff\"}}", 56), 3, 8,
       "invalid UTF-8 in message"},  // a NUL byte before the id
      {"{\"id\":7,\"command\":\"Translate\",\"data\":{\"text\":\"\xf0\x9f\x98\x80 \xc3\xbc\",\"model\":\"m\"}}", 0, 7,
       {}},
      // A repeated key: which value counts would be a guess, so not even the id is read.
      {R"({"id":1,"command":"ListModels","data":{"a":[1]},"data":{}})", 3, {},
       "invalid JSON: an object repeats the key \"data\""},
      {R"({"id":1,"command":"Translate","data":{"text":"a","model":"m","\u006dodel":"n"}})", 3, {},
       "invalid JSON: an object repeats the key \"model\""},
      {"{\"id\":1,\"id\":2,\"command\":\"ListModels\",\"data\":{\"x\":\"\xff\"}}", 3, {},
       "invalid UTF-8 in message"},
      {"{\"id\":1,\"command\":\"ListModels\",\"data\":{},\"" + QByteArray(1000, 'k') + "\":1,\"" +
           QByteArray(1000, 'k') + "\":2}",
       3, {}, "invalid JSON: an object repeats the key \"" + QString(64, 'k') + "...\""},
  };
  for (const Case& c : cases) {
    // Shortened because one body holds 100000 letters, which would flood the output of a failure.
    const std::string name = c.body.left(120).toStdString();
    const ParsedRequest parsed = parseJsonInput(c.body);
    ASSERT_EQ(int(parsed.index()), c.index) << name;
    // Copies the Request part out of whichever type was parsed, so that the id can be checked in
    // one place for accepted and malformed messages alike.
    const Request request = std::visit([](const auto& r) { return Request(r); }, parsed);
    EXPECT_EQ(request.hasId, c.id.has_value()) << name;
    if (c.id) {
      EXPECT_EQ(request.id, *c.id) << name;
    }
    if (const auto* bad = std::get_if<MalformedRequest>(&parsed)) {
      EXPECT_TRUE(bad->error.startsWith(c.error)) << name << " gives " << bad->error.toStdString();
      // However long the command or key in the message, the error stays short, because quoted text
      // is cut.
      EXPECT_LT(bad->error.size(), 300) << name;
    }
  }
}

TEST(Parsing, Fields) {
  // Uses the form that names a model, with every optional field given, so a mix-up between the
  // three switches shows: quality is false and the other two are true.
  const auto t = std::get<TranslationRequest>(parseJsonInput(
      R"({"id":3,"command":"Translate","data":{"text":"<b>x</b>","model":"m","pivot":"p","html":true,"quality":false,"alignments":true}})"));
  EXPECT_EQ(t.text, "<b>x</b>");
  EXPECT_EQ(t.model, "m");
  EXPECT_EQ(t.pivot, "p");
  EXPECT_TRUE(t.html);
  EXPECT_FALSE(t.quality);
  EXPECT_TRUE(t.alignments);
  EXPECT_TRUE(t.command.isEmpty());
  // The null model counts as not given. If it counted as present, the message would mix both forms
  // and be refused. The two bytes C3 BC must arrive as the single character U+00FC.
  const auto u = std::get<TranslationRequest>(parseJsonInput(
      "{\"id\":3,\"command\":\"Translate\",\"data\":{\"text\":\"\xc3\xbc\",\"src\":\"en\",\"trg\":\"de\",\"model\":null}}"));
  EXPECT_EQ(u.text, QString(QChar(0xFC)));
  // A switch that is left out is off; the same holds for includeRemote in the next check.
  EXPECT_FALSE(u.html);
  EXPECT_FALSE(std::get<ListRequest>(parseJsonInput(R"({"id":1,"command":"ListModels","data":{}})")).includeRemote);
  EXPECT_TRUE(std::get<ListRequest>(parseJsonInput(R"({"id":1,"command":"ListModels","data":{"includeRemote":true}})"))
                  .includeRemote);
  EXPECT_EQ(std::get<DownloadRequest>(parseJsonInput(R"({"id":1,"command":"DownloadModel","data":{"modelID":"a1"}})"))
                .modelID,
            "a1");
}

// Every reply names the id it answers, negative or not; only a message without one gets none.
TEST(Replies, FormsAndIds) {
  // Only the id is set. The reply names it all the same, so a Request counts as having an id
  // unless the parser says otherwise.
  Request negative;
  negative.id = -3;
  // Qt writes object keys in sorted order, so the whole reply can be compared as one string.
  EXPECT_EQ(QJsonDocument(errorReply(negative, "e")).toJson(QJsonDocument::Compact),
            R"({"error":"e","id":-3,"success":false})");
  EXPECT_EQ(QJsonDocument(successReply(negative, QJsonArray{})).toJson(QJsonDocument::Compact),
            R"({"data":[],"id":-3,"success":true})");
  const auto none = std::get<MalformedRequest>(parseJsonInput("{}"));
  EXPECT_EQ(QJsonDocument(errorReply(none, none.error)).toJson(QJsonDocument::Compact),
            R"({"error":"ID field in message cannot be null!","success":false})");
  // Zero is an ordinary id and must not be taken for a missing one.
  Request zero;
  zero.id = 0;
  EXPECT_EQ(QJsonDocument(errorReply(zero, "e")).toJson(QJsonDocument::Compact), R"({"error":"e","id":0,"success":false})");
  // Byte counts beyond 32 bits must come out in full digits: 1 << 40 is 1099511627776, with no
  // exponent and no wrapping.
  EXPECT_EQ(QJsonDocument(updateReply(zero, {{"read", qint64(1) << 40}})).toJson(QJsonDocument::Compact),
            R"({"data":{"read":1099511627776},"id":0,"update":true})");
}

// The frame's prefix is its body's length, and no frame is larger than the browser takes.
TEST(Replies, FramesStayWithinTheLimit) {
  Request r;
  r.id = 12;
  // 1100000 letters, more than a single reply may hold.
  const QString big(1100 * 1000, 'w');
  // A success that is too large turns into an error stating its size, and an error that is too
  // large is shortened but keeps its beginning. The last row has only 300000 characters, but each
  // is written as six bytes, 1800000 in all, so the limit has to be applied to the encoded reply
  // and not to the text.
  struct Case {
    QJsonObject reply;
    bool success;
    QString error;  // the start of it
  } cases[] = {
      {successReply(r, QJsonObject{{"target", QJsonObject{{"text", "ok"}}}}), true, {}},
      {successReply(r, QJsonObject{{"target", QJsonObject{{"text", big}}}}), false,
       "The reply of 1100"},
      {errorReply(r, "Unrecognised message command: " + big), false, "Unrecognised message command: www"},
      {errorReply(r, QString(300000, QChar(0x1))), false, QString(10, QChar(0x1))},  // six bytes each, escaped
  };
  for (const Case& c : cases) {
    const QByteArray frame = replyFrame(c.reply);
    // Guards the copy below, which reads four bytes from the start of the frame.
    ASSERT_GE(frame.size(), 4);
    quint32 length = 0;
    std::memcpy(&length, frame.constData(), 4);
    // The prefix counts the body alone, without its own four bytes.
    EXPECT_EQ(qint64(length), frame.size() - 4);
    EXPECT_LE(qint64(length), kMaxReplySize);
    QJsonParseError error;
    const QJsonObject reply = QJsonDocument::fromJson(frame.mid(4), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError);
    // Whatever is done to the text to make it fit, the id must survive, or the browser could not
    // tell which request failed.
    EXPECT_EQ(reply.value("id").toInt(-1), 12);
    EXPECT_EQ(reply.value("success").toBool(), c.success);
    if (!c.success) {
      EXPECT_TRUE(reply.value("error").toString().startsWith(c.error)) << reply.value("error").toString().left(80).toStdString();
    }
  }
}

// What a strict JSON reader asks of a reply beyond what Qt's reads: UTF-8 that decodes unchanged,
// and no \u escape of half a surrogate pair without its other half. Empty when the body passes.
std::string strictnessFault(const QByteArray& body) {
  // Decoding replaces invalid bytes with U+FFFD, which encodes to different bytes, so a body with
  // such bytes does not survive the round trip.
  if (QString::fromUtf8(body).toUtf8() != body) return "not UTF-8";
  for (int i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') continue;
    ++i;  // the escaped character, so that an escaped backslash is passed whole
    if (i >= body.size() || body[i] != 'u') continue;
    // At this point i is on the letter u and the four digits follow it. Digits that do not parse
    // give 0, which is no surrogate.
    const int unit = body.mid(i + 1, 4).toInt(nullptr, 16);
    // A low half that belongs to a pair is skipped together with its high half below, so one that
    // is met here stands alone.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return "a lone low surrogate at byte " + std::to_string(i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // The second escape has its backslash at i + 5, its u at i + 6 and its digits from i + 7.
      // Near the end of the body mid returns fewer bytes, so a pair that is broken off fails the
      // test as well.
      const int next = body.mid(i + 7, 4).toInt(nullptr, 16);
      if (body.mid(i + 5, 2) != "\\u" || next < 0xDC00 || next > 0xDFFF)
        return "a lone high surrogate at byte " + std::to_string(i);
      i += 6;
    }
    i += 4;
  }
  return {};
}

// Text of the message named in a reply is cut to 64 UTF-16 units, never through a character.
TEST(Replies, EchoedTextIsCutAtAWholeCharacter) {
  // Tries the checker itself first, since the cases below prove nothing if it lets everything
  // pass. The third text has an escaped backslash followed by the letters ud83d, which is not an
  // escape, and then a real pair.
  ASSERT_NE(strictnessFault(R"({"error": "a\ud83d"})"), "");
  ASSERT_NE(strictnessFault(R"({"error": "\ude00a"})"), "");
  ASSERT_EQ(strictnessFault(R"({"error": "\\ud83d \ud83d\ude00"})"), "");

  const QByteArray emoji = "\xf0\x9f\x98\x80";  // U+1F600: two UTF-16 units
  const QString shownEmoji = QString::fromUtf8(emoji);
  const QString commands = " AvailableCommands: Translate ListModels DownloadModel";
  const QString unknown = "Unrecognised message command: ";
  auto command = [](const QByteArray& text) { return R"({"id":1,"command":")" + text + R"(","data":{}})"; };
  // An object with the same key twice, which is refused with an error quoting the key. The key
  // goes through the same cut as a command.
  auto repeated = [](const QByteArray& key) { return "{\"" + key + "\":1,\"" + key + "\":2}"; };
  // The limit falls at different places in an emoji. 62 letters and an emoji are exactly 64 units
  // and stay whole, without dots. 63 letters and an emoji are 65, and a cut at 64 would split the
  // pair, so 63 letters remain. With one letter in front, 31 emoji make 63 units and the 32nd no
  // longer fits. A surrogate half escaped on its own is shown as U+FFFD.
  struct Case {
    const char* what;
    QByteArray message;
    QString error;
  } cases[] = {
      {"63 letters and an emoji", command(QByteArray(63, 'a') + emoji), unknown + QString(63, 'a') + "..." + commands},
      {"62 letters and an emoji", command(QByteArray(62, 'a') + emoji),
       unknown + QString(62, 'a') + shownEmoji + commands},
      {"64 letters", command(QByteArray(64, 'a')), unknown + QString(64, 'a') + commands},
      {"65 letters", command(QByteArray(65, 'a')), unknown + QString(64, 'a') + "..." + commands},
      {"emoji only", command(emoji.repeated(40)), unknown + shownEmoji.repeated(32) + "..." + commands},
      {"a letter, then emoji", command("a" + emoji.repeated(40)),
       unknown + "a" + shownEmoji.repeated(31) + "..." + commands},
      {"a high half escaped alone", command(R"(\ud83d)"), unknown + QChar(0xFFFD) + commands},
      {"a low half escaped alone", command(R"(x\ude00y)"), unknown + "x" + QChar(0xFFFD) + "y" + commands},
      {"a pair escaped", command(R"(\ud83d\ude00)"), unknown + shownEmoji + commands},
      {"a repeated key of 63 letters and an emoji", repeated(QByteArray(63, 'k') + emoji),
       "invalid JSON: an object repeats the key \"" + QString(63, 'k') + "...\""},
      {"a repeated key of emoji only", repeated(emoji.repeated(33)),
       "invalid JSON: an object repeats the key \"" + shownEmoji.repeated(32) + "...\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ParsedRequest parsed = parseJsonInput(c.message);
    ASSERT_EQ(parsed.index(), 3u);
    const auto& bad = std::get<MalformedRequest>(parsed);
    EXPECT_EQ(bad.error, c.error);
    // Checks the encoded reply besides the text, because a split pair would only do harm once it
    // is written out as JSON. The first four bytes are the length prefix.
    EXPECT_EQ(strictnessFault(replyFrame(errorReply(bad, bad.error)).mid(4)), "");
  }

  // An error too large for the browser keeps its first 1000 units, here one fewer.
  Request r;
  r.id = 1;
  // Unit 1000 would be the first half of an emoji, so the cut moves back to the 999 letters. The
  // 600000 emoji take four bytes each in UTF-8, 2400000 in all, which pushes the error over the
  // limit.
  const QByteArray frame = replyFrame(errorReply(r, QString(999, 'e') + shownEmoji.repeated(600000)));
  EXPECT_EQ(strictnessFault(frame.mid(4)), "");
  EXPECT_EQ(QJsonDocument::fromJson(frame.mid(4)).object().value("error").toString(), QString(999, 'e') + "...");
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
  // The id is the short name with the hash of the repository URL appended, here 97.
  EXPECT_EQ(o.value("id").toString(), "en-de-tiny97");
  EXPECT_FALSE(o.value("local").toBool());
  // Setting the path is the only change, so local in the reply depends on whether the model has a
  // folder.
  m.path = "/x";
  o = modelToJson(m);
  EXPECT_TRUE(o.value("local").toBool());
  // Pins the complete set of keys and their spelling, such as "shortname" without a capital
  // although the field is shortName. The path itself is not sent; the browser only learns that the
  // model is local.
  EXPECT_EQ(QJsonDocument(o).toJson(QJsonDocument::Compact),
            R"({"id":"en-de-tiny97","local":true,"modelName":"English-German","repositoryUrl":"a",)"
            R"("shortname":"en-de-tiny","src":"English","srcTags":{"en":"English"},"trg":"German","trgTag":"de",)"
            R"("type":"tiny"})");
}

}  // namespace
