#include "repeated_json_key.h"

#include <unordered_set>
#include <vector>

#include "paths/utf8.h"

namespace {
// Deeper text is refused by Qt's reader before any object in it is finished.
constexpr std::size_t kMaxDepth = 1024;

struct Scope {
  bool object = false;
  bool expectKey = false;
  std::unordered_set<std::string> keys;
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads four hex digits at p[i]; -1 if they are not there.
long readHex4(const char* p, std::size_t n, std::size_t i) {
  if (n - i < 4) return -1;
  long value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int digit = hexDigit(p[i + k]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Reads a string whose opening quote is at p[i - 1]; returns the index after its closing quote,
// or 0 when it does not close or has an escape JSON lacks. Decodes into `decoded` when given:
// "\u0061" and "a" name the same key, as do a surrogate pair and the character's own bytes.
std::size_t readString(const char* p, std::size_t n, std::size_t i, std::string* decoded) {
  while (i < n) {
    const char c = p[i++];
    if (c == '"') return i;
    if (c != '\\') {
      if (decoded) *decoded += c;
      continue;
    }
    if (i >= n) return 0;
    const char e = p[i++];
    char plain = 0;
    switch (e) {
      case '"': case '\\': case '/': plain = e; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        long code = readHex4(p, n, i);
        if (code < 0) return 0;
        i += 4;
        if (code >= 0xD800 && code < 0xDC00 && n - i >= 6 && p[i] == '\\' && p[i + 1] == 'u') {
          const long low = readHex4(p, n, i + 2);
          if (low >= 0xDC00 && low < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        if (decoded) Pathie::utf8::append(*decoded, char32_t(code));
        continue;
      }
      default: return 0;
    }
    if (decoded) *decoded += plain;
  }
  return 0;
}
}  // namespace

std::optional<std::string> repeatedJsonKey(const QByteArray& text) {
  const char* p = text.constData();
  const std::size_t n = std::size_t(text.size());
  std::vector<Scope> scopes;
  for (std::size_t i = 0; i < n;) {
    const char c = p[i++];
    switch (c) {
      case '{': case '[':
        if (scopes.size() == kMaxDepth) return std::nullopt;
        scopes.emplace_back();
        scopes.back().object = c == '{';
        scopes.back().expectKey = c == '{';
        break;
      case '}': case ']':
        if (scopes.empty() || scopes.back().object != (c == '}')) return std::nullopt;
        scopes.pop_back();
        break;
      case ',':
        if (!scopes.empty() && scopes.back().object) scopes.back().expectKey = true;
        break;
      case ':':
        if (!scopes.empty()) scopes.back().expectKey = false;
        break;
      case '"': {
        const bool key = !scopes.empty() && scopes.back().expectKey;
        std::string decoded;
        i = readString(p, n, i, key ? &decoded : nullptr);
        if (i == 0) return std::nullopt;
        if (key) {
          scopes.back().expectKey = false;
          if (!scopes.back().keys.insert(decoded).second) return decoded;
        }
        break;
      }
      default: break;
    }
  }
  return std::nullopt;
}
