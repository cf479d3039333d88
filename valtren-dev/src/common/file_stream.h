#pragma once

// Files the engine reads and writes by name. Files are opened in binary mode; a name ending in
// ".gz" adds the gzip layer. Failures abort through the engine's abort path.

#include "paths/path.h"

#include <cstddef>
#include <fstream>
#include <istream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

namespace zstr {
class ostreambuf;
}

namespace valtren {
namespace io {

class InputFileStream : public std::istream {
public:
  explicit InputFileStream(const std::string& file);
  ~InputFileStream() override;

  InputFileStream(const InputFileStream&) = delete;
  InputFileStream& operator=(const InputFileStream&) = delete;

private:
  Pathie::Path path_;
  std::unique_ptr<std::streambuf> streamBuf_;  // what the stream reads: the file or the gzip layer
  std::unique_ptr<std::filebuf> fileBuf_;      // under the gzip layer; empty without one
};

// Reads up to the next line feed and drops one carriage return before it, so both line endings
// read alike. Aborts when the stream goes bad (including a damaged or cut gzip file).
std::istream& getline(std::istream& in, std::string& line);

class OutputFileStream : public std::ostream {
public:
  explicit OutputFileStream(const std::string& file);
  // Flushes and closes quietly when close() was not called; a failure there is logged.
  ~OutputFileStream() override;

  OutputFileStream(const OutputFileStream&) = delete;
  OutputFileStream& operator=(const OutputFileStream&) = delete;

  std::string fileName() const { return path_.str(); }

  // Writes num values with one unformatted write and returns the number of bytes written.
  template <typename T>
  std::size_t write(const T* ptr, std::size_t num = 1) {
    std::size_t bytes = num * sizeof(T);
    std::ostream::write(reinterpret_cast<const char*>(ptr), static_cast<std::streamsize>(bytes));
    checkWritten();
    return bytes;
  }

  // Ends the last gzip member and closes the file, aborting when any of the data could not be
  // written. Writers whose output must be complete call this instead of relying on the destructor.
  void close();

protected:
  // A stream without a file, for the temporary file to attach its own.
  OutputFileStream();

  // Returns false when a step failed; the stream is detached afterwards either way.
  bool finishAndClose();
  void checkWritten();

  Pathie::Path path_;
  std::unique_ptr<std::filebuf> fileBuf_;    // always the bottom layer
  std::unique_ptr<zstr::ostreambuf> zBuf_;   // present for a ".gz" extension
  bool closed_{false};
};

// A new, uniquely named file in a temporary directory, open for writing; it also holds a reading
// stream on the same file and removes the file when destroyed.
class TemporaryFile : public OutputFileStream {
public:
  // `base` is the directory to use; one starting with "/tmp" is replaced by the user's
  // temporary directory (TMPDIR).
  explicit TemporaryFile(const std::string& base);
  ~TemporaryFile() override;

private:
  void MakeTemp(const std::string& base);

  std::unique_ptr<InputFileStream> inputStream_;
};

}  // namespace io
}  // namespace valtren
