/*
 * Turns a YAML tree into typed nodes whose map children are found by hash. The FastOpt constructor
 * looks at the node type and hands over to one builder, which constructs the children one level
 * deeper. For a map, key texts become 64-bit hashes, and buildPerfectHash searches a displacement
 * per bucket until each hash has a slot of its own in array_. An unknown hash also lands in some
 * slot, so a lookup has to compare the child's keyHash_ before trusting it. The conversions at the
 * end only read finished nodes.
 */
#include "common/fastopt.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <new>

namespace valtren {

// ---------------------------------------------------------------------------------------------
// Perfect hash

namespace {

// Smallest power of two not below x (x >= 1); 0 when it does not fit.
uint64_t powerOfTwoCeiling(uint64_t x) {
  // Subtracting 1 first keeps exact powers unchanged. The shifts copy the highest set bit into all
  // lower ones, and adding 1 carries into the next power: 5 becomes 4, then 7, then 8. Above 2^63
  // all bits are set and the addition wraps to 0.
  x -= 1;
  x |= x >> 1;
  x |= x >> 2;
  x |= x >> 4;
  x |= x >> 8;
  x |= x >> 16;
  x |= x >> 32;
  return x + 1;
}

// One key during the build. bucketSize can be filled in only after all keys have been counted, so
// it starts as 0.
struct KeyRecord {
  uint64_t key;
  uint32_t bucket;
  uint32_t bucketSize;
};

// One bit per slot, packed in 64-bit words: index 70 is bit 6 of word 1. Indexes are not
// range-checked; callers mask them to the slot count.
class BitSet {
public:
  explicit BitSet(uint64_t bits) : words_((bits + 63) / 64, 0) {}
  bool test(uint32_t i) const { return (words_[i >> 6] >> (i & 63)) & 1u; }
  void set(uint32_t i) { words_[i >> 6] |= uint64_t(1) << (i & 63); }
  void clear(uint32_t i) { words_[i >> 6] &= ~(uint64_t(1) << (i & 63)); }

private:
  std::vector<uint64_t> words_;
};

}  // namespace

// Keys are grouped into buckets by a first hash; then each bucket gets the smallest displacement
// that sends all its keys to free slots. Ten keys give 10 / 4 = 2 buckets and 1000 / 90 = 11,
// rounded up to 16 slots. Zero keys are sized like one, giving one bucket and one slot, so a
// lookup in an empty table still has something to read.
int buildPerfectHash(PerfectHashTable& table, const uint64_t* keys, size_t count) {
  table = PerfectHashTable();
  const uint64_t c = std::max<uint64_t>(count, 1);
  const uint64_t buckets = powerOfTwoCeiling(c / std::min<uint64_t>(c, 4));
  // Has to precede the multiplication by 100 below, which would otherwise wrap.
  if(c > std::numeric_limits<uint64_t>::max() / 100)
    return ERANGE;
  const uint64_t slots = powerOfTwoCeiling(c * 100 / 90);
  // Slots are addressed in 32 bits.
  if(buckets == 0 || slots == 0 || slots > (uint64_t(1) << 32))
    return ERANGE;

  try {
    std::vector<KeyRecord> records(count);
    std::vector<uint32_t> bucketSizes(buckets, 0);
    for(size_t i = 0; i < count; ++i) {
      uint32_t bucket = perfectHashBucketHash(keys[i], table.seed) & static_cast<uint32_t>(buckets - 1);
      records[i] = {keys[i], bucket, 0};
      ++bucketSizes[bucket];
    }
    for(auto& r : records)
      r.bucketSize = bucketSizes[r.bucket];
    // Largest buckets first, then by bucket number, highest first. The key as last criterion only
    // makes repeated keys adjacent: which d fits a bucket does not depend on its keys' order.
    std::sort(records.begin(), records.end(), [](const KeyRecord& a, const KeyRecord& b) {
      if(a.bucketSize != b.bucketSize)
        return a.bucketSize > b.bucketSize;
      if(a.bucket != b.bucket)
        return a.bucket > b.bucket;
      return a.key < b.key;
    });
    for(size_t i = 1; i < records.size(); ++i)
      if(records[i].key == records[i - 1].key)
        return EINVAL;  // no displacement could ever separate them

    // The zero fill matters: a bucket without keys keeps displacement 0, and looking up an unknown
    // key may read it.
    std::unique_ptr<uint32_t[]> displacements(new uint32_t[buckets]());
    BitSet taken(slots), trial(slots);
    const uint32_t slotMask = static_cast<uint32_t>(slots - 1);
    std::vector<uint32_t> placed;
    // After the sort each bucket is one contiguous run. Large buckets go first because they need
    // several free slots at once, which are easier to find while the table is still empty.
    for(size_t begin = 0; begin < records.size();) {
      const size_t end = begin + records[begin].bucketSize;
      for(uint32_t d = 1;; ++d) {
        // d starts at 1, so it is 0 only after wrapping past the largest 32-bit value.
        if(d == 0)
          return ERANGE;  // every displacement tried
        placed.clear();
        bool fits = true;
        for(size_t i = begin; i < end; ++i) {
          uint32_t slot = perfectHashSlotHash(d, records[i].key, table.seed) & slotMask;
          // taken holds the slots of buckets already placed; trial catches two keys of this same
          // bucket meeting in one slot.
          if(taken.test(slot) || trial.test(slot)) {
            fits = false;
            break;
          }
          trial.set(slot);
          placed.push_back(slot);
        }
        // Runs after a failed attempt too, so trial is empty before the next d. Clearing just the
        // recorded slots avoids wiping the whole set on each attempt.
        for(uint32_t slot : placed)
          trial.clear(slot);
        if(fits) {
          for(uint32_t slot : placed)
            taken.set(slot);
          displacements[records[begin].bucket] = d;
          break;
        }
      }
      begin = end;
    }
    // The table is filled only once all buckets are placed, so the early error returns leave it
    // empty as reset at the start.
    table.bucketCount = buckets;
    table.slotCount = slots;
    table.displacements = std::move(displacements);
    return 0;
  } catch(const std::bad_alloc&) {
    table = PerfectHashTable();
    return ENOMEM;
  }
}

PerfectHash::PerfectHash(const std::vector<uint64_t>& keys) : PerfectHash(keys.data(), keys.size()) {}

PerfectHash::PerfectHash(const uint64_t* keys, size_t count) {
  int error = buildPerfectHash(table_, keys, count);
  if(error != 0)
    ABORT("PHF error {}", error);
}

// ---------------------------------------------------------------------------------------------
// View

const std::unique_ptr<FastOpt> FastOpt::emptySlot;

std::string detail::yamlKeyText(const YAML::Node& key) {
  if(key.IsNull())  // yaml-cpp would spell it "null"
    throw YAML::TypedBadConversion<std::string>(key.Mark());
  return key.as<std::string>();
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool onlyBlanks(const char* p, const char* end) {
  for(; p < end; ++p)
    if(!isBlank(*p))
      return false;
  return true;
}

// 99 lies above every base in use, so the single test "digit below base" also rejects characters
// that are no digits.
int digitValue(char c) {
  if(c >= '0' && c <= '9')
    return c - '0';
  if(c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if(c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return 99;
}

// Signed 64-bit integer with the base taken from the text (0x: hex, leading 0: octal), then
// nothing but blanks.
bool readInteger(const std::string& t, int64_t& out) {
  // Leading blanks are refused, trailing ones accepted. "0x1F" gives 31 and "010" gives 8. "08"
  // stops at the 8, which is no octal digit, and fails here; makeScalar then reads it as the
  // floating-point value 8.
  const char* p = t.data();
  const char* end = p + t.size();
  if(p == end || isBlank(*p))
    return false;
  bool negative = false;
  if(*p == '+' || *p == '-')
    negative = *p++ == '-';
  int base = 10;
  const char* digits = p;
  if(p < end && *p == '0') {
    if(p + 1 < end && (p[1] == 'x' || p[1] == 'X') && p + 2 < end && digitValue(p[2]) < 16) {
      base = 16;
      p += 2;
      digits = p;
    } else {
      base = 8;
    }
  }
  // The negative range reaches one further than the positive one, so the limit on the magnitude
  // depends on the sign.
  const uint64_t limit = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  uint64_t magnitude = 0;
  for(; p < end && digitValue(*p) < base; ++p) {
    uint64_t digit = static_cast<uint64_t>(digitValue(*p));
    // Dividing the limit tests for overflow before the multiplication happens. A number that is
    // too large fails here and can still become a double in makeScalar.
    if(magnitude > (limit - digit) / static_cast<uint64_t>(base))
      return false;
    magnitude = magnitude * static_cast<uint64_t>(base) + digit;
  }
  if(p == digits || !onlyBlanks(p, end))
    return false;
  // Negating in unsigned arithmetic keeps a magnitude of 2^63 from overflowing a signed value.
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// Decimal floating point: sign, digits with an optional point (at least one digit), optional
// exponent; then nothing but blanks. Read independently of the process locale.
bool readFloat(const std::string& t, double& out) {
  const char* p = t.data();
  const char* end = p + t.size();
  if(p == end || isBlank(*p))
    return false;
  bool negative = false;
  if(*p == '+' || *p == '-')
    negative = *p++ == '-';
  // std::from_chars takes no leading plus, so the sign is kept apart and applied to the result.
  const char* number = p;
  size_t digits = 0;
  for(; p < end && *p >= '0' && *p <= '9'; ++p)
    ++digits;
  if(p < end && *p == '.')
    for(++p; p < end && *p >= '0' && *p <= '9'; ++p)
      ++digits;
  if(digits == 0)
    return false;
  if(p < end && (*p == 'e' || *p == 'E')) {
    // The exponent is consumed only if a digit follows. For "1e" p stays at the letter, the blank
    // test fails and the scalar ends up as text.
    const char* q = p + 1;
    if(q < end && (*q == '+' || *q == '-'))
      ++q;
    if(q < end && *q >= '0' && *q <= '9') {
      while(q < end && *q >= '0' && *q <= '9')
        ++q;
      p = q;
    }
  }
  if(!onlyBlanks(p, end))
    return false;
  double value = 0;
  // The parser has to stop exactly where the scan did. A value outside the range of double, such
  // as "1e999", reports an error and is refused.
  auto result = std::from_chars(number, p, value, std::chars_format::general);
  if(result.ec != std::errc() || result.ptr != p)
    return false;
  out = negative ? -value : value;
  return true;
}

bool readSpecialFloat(const std::string& t, double& out) {
  static const char* const positive[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
  static const char* const negative[] = {"-.inf", "-.Inf", "-.INF"};
  static const char* const nan[] = {".nan", ".NaN", ".NAN"};
  for(const char* s : positive)
    if(t == s) {
      out = std::numeric_limits<double>::infinity();
      return true;
    }
  for(const char* s : negative)
    if(t == s) {
      out = -std::numeric_limits<double>::infinity();
      return true;
    }
  for(const char* s : nan)
    if(t == s) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
  return false;
}

}  // namespace

// Builds the node and, through the sequence and map builders, its whole subtree. The depth test
// comes first, so a self-containing alias ends in an abort instead of endless recursion.
FastOpt::FastOpt(const YAML::Node& node, uint64_t keyHash, size_t depth) : keyHash_(keyHash) {
  ABORT_IF(depth > kMaxDepth, "Options nest deeper than {} levels: is an alias used inside its own anchor?",
           kMaxDepth);
  switch(node.Type()) {  // an invalid node throws here
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: makeNull(); break;
    case YAML::NodeType::Scalar: makeScalar(node); break;
    case YAML::NodeType::Sequence: {
      std::vector<YAML::Node> elements;
      elements.reserve(node.size());
      for(const auto& element : node)
        elements.push_back(element);
      makeSequence(elements, depth);
      break;
    }
    case YAML::NodeType::Map: {
      // Going through a map sorted by text makes the result of a hash collision independent of the
      // order in the document.
      std::map<std::string, YAML::Node> byText;
      for(const auto& entry : node)
        byText[detail::yamlKeyText(entry.first)] = entry.second;  // the last occurrence wins
      std::map<uint64_t, YAML::Node> byHash;
      for(const auto& entry : byText)
        byHash[optionKeyHash(entry.first.c_str())] = entry.second;  // on a collision the later text wins
      makeMap(byHash, depth);
      break;
    }
  }
}

// keyHash_ stays behind because it belongs to the place in the parent: lookups compare it with the
// requested key. ph_ and array_ have to move together, since the table's slots index that array.
void FastOpt::swap(FastOpt& other) noexcept {
  value_.swap(other.value_);
  text_.swap(other.text_);
  ph_.swap(other.ph_);
  array_.swap(other.array_);
  std::swap(kind_, other.kind_);
  std::swap(count_, other.count_);
}

void FastOpt::makeNull() {
  ABORT_IF(ph_, "ph_ should be undefined");
  ABORT_IF(!array_.empty(), "array_ should be empty");
  count_ = 0;
  kind_ = NodeKind::Null;
}

// Tries boolean, integer, floating point and text in turn, and the first fit decides the kind.
// Integer has to come before floating point, which would accept "12" as well.
void FastOpt::makeScalar(const YAML::Node& node) {
  ABORT_IF(ph_, "ph_ should be undefined");
  ABORT_IF(!array_.empty(), "array_ should be empty");
  count_ = 0;
  const std::string& t = node.Scalar();
  // yaml-cpp also takes single letters as booleans; those stay texts here.
  const bool singleLetter = t.size() == 1 && std::string("nyNYtfTF").find(t[0]) != std::string::npos;
  bool b = false;
  int64_t i = 0;
  double d = 0;
  if(!singleLetter && YAML::convert<bool>::decode(node, b)) {
    value_ = b;
    kind_ = NodeKind::Bool;
  } else if(readInteger(t, i)) {
    value_ = i;
    kind_ = NodeKind::Int64;
  } else if(readFloat(t, d) || readSpecialFloat(t, d)) {
    value_ = d;
    kind_ = NodeKind::Float64;
  } else {
    value_ = t;
    kind_ = NodeKind::String;
    // A text lives in value_ alone, where text() looks for it. The other kinds keep their spelling
    // in text_, so "010" has the value 8 but still reads as "010".
    return;
  }
  text_ = t;
}

// Elements get their position as key hash, and none is left empty, so positions below size() can
// be dereferenced.
void FastOpt::makeSequence(const std::vector<YAML::Node>& elements, size_t depth) {
  ABORT_IF(!array_.empty(), "array_ is not empty??");
  count_ = elements.size();
  array_.reserve(elements.size());
  for(size_t i = 0; i < elements.size(); ++i)
    array_.push_back(std::make_unique<FastOpt>(elements[i], i, depth + 1));
  ABORT_IF(ph_, "ph_ should be undefined");
  kind_ = NodeKind::Sequence;
}

// The input is keyed by hash, so the hashes are distinct, as the table requires. array_ has one
// entry per slot, not per key: three keys give 300 / 90 = 3, rounded up to 4 slots, and the spare
// entry stays null. count_ holds the number of keys.
void FastOpt::makeMap(const std::map<uint64_t, YAML::Node>& nodesByHash, size_t depth) {
  ABORT_IF(ph_, "ph_ is already defined??");
  std::vector<uint64_t> hashes;
  hashes.reserve(nodesByHash.size());
  for(const auto& entry : nodesByHash)
    hashes.push_back(entry.first);
  ph_ = std::make_unique<PerfectHash>(hashes);
  ABORT_IF(!array_.empty(), "array_ is not empty??");
  array_.resize(ph_->size());
  count_ = hashes.size();
  for(const auto& entry : nodesByHash)
    array_[(*ph_)[entry.first]] = std::make_unique<FastOpt>(entry.second, entry.first, depth + 1);
  kind_ = NodeKind::Map;
}

// For a map the position is a slot number, so even one within range can yield an empty pointer.
const std::unique_ptr<FastOpt>& FastOpt::childAt(size_t position) const noexcept {
  return position < array_.size() ? array_[position] : emptySlot;
}

// Returns whatever occupies the slot, without comparing hashes; the caller has to check keyHash_
// as operator[] does. Nodes without a table yield the empty slot.
const std::unique_ptr<FastOpt>& FastOpt::childForHash(uint64_t keyHash) const noexcept {
  return ph_ ? array_[(*ph_)[keyHash]] : emptySlot;
}

// The argument is a position in a sequence and a key hash in a map. A negative int position
// arrives as a huge unsigned number, falls beyond array_ and aborts.
const FastOpt& FastOpt::operator[](uint64_t keyOrPosition) const {
  if(kind_ == NodeKind::Sequence) {
    const auto& child = childAt(keyOrPosition);
    if(!child)
      ABORT("Unseen key {}", keyOrPosition);
    return *child;
  }
  if(kind_ == NodeKind::Map) {
    const auto& child = childForHash(keyOrPosition);
    if(!child || child->keyHash_ != keyOrPosition)
      ABORT("Unseen key {}", keyOrPosition);
    return *child;
  }
  ABORT("Not a sequence or map node");
}

// ---------------------------------------------------------------------------------------------
// Conversions

namespace fastopt_helpers {

// scalarAs names a text conversion for every target type, so these have to exist; they turn
// reading a text node as a value into an abort at run time.
bool Convert<bool, std::string>::apply(const std::string&) { ABORT("Not implemented"); }
int Convert<int, std::string>::apply(const std::string&) { ABORT("Not implemented"); }
float Convert<float, std::string>::apply(const std::string&) { ABORT("Not implemented"); }
uint64_t Convert<uint64_t, std::string>::apply(const std::string&) { ABORT("Not implemented"); }

namespace {

// Callers check for a sequence first: in a map, size() counts keys while childAt() goes by slot,
// so an empty pointer could be dereferenced. Each element has to be a scalar, or As aborts on it;
// an empty sequence gives an empty vector.
template <class E>
std::vector<E> sequenceAs(const FastOpt& node) {
  std::vector<E> out;
  out.reserve(node.size());
  for(size_t i = 0; i < node.size(); ++i)
    out.push_back(As<E>::apply(*node.childAt(i)));
  return out;
}

}  // namespace

std::vector<int> As<std::vector<int>>::apply(const FastOpt& node) {
  ABORT_UNLESS(node.isSequence(), "Node is not a sequence node");
  return sequenceAs<int>(node);
}

std::vector<uint64_t> As<std::vector<uint64_t>>::apply(const FastOpt& node) {
  ABORT_UNLESS(node.isSequence(), "Node is not a sequence node");
  return sequenceAs<uint64_t>(node);
}

std::vector<float> As<std::vector<float>>::apply(const FastOpt& node) {
  ABORT_UNLESS(node.isSequence(), "Node is not a sequence node");
  return sequenceAs<float>(node);
}

std::vector<std::string> As<std::vector<std::string>>::apply(const FastOpt& node) {
  ABORT_UNLESS(node.isSequence(), "Node is not a sequence node");
  return sequenceAs<std::string>(node);
}

}  // namespace fastopt_helpers
}  // namespace valtren
