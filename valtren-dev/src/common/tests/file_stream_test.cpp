/*
 * Checks reading and writing of files, plain or gzip-compressed, through InputFileStream and
 * OutputFileStream. The file name decides whether a gzip layer is used, and the gzip command
 * serves as an independent judge of what was written and as a source of input. Failures must
 * surface as aborts with exact texts, except in the destructor, which can only log them. Output is
 * complete only after close() or destruction, so the tests do one of these before reading a file
 * back.
 */
#include "common/file_stream.h"
#include "common/logging.h"

#include <spdlog/spdlog.h>
#include "common/tests/test_support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace valtren {
namespace io {
namespace {

namespace fs = std::filesystem;

using namespace test;

class FileStream : public ScratchFolderTest {
protected:
  static std::string readAll(std::istream& in) {
    std::string out;
    char piece[4096];
    // The last read usually comes up short and fails, yet still delivers bytes, so the count is
    // tested as well. With 5000 bytes the first read gives 4096, the second fails with 904 to
    // append, and the third gives none and ends the loop.
    while(in.read(piece, sizeof(piece)) || in.gcount() > 0)
      out.append(piece, static_cast<std::size_t>(in.gcount()));
    return out;
  }
  // Quotes a path for the shell. It does not escape, so the text must not contain a single quote.
  static std::string sh(const std::string& text) { return "'" + text + "'"; }
};

// The same seed gives the same bytes on each run. Random bytes hardly compress, so large blocks
// stay large behind the gzip layer as well.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for(auto& c : s)
    c = static_cast<char>(gen() & 0xFF);
  return s;
}

TEST_F(FileStream, InputRefusals) {
  // Opening a folder has to fail at once and not at the first read. Its message drops a trailing
  // slash.
  fs::create_directory(dir_ / "sub");
  struct Case {
    std::string name;
    std::string message;
  } cases[] = {
      {"gzip -dc file.gz |", "Pipe syntax not supported in this build of Valtren: gzip -dc file.gz |"},
      {path("missing.txt"), "File '" + path("missing.txt") + "' does not exist"},
      {path("sub"), "Error opening file (21): " + path("sub")},
      {path("sub") + "/", "Error opening file (21): " + path("sub")},
  };
  for(const auto& c : cases)
    EXPECT_EQ(abortMessage([&] { InputFileStream in(c.name); }), c.message);

  // Capturing has to begin before the abort, whose log line must name the function it came from.
  testing::internal::CaptureStderr();
  EXPECT_THROW(InputFileStream in(path("missing.txt")), ValtrenRuntimeException);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Aborted from valtren::io::InputFileStream::InputFileStream in valtren-dev/src/common/file_stream:"),
            std::string::npos)
      << log;
}

// One carriage return directly before the line end is removed, also on a last line without a
// newline. "two\r\r\n" thus keeps one, and a return inside a line is untouched. An empty file
// gives no line at all, not one empty line.
TEST_F(FileStream, GetlineDropsOneCarriageReturn) {
  struct Case {
    std::string content;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"two\r\r\n", {"two\r"}},
      {"\r\n\n", {"", ""}},
      {"last\r", {"last"}},
      {"mid\rdle\n", {"mid\rdle"}},
      {"x\ny", {"x", "y"}},
  };
  for(const auto& c : cases) {
    writeFile(path("lines.txt"), c.content);
    InputFileStream in(path("lines.txt"));
    std::vector<std::string> lines;
    std::string line;
    while(io::getline(in, line))
      lines.push_back(line);
    EXPECT_EQ(lines, c.lines) << testing::PrintToString(c.content);
  }
}

TEST_F(FileStream, GzipLayerFollowsTheName) {
  std::string text = "plain text\r\nunder a compressed name\n";
  // Content without a gzip header under a .gz name is passed through unchanged, carriage return
  // included.
  writeFile(path("plain.gz"), text);
  InputFileStream plainUnderGz(path("plain.gz"));
  EXPECT_EQ(readAll(plainUnderGz), text);

  // The test is case-sensitive: capitals mean no gzip layer either way.
  {
    // The inner block ends the stream's life, so the file is complete before it is read.
    OutputFileStream out(path("upper.GZ"));
    out << text;
  }
  EXPECT_EQ(readFile(path("upper.GZ")), text);
  // Starts with the two gzip marker bytes, yet comes back raw because the name has no lower-case
  // ending.
  writeFile(path("packed.GZ"), "\x1F\x8B rest");
  InputFileStream upper(path("packed.GZ"));
  EXPECT_EQ(readAll(upper), "\x1F\x8B rest");
}

