// The translation command line: NUL bytes split the input into arguments.
#include "common/config_parser.h"
#include "common/fuzz/fuzz_support.h"

#include <CLI/CLI.hpp>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  valtren::fuzz::quietEngine();
  std::vector<std::string> args{"quillmere"};
  std::string current;
  for(std::size_t i = 0; i < size; ++i) {
    // A separator ends an argument even when it is empty, so "a", NUL, "b" gives two arguments
    // after the program name, and empty input gives one empty argument.
    if(data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(current);
  std::vector<const char*> argv;
  // Pointers are taken only once args is complete, because growing the vector could move its
  // strings and leave them dangling.
  for(const auto& arg : args)
    argv.push_back(arg.c_str());
  try {
    valtren::ConfigParser parser(valtren::ParserMode::translation);
    parser.cli().parse(static_cast<int>(argv.size()), argv.data());
  } catch(const valtren::ValtrenRuntimeException&) {
  } catch(const CLI::Error&) {
  } catch(const YAML::Exception&) {
  }
  return 0;
}
