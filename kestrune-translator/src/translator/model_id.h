#pragma once

// Every translation model object gets a number unique within the process; cache keys start from
// it, so two models never share translations.

#include <cstdint>

namespace valtren {
namespace kestrune {

// 0 for the first model made, then 1, 2, ...; safe to call from any thread.
std::uint64_t nextModelId();

}  // namespace kestrune
}  // namespace valtren
