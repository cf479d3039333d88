/*
 * Writes small vocabulary files into a scratch folder, loads them and compares what comes out as
 * plain strings. describeLoad folds a finished vocabulary or an abort message into one text, so a
 * single table can mix lists that load with lists that are refused. Creation is checked through
 * the written YAML, which readMap reads back in file order, because the creating object itself
 * stays empty. Stderr is captured around loads and creates, and each capture has to end before the
 * next one starts, since gtest allows one stderr capturer at a time.
 */
#include "data/default_vocab.h"

#include "common/file_stream.h"
#include "common/tests/test_support.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <string>
#include <vector>
#include <spdlog/spdlog.h>

namespace valtren {
namespace {

using test::abortMessage;

class DefaultVocabTest : public test::ScratchFolderTest {
protected:
  // A static of the same name hides the base version, so the base set-up has to be called here
  // explicitly.
  static void SetUpTestSuite() {
    test::ScratchFolderTest::SetUpTestSuite();
    // spdlog keeps its loggers in a process-wide registry. The lookup keeps a second suite in the
    // same program from creating them again.
    if(!spdlog::get("general"))
      createDefaultLoggers();
  }

  // What loading gives: "n=<result> size=<size> eos=<id> unk=<id> [word,word,...]", or the abort.
  template <class V> std::string describeLoad(const std::string& name, std::size_t maxSize) {
    V vocab;
    std::string description;
    testing::internal::CaptureStderr();
    // The description is filled inside the callback, so it is complete only when load returns.
    // After an abort the message is returned in its place.
    std::string message = test::abortText([&] {
      // The returned count and size() can differ, which is why both are printed: five words loaded
      // with a limit of 10 give n=10 but size=5.
      std::size_t n = vocab.load(path(name), maxSize);
      description = "n=" + std::to_string(n) + " size=" + std::to_string(vocab.size())
                    + " eos=" + std::to_string(vocab.getEosId().toWordIndex())
                    + " unk=" + std::to_string(vocab.getUnkId().toWordIndex()) + " [";
      // Ids that no word holds print as nothing between two commas, so ids 0, 1 and 5 give
      // "</s>,<unk>,,,,x".
      for(std::size_t i = 0; i < vocab.size(); ++i)
        description += (i ? "," : "") + vocab[Word::fromWordIndex(i)];
      description += "]";
    });
    testing::internal::GetCapturedStderr();
    return message == "(no abort)" ? description : message;
  }

