/*
 * Exercises the wrapper that ties a CLI11 application to a YAML configuration. Registering an
 * option writes its default into the node and keeps an entry with the typed value, the source and
 * a running number; a later parse or a direct callback call updates both the value and the node.
 * The tests therefore look at the same option from several sides: node, entry, CLI11 option and
 * help text. Groups, aliases, parse error text and the wrapping of descriptions are checked as
 * well.
 */
#include "common/cli_wrapper.h"

#include "common/cli_formatter.h"
#include "common/logging.h"
#include "common/tests/test_support.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace valtren {
namespace cli {
namespace {

using namespace test;
using Texts = std::vector<std::string>;

// Joins an option's short and long names with its group, as in "-h,--help@General options", so one
// list comparison covers names, grouping and order.
std::vector<std::string> optionNames(const CLI::App& app) {
  std::vector<std::string> names;
  for(const CLI::Option* opt : app.get_options())
    names.push_back(opt->get_name(false, true) + "@" + opt->get_group());
  return names;
}

// The node is declared before the wrapper because members are initialised in declaration order and
// the wrapper is built on the node. GoogleTest creates a new fixture object for each test, so
// registrations do not leak between tests.
struct WrapperFixture : ::testing::Test {
  static void SetUpTestSuite() { setThrowOnAbort(); }
  YAML::Node config;
  CLIWrapper cli{config, "test program", "General options", ""};

