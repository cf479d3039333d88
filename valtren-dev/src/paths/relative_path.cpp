/*
 * Makes both paths absolute, as Path::relative demands, putting the current directory in front
 * first, so a leading "~" stays an ordinary name.
 */
#include "paths/relative_path.h"

#include "paths/path.h"

namespace valtren {

namespace {

Pathie::Path absoluteFrom(const std::string& text) {
  Pathie::Path path(text);
  if(!path.isAbsolute())
    path = Pathie::Path::currentDirectory() / path;
  return path.absolute();
}

}  // namespace

std::string relativePath(const std::string& path, const std::string& base) {
  const Pathie::Path from = absoluteFrom(base);
  return absoluteFrom(path).relative(from).str();
}

}  // namespace valtren
