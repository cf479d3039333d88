#include "common/global_seed.h"

#include <ctime>

namespace valtren {

const uint64_t globalSeed = static_cast<uint64_t>(std::time(nullptr));

}  // namespace valtren
