/*
 * Keeps three views of each option in step: the library's option object, a typed holder in
 * options_, and the entry in the caller's YAML node. defineOption creates all three from the
 * default value. During a parse, the library calls the option's OptionCallback, which converts the
 * texts with the readValue overloads and updates holder and node. parse prepares the arguments
 * first, inserting implicit texts where an option stands without a value. The template bodies live
 * here, so the value types are fixed by the instantiation list at the end.
 */
#include "common/cli_wrapper.h"

#include "common/cli_formatter.h"
#include "common/logging.h"
#include "common/option_text.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <type_traits>

namespace valtren {
namespace cli {

namespace {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
YAML::Node toYaml(const T& value) {
  if constexpr(IsVector<T>::value) {
    YAML::Node seq(YAML::NodeType::Sequence);
    for(const auto& element : value)
      seq.push_back(toYaml(element));
    return seq;
  } else if constexpr(std::is_floating_point_v<T>) {
    // Floating-point values enter the node as the text floatOptionText makes of them, which need
    // not equal the shorter text defaultText puts in the help.
    return YAML::Node(floatOptionText(value));
  } else {
    return YAML::Node(value);
  }
}

// Shown default: what a default-configured text stream writes; lists joined with ",".
template <class T>
std::string defaultText(const T& value) {
  std::ostringstream out;
  if constexpr(IsVector<T>::value) {
    for(size_t i = 0; i < value.size(); ++i) {
      if(i > 0)
        out << ",";
      out << value[i];
    }
  } else if constexpr(std::is_same_v<T, bool>) {
    out << (value ? "true" : "false");
  } else {
    out << value;
  }
  return out.str();
}

// A bool would fall through to "VECTOR" here; defineOption avoids that by not asking for the type
// name of a flag.
template <class T>
const char* typeName() {
  if constexpr(std::is_same_v<T, uint64_t>)
    return "UINT";
  else if constexpr(std::is_same_v<T, int>)
    return "INT";
  else if constexpr(std::is_floating_point_v<T>)
    return "FLOAT";
  else if constexpr(std::is_same_v<T, std::string>)
    return "TEXT";
  else
    return "VECTOR";
}

// The readers below change `value` only when a number of the type's range starts the text, and
// answer true only when the whole text is that number.

bool readValue(const std::string& text, uint64_t& value) {
  const char* begin = text.c_str();
  // strtoull skips white space and wraps negative numbers around, so the sign test looks past it.
  const char* first = begin;
  while(std::isspace(static_cast<unsigned char>(*first)))
    ++first;
  if(*first == '-')
    return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 lets the prefix choose the base: "16" is 16, "0x10" is 16 and "010" is 8. The int
  // reader below does the same.
  unsigned long long number = std::strtoull(begin, &end, 0);
  if(end == begin || errno == ERANGE)
    return false;
  value = number;
  return *end == '\0';
}

bool readValue(const std::string& text, int& value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  long long number = std::strtoll(begin, &end, 0);
  // A number beyond 32 bits is refused before it is stored, like any other out-of-range number.
  if(end == begin || errno == ERANGE || number < std::numeric_limits<int>::min()
     || number > std::numeric_limits<int>::max())
    return false;
  // For "12abc" the 12 is stored here, yet the answer is false because text remains after the
  // number.
  value = static_cast<int>(number);
  return *end == '\0';
}

template <class T>
bool readFloating(const std::string& text, T& value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  double number = std::strtod(begin, &end);
  if(end == begin || errno == ERANGE)
    return false;
  if constexpr(std::is_same_v<T, float>) {
    // A finite double may still be too large for a float: "1e39" is refused here, while "inf"
    // passes because it is not finite.
    if(std::isfinite(number) && std::fabs(number) > FLT_MAX)
      return false;
  }
  value = static_cast<T>(number);
  return *end == '\0';
}

bool readValue(const std::string& text, float& value) { return readFloating(text, value); }
bool readValue(const std::string& text, double& value) { return readFloating(text, value); }

bool readValue(const std::string& text, std::string& value) {
  value = text;
  return true;
}

// The words are compared exactly, so "True" is refused, and value then keeps what it held.
bool readValue(const std::string& text, bool& value) {
  if(text == "true" || text == "on" || text == "yes" || text == "1") {
    value = true;
    return true;
  }
  if(text == "false" || text == "off" || text == "no" || text == "0") {
    value = false;
    return true;
  }
  return false;
}

// Splits an implicit text at white space; a quoted part stays one text, without its quotes.
std::vector<std::string> splitImplicit(const std::string& text) {
  std::vector<std::string> parts;
  std::string current;
  bool inPart = false;
  char quote = 0;
  for(char c : text) {
    if(quote) {
      if(c == quote)
        quote = 0;
      else
        current += c;
    } else if(c == '"' || c == '\'') {
      quote = c;
      // Marking the part as begun at the quote lets "" yield an empty text instead of nothing.
      // Quotes may also sit inside a part: a"b c"d gives the single text ab cd.
      inPart = true;
    } else if(std::isspace(static_cast<unsigned char>(c))) {
      if(inPart)
        parts.push_back(current);
      current.clear();
      inPart = false;
    } else {
      current += c;
      inPart = true;
    }
  }
  if(inPart)
    parts.push_back(current);
  return parts;
}

}  // namespace

// Runs inside CLIWrapper::parse, once the library has collected the texts for this option. A false
// answer makes the library raise a conversion error. The entry is looked up by key on each call,
// so the callback holds no pointer into options_.
template <class T>
bool OptionCallback<T>::operator()(const std::vector<std::string>& texts) const {
  auto found = wrapper->options_.find(key);
  if(found == wrapper->options_.end() || !found->second.value)
    return false;
  CLIOptionEntry& entry = found->second;
  entry.source = OptionSource::CommandLine;
  T& held = entry.value->template as<T>();
  bool ok = false;
  if constexpr(IsVector<T>::value) {
    held.clear();
    // The single text "[]" is how a command line sets a list to empty; giving no texts is an
    // error.
    if(texts.size() == 1 && texts[0] == "[]") {
      ok = true;
    } else {
      ok = true;
      for(const auto& text : texts) {
        held.emplace_back();
        // readValue stands before "&& ok" so that later texts are still converted after one has
        // failed.
        ok = readValue(text, held.back()) && ok;
      }
      ok = ok && !held.empty();
    }
  } else if constexpr(std::is_same_v<T, bool>) {
    bool flag = false;
    if(texts.empty() || !readValue(texts[0], flag))
      return false;
    held = flag;
    ok = true;
  } else {
    ok = !texts.empty() && readValue(texts[0], held);
  }
  // Reached for refused texts too, so after "12abc" an int option leaves 12 in the node. The node
  // counts as the configuration only when parse has returned normally.
  wrapper->config_[key] = toYaml(held);
  return ok;
}

// An app can have its help option removed, in which case only the error line is produced.
std::string formatParseFailure(const CLI::App* app, const CLI::Error& error) {
  std::string text = std::string("Error: ") + error.what() + "\n";
  if(app->get_help_ptr() != nullptr)
    text += "Run with " + app->get_help_ptr()->get_name() + " for more information.\n";
  return text;
}

// Binds config_ without touching it, since the node may not be constructed yet; the first write
// comes with the first defineOption.
CLIWrapper::CLIWrapper(YAML::Node& config,
                       const std::string& description,
                       const std::string& header,
                       const std::string& footer)
    : app_(std::make_shared<CLI::App>(description, "")),
      defaultGroup_(header),
      currentGroup_(header),
      config_(config) {
  if(!footer.empty())
    app_->footer("\n" + footer);
  app_->get_help_ptr()->group(defaultGroup_);
  app_->failure_message(formatParseFailure);
  app_->formatter(std::make_shared<CLIFormatter>(40, 0));
  // Added straight to the app, so --version has no entry in options_, no key in the node and no
  // registration number.
  optVersion_ = app_->add_flag("--version", "Print the version number and exit");
  optVersion_->group(defaultGroup_);
}

CLIWrapper::~CLIWrapper() = default;

// For "--beam-size,-b" the key is "beam-size". The same key names the option in options_, in the
// node and in alias().
std::string CLIWrapper::optionKey(const std::string& names) {
  auto parsed = CLI::detail::get_names(CLI::detail::split_names(names));
  const std::vector<std::string>& longNames = std::get<1>(parsed);
  ABORT_IF(longNames.empty(), "Option '{}' has no long name", names);
  return longNames.front();
}

template <class T>
CLI::Option* CLIWrapper::add(const std::string& names, const std::string& help, T value) {
  return defineOption<T>(optionKey(names), names, help, value, true);
}

template <class T>
CLI::Option* CLIWrapper::add(const std::string& names, const std::string& help) {
  return defineOption<T>(optionKey(names), names, help, T(), false);
}

// The callback stores the address of this wrapper, which is one reason why the class must not be
// copied.
template <class T>
CLI::Option* CLIWrapper::defineOption(const std::string& key,
                                      const std::string& names,
                                      const std::string& help,
                                      const T& value,
                                      bool showDefault) {
  config_[key] = toYaml(value);
  const uint64_t order = counter_++;
  auto holder = std::make_shared<any_type>(value);
  OptionCallback<T> callback{this, key};
  CLI::Option* opt = app_->add_option(names, CLI::callback_t(callback), help);
  if constexpr(IsVector<T>::value) {
    opt->type_name(typeName<T>());
    // One or more texts with no upper limit: the list takes the words that follow until the next
    // option.
    opt->expected(1, -1)->allow_extra_args();
  } else if constexpr(!std::is_same_v<T, bool>) {
    opt->type_name(typeName<T>());
  }
  if(!currentGroup_.empty())
    opt->group(currentGroup_);
  // This only supplies text for the help; the default itself is already in the node and the
  // holder.
  if(showDefault)
    opt->default_str(defaultText(value));
  // A flag is an ordinary option with one text here, so a bare "--tsv" needs "true" supplied by
  // parse.
  if constexpr(std::is_same_v<T, bool>)
    implicitValue(opt, "true");
  options_.emplace(key, CLIOptionEntry{opt, holder, order, OptionSource::Default});
  return options_[key].opt;
}

CLI::Option* CLIWrapper::implicitValue(CLI::Option* option, const std::string& text) {
  implicitValues_[option] = text;
  return option;
}

// The swap leaves the old name in the parameter, which becomes the result. Callers pass that
// result back later to restore the group.
std::string CLIWrapper::changeGroup(std::string group) {
  std::swap(group, currentGroup_);
  if(currentGroup_.empty())
    currentGroup_ = defaultGroup_;
  return group;
}

// The option must be registered first. builder writes into the last element of aliases_, so it
// must not add another alias itself: growth of the vector would move the entry it is filling.
void CLIWrapper::alias(const std::string& key,
                       const std::string& value,
                       const std::function<void(YAML::Node&)>& builder) {
  ABORT_IF(options_.count(key) == 0, "Option '{}' is not defined so alias can not be created", key);
  aliases_.emplace_back();
  aliases_.back().key = key;
  aliases_.back().value = value;
  builder(aliases_.back().config);
}

void CLIWrapper::parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for(int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    args.push_back(arg);
    // A text with "=" carries its value already and goes to the library untouched.
    if(arg.size() < 2 || arg[0] != '-' || arg.find('=') != std::string::npos)
      continue;
    const CLI::Option* opt = app_->get_option_no_throw(arg);
    if(opt == nullptr)
      continue;
    auto implicit = implicitValues_.find(opt);
    if(implicit == implicitValues_.end())
      continue;
    // A following word that starts with a dash counts as the next option, so a negative value for
    // such an option has to be attached, as in "--normalize=-1". With the implicit text "100
    // 1024", a bare option is followed by two separate arguments.
    const bool valueFollows = i + 1 < argc && argv[i + 1][0] != '-';
    if(!valueFollows)
      for(auto& part : splitImplicit(implicit->second))
        args.push_back(part);
  }
  std::reverse(args.begin(), args.end());  // the library consumes from the back
  app_->parse(args);
}

// Other source files can link only against the types instantiated below. A new type also needs a
// readValue overload, declared above OptionCallback: for built-in types, lookup from the template
// finds only overloads that precede it.
#define VALTREN_CLI_OPTION_TYPE(T)                                                                        \
  template struct OptionCallback<T>;                                                                      \
  template CLI::Option* CLIWrapper::add<T>(const std::string&, const std::string&, T);                  \
  template CLI::Option* CLIWrapper::add<T>(const std::string&, const std::string&);                     \
  template CLI::Option* CLIWrapper::defineOption<T>(const std::string&, const std::string&,             \
                                                    const std::string&, const T&, bool);

VALTREN_CLI_OPTION_TYPE(bool)
VALTREN_CLI_OPTION_TYPE(int)
VALTREN_CLI_OPTION_TYPE(uint64_t)
VALTREN_CLI_OPTION_TYPE(float)
VALTREN_CLI_OPTION_TYPE(double)
VALTREN_CLI_OPTION_TYPE(std::string)
VALTREN_CLI_OPTION_TYPE(std::vector<int>)
VALTREN_CLI_OPTION_TYPE(std::vector<uint64_t>)
VALTREN_CLI_OPTION_TYPE(std::vector<float>)
VALTREN_CLI_OPTION_TYPE(std::vector<std::string>)

#undef VALTREN_CLI_OPTION_TYPE

}  // namespace cli
}  // namespace valtren
