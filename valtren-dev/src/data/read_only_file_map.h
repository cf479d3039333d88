#pragma once

// A read-only memory map of one whole file, closed by its destructor.

#include <cstddef>
#include <string>
#include <system_error>

namespace valtren {
namespace io {

class ReadOnlyFileMap {
public:
  ReadOnlyFileMap() = default;
  ~ReadOnlyFileMap() { close(); }
  ReadOnlyFileMap(const ReadOnlyFileMap&) = delete;
  ReadOnlyFileMap& operator=(const ReadOnlyFileMap&) = delete;

  // On failure sets `error` and leaves nothing new mapped; on success replaces a previous map.
  void map(const std::string& path, std::error_code& error);
  void close();

  const char* data() const { return data_; }
  std::size_t size() const { return length_; }
  bool isOpen() const { return fd_ >= 0; }

private:
  const char* data_{nullptr};
  std::size_t length_{0};
  std::size_t mappedLength_{0};
  int fd_{-1};
  bool ownsFile_{false};
};

}  // namespace io
}  // namespace valtren
