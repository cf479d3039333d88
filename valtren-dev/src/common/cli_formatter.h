#pragma once

// Help layout of the engine's options: the library's layout with a configurable name column, and
// option descriptions re-flowed to a wrap width when one is set.

#include <CLI/Formatter.hpp>

#include <cstddef>
#include <string>

namespace valtren {
namespace cli {

class CLIFormatter : public CLI::Formatter {
public:
  // wrapWidth 0 leaves every description as registered.
  CLIFormatter(size_t columnWidth, size_t wrapWidth);
  ~CLIFormatter() noexcept override;

  std::string make_option_desc(const CLI::Option* option) const override;

  size_t wrapWidth() const { return wrapWidth_; }

private:
  size_t wrapWidth_;
};

}  // namespace cli
}  // namespace valtren