  // CLI11 takes the first argument as the program name, so one is put in front; without it the
  // first real option would be swallowed. The vector is taken by value, which keeps the insertion
  // local.
  void parse(std::vector<const char*> args) {
    args.insert(args.begin(), "prog");
    cli.parse(static_cast<int>(args.size()), args.data());
  }
  // Reads the typed value kept in the entry, not the YAML node, so a test can compare the two. An
  // unknown key makes at() throw.
  template <class T>
  const T& held(const std::string& key) {
    return cli.options().at(key).value->as<T>();
  }
};

TEST_F(WrapperFixture, StartsWithOnlyHelpAndVersionInTheHeaderGroup) {
  EXPECT_EQ(cli.defaultGroup(), "General options");
  EXPECT_EQ(cli.currentGroup(), "General options");
  EXPECT_TRUE(cli.options().empty());
  EXPECT_TRUE(cli.aliases().empty());
  EXPECT_EQ(cli.creationCounter(), 0u);
  EXPECT_EQ(optionNames(cli.app()), (Texts{"-h,--help@General options", "--version@General options"}));
  EXPECT_EQ(cli.app().get_footer(), "");
  EXPECT_TRUE(config.IsNull());  // neither flag writes a key

  YAML::Node other;
  CLIWrapper withFooter(other, "d", "H", "see the manual");
  EXPECT_EQ(withFooter.app().get_footer(), "\nsee the manual");
}

TEST_F(WrapperFixture, ChangeGroupReturnsThePreviousGroup) {
  EXPECT_EQ(cli.changeGroup("Model options"), "General options");
  EXPECT_EQ(cli.currentGroup(), "Model options");
  EXPECT_EQ(cli.changeGroup("General options"), "Model options");
  EXPECT_EQ(cli.currentGroup(), "General options");
  cli.changeGroup("Other");
  EXPECT_EQ(cli.changeGroup(""), "Other");
  EXPECT_EQ(cli.currentGroup(), "General options");  // empty falls back to the default group

  // An option joins the group that is current when it is added, so the change has to come before
  // add.
  cli.changeGroup("Model options");
  cli.add<int>("--dim", "d", 4);
  EXPECT_EQ(cli.options().at("dim").opt->get_group(), "Model options");
}

TEST_F(WrapperFixture, ParseFailureTextPointsToHelp) {
  CLI::ConversionError error("bad value");
  EXPECT_EQ(formatParseFailure(&cli.app(), error), "Error: bad value\nRun with --help for more information.\n");
  CLI::App bare("no help");
  // Calling this without arguments removes the help flag that CLI11 adds by default. The hint
  // about --help must then vanish from the message, since the program would not accept it.
  bare.set_help_flag();
  EXPECT_EQ(formatParseFailure(&bare, error), "Error: bad value\n");
}

TEST_F(WrapperFixture, RegistrationWritesDefaultsAndEntries) {
  CLI::Option* flag = cli.add<bool>("--flag", "a flag");
  cli.add<std::string>("--text", "a text");
  cli.add<Texts>("--texts", "a list");
  cli.add<std::vector<int>>("--dims", "sizes", {0, 0});
  cli.add<Texts>("--pair", "two texts", {"a", "b"});
  cli.add<uint64_t>("--count,-c", "a count", 12);
  cli.add<float>("--ratio", "a ratio", 0.15f);
  cli.add<double>("--weight", "a weight", 0.1);
  cli.add<std::vector<float>>("--betas", "betas", {0.9f, 0.98f, 1e-9f});

  // Options declared without a default still get a key, holding false, an empty string or an empty
  // list. Floats must appear in short form: 0.15f is written as 0.15, not as the longer digits it
  // would show when widened to double.
  EXPECT_EQ(emit(config),
            "flag: false\ntext: \"\"\ntexts:\n  []\ndims:\n  - 0\n  - 0\npair:\n  - a\n  - b\ncount: 12\n"
            "ratio: 0.15\nweight: 0.1\nbetas:\n  - 0.9\n  - 0.98\n  - 1e-09");

  struct Expected {
    const char* key;
    const char* typeName;
    const char* defaultText;
    bool list;
  };
  // The default text is what help displays and differs from the node: flag, text and texts have a
  // value in the configuration but an empty default text here, because none was passed to add.
  const Expected expected[] = {
      {"flag", "", "", false},
      {"text", "TEXT", "", false},
      {"texts", "VECTOR", "", true},
      {"dims", "VECTOR", "0,0", true},
      {"pair", "VECTOR", "a,b", true},
      {"count", "UINT", "12", false},
      {"ratio", "FLOAT", "0.15", false},
      {"weight", "FLOAT", "0.1", false},
      {"betas", "VECTOR", "0.9,0.98,1e-09", true},
  };
  uint64_t order = 0;
  for(const auto& e : expected) {
    SCOPED_TRACE(e.key);
    const CLIOptionEntry& entry = cli.options().at(e.key);
    EXPECT_EQ(entry.opt->get_type_name(), e.typeName);
    EXPECT_EQ(entry.opt->get_default_str(), e.defaultText);
    EXPECT_EQ(entry.opt->get_expected_max() > 1, e.list);
    // Numbers start at 0 and follow the order of the add calls, so the rows must stay in that
    // order. After nine options the counter stands at 9, the number the next one would get.
    EXPECT_EQ(entry.order, order++);
    EXPECT_EQ(entry.source, OptionSource::Default);
    EXPECT_EQ(entry.opt->get_group(), "General options");
  }
  EXPECT_EQ(cli.creationCounter(), 9u);
  EXPECT_EQ(cli.options().at("flag").opt, flag);
  EXPECT_EQ(held<std::vector<int>>("dims"), (std::vector<int>{0, 0}));
  EXPECT_FALSE(held<bool>("flag"));
}

TEST_F(WrapperFixture, KeyIsTheFirstLongName) {
  EXPECT_EQ(CLIWrapper::optionKey("--models,-m"), "models");
  EXPECT_EQ(CLIWrapper::optionKey("-m,--models"), "models");
  EXPECT_EQ(CLIWrapper::optionKey("--beam-size,-b,--beam"), "beam-size");
  EXPECT_THROW(CLIWrapper::optionKey("--bad name"), CLI::BadNameString);
  // A single dash allows just one letter, so -xy is refused. The counter still being 0 shows that
  // the name is checked before anything is counted.
  EXPECT_THROW(cli.add<int>("-xy", "bad"), CLI::BadNameString);
  EXPECT_EQ(cli.creationCounter(), 0u);
}

TEST_F(WrapperFixture, NameClashLeavesTheDefaultButNoEntry) {
  cli.add<int>("--alpha,-a", "first", 1);
  // The short name -a is already taken. The refusal comes after the default was written and the
  // counter raised, so a caller who catches this exception is left with a beta key in the
  // configuration but no entry to match it.
  EXPECT_THROW(cli.add<int>("--beta,-a", "second", 2), CLI::OptionAlreadyAdded);
  EXPECT_EQ(config["beta"].as<int>(), 2);
  EXPECT_EQ(cli.creationCounter(), 2u);
  EXPECT_EQ(cli.options().count("beta"), 0u);
}

// The value callbacks, as a command line would run them.
void declareOneOfEach(CLIWrapper& w) {
  // The number 7 serves as a marker: when a case below still stores 7 after a failure, the
  // conversion did not touch the default.
  w.add<uint64_t>("--u", "", 7);
  w.add<int>("--i", "", 7);
  w.add<float>("--f", "", 7.f);
  w.add<double>("--g", "", 7.0);
  w.add<bool>("--b", "");
  w.add<std::string>("--s", "");
  w.add<std::vector<int>>("--li", "", {7});
  w.add<std::vector<uint64_t>>("--lu", "", {7});
  w.add<std::vector<float>>("--lf", "", {7.f});
  w.add<Texts>("--ls", "", {"x"});
}

// Calls the callback directly, without CLI11's own parsing in between, and returns its verdict on
// the texts. As the signature is the same for each T, the instances fit into one map of function
// pointers.
template <class T>
bool deliver(CLIWrapper& w, const std::string& key, const Texts& texts) {
  return OptionCallback<T>{&w, key}(texts);
}

TEST(OptionCallback, ConvertsAndStores) {
  using Deliver = bool (*)(CLIWrapper&, const std::string&, const Texts&);
  const std::map<std::string, Deliver> byKey = {
      {"u", deliver<uint64_t>},
      {"i", deliver<int>},
      {"f", deliver<float>},
      {"g", deliver<double>},
      {"b", deliver<bool>},
      {"s", deliver<std::string>},
      {"li", deliver<std::vector<int>>},
      {"lu", deliver<std::vector<uint64_t>>},
      {"lf", deliver<std::vector<float>>},
      {"ls", deliver<Texts>},
  };
  struct Case {
    const char* key;
    Texts texts;
    bool ok;
    const char* stored;  // the configuration node afterwards, in flow style
  };
  // A failed conversion may still change the stored value. "12abc" is refused but leaves 12,
  // whereas a value out of range, such as 2^64 for u or 2^32 for i, leaves the default 7. In lists
  // a bad item becomes 0 and the remaining items are still converted, so "[]" followed by "1"
  // gives [0, 1]; a lone "[]" means the empty list.
  const Case cases[] = {
      {"u", {"0x10"}, true, "16"},
      {"u", {"010"}, true, "8"},
      {"u", {"08"}, false, "0"},  // octal: the 8 stays unread
      {"u", {"-5"}, false, "7"},
      {"u", {" -5"}, false, "7"},  // white space does not hide the sign
      {"u", {"12abc"}, false, "12"},
      {"u", {"18446744073709551616"}, false, "7"},
      {"u", {"abc"}, false, "7"},
      {"i", {"-5"}, true, "-5"},
      {"i", {"4294967296"}, false, "7"},
      {"i", {"0x1F"}, true, "31"},
      {"f", {"1e-4"}, true, "0.0001"},
      {"f", {"1.5x"}, false, "1.5"},
      {"f", {"1e39"}, false, "7"},
      {"g", {"0.1"}, true, "0.1"},
      {"b", {"1"}, true, "true"},
      {"b", {"on"}, true, "true"},
      {"b", {"yes"}, true, "true"},
      {"b", {"off"}, true, "false"},
      {"b", {"no"}, true, "false"},
      {"b", {"True"}, false, "false"},
      {"b", {"Yes"}, false, "false"},
      {"s", {"some text"}, true, "some text"},
      {"li", {"1", "-2", "3"}, true, "[1, -2, 3]"},
      {"li", {"[]"}, true, "[]"},
      {"li", {"[]", "1"}, false, "[0, 1]"},
      {"li", {"1", "x"}, false, "[1, 0]"},
      {"lu", {"0x10", "2"}, true, "[16, 2]"},
      {"lf", {"0.5", "1e-9"}, true, "[0.5, 1e-09]"},
      {"ls", {"[]", "a"}, true, "[\"[]\", a]"},
      {"ls", {"[]"}, true, "[]"},
  };
  for(const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.texts[0]);
    // Each case gets its own node and wrapper, as a value stored by an earlier case would hide
    // whether the default survived.
    YAML::Node config;
    CLIWrapper w(config);
    declareOneOfEach(w);
    EXPECT_EQ(byKey.at(c.key)(w, c.key, c.texts), c.ok);
    YAML::Emitter out;
    out << YAML::Flow << config[c.key];
    EXPECT_EQ(std::string(out.c_str()), c.stored);
    // The source changes to the command line even in the cases where the conversion fails.
    EXPECT_EQ(w.options().at(c.key).source, OptionSource::CommandLine);
  }
}

TEST_F(WrapperFixture, ParseUsesImplicitValues) {
  cli.add<bool>("--flag", "");
  cli.add<bool>("--shown", "", false);
  cli.implicitValue(cli.add<float>("--normalize,-n", "", 0.f), "1");
  cli.implicitValue(cli.add<std::string>("--alignment", ""), "1");
  cli.implicitValue(cli.add<std::vector<int>>("--knn", ""), "100 1024");
  // The implicit text is split at white space, and quotes hold an item together: this one yields
  // three items, the second being "a b".
  cli.implicitValue(cli.add<Texts>("--scaling", ""), "7.f 'a b' 2");
  cli.add<uint64_t>("--beam-size,-b", "", 12);

  // An option directly followed by another option takes its implicit value, as -n, --knn and
  // --scaling do here, while "hard" replaces the one for --alignment. The 0x10 is stored as the
  // number 16, not as the text typed.
  parse({"--flag", "-n", "--alignment", "hard", "--knn", "--scaling", "--shown", "-b", "0x10"});
  EXPECT_TRUE(held<bool>("flag"));
  EXPECT_TRUE(held<bool>("shown"));  // a shown default of false is not the implicit value
  EXPECT_FLOAT_EQ(held<float>("normalize"), 1.f);
  EXPECT_EQ(held<std::string>("alignment"), "hard");
  EXPECT_EQ(held<std::vector<int>>("knn"), (std::vector<int>{100, 1024}));
  EXPECT_EQ(held<Texts>("scaling"), (Texts{"7.f", "a b", "2"}));
  EXPECT_EQ(held<uint64_t>("beam-size"), 16u);
  EXPECT_EQ(config["beam-size"].as<std::string>(), "16");
  EXPECT_EQ(cli.options().at("beam-size").source, OptionSource::CommandLine);
}

TEST_F(WrapperFixture, ParseRejectsBadValues) {
  cli.add<uint64_t>("--beam-size,-b", "", 12);
  cli.add<bool>("--flag", "");
  EXPECT_THROW(parse({"-b", "-3"}), CLI::ParseError);
  // The equals sign hands the text to the flag itself. Only the spellings the callback knows are
  // accepted, and "True" with a capital is not one of them.
  EXPECT_THROW(parse({"--flag=True"}), CLI::ConversionError);
}

TEST_F(WrapperFixture, AliasNeedsAnOptionAndKeepsEveryRecord) {
  cli.add<bool>("--int8", "");
  auto builder = [](YAML::Node& node) { node["gemm-precision"] = "int8"; };
  cli.alias("int8", "true", builder);
  cli.alias("int8", "true", builder);
  ASSERT_EQ(cli.aliases().size(), 2u);
  for(const CLIAliasEntry& entry : cli.aliases()) {
    EXPECT_EQ(entry.key, "int8");
    EXPECT_EQ(entry.value, "true");
    EXPECT_EQ(emit(entry.config), "gemm-precision: int8");
  }
  EXPECT_EQ(config.size(), 1u);  // aliases write nothing into the configuration

  try {
    // The option must be registered before its alias. A refused alias adds no record, so the count
    // checked after the catch is still 2.
    cli.alias("int4", "true", builder);
    FAIL() << "alias of an unknown option";
  } catch(const ValtrenRuntimeException& e) {
    EXPECT_STREQ(e.what(), "Option 'int4' is not defined so alias can not be created");
  }
  EXPECT_EQ(cli.aliases().size(), 2u);
}

// The formatter re-flows descriptions only with a wrap width.
TEST(CLIFormatter, WrapsDescriptionsAtWordBoundaries) {
  CLI::App app;
  auto describe = [&](const CLIFormatter& formatter, const std::string& text) {
    // The static counter gives each call a new option name, because CLI11 refuses a name that the
    // application already holds.
    static int n = 0;
    CLI::Option* opt = app.add_flag("--f" + std::to_string(n++), text);
    return formatter.make_option_desc(opt);
  };
  const CLIFormatter unwrapped(40, 0);
  EXPECT_EQ(describe(unwrapped, "keeps   runs of spaces and a very long description"),
            "keeps   runs of spaces and a very long description");

  // Column 4 and total width 10 leave six characters a line. "w1 w2 " fills them, and the rest
  // continues after a four-space indent. A word of ten characters is not split but moved whole to
  // a line of its own.
  const CLIFormatter narrow(4, 10);
  EXPECT_EQ(describe(narrow, "w1 w2 w3 w4"), "w1 w2 \n    w3 w4");
  EXPECT_EQ(describe(narrow, "abcdefghij"), "\n    abcdefghij");
  EXPECT_EQ(describe(narrow, "w1  w2"), "w1  w2");  // 10 is not below 4 + 6
}

TEST_F(WrapperFixture, HelpShowsTypesDefaultsAndListMarks) {
  cli.add<uint64_t>("--beam-size,-b", "Beam size", 12);
  cli.add<Texts>("--devices,-d", "Devices", {"0", "1"});
  cli.add<bool>("--n-best", "Produce an n-best list");
  cli.add<bool>("--output-sampling", "Noise", false);
  cli.add<std::string>("--log", "Log file");
  const std::string help = cli.app().help();

  auto line = [&](const std::string& start) {
    size_t at = help.find("\n  " + start);
    EXPECT_NE(at, std::string::npos) << start << "\n" << help;
    // EXPECT_NE does not end the lambda. Going on with npos would wrap at + 1 to 0 and return the
    // first line of the help text, giving a misleading second failure.
    if(at == std::string::npos)
      return std::string();
    return help.substr(at + 1, help.find('\n', at + 1) - at - 1);
  };
  const std::string pad = "                                        ";  // the 40-column name field
  // Appending the pad and cutting at 40 gives the name field its fixed width whatever the length
  // of the name. The short name comes first here, although the declaration lists it second.
  EXPECT_EQ(line("-b,--beam-size"), ("  -b,--beam-size UINT=12" + pad).substr(0, 40) + "Beam size");
  EXPECT_EQ(line("-d,--devices"), ("  -d,--devices VECTOR=0,1 ..." + pad).substr(0, 40) + "Devices");
  EXPECT_EQ(line("--n-best"), ("  --n-best" + pad).substr(0, 40) + "Produce an n-best list");
  EXPECT_EQ(line("--output-sampling"), ("  --output-sampling=false" + pad).substr(0, 40) + "Noise");
  EXPECT_EQ(line("--log"), ("  --log TEXT" + pad).substr(0, 40) + "Log file");
  EXPECT_NE(help.find("General options:"), std::string::npos);
}

}  // namespace
}  // namespace cli
}  // namespace valtren
