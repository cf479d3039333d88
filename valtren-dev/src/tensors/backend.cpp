/*
 * Sets up the state that concrete backends share; clipping stays off until setClip.
 */
#include "tensors/backend.h"

#include "tensors/rand.h"

namespace valtren {

Backend::Backend(DeviceId deviceId, std::size_t seed)
    : deviceId_(deviceId), seed_(seed), randomGenerator_(createRandomGenerator(seed, deviceId)) {}

}  // namespace valtren
