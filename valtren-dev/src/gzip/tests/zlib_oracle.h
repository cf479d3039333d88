#pragma once

// Reference compression and decompression written straight on zlib, to check the stream
// buffers against.

#include <zlib.h>

#include <random>
#include <stdexcept>
#include <string>

namespace zstr {
namespace testing {

// windowBits 31 gives a gzip member, 15 a zlib stream.
inline std::string deflateWhole(const std::string& data, int windowBits) {
  z_stream zs{};
  if(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if(result != Z_STREAM_END)
    throw std::runtime_error("deflate");
  return out;
}

inline std::string gzipMember(const std::string& data) { return deflateWhole(data, 31); }
inline std::string zlibStream(const std::string& data) { return deflateWhole(data, 15); }

struct Inflated {
  std::string data;
  int members = 0;
};

// Decodes a sequence of complete gzip members; throws on anything else.
inline Inflated inflateMembers(const std::string& packed) {
  Inflated result;
  std::size_t pos = 0;
  char chunk[65536];
  while(pos < packed.size()) {
    z_stream zs{};
    if(inflateInit2(&zs, 31) != Z_OK)
      throw std::runtime_error("inflateInit2");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data() + pos));
    zs.avail_in = static_cast<uInt>(packed.size() - pos);
    int r;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(chunk);
      zs.avail_out = sizeof(chunk);
      r = inflate(&zs, Z_NO_FLUSH);
      result.data.append(chunk, sizeof(chunk) - zs.avail_out);
    } while(r == Z_OK);
    pos = packed.size() - zs.avail_in;
    inflateEnd(&zs);
    if(r != Z_STREAM_END)
      throw std::runtime_error("not a sequence of complete gzip members");
    ++result.members;
  }
  return result;
}

// Bytes that compress poorly, so the compressed form spans several blocks too.
inline std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for(auto& c : s)
    c = static_cast<char>(gen() & 0xFF);
  return s;
}

}  // namespace testing
}  // namespace zstr
