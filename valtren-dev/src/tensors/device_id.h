#pragma once

// Identity of a compute device: which one (number) and of what kind (type).

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

namespace valtren {

enum class DeviceType : std::size_t { gpu = 0, cpu = 1 };

struct DeviceId {
  std::size_t no{0};
  DeviceType type{DeviceType::cpu};

  DeviceId() = default;
  DeviceId(std::size_t no_, DeviceType type_) : no(no_), type(type_) {}

  // "gpu" only for the GPU type; every other value is written as a CPU.
  std::string toString() const { return (type == DeviceType::gpu ? "gpu" : "cpu") + std::to_string(no); }

  bool operator==(const DeviceId& other) const { return no == other.no && type == other.type; }
  bool operator!=(const DeviceId& other) const { return !(*this == other); }
};

inline std::ostream& operator<<(std::ostream& out, const DeviceId& deviceId) { return out << deviceId.toString(); }

}  // namespace valtren

template <> struct fmt::formatter<valtren::DeviceId> : fmt::formatter<fmt::string_view> {
  template <typename FormatContext> auto format(const valtren::DeviceId& deviceId, FormatContext& ctx) const {
    return fmt::formatter<fmt::string_view>::format(deviceId.toString(), ctx);
  }
};
