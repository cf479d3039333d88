/*
 * Re-flows an option's help description to a total line width that includes the name column; a
 * width of 0 turns wrapping off.
 */
#include "common/cli_formatter.h"

#include <CLI/CLI.hpp>

#include <sstream>

namespace valtren {
namespace cli {

CLIFormatter::CLIFormatter(size_t columnWidth, size_t wrapWidth) : wrapWidth_(wrapWidth) {
  column_width(columnWidth);
}

CLIFormatter::~CLIFormatter() noexcept = default;

std::string CLIFormatter::make_option_desc(const CLI::Option* option) const {
  std::string description = option->get_description();
  if(wrapWidth_ == 0 || wrapWidth_ >= column_width_ + description.size())
    return description;

  // Words are never split; continuation lines are indented to the description column.
  const size_t available = wrapWidth_ > column_width_ ? wrapWidth_ - column_width_ : 0;
  std::istringstream words(description);
  std::ostringstream out;
  size_t lineLength = 0;
  std::string word;
  while(words >> word) {
    if(lineLength != 0)
      out << ' ';
    // lineLength already counts the space after the previous word. With a column of 40 and a wrap
    // width of 60, 20 characters are available: after a 12-letter word a 7-letter one still fits
    // (13 + 7), an 8-letter one wraps.
    if(lineLength + word.size() > available) {
      out << '\n' << std::string(column_width_, ' ');
      lineLength = 0;
    }
    out << word;
    lineLength += word.size() + 1;
  }
  return out.str();
}

}  // namespace cli
}  // namespace valtren
