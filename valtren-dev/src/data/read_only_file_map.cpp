/*
 * Maps a whole file for reading and keeps its descriptor open beside the view. A new map is built
 * completely in locals before the old one is released, so the members change only after the last
 * step that can fail.
 */
#include "data/read_only_file_map.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace valtren {
namespace io {

void ReadOnlyFileMap::map(const std::string& path, std::error_code& error) {
  error.clear();
  if(path.empty()) {
    error = std::make_error_code(std::errc::invalid_argument);
    return;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if(fd < 0) {
    error = std::error_code(errno, std::generic_category());
    return;
  }
  struct stat st;
  if(::fstat(fd, &st) != 0) {
    error = std::error_code(errno, std::generic_category());
    ::close(fd);
    return;
  }
  std::size_t length = static_cast<std::size_t>(st.st_size);
  // An empty file cannot be mapped; report it the way the platform does.
  void* view = length == 0 ? MAP_FAILED : ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if(view == MAP_FAILED) {
    // errno is copied before ::close, which could overwrite it.
    error = std::error_code(length == 0 ? EINVAL : errno, std::generic_category());
    ::close(fd);
    return;
  }
  // This resets every field, so it has to run before the new values are stored.
  close();
  data_ = static_cast<const char*>(view);
  length_ = mappedLength_ = length;
  fd_ = fd;
  ownsFile_ = true;
}

void ReadOnlyFileMap::close() {
  // fd_ doubles as the open flag, which makes repeated calls harmless.
  if(fd_ < 0)
    return;
  ::munmap(const_cast<char*>(data_), mappedLength_);
  if(ownsFile_)
    ::close(fd_);
  data_ = nullptr;
  length_ = mappedLength_ = 0;
  fd_ = -1;
  ownsFile_ = false;
}

}  // namespace io
}  // namespace valtren
