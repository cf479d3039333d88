#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "repeated_json_key.h"

namespace {

TEST(RepeatedJsonKey, FoundOnlyWithinOneObject) {
  struct Case {
    QByteArray text;
    std::optional<std::string> key;
  } cases[] = {
      {R"({"a":1,"b":2})", {}},
      {R"({"a":1,"a":2})", "a"},
      {R"({"a":{"x":1},"a":[2]})", "a"},
      {R"({"b":{"a":[1],"a":[2]}})", "a"},  // in an inner object
      {R"([{"a":1},{"a":2}])", {}},         // sibling objects
      {R"({"a":{"a":1}})", {}},             // an object and its child
      {R"({"a":"b","c":"b"})", {}},         // equal values are not keys
      {R"(["a","a"])", {}},
      {R"({"a":["b",{"c":1,"b":2}],"b":3})", {}},
      {R"({"a":["x"],"z":{"x":1},"x":2})", {}},
      {R"({ "k" : 1 , "k" : 2 })", "k"},
      {R"({"a\"b":1,"a\"b":2})", "a\"b"},
      {R"({"a":1,"\u0061":2})", "a"},  // escapes name the same key as the character
      {R"({"a/":1,"a\/":2})", "a/"},
      {"{\"\xc3\xbc\":1,\"\\u00fc\":2}", "\xc3\xbc"},
      {"{\"\xf0\x9f\x98\x80\":1,\"\\ud83d\\ude00\":2}", "\xf0\x9f\x98\x80"},  // a surrogate pair
      {R"({"\ud83d":1,"\ud83d":2})", "\xed\xa0\xbd"},                         // a lone surrogate
      {R"({"\ud83d":1,"\ude00":2})", {}},
      {R"({"":1,"":2})", ""},
      {R"({"a":1,"b":{"c":[1,{"d":2,"d":3}]},"x")", "d"},  // before the text stops being JSON
      // Text that stops being JSON before a repeat is not read further.
      {R"({"a":1]"a":2})", {}},
      {R"({"a":"\q","a":2})", {}},
      {R"({"a":"open)", {}},
      {R"({"a":1,"a)", {}},
      {R"({"a":"\u12)", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(repeatedJsonKey(c.text), c.key) << c.text.toStdString();
  }
}

// Qt's reader refuses nesting deeper than 1024, before any object in it is finished.
TEST(RepeatedJsonKey, DeepOrLongTextIsScannedWithinBounds) {
  const QByteArray deep = QByteArray(1000, '[') + R"({"a":1,"a":2})" + QByteArray(1000, ']');
  EXPECT_EQ(repeatedJsonKey(deep), "a");
  EXPECT_EQ(repeatedJsonKey(QByteArray(5000000, '[')), std::nullopt);
  EXPECT_EQ(repeatedJsonKey(QByteArray(5000000, '{')), std::nullopt);
  const QByteArray many = "{" + QByteArray("\"k\":1,").repeated(200000) + "}";
  EXPECT_EQ(repeatedJsonKey(many), "k");
}

}  // namespace
