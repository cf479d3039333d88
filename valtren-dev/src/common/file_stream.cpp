/*
 * Builds standard streams over a stack of buffers: a std::filebuf at the bottom and, for gzip
 * names, a zstr buffer on top. The stream bases start with no buffer, and a constructor attaches
 * one with rdbuf() once the layers exist, which also clears the error state that a null buffer
 * sets. On output, finishAndClose() takes the stack down from the top and is shared by close() and
 * the destructor. A temporary file claims its name first, then opens a writer and a reader on it.
 */
#include "common/file_stream.h"

#include "common/logging.h"
#include "common/temp_name.h"
#include "gzip/istreambuf.h"
#include "gzip/ostreambuf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace valtren {
namespace io {

namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

InputFileStream::InputFileStream(const std::string& file) : std::istream(nullptr) {
  ABORT_IF(!file.empty() && file.back() == '|', "Pipe syntax not supported in this build of Valtren: {}", file);
  Pathie::Path path(file);
  ABORT_IF(!path.exists(), "File '{}' does not exist", file);
  path_ = path;

  auto fileBuf = std::make_unique<std::filebuf>();
  std::filebuf* opened = nullptr;
  int error = 0;
  // Linux would open a directory for reading and fail only at the first read; refuse it here.
  if(path_.isDirectory()) {
    error = EISDIR;
  } else {
    // Cleared so that a failed open which sets no errno reports 0 instead of a leftover value.
    errno = 0;
    opened = fileBuf->open(path_.str(), std::ios::in | std::ios::binary);
    error = errno;
  }
  ABORT_IF(!opened, "Error opening file ({}): {}", error, path_.str());
  ABORT_IF(opened != fileBuf.get(), "Return value is not equal to streambuf pointer, that is weird");

  // The gzip reader works through a pointer to the file buffer, so that buffer moves into the
  // member first and stays alive beneath it.
  if(endsWith(file, ".gz")) {
    fileBuf_ = std::move(fileBuf);
    streamBuf_ = std::make_unique<zstr::istreambuf>(fileBuf_.get());
  } else {
    streamBuf_ = std::move(fileBuf);
  }
  rdbuf(streamBuf_.get());
}

InputFileStream::~InputFileStream() = default;

std::istream& getline(std::istream& in, std::string& line) {
  std::getline(in, line, in.widen('\n'));
  // Plain end of input sets failbit, not badbit, so it goes back to the caller as the normal end
  // of a loop. A last line without a line feed sets only eofbit and still loses its carriage
  // return.
  ABORT_IF(in.bad(), "Error reading from stream");
  if(!in.fail() && !line.empty() && line.back() == in.widen('\r'))
    line.pop_back();
  return in;
}

OutputFileStream::OutputFileStream() : std::ostream(nullptr) {}

OutputFileStream::OutputFileStream(const std::string& file) : std::ostream(nullptr), path_(file) {
  fileBuf_ = std::make_unique<std::filebuf>();
  std::filebuf* opened = fileBuf_->open(file, std::ios::out | std::ios::trunc | std::ios::binary);
  ABORT_IF(!opened, "File cannot be opened");
  ABORT_IF(opened != fileBuf_.get(), "Return value is not equal to streambuf pointer, that is weird");
  if(path_.extension() == ".gz") {
    zBuf_ = std::make_unique<zstr::ostreambuf>(fileBuf_.get());
    rdbuf(zBuf_.get());
  } else {
    rdbuf(fileBuf_.get());
  }
}

OutputFileStream::~OutputFileStream() {
  // A destructor cannot abort; the loss is at least not passed over in silence.
  try {
    if(!finishAndClose())
      LOG(error, "Error writing to file '{}'", path_.str());
  } catch(...) {
  }
}

// The closed_ flag is set before any step can fail, so a second call returns true even after a
// failure. The destructor therefore does nothing after close().
bool OutputFileStream::finishAndClose() {
  if(closed_)
    return true;
  closed_ = true;
  bool ok = true;
  if(rdbuf()) {
    flush();  // ends the current gzip member
    // Read before the buffer is detached, because rdbuf(nullptr) sets badbit and fail() would then
    // be true every time.
    ok = !fail();
  }
  rdbuf(nullptr);  // later writes fail instead of reaching a closed file
  if(zBuf_) {
    try {
      // finish() stands left of && so that it runs even when an earlier step has failed.
      ok = zBuf_->finish() == 0 && ok;  // the last member, written into the still open file
    } catch(...) {
      ok = false;
    }
    zBuf_.reset();
  }
  if(fileBuf_ && fileBuf_->is_open() && !fileBuf_->close())
    ok = false;
  return ok;
}

void OutputFileStream::close() {
  ABORT_IF(!finishAndClose(), "Error writing to file '{}'", path_.str());
}

void OutputFileStream::checkWritten() {
  // A write on a stream that has already failed or been closed also ends here, since the error
  // state persists.
  if(fail())
    abortAt("valtren::io::OutputFileStream::write", __FILE__, __LINE__, "Error writing to file '{}'", path_.str());
}

TemporaryFile::TemporaryFile(const std::string& base) : OutputFileStream() {
  std::string dir = base;
  if(!dir.empty() && dir.compare(0, 4, "/tmp") == 0) {
    const char* userTemp = std::getenv("TMPDIR");
    dir = userTemp ? userTemp : "";  // unset: the name service falls back to the system's directory
  }
  MakeTemp(dir);
  // Opened by name, so the file has to exist by now; it is still empty at this point.
  inputStream_ = std::make_unique<InputFileStream>(path_.str());
}

TemporaryFile::~TemporaryFile() {
  // Removing the name leaves open handles usable on POSIX. The base destructor runs after this
  // body and closes the writer.
  std::remove(path_.str().c_str());
  inputStream_.reset();
}

void TemporaryFile::MakeTemp(const std::string& base) {
  std::string name = temporaryName(base, "valtren.");
  ABORT_IF(name.empty(), "Error while making a temporary based on '{}'", base);

  // O_EXCL makes the call fail if the name already exists, so an existing file is not taken over.
  // The mode gives access to the owner alone.
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  ABORT_IF(fd == -1, "Error while making a temporary based on '{}'", base);

  path_ = Pathie::Path(name);
  fileBuf_ = std::make_unique<std::filebuf>();
  std::filebuf* opened = fileBuf_->open(name, std::ios::out | std::ios::trunc | std::ios::binary);
  // The descriptor is released before the checks below, which may leave the function by throwing.
  if(!opened || opened != fileBuf_.get())
    ::close(fd);
  ABORT_IF(!opened, "File {} cannot be temp opened", name);
  ABORT_IF(opened != fileBuf_.get(),
           "Return value ({}) is not equal to streambuf pointer ({}), that is weird.",
           reinterpret_cast<std::uintptr_t>(opened), reinterpret_cast<std::uintptr_t>(fileBuf_.get()));
  rdbuf(fileBuf_.get());
  ABORT_IF(::close(fd) != 0, "Can't close file descriptor");
}

}  // namespace io
}  // namespace valtren
