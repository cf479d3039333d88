#pragma once

// Archives of arrays: a ZIP file of uncompressed NPY (version 1.0) members, one per array.
// Failures are reported as std::runtime_error; nothing is printed.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace cnpy {

// What an NPY header says about its values.
struct NpyHeader {
  unsigned int wordSize{1};
  std::vector<unsigned int> shape;
  char byteOrder{'<'};  // '<', '>', '|' or '='
  char kind{'f'};       // NPY kind letter
  bool fortranOrder{false};
};

struct NpyArray {
  NpyArray(const std::vector<unsigned int>& shape_, unsigned int wordSize_)
      : shape(shape_), wordSize(wordSize_), bytes(wordSize_ * elements()) {}

  std::size_t elements() const {
    std::size_t count = 1;
    for(unsigned int d : shape)
      count *= d;
    return count;
  }
  template <typename T> T* data() { return reinterpret_cast<T*>(bytes.data()); }
  template <typename T> const T* data() const { return reinterpret_cast<const T*>(bytes.data()); }

  std::vector<unsigned int> shape;
  unsigned int wordSize{1};
  char byteOrder{'<'};
  char kind{'f'};
  bool fortranOrder{false};
  std::vector<char> bytes;
};

using NpyArrayPtr = std::shared_ptr<NpyArray>;
using npz_t = std::map<std::string, NpyArrayPtr>;

struct NpzMember {
  NpzMember(std::string name_, char kind_, unsigned int wordSize_, std::vector<unsigned int> shape_,
            const char* data, std::size_t length)
      : name(std::move(name_)), kind(kind_), wordSize(wordSize_), shape(std::move(shape_)), bytes(data, data + length) {}

  std::string name;  // without ".npy"
  char kind;
  unsigned int wordSize;
  std::vector<unsigned int> shape;
  std::vector<char> bytes;
};

char kind_char_of(const std::type_info& type);
template <typename T> char kind_char_of() { return kind_char_of(typeid(T)); }

std::vector<char> build_npy_header(char kind, unsigned int wordSize, const unsigned int* shape, unsigned int ndims);

// Reads an NPY header at the file position, which is left at the first value. `limit` is the
// number of bytes the member may still use; a header or values that overrun it are refused.
NpyHeader parse_npy_header(std::FILE* fp, std::uint64_t limit);
NpyArrayPtr load_the_npy_file(std::FILE* fp, std::uint64_t limit);

// Writes beside the target and renames, so a failed save keeps an earlier archive.
void npz_save(const std::string& zipname, const std::vector<NpzMember>& members);
npz_t npz_load(const std::string& zipname);

}  // namespace cnpy
