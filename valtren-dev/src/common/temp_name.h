#pragma once

// The platform service behind temporary files: a name for a file that does not exist yet.

#include <string>

namespace valtren {
namespace io {

// A name "<directory>/<prefix><suffix>" that no file has at the time of the call. The directory
// is $TMPDIR when that is an existing directory, else `dir` when it is one, else the system's
// temporary directory. Returns an empty text when no free name is found. Creating the file
// exclusively remains the caller's job, since the name may be taken before that.
std::string temporaryName(const std::string& dir, const std::string& prefix);

}  // namespace io
}  // namespace valtren
