#pragma once

// Helpers shared by the tests of the common library: abort capture, scratch folders, whole-file
// reads and writes, YAML text and item builders.

#include "common/io_item.h"
#include "common/logging.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace valtren {
namespace test {

// What the abort raised by `f` says, or "(no abort)" when `f` returns. The abort's log goes to
// stderr as usual, so that a caller may capture and inspect it.
template <class F> std::string abortText(F&& f) {
  setThrowOnAbort();
  try {
    f();
  } catch(const ValtrenRuntimeException& e) {
    return e.what();
  }
  return "(no abort)";
}

// The same, with the abort's log kept out of the test output.
template <class F> std::string abortMessage(F&& f) {
  testing::internal::CaptureStderr();
  std::string message = abortText(f);
  testing::internal::GetCapturedStderr();
  return message;
}

// A fresh folder for each test, removed with all it holds afterwards.
class ScratchFolderTest : public testing::Test {
protected:
  static void SetUpTestSuite() { setThrowOnAbort(); }
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "valtren_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

inline std::string readFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& name, const std::string& bytes) {
  std::ofstream out(name, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string emit(const YAML::Node& node) {
  YAML::Emitter out;
  out << node;
  return out.c_str();
}

template <class T> io::Item itemOf(const std::string& name, Type type, Shape shape, const std::vector<T>& values) {
  io::Item item;
  item.name = name;
  item.type = type;
  item.shape = shape;
  item.bytes.resize(values.size() * sizeof(T));
  if(!values.empty())
    std::memcpy(item.bytes.data(), values.data(), item.bytes.size());
  return item;
}

template <class T> std::vector<T> valuesOf(const io::Item& item) {
  std::vector<T> values(item.bytes.size() / sizeof(T));
  if(!values.empty())
    std::memcpy(values.data(), item.bytes.data(), values.size() * sizeof(T));
  return values;
}

}  // namespace test
}  // namespace valtren
