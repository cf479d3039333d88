/*
 * Saves and loads whole models as .npz archives and .bin images, on disk and from memory. The
 * extension picks the format, and the tests follow items through saveItems and back through
 * loadItems, comparing names, shapes, types and values. Further tests damage or cut an archive and
 * expect an abort message instead of wrong data, and exchange archives with numpy in both
 * directions. The fixture supplies the folder behind path(), where each test writes its files.
 */
#include "common/io.h"

#include "common/logging.h"
#include "common/tests/test_support.h"
#include "npz/cnpy.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace valtren {
namespace io {
namespace {

using namespace test;

using ModelFiles = ScratchFolderTest;

bool exists(const std::string& name) { return access(name.c_str(), F_OK) == 0; }

const char* const kPython = "/usr/bin/python3";

// The interpreter is looked for first, so the shell command runs only if it exists. The command's
// status is 0 only when the import succeeds, and its output is thrown away.
bool haveNumpy() {
  return access(kPython, X_OK) == 0
         && std::system((std::string(kPython) + " -c 'import numpy' >/dev/null 2>&1").c_str()) == 0;
}

TEST_F(ModelFiles, FormatIsChosenByName) {
  std::vector<Item> items{itemOf<float>("w", Type::float32, {2, 2}, {1, 2, 3, 4})};
  EXPECT_EQ(abortMessage([&] { saveItems(path("model.txt"), items); }),
            "Unknown file format for file " + path("model.txt"));
  // The name is refused before anything is created on disk.
  EXPECT_FALSE(exists(path("model.txt")));
  // The file has to exist here, so that its name is the only reason left to refuse it.
  writeFile(path("model.txt"), "x");
  EXPECT_EQ(abortMessage([&] { loadItems(path("model.txt")); }),
            "Unknown model file format for file " + path("model.txt"));

  saveItems(path("m.npz.bin"), items);
  saveItems(path("m.bin.npz"), items);
  // The expected string is given its length, because the NUL bytes in it would otherwise end it
  // after one character. An .npz file is a ZIP archive, hence the "PK" signature below.
  EXPECT_EQ(readFile(path("m.npz.bin")).substr(0, 8), std::string("\x01\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(readFile(path("m.bin.npz")).substr(0, 4), "PK\x03\x04");
  EXPECT_EQ(loadItems(path("m.npz.bin"))[0].shape, Shape({2, 2}));
  EXPECT_EQ(loadItems(path("m.bin.npz"))[0].shape, Shape({2, 2}));
}

// Two things change on the way through an archive. Items come back in name order instead of the
// order saved, and one-dimensional arrays gain a leading 1: {5} is stored as (5,) but loaded as
// {1, 5}. The text is 12 characters plus its NUL, so it loads as {1, 13}.
TEST_F(ModelFiles, NpzRoundTrip) {
  std::vector<Item> items{itemOf<float>("vector", Type::float32, {5}, {1, 2, 3, 4, 5}),
                          itemOf<float>("matrix", Type::float32, {2, 3}, {1, 2, 3, 4, 5, 6})};
  appendTextItem("dim-emb: 16\n", "special:model.yml", items);
  saveItems(path("r.npz"), items);
  std::string archive = readFile(path("r.npz"));
  EXPECT_NE(archive.find("'shape': (5,), }"), std::string::npos);

  std::vector<Item> loaded = loadItems(path("r.npz"));
  ASSERT_EQ(loaded.size(), 3u);  // name order
  EXPECT_EQ(loaded[0].name, "matrix");
  EXPECT_EQ(loaded[0].shape, Shape({2, 3}));
  EXPECT_EQ(valuesOf<float>(loaded[0]), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(loaded[1].name, "special:model.yml");
  EXPECT_EQ(loaded[1].type, Type::int8);  // text stays text
  EXPECT_EQ(loaded[1].shape, Shape({1, 13}));
  EXPECT_EQ(loaded[1].size(), loaded[1].bytes.size());
  EXPECT_EQ(loaded[2].name, "vector");
  EXPECT_EQ(loaded[2].shape, Shape({1, 5}));
  EXPECT_EQ(loaded[2].type, Type::float32);

  YAML::Node config;
  getYamlFromModel(config, "special:model.yml", loaded);
  EXPECT_EQ(config["dim-emb"].as<int>(), 16);

  // Loading appends to what the list holds.
  std::vector<Item> more(1);
  loadNpzItems(path("r.npz"), more);
  EXPECT_EQ(more.size(), 4u);
}

// Writing takes more types than reading does: int32, uint32 and float64 can be saved, yet loading
// them back is refused.
TEST_F(ModelFiles, NpzTypes) {
  std::vector<Item> writable{itemOf<std::int32_t>("i32", Type::int32, {2}, {-1, 2}),
                             itemOf<std::uint32_t>("u32", Type::uint32, {2}, {1, 2}),
                             itemOf<double>("f64", Type::float64, {2}, {1, 2})};
  const char* stored[] = {"'<i4'", "'<u4'", "'<f8'"};
  for(std::size_t i = 0; i < writable.size(); ++i) {
    std::string file = path(writable[i].name + ".npz");
    saveItems(file, {writable[i]});
    EXPECT_NE(readFile(file).find(stored[i]), std::string::npos);
    // Read back only as what they are: no relabelling of their bytes as float32.
    std::string message = abortMessage([&] { loadItems(file); });
    EXPECT_NE(message.find("Array '" + writable[i].name + "' in file '" + file + "' is stored as"), std::string::npos)
        << message;
  }

  for(Type type : {Type::float16, Type::int16, Type::int64, Type::uint8, Type::kwantmul8, Type::packed16}) {
    // The unsupported item comes second, after one that could be written, so the missing file
    // shows that a partly written archive is not left behind either.
    std::vector<Item> items{itemOf<float>("ok", Type::float32, {1}, {1}), itemOf<char>("x", type, {2}, {0, 0, 0, 0})};
    EXPECT_EQ(abortMessage([&] { saveItems(path("t.npz"), items); }), "Other types not supported yet") << type;
    EXPECT_FALSE(exists(path("t.npz")));
  }
}

TEST_F(ModelFiles, NpzByteOrderAndLayoutRefused) {
  saveItems(path("good.npz"), {itemOf<float>("w", Type::float32, {3}, {1, 2, 3})});
  const std::string good = readFile(path("good.npz"));
  struct Case {
    const char* from;
    const char* to;
    const char* error;
  } cases[] = {
      {"'<f4'", "'>f4'", "is stored as '>f4'"},
      {"False", "True ", "in Fortran order"},
  };
  for(const auto& c : cases) {
    std::string archive = good;
    archive.replace(archive.find(c.from), std::strlen(c.from), c.to);
    // Stored CRCs are checked on load: give the damaged member a matching one (zlib's own sum).
    std::uint32_t stored;
    // In a ZIP local header the CRC is at byte 14 and the compressed size at byte 18. The header
    // is 30 bytes long and the name "w.npy" takes 5, so the member's data starts at 35. The member
    // is stored uncompressed, so its compressed size is also the number of bytes to sum.
    std::memcpy(&stored, &archive[18], 4);
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(archive.data() + 35), static_cast<uInt>(stored)));
    std::memcpy(&archive[14], &crc, 4);
    writeFile(path("odd.npz"), archive);
    std::vector<Item> items;
    std::string message = abortMessage([&] { loadNpzItems(path("odd.npz"), items); });
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
    // The refusal comes before any item is appended to the caller's list.
    EXPECT_TRUE(items.empty());
  }
}

TEST_F(ModelFiles, NpzReadErrorsAreEngineErrors) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(abortMessage([&] { loadItems(path("absent.npz")); }),
            "npz_load: Error! Unable to open file " + path("absent.npz") + "!");
  // The error reaches the caller through the abort alone; nothing is printed to standard output.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  saveItems(path("cut.npz"), {itemOf<float>("w", Type::float32, {3}, {1, 2, 3})});
  std::string archive = readFile(path("cut.npz"));
  // A cut at 10 falls inside the 30-byte local header, and one at 40 just past the header and
  // name, inside the member. Each must end in a failed read, not in a shorter model.
  for(std::size_t cut : {std::size_t(10), std::size_t(40), std::size_t(120), std::size_t(127)}) {
    writeFile(path("cut.npz"), archive.substr(0, cut));
    EXPECT_NE(abortMessage([&] { loadItems(path("cut.npz")); }).find("failed fread"), std::string::npos) << cut;
  }
}

TEST_F(ModelFiles, LoadsArchivesWrittenByNumpy) {
  // This archive comes from the source tree, so reading numpy's output is tested even on a machine
  // without Python.
  std::vector<Item> items = loadItems(std::string(QUILLMERE_SOURCE_DIR) + "/valtren-dev/src/npz/tests/data/numpy_model.npz");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].name, "a");
  EXPECT_EQ(items[0].shape, Shape({2, 3}));
  EXPECT_EQ(valuesOf<float>(items[0]), (std::vector<float>{1.5f, -2, 3, 4, 5, 6.25f}));
  EXPECT_EQ(items[1].name, "b");
  EXPECT_EQ(items[1].shape, Shape({1, 5}));
  EXPECT_EQ(valuesOf<float>(items[1]), (std::vector<float>{0, 1, 2, 3, 4}));
  YAML::Node config;
  getYamlFromModel(config, "special:model.yml", items);
  EXPECT_EQ(config["dim-emb"].as<int>(), 4);
}

