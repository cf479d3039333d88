#pragma once

// Shared set-up of the engine's fuzz targets: aborts throw (a refused input is a normal outcome),
// and "general" logs nothing, so a refusal costs no formatting, no call-stack text and no output.

#include "common/logging.h"

#include <spdlog/spdlog.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace valtren {
namespace fuzz {

inline void quietEngine() {
  setThrowOnAbort();
  if(!spdlog::get("general"))
    makeStderrLogger("general", "%v", {}, /*quiet=*/true)->set_level(spdlog::level::off);
}

// A scratch file per process (targets run side by side), rewritten for every input.
inline std::string scratchPath(const std::string& suffix) {
  return "/tmp/quillmere_fuzz_" + std::to_string(getpid()) + suffix;
}

inline void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if(!file)
    __builtin_trap();
  if(size > 0 && std::fwrite(data, 1, size, file) != size)
    __builtin_trap();
  std::fclose(file);
}

}  // namespace fuzz
}  // namespace valtren
