#pragma once

#include <string>

namespace valtren {

// `path` expressed relative to the directory `base`; relative inputs are first taken against the
// current directory. Throws the path library's exceptions.
std::string relativePath(const std::string& path, const std::string& base);

}  // namespace valtren