TEST_F(FileStream, GzipFilesRoundTripWithTheGzipTool) {
  // Lines with a flush each, then blocks larger than the layer's buffers.
  std::string expected;
  {
    OutputFileStream out(path("out.gz"));
    for(int i = 0; i < 300; ++i) {
      out << "line " << i << "\r" << std::endl;
      expected += "line " + std::to_string(i) + "\r\n";
    }
    // 3 MiB and 17 bytes, so the size is no round multiple of a buffer and a lost remainder would
    // show.
    std::string block = randomBytes((3 << 20) + 17, 9);
    // The returned count is that of the bytes handed in, not of the compressed ones.
    EXPECT_EQ(out.write(block.data(), block.size()), block.size());
    out.flush();
    out << "tail without newline";
    expected += block + "tail without newline";
    out.close();
  }
  ASSERT_EQ(std::system(("gzip -dc " + sh(path("out.gz")) + " > " + sh(path("out.raw"))).c_str()), 0);
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(readFile(path("out.raw")) == expected);
  InputFileStream back(path("out.gz"));
  EXPECT_TRUE(readAll(back) == expected);

  // Without close() the destructor still completes the file.
  {
    OutputFileStream out(path("dtor.gz"));
    out << "closed by the destructor\n";
  }
  ASSERT_EQ(std::system(("gzip -dc " + sh(path("dtor.gz")) + " > " + sh(path("dtor.raw"))).c_str()), 0);
  EXPECT_EQ(readFile(path("dtor.raw")), "closed by the destructor\n");

  // Members made by the tool, joined end to end, read as one text.
  std::string first = randomBytes(200000, 1), second = "second part\r\nlast line\n";
  writeFile(path("a"), first);
  writeFile(path("b"), second);
  // A gzip file may consist of several members. The reader must go on after the first one ends and
  // not take it for the end of the file.
  ASSERT_EQ(std::system(("gzip -c " + sh(path("a")) + " > " + sh(path("joined.gz")) + " && gzip -c " + sh(path("b")) +
                         " >> " + sh(path("joined.gz")))
                            .c_str()),
            0);
  InputFileStream joined(path("joined.gz"));
  EXPECT_TRUE(readAll(joined) == first + second);
}

TEST_F(FileStream, DamagedGzipInputIsAReadError) {
  std::string packed;
  {
    OutputFileStream out(path("whole.gz"));
    for(int i = 0; i < 5000; ++i)
      out << "sentence number " << i << "\n";
  }
  packed = readFile(path("whole.gz"));
  // The 30 bytes cut off exceed the 8-byte gzip trailer, so the end of the data is lost too. Junk
  // differs from a joined member in that it has no gzip header.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"cut short", packed.substr(0, packed.size() / 2)},
      {"trailer missing", packed.substr(0, packed.size() - 30)},
      {"junk after the data", packed + "junk"},
  };
  for(const auto& c : cases) {
    writeFile(path("damaged.gz"), c.bytes);
    InputFileStream in(path("damaged.gz"));
    std::string line;
    // Lines before the damage may still arrive, but the loop must end in an abort. Ending quietly
    // would make a damaged file look like a shorter one.
    EXPECT_EQ(abortMessage([&] {
                while(io::getline(in, line)) {
                }
              }),
              "Error reading from stream")
        << c.what;
  }
}

// The count passed to write is in values and the result in bytes: three 32-byte headers give 96
// and five 4-byte integers give 20.
TEST_F(FileStream, WriteReturnsBytesOfEveryValueSize) {
  struct Header {
    char bytes[32];
  };
  static_assert(sizeof(Header) == 32, "");
  std::string raw = "raw bytes";
  std::uint64_t value = 0x0102030405060708ull;
  Header headers[3] = {};
  // Sets the very last byte, so that a write which stops early changes the file.
  headers[2].bytes[31] = 'h';
  std::int32_t shape[5] = {1, -2, 3, 4, 5};
  {
    OutputFileStream out(path("values.bin"));
    EXPECT_EQ(out.write(raw.data(), 0), 0u);
    EXPECT_EQ(out.write(raw.data(), raw.size()), raw.size());
    EXPECT_EQ(out.write(&value), 8u);
    EXPECT_EQ(out.write(headers, 3), 96u);
    EXPECT_EQ(out.write(shape, 5), 20u);
    EXPECT_EQ(out.fileName(), path("values.bin"));
  }
  // The expected bytes are taken from memory, so the comparison does not depend on the machine's
  // byte order.
  std::string expected = raw + std::string(reinterpret_cast<char*>(&value), 8) +
                         std::string(reinterpret_cast<char*>(headers), 96) + std::string(reinterpret_cast<char*>(shape), 20);
  EXPECT_EQ(readFile(path("values.bin")), expected);
}

TEST_F(FileStream, OutputFailuresAbort) {
  EXPECT_EQ(abortMessage([&] { OutputFileStream out(path("no/such/dir/file")); }), "File cannot be opened");

  // A device that accepts no data: buffered bytes fail at close, a large block at once.
  fs::create_symlink("/dev/full", dir_ / "full.gz");
  const std::string targets[] = {"/dev/full", path("full.gz")};
  for(const auto& target : targets) {
    OutputFileStream small(target);
    // So few bytes stay in the buffer, and the failure appears only when close() writes them out.
    small << "a few bytes";
    EXPECT_EQ(abortMessage([&] { small.close(); }), "Error writing to file '" + target + "'") << target;
  }
  // One MiB does not fit in the buffer, so write() itself has to report the failure.
  std::string block(1 << 20, 'b');
  EXPECT_EQ(abortMessage([&] {
              OutputFileStream big("/dev/full");
              big.write(block.data(), block.size());
            }),
            "Error writing to file '/dev/full'");

  // Writing after close is refused as well.
  OutputFileStream closed(path("closed.txt"));
  closed.close();
  EXPECT_EQ(abortMessage([&] { closed.write("x", 1); }), "Error writing to file '" + path("closed.txt") + "'");
}

TEST_F(FileStream, LossAtDestructionIsLogged) {
  // The destructor reports through this logger, so it must exist before the stream is destroyed.
  if(!spdlog::get("general"))
    makeStderrLogger("general", "%v", {}, false);
  testing::internal::CaptureStderr();
  {
    OutputFileStream out("/dev/full");
    out << "lost";
  }
  {
    OutputFileStream fine(path("fine.txt"));
    fine << "kept";
  }
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Error writing to file '/dev/full'"), std::string::npos) << log;
  // A stream that closed without loss must leave no line about its file.
  EXPECT_EQ(log.find("fine.txt"), std::string::npos) << log;
}

}  // namespace
}  // namespace io
}  // namespace valtren