TEST_F(ModelFiles, NumpyLoadsArchivesWrittenHere) {
  if(!haveNumpy()) {
    // CI installs numpy; a CI machine without it must not pass by skipping.
    if(const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
      FAIL() << "numpy not available (required under CI)";
    GTEST_SKIP() << "numpy not available";
  }
  // The values are picked to expose a wrong type or lost precision: 4000000000 doesn't fit a
  // signed 32-bit integer, and 1/3 as a double differs from 1/3 as a float32.
  std::vector<Item> items{itemOf<float>("decoder_W", Type::float32, {2, 3}, {1.5f, -2, 3, 4, 5, 6.25f}),
                          itemOf<float>("bias", Type::float32, {4}, {0.25f, 0, -1, 1e30f}),
                          itemOf<double>("wide", Type::float64, {1, 2}, {1.0 / 3, -7}),
                          itemOf<std::uint32_t>("ids", Type::uint32, {2, 1, 2}, {1, 2, 3, 4000000000u})};
  appendTextItem("dim-emb: 4\n", "special:model.yml", items);
  saveItems(path("ours.npz"), items);

  // The script compares type, shape and values exactly. It expects 'bias' as a plain array of
  // four, so the leading 1 seen after loading is added by the reader and isn't in the file. A
  // failed assert gives Python a non-zero exit status, which is what the call below tests.
  writeFile(path("check.py"), R"(import sys
import numpy as np
z = np.load(sys.argv[1])
expect = {
    'decoder_W': np.array([[1.5, -2, 3], [4, 5, 6.25]], dtype=np.float32),
    'bias': np.array([0.25, 0, -1, 1e30], dtype=np.float32),
    'wide': np.array([[1.0 / 3, -7]], dtype=np.float64),
    'ids': np.array([[[1, 2]], [[3, 4000000000]]], dtype=np.uint32),
    'special:model.yml': np.frombuffer(b'dim-emb: 4\n\0', dtype=np.int8),
}
assert sorted(z.files) == sorted(expect), z.files
for name, want in expect.items():
    got = z[name]
    assert got.dtype == want.dtype and got.shape == want.shape and (got == want).all(), (name, got)
)");
  // The single quotes keep blanks in the scratch folder's path from splitting the arguments.
  std::string command = std::string(kPython) + " '" + path("check.py") + "' '" + path("ours.npz") + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST_F(ModelFiles, MemoryImages) {
  std::vector<Item> items{itemOf<float>("w", Type::float32, {2}, {1, 2})};
  saveItems(path("m.bin"), items);
  std::string image = readFile(path("m.bin"));
  std::vector<Item> copied = loadItems(image.data(), image.size());
  std::vector<Item> mapped = loadItemsMapped(image.data(), image.size());
  // Overwriting the image with zeros would show up in the values below if an item still pointed
  // into it. This holds for loadItemsMapped as well: its item isn't marked as mapped here.
  image.assign(image.size(), '\0');  // released: the items hold their own data
  for(const auto* list : {&copied, &mapped}) {
    ASSERT_EQ(list->size(), 1u);
    EXPECT_FALSE((*list)[0].mapped);
    EXPECT_EQ(valuesOf<float>((*list)[0]), (std::vector<float>{1, 2}));
  }
  std::string again = readFile(path("m.bin"));
  // The buffer is complete and only the size passed in is short, so the loader has to go by that
  // size.
  EXPECT_NE(abortMessage([&] { loadItems(again.data(), 12); }).find("truncated"), std::string::npos);
}

}  // namespace
}  // namespace io
}  // namespace valtren
