#pragma once

// Finds sentence ends in a paragraph of UTF-8 text, with a table of prefixes (abbreviations)
// whose full stop does not end a sentence. Sentences are views into the caller's text.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace skerrow {

enum class PrefixClass : int {
  None = 0,
  Protected = 1,    // protects a full stop before an upper-case word
  NumericOnly = 2,  // ... and before a number
};

class Splitter {
public:
  // A file that cannot be opened adds nothing.
  void loadPrefixFile(const std::string& path);
  // A prefix file held in memory; lines end at line feeds, carriage returns are dropped.
  void loadPrefixText(std::string_view text);
  // One line of a prefix file: "<prefix>", optionally followed by "#NUMERIC_ONLY#"; lines that
  // are empty, start with whitespace or "#", or are not valid UTF-8 add nothing.
  void addPrefixLine(std::string_view line);

  // Class of the last whitespace-separated token of `text`.
  PrefixClass prefixClass(std::string_view text) const;

  // Cuts the next sentence off the front of `rest` (the unsplit rest of a paragraph) and moves
  // `rest` to where the next call starts; `rest` is empty after the last sentence.
  std::string_view nextSentence(std::string_view& rest) const;

  std::size_t prefixCount() const { return prefixes_.size(); }

private:
  std::map<std::string, PrefixClass, std::less<>> prefixes_;
};

}  // namespace skerrow
