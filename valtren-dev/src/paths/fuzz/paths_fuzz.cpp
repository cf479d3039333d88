// Path texts: normalising and resolving dots are idempotent, and the components taken from a path are paths
// that normalise to themselves.
#include "paths/path.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

void expectStable(const Pathie::Path& path) {
  if(Pathie::Path(path.str()).str() != path.str())
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = text.find('\n');
  const std::string other = cut == std::string::npos ? std::string("/base") : text.substr(cut + 1);
  Pathie::Path path(text.substr(0, cut));
  expectStable(path);
  Pathie::Path resolved = path.resolveDots();
  expectStable(resolved);
  if(resolved.resolveDots().str() != resolved.str())
    __builtin_trap();
  expectStable(path.parent());
  expectStable(path.basename());
  expectStable(path / other);
  (void)path.extension();
  (void)path.componentCount();
  try {
    expectStable(path.relative(Pathie::Path(other)));
  } catch(const std::invalid_argument&) {
  }
  return 0;
}