  // Keys of a written word list in file order, each with its id.
  std::vector<std::pair<std::string, unsigned>> readMap(const std::string& file) {
    // A vector of pairs keeps order and repeated keys, both of which a std::map would lose.
    std::vector<std::pair<std::string, unsigned>> entries;
    for(const auto& pair : YAML::LoadFile(file))
      entries.emplace_back(pair.first.as<std::string>(), pair.second.as<unsigned>());
    return entries;
  }
};

TEST_F(DefaultVocabTest, LoadingFollowsTheFileKindAndSettlesSpecialIds) {
  {
    // The stream is closed before the cases run, so that the compressed data is complete on disk
    // when the list is loaded.
    io::OutputFileStream gz(path("list.yml.gz"));
    gz << "</s>\n<unk>\nx: 1\n";
    gz.close();
  }
  struct Case {
    std::string name, content;
    std::size_t maxSize;
    std::string expected;  // "{P}" stands for the file's path
  };
  // Text lists number their lines from 0, while YAML and JSON give the ids themselves, so the size
  // there is the highest kept id plus one. A limit of 0 keeps the whole list. When two words claim
  // id 2, or "w" appears with 2 and then 7, the first entry wins. The limit does not hide errors:
  // in i.txt the second "a" is the fifth line, past the limit of 3, and still aborts. In n.yml the
  // word with id 9 lies beyond the limit of 5 and is dropped.
  const Case cases[] = {
      {"a.txt", "a\nb\n</s>\n<unk>\n", 0, "n=4 size=4 eos=2 unk=3 [a,b,</s>,<unk>]"},
      {"b.txt", "</s>\na\n", 0, "DefaultVocabulary file {P} is expected to contain an entry for <unk>"},
      {"c.yml", "</s>: 0\n<unk>: 1\nx: 5\n", 0, "n=6 size=6 eos=0 unk=1 [</s>,<unk>,,,,x]"},
      {"d.yaml", "a: 2\nb: 3\n", 0, "n=4 size=4 eos=0 unk=1 [,,a,b]"},
      {"e.yml", "UNK: 1\n</s>: 0\n", 0, "n=2 size=2 eos=0 unk=1 [</s>,UNK]"},
      {"f.yml", "</s>: 0\n<unk>: 1\nzeta: 2\nalpha: 2\n", 0, "n=3 size=3 eos=0 unk=1 [</s>,<unk>,zeta]"},
      {"g.json", "{\"</s>\": 0, \"<unk>\": 1, \"w\": 2, \"w\": 7}", 0, "n=3 size=3 eos=0 unk=1 [</s>,<unk>,w]"},
      {"h.txt", "</s>\n<unk>\nc\nd\ne\n", 3, "n=3 size=3 eos=0 unk=1 [</s>,<unk>,c]"},
      {"h.txt", "</s>\n<unk>\nc\nd\ne\n", 10, "n=10 size=5 eos=0 unk=1 [</s>,<unk>,c,d,e]"},
      {"i.txt", "</s>\n<unk>\na\nb\na\n", 3, "Duplicate vocabulary entry a"},
      {"j.txt", "</s>\n<unk>\n\n", 0, "DefaultVocabulary file {P} must not contain empty lines"},
      {"k.txt", "</s>\n<unk>\nword\r\n", 0, "n=3 size=3 eos=0 unk=1 [</s>,<unk>,word\r]"},
      {"list.yml.gz", "", 0, "n=3 size=3 eos=0 unk=1 [</s>,<unk>,x: 1]"},  // a text list, decompressed
      {"l.txt", "", 0, "Empty vocabulary: {P}"},
      {"m.yml", "", 0, "Empty vocabulary: {P}"},
      {"n.yml", "</s>: 0\n<unk>: 1\nbig: 9\n", 5, "n=5 size=2 eos=0 unk=1 [</s>,<unk>]"},
      {"o.yml", "- a\n- b\n", 0, "DefaultVocabulary file {P} must hold a map from words to ids"},
      {"p.yml", "</s>: 0\nx: -3\n", 0, "DefaultVocabulary file {P} has an entry that is not a word with an id"},
      {"q.yml", "a: [1\n", 0, "DefaultVocabulary file {P} is not valid YAML or JSON"},
      {"r.yml", "</s>: 0\n<unk>: 1\nw: &a [*a]\n", 0,
       "{P}: an alias stands inside its own anchor, so the YAML nests without end"},
      {"s.json", "{\"w\": " + std::string(100000, '[') + "1" + std::string(100000, ']') + "}", 0,
       "{P}: the YAML nests deeper than 64 levels"},
      {"absent.txt", "", 0, "DefaultVocabulary file {P} does not exist"},
  };
  for(const auto& c : cases) {
    // The compressed list was written above and must not be overwritten with plain text, and
    // absent.txt has to stay missing for its case to work.
    if(c.name != "list.yml.gz" && c.name != "absent.txt")
      test::writeFile(path(c.name), c.content);
    std::string expected = c.expected;
    if(std::size_t at = expected.find("{P}"); at != std::string::npos)
      expected.replace(at, 3, path(c.name));
    std::string got = describeLoad<DefaultVocab>(c.name, c.maxSize);
    // Messages of the YAML library follow ours after a colon.
    if(got.compare(0, expected.size(), expected) == 0 && got.size() > expected.size() && got[expected.size()] == ':')
      got.resize(expected.size());
    EXPECT_EQ(got, expected) << c.name << " maxSize " << c.maxSize;
  }
  std::filesystem::remove(path("absent.txt"));
}

TEST_F(DefaultVocabTest, ClassVocabularyNeedsNoSpecialTokens) {
  test::writeFile(path("labels.txt"), "positive\nnegative\n");
  // 4294967295 is the index of Word::noWord: both special ids stay unset, where the plain
  // vocabulary aborts if a text list lacks "<unk>".
  EXPECT_EQ(describeLoad<ClassVocab>("labels.txt", 0), "n=2 size=2 eos=4294967295 unk=4294967295 [positive,negative]");
}

TEST_F(DefaultVocabTest, EncodeSplitsAtSpacesOnlyAndDecodeDropsEveryEos) {
  // The ids follow the lines: "hello" is 2, "world" is 3 and "a\tb", with its tab, is the single
  // word 4.
  test::writeFile(path("v.txt"), "</s>\n<unk>\nhello\nworld\na\tb\n");
  DefaultVocab vocab;
  testing::internal::CaptureStderr();
  vocab.load(path("v.txt"));
  testing::internal::GetCapturedStderr();
  auto w = [](std::uint32_t i) { return Word::fromWordIndex(i); };
  EXPECT_EQ(vocab.encode("  hello  world ", false), (Words{w(2), w(3)}));
  // "nope" is not listed and becomes id 1, and the end token 0 is added because of the second
  // argument.
  EXPECT_EQ(vocab.encode("hello a\tb nope", true), (Words{w(2), w(4), w(1), w(0)}));
  EXPECT_EQ(vocab.encode("", true), (Words{w(0)}));
  EXPECT_EQ(vocab.decode({w(2), w(0), w(3), w(0)}, true), "hello world");
  EXPECT_EQ(vocab.decode({w(2), w(0), w(3)}, false), "hello </s> world");
  EXPECT_EQ(vocab.surfaceForm({w(3), w(0)}), "world");
  EXPECT_EQ(vocab.decode({}, false), "");
  // Five words fill ids 0 to 4, so 5 is the first id that decoding has to refuse.
  EXPECT_EQ(abortMessage([&] { vocab.decode({w(2), w(5)}); }), "Unknown word id: 5");
  EXPECT_EQ(vocab.type(), "DefaultVocab");
  EXPECT_EQ(vocab.canonicalSuffix(), ".yml");
  EXPECT_EQ(vocab.suffixes(), (std::vector<std::string>{".yml", ".yaml", ".json"}));

  DefaultVocab fake;
  fake.createFake();
  EXPECT_EQ(fake.size(), 2u);
  EXPECT_EQ(fake.getEosId(), Word::defaultEosId);
  EXPECT_EQ(fake.getUnkId(), Word::defaultUnkId);
  EXPECT_EQ(fake[Word::defaultUnkId], "<unk>");
}

TEST_F(DefaultVocabTest, CreatedListsOrderByCountThenBytes) {
  test::writeFile(path("train.txt"), "c a b c\n  c  a b\n");
  test::writeFile(path("train2.txt"), "</s> <unk> z\n<unk>\n");
  struct Case {
    bool classVocab;
    std::vector<std::string> inputs;
    std::size_t maxSize;
    std::vector<std::pair<std::string, unsigned>> expected;
  };
  // Over train.txt "c" counts 3 and "a" and "b" count 2 each, so the tie falls to byte order. The
  // limit includes the two special tokens: 4 leaves room for "c" and "a", and 2 leaves room for no
  // word. A limit of 1 is smaller than the special tokens alone and gives the full list, as 0
  // does. Class lists have no special tokens, so 3 matches their three words exactly.
  const Case cases[] = {
      {false, {"train.txt"}, 0, {{"</s>", 0}, {"<unk>", 1}, {"c", 2}, {"a", 3}, {"b", 4}}},
      {false, {"train.txt"}, 4, {{"</s>", 0}, {"<unk>", 1}, {"c", 2}, {"a", 3}}},
      {false, {"train.txt"}, 2, {{"</s>", 0}, {"<unk>", 1}}},
      {false, {"train.txt"}, 1, {{"</s>", 0}, {"<unk>", 1}, {"c", 2}, {"a", 3}, {"b", 4}}},
      // Counted special tokens are not written a second time, and do not use up the limit.
      {false, {"train.txt", "train2.txt"}, 5, {{"</s>", 0}, {"<unk>", 1}, {"c", 2}, {"a", 3}, {"b", 4}}},
      {true, {"train.txt"}, 0, {{"c", 0}, {"a", 1}, {"b", 2}}},
      {true, {"train.txt"}, 3, {{"c", 0}, {"a", 1}, {"b", 2}}},
  };
  // Numbered names are needed because create refuses an existing file. The checks after the loop
  // rely on them: out0.yml must exist and out4.yml must come from the fifth case.
  int n = 0;
  for(const auto& c : cases) {
    std::unique_ptr<DefaultVocab> vocab = c.classVocab ? std::make_unique<ClassVocab>() : std::make_unique<DefaultVocab>();
    std::vector<std::string> inputs;
    for(const auto& name : c.inputs)
      inputs.push_back(path(name));
    const std::string out = path("out" + std::to_string(n++) + ".yml");
    testing::internal::CaptureStderr();
    vocab->create(out, inputs, c.maxSize);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(vocab->size(), 0u);  // creating does not fill the object
    EXPECT_EQ(readMap(out), c.expected) << out;
  }
  // The written list loads back.
  DefaultVocab back;
  testing::internal::CaptureStderr();
  back.load(path("out4.yml"));
  testing::internal::GetCapturedStderr();
  // The fifth case had room for three words besides the special tokens, so "b" is the last one at
  // id 4 and "z", counted once, was cut.
  EXPECT_EQ(back.lookupWord("b"), Word::fromWordIndex(4));
  EXPECT_EQ(back.lookupWord("z"), back.getUnkId());

  ClassVocab labels;
  EXPECT_EQ(abortMessage([&] { labels.create(path("bad.yml"), {path("train.txt")}, 2); }),
            "Class vocab maxSize given (2) has to match class vocab size (3)");
  DefaultVocab vocab;
  EXPECT_EQ(abortMessage([&] { vocab.create(path("out0.yml"), {path("train.txt")}, 0); }),
            "Vocabulary file '" + path("out0.yml") + "' exists. Not overwriting");
  EXPECT_EQ(abortMessage([&] { vocab.create(path("nodir/v.yml"), {path("train.txt")}, 0); }),
            "Specified vocab directory " + path("nodir") + " does not exist");

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The name "stdout" sends the list to standard output. A limit of 3 leaves one place after the
  // special tokens, which "c" takes as id 2.
  vocab.create("stdout", {path("train.txt")}, 3);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(YAML::Load(testing::internal::GetCapturedStdout())["c"].as<int>(), 2);
}

}  // namespace
}  // namespace valtren
