/*
 * Reads and writes NPY arrays packed as members of uncompressed ZIP archives. Saving makes two
 * passes over the members: the first checks sizes, the second writes the records and gathers the
 * central directory, all into a temporary file that is then renamed to the target. Loading walks
 * the local records from the front until the directory begins, parsing each NPY header at the
 * current file position and reading the values right behind it. A byte budget passes from the
 * archive down to the header parser, so the sizes a header claims are checked before memory for
 * the values is allocated.
 */
#include "npz/cnpy.h"

#include <zlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace cnpy {

namespace {

// The lowest-addressed byte of a 16-bit 1 is 1 on a little-endian host, giving '<', the mark NPY
// uses in 'descr'; otherwise '>'.
char hostByteOrder() {
  const std::uint16_t probe = 1;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  return first == 1 ? '<' : '>';
}

// Shifting instead of copying memory gives the same bytes on either host order: a 16-bit 20
// becomes 0x14, 0x00.
template <typename T> void appendLittle(std::vector<char>& out, T value) {
  for(std::size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF));
}

// Takes unsigned bytes, since a signed one of 0x80 or more would spread its sign over the higher
// bits. The caller must have sizeof(T) bytes at p.
template <typename T> T readLittle(const unsigned char* p) {
  std::uint64_t value = 0;
  for(std::size_t i = 0; i < sizeof(T); ++i)
    value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return static_cast<T>(value);
}

// unique_ptr skips the deleter for null, so a failed fopen is not closed. The result of fclose is
// dropped here, which is why npz_save closes its file by hand.
struct FileCloser {
  void operator()(std::FILE* fp) const { std::fclose(fp); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A short read counts as a failure just like a read error. With a count of 0 nothing is read, so
// an empty buffer's pointer is not used.
void readExactly(std::FILE* fp, void* into, std::size_t count, const char* error) {
  if(count > 0 && std::fread(into, 1, count, fp) != count)
    throw std::runtime_error(error);
}

// The dictionary is found by its keys; anything it does not say clearly is refused.
std::size_t valueStart(const std::string& dict, const char* key) {
  std::size_t at = dict.find(std::string("'") + key + "'");
  if(at == std::string::npos)
    at = dict.find(std::string("\"") + key + "\"");
  if(at == std::string::npos)
    throw std::runtime_error(std::string("parse_npy_header: header has no '") + key + "' entry");
  // Skips the key and its two quotes before looking for the colon. The index returned is that of
  // an existing non-blank character, so callers may read dict[at] unchecked.
  std::size_t colon = dict.find(':', at + std::strlen(key) + 2);
  if(colon == std::string::npos)
    throw std::runtime_error(std::string("parse_npy_header: malformed '") + key + "' entry");
  std::size_t value = dict.find_first_not_of(" \t", colon + 1);
  if(value == std::string::npos)
    throw std::runtime_error(std::string("parse_npy_header: malformed '") + key + "' entry");
  return value;
}

// Advances at past blanks and digits and leaves it on the first character after the number, where
// the caller checks the delimiter.
unsigned long long parseNumber(const std::string& text, std::size_t& at, const char* what) {
  while(at < text.size() && (text[at] == ' ' || text[at] == '\t'))
    ++at;
  if(at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at])))
    throw std::runtime_error(std::string("parse_npy_header: malformed ") + what);
  unsigned long long value = 0;
  while(at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
    value = value * 10 + static_cast<unsigned>(text[at] - '0');
    // Checked after each digit, so value is below 2^32 before the next multiplication and cannot
    // overflow its 64 bits. The later casts to unsigned int lose nothing for the same reason.
    if(value > std::numeric_limits<unsigned int>::max())
      throw std::runtime_error(std::string("parse_npy_header: ") + what + " too large");
    ++at;
  }
  return value;
}

void parseDictionary(const std::string& dict, NpyHeader& header) {
  std::size_t at = valueStart(dict, "descr");
  // For '<f4' the value starts at the quote, followed by the byte order '<', the kind 'f' and the
  // word size 4, then the same quote again. A structured type starts with a bracket and is refused
  // here.
  char quote = dict[at];
  if(quote != '\'' && quote != '"')
    throw std::runtime_error("parse_npy_header: unsupported 'descr' (only plain types are read)");
  // Guards the three fixed positions read after the opening quote.
  if(at + 3 >= dict.size())
    throw std::runtime_error("parse_npy_header: malformed 'descr' entry");
  header.byteOrder = dict[at + 1];
  header.kind = dict[at + 2];
  std::size_t digits = at + 3;
  unsigned long long wordSize = parseNumber(dict, digits, "word size");
  if(digits >= dict.size() || dict[digits] != quote || wordSize == 0)
    throw std::runtime_error("parse_npy_header: malformed 'descr' entry");
  header.wordSize = static_cast<unsigned int>(wordSize);

  at = valueStart(dict, "fortran_order");
  if(dict.compare(at, 4, "True") == 0)
    header.fortranOrder = true;
  else if(dict.compare(at, 5, "False") == 0)
    header.fortranOrder = false;
  else
    throw std::runtime_error("parse_npy_header: malformed 'fortran_order' entry");

  at = valueStart(dict, "shape");
  std::size_t close = dict.find(')', at);
  if(dict[at] != '(' || close == std::string::npos)
    throw std::runtime_error("parse_npy_header: malformed 'shape' entry");
  std::string dims = dict.substr(at + 1, close - at - 1);
  header.shape.clear();
  std::size_t pos = 0;
  // "(3, 4)" gives 3, steps over the comma, then gives 4. "(3,)" ends after its comma because
  // nothing but blanks is left, and "()" leaves the shape empty, which stands for a single value.
  // Two commas in a row fail in parseNumber.
  while(dims.find_first_not_of(" \t", pos) != std::string::npos) {
    header.shape.push_back(static_cast<unsigned int>(parseNumber(dims, pos, "dimension")));
    pos = dims.find_first_not_of(" \t", pos);
    if(pos == std::string::npos)
      break;
    if(dims[pos] != ',')
      throw std::runtime_error("parse_npy_header: malformed 'shape' entry");
    ++pos;
  }
}

// Asks the descriptor for the size, so the read position stays where it is.
std::uint64_t fileSize(std::FILE* fp) {
  struct stat status;
  if(fstat(fileno(fp), &status) != 0)
    throw std::runtime_error("npz_load: cannot read the archive size");
  return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace

// Plain char counts as signed whatever the platform does with it. Types outside the lists give '?'
// and no error.
char kind_char_of(const std::type_info& t) {
  if(t == typeid(float) || t == typeid(double) || t == typeid(long double))
    return 'f';
  if(t == typeid(char) || t == typeid(signed char) || t == typeid(short) || t == typeid(int) || t == typeid(long)
     || t == typeid(long long) || t == typeid(std::int64_t))
    return 'i';
  if(t == typeid(unsigned char) || t == typeid(unsigned short) || t == typeid(unsigned int)
     || t == typeid(unsigned long) || t == typeid(unsigned long long) || t == typeid(std::uint64_t))
    return 'u';
  if(t == typeid(bool))
    return 'b';
  if(t == typeid(std::complex<float>) || t == typeid(std::complex<double>) || t == typeid(std::complex<long double>))
    return 'c';
  return '?';
}

// Produces the magic, version 1.0, a 2-byte dictionary length and the dictionary. The order is
// always marked as not Fortran, so the values must be laid out with the last axis varying fastest.
std::vector<char> build_npy_header(char kind, unsigned int wordSize, const unsigned int* shape, unsigned int ndims) {
  std::string dict = "{'descr': '";
  dict += hostByteOrder();
  dict += kind;
  dict += std::to_string(wordSize);
  dict += "', 'fortran_order': False, 'shape': (";
  for(unsigned int i = 0; i < ndims; ++i) {
    if(i > 0)
      dict += ", ";
    dict += std::to_string(shape[i]);
  }
  // A Python tuple of one element needs the trailing comma: "(3)" would be a plain number.
  if(ndims == 1)
    dict += ",";
  dict += "), }";
  // Pad with spaces so that the values start at a multiple of 16; the last one is a newline.
  std::size_t padding = 16 - ((dict.size() + 10) % 16);
  // The 10 bytes ahead of the dictionary count towards the alignment. Padding is 1 to 16, never 0,
  // so the newline replaces a space and not the closing brace. For '<f4' and shape (3,) the
  // dictionary has 57 characters, 13 are added, and 10 + 70 makes 80.
  dict.append(padding, ' ');
  dict.back() = '\n';

  std::vector<char> header;
  header.push_back(static_cast<char>(0x93));
  for(char c : std::string("NUMPY"))
    header.push_back(c);
  header.push_back(1);
  header.push_back(0);
  appendLittle<std::uint16_t>(header, static_cast<std::uint16_t>(dict.size()));
  header.insert(header.end(), dict.begin(), dict.end());
  return header;
}

// limit is how many bytes header and values may take together, counted from the current position.
// On return the file stands at the first value.
NpyHeader parse_npy_header(std::FILE* fp, std::uint64_t limit) {
  unsigned char preamble[12];
  if(limit < 10)
    throw std::runtime_error("parse_npy_header: failed fread");
  // The version sits in these first 8 bytes and decides whether a 2-byte or a 4-byte length
  // follows, so the rest of the preamble is read afterwards.
  readExactly(fp, preamble, 8, "parse_npy_header: failed fread");
  if(std::memcmp(preamble, "\x93NUMPY", 6) != 0)
    throw std::runtime_error("parse_npy_header: not an NPY array");
  std::uint64_t used, length;
  if(preamble[6] == 1) {
    readExactly(fp, preamble + 8, 2, "parse_npy_header: failed fread");
    length = readLittle<std::uint16_t>(preamble + 8);
    used = 10;
  } else if(preamble[6] == 2 || preamble[6] == 3) {
    if(limit < 12)
      throw std::runtime_error("parse_npy_header: failed fread");
    readExactly(fp, preamble + 8, 4, "parse_npy_header: failed fread");
    length = readLittle<std::uint32_t>(preamble + 8);
    used = 12;
  } else {
    throw std::runtime_error("parse_npy_header: unsupported NPY version " + std::to_string(preamble[6]));
  }
  // used is at most limit by the checks above, so the subtraction cannot wrap, and the dictionary
  // is not allocated beyond what the budget allows.
  if(length > limit - used)
    throw std::runtime_error("parse_npy_header: failed fread");
  std::string dict(static_cast<std::size_t>(length), '\0');
  readExactly(fp, &dict[0], dict.size(), "parse_npy_header: failed fread");

  NpyHeader header;
  parseDictionary(dict, header);
  // The caller's budget covers values as well; check here so that nothing huge is allocated.
  std::uint64_t budget = limit - used - length;
  std::uint64_t bytes = header.wordSize;
  // An array with an axis of 0 holds nothing, whatever its other axes say.
  for(unsigned int d : header.shape)
    if(d == 0)
      bytes = 0;
  for(unsigned int d : header.shape) {
    // Dividing the budget avoids overflowing the product. With 4-byte words, shape (3, 5) and a
    // budget of 60, 4 <= 20 and then 12 <= 12 pass; with 59 the second test is 12 > 11 and throws.
    if(d != 0 && bytes > budget / d)
      throw std::runtime_error("load_the_npy_file: failed fread");
    bytes *= d;
  }
  // Needed for a shape without axes, where the loop above does not run and the single value is
  // still unchecked.
  if(bytes > budget)
    throw std::runtime_error("load_the_npy_file: failed fread");
  return header;
}

// The values are kept as stored: byte order and Fortran order are recorded on the array, with no
// swapping or transposing here.
NpyArrayPtr load_the_npy_file(std::FILE* fp, std::uint64_t limit) {
  NpyHeader header = parse_npy_header(fp, limit);
  auto array = std::make_shared<NpyArray>(header.shape, header.wordSize);
  array->byteOrder = header.byteOrder;
  array->kind = header.kind;
  array->fortranOrder = header.fortranOrder;
  readExactly(fp, array->bytes.data(), array->bytes.size(), "load_the_npy_file: failed fread");
  return array;
}

void npz_save(const std::string& zipname, const std::vector<NpzMember>& members) {
  // Refuse what the 32-bit layout cannot describe before anything is written.
  if(members.size() > 0xFFFF)
    throw std::runtime_error("npz_save: too many members for file: " + zipname);
  std::uint64_t archiveBytes = 0;
  for(const auto& member : members) {
    std::uint64_t count = 1;
    for(unsigned int d : member.shape)
      count *= d;
    // The test on count keeps an array with an axis of 0 from dividing by zero.
    if(member.wordSize == 0 || (count > 0 && member.wordSize > 0xFFFFFFFFull / count))
      throw std::runtime_error("npz_save: member '" + member.name + "' too large for file: " + zipname);
    // Surplus bytes are accepted; the second pass writes just the part the shape covers.
    if(member.bytes.size() < count * member.wordSize)
      throw std::runtime_error("npz_save: member '" + member.name + "' holds fewer bytes than its shape needs");
    std::uint64_t header = build_npy_header(member.kind, member.wordSize, member.shape.data(),
                                            static_cast<unsigned int>(member.shape.size())).size();
    // The 4 is for the ".npy" that is appended to the name when writing.
    std::uint64_t nameBytes = member.name.size() + 4;
    if(nameBytes > 0xFFFF || header + count * member.wordSize > 0xFFFFFFFFull)
      throw std::runtime_error("npz_save: member '" + member.name + "' too large for file: " + zipname);
    // A local record takes 30 bytes and a directory entry 46, and each repeats the name. A member
    // "a" of three floats needs 30 + 46 + 2 * 5 + 80 + 12 = 178, and the 22-byte end record brings
    // the archive to 200.
    archiveBytes += 30 + 46 + 2 * nameBytes + header + count * member.wordSize;
  }
  if(archiveBytes + 22 > 0xFFFFFFFFull)
    throw std::runtime_error("npz_save: archive too large for file: " + zipname);

  // Writing beside the target leaves an existing archive untouched until the new one is complete.
  // A leftover temporary from an earlier run is removed first.
  std::string temporary = zipname + "$$";
  std::remove(temporary.c_str());
  File fp(std::fopen(temporary.c_str(), "wb"));
  if(!fp)
    throw std::runtime_error("npz_save: error opening file for writing: " + temporary);

  std::vector<char> directory;
  std::uint64_t offset = 0;
  // Write errors are not checked here; the stream remembers them and ferror reports them at the
  // end. offset is the position in the file from which the directory entries take their values.
  auto put = [&](const void* data, std::size_t n) {
    if(n > 0)
      std::fwrite(data, 1, n, fp.get());
    offset += n;
  };
  for(const auto& member : members) {
    std::string fileName = member.name + ".npy";
    std::vector<char> npyHeader = build_npy_header(member.kind, member.wordSize, member.shape.data(),
                                                   static_cast<unsigned int>(member.shape.size()));
    std::uint64_t count = 1;
    for(unsigned int d : member.shape)
      count *= d;
    std::size_t valueBytes = static_cast<std::size_t>(count * member.wordSize);
    // Both size fields of the record hold this total, since the member is stored without
    // compression.
    std::uint64_t total = npyHeader.size() + valueBytes;

    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(npyHeader.data()), static_cast<uInt>(npyHeader.size()));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(member.bytes.data()), static_cast<uInt>(valueBytes));

    std::vector<char> local;
    local.push_back('P');
    local.push_back('K');
    local.push_back(3);
    local.push_back(4);
    appendLittle<std::uint16_t>(local, 20);  // version needed
    appendLittle<std::uint16_t>(local, 0);   // flags
    appendLittle<std::uint16_t>(local, 0);   // stored
    appendLittle<std::uint16_t>(local, 0);   // time
    appendLittle<std::uint16_t>(local, 0);   // date
    appendLittle<std::uint32_t>(local, static_cast<std::uint32_t>(crc));
    appendLittle<std::uint32_t>(local, static_cast<std::uint32_t>(total));
    appendLittle<std::uint32_t>(local, static_cast<std::uint32_t>(total));
    appendLittle<std::uint16_t>(local, static_cast<std::uint16_t>(fileName.size()));
    appendLittle<std::uint16_t>(local, 0);  // extra field

    std::vector<char> central;
    central.push_back('P');
    central.push_back('K');
    central.push_back(1);
    central.push_back(2);
    appendLittle<std::uint16_t>(central, 20);  // version made by
    // The 26 bytes from the version needed to the extra field length are the same in both records.
    // This relies on local being exactly its 30 fixed bytes, with the name written separately.
    central.insert(central.end(), local.begin() + 4, local.begin() + 30);
    appendLittle<std::uint16_t>(central, 0);  // comment
    appendLittle<std::uint16_t>(central, 0);  // disk
    appendLittle<std::uint16_t>(central, 0);  // internal attributes
    appendLittle<std::uint32_t>(central, 0);  // external attributes
    // offset must be taken before the put calls below, while it is still the start of this
    // member's local record.
    appendLittle<std::uint32_t>(central, static_cast<std::uint32_t>(offset));
    central.insert(central.end(), fileName.begin(), fileName.end());
    directory.insert(directory.end(), central.begin(), central.end());

    put(local.data(), local.size());
    put(fileName.data(), fileName.size());
    put(npyHeader.data(), npyHeader.size());
    put(member.bytes.data(), valueBytes);
  }

  // Saved before the directory is written, because put moves offset on.
  std::uint64_t directoryOffset = offset;
  std::vector<char> end;
  end.push_back('P');
  end.push_back('K');
  end.push_back(5);
  end.push_back(6);
  appendLittle<std::uint16_t>(end, 0);
  appendLittle<std::uint16_t>(end, 0);
  // The count is given twice, for this disk and for the whole archive, which are the same here.
  appendLittle<std::uint16_t>(end, static_cast<std::uint16_t>(members.size()));
  appendLittle<std::uint16_t>(end, static_cast<std::uint16_t>(members.size()));
  appendLittle<std::uint32_t>(end, static_cast<std::uint32_t>(directory.size()));
  appendLittle<std::uint32_t>(end, static_cast<std::uint32_t>(directoryOffset));
  appendLittle<std::uint16_t>(end, 0);
  put(directory.data(), directory.size());
  put(end.data(), end.size());

  // Each call stands left of the ||, so it runs even after an earlier failure. fclose may still
  // report a write error, and release() keeps the unique_ptr from closing the file a second time.
  bool failed = std::fflush(fp.get()) != 0;
  failed = std::ferror(fp.get()) != 0 || failed;
  failed = std::fclose(fp.release()) != 0 || failed;
  if(failed) {
    std::remove(temporary.c_str());
    throw std::runtime_error("npz_save: error saving to file: " + zipname);
  }
  if(std::rename(temporary.c_str(), zipname.c_str()) != 0) {
    std::remove(temporary.c_str());
    throw std::runtime_error("npz_save: error saving to file: " + zipname);
  }
}

// Relies on the local records following one another from the start of the file; the directory
// serves just as the end mark. position mirrors the file position and stays at or below size, so
// size - position cannot wrap.
npz_t npz_load(const std::string& zipname) {
  File fp(std::fopen(zipname.c_str(), "rb"));
  if(!fp)
    throw std::runtime_error("npz_load: Error! Unable to open file " + zipname + "!");
  std::uint64_t size = fileSize(fp.get());
  std::uint64_t position = 0;
  npz_t arrays;
  for(;;) {
    unsigned char local[30];
    if(size - position < 4)
      throw std::runtime_error("npz_load: failed fread");
    // The signature is read on its own because an empty archive is one 22-byte end record, shorter
    // than the 30 bytes of a local one.
    readExactly(fp.get(), local, 4, "npz_load: failed fread");
    position += 4;
    bool signature = local[0] == 'P' && local[1] == 'K';
    // The central directory (or the end record of an empty archive) follows the last member.
    if(signature && ((local[2] == 1 && local[3] == 2) || (local[2] == 5 && local[3] == 6)))
      return arrays;
    if(!signature || local[2] != 3 || local[3] != 4)
      throw std::runtime_error("npz_load: unexpected record in archive " + zipname);
    if(size - position < 26)
      throw std::runtime_error("npz_load: failed fread");
    readExactly(fp.get(), local + 4, 26, "npz_load: failed fread");
    position += 26;

    std::uint16_t flags = readLittle<std::uint16_t>(local + 6);
    std::uint16_t method = readLittle<std::uint16_t>(local + 8);
    std::uint32_t storedSize = readLittle<std::uint32_t>(local + 18);
    std::uint16_t nameLength = readLittle<std::uint16_t>(local + 26);
    std::uint16_t extraLength = readLittle<std::uint16_t>(local + 28);
    if(method != 0)
      throw std::runtime_error("npz_load: compressed members are not supported, archive " + zipname);
    // With this flag the sizes come after the data, so the size field read above could not bound
    // the member.
    if(flags & 0x8)
      throw std::runtime_error("npz_load: members with trailing size records are not supported, archive " + zipname);

    if(size - position < static_cast<std::uint64_t>(nameLength) + extraLength)
      throw std::runtime_error("npz_load: failed fread");
    std::string name(nameLength, '\0');
    readExactly(fp.get(), &name[0], name.size(), "npz_load: failed fread");
    // The extra field is read just to move past it; its content is not used.
    std::vector<char> extra(extraLength);
    readExactly(fp.get(), extra.data(), extra.size(), "npz_load: failed fread");
    position += nameLength + extraLength;
    if(name.size() < 4 || name.compare(name.size() - 4, 4, ".npy") != 0)
      throw std::runtime_error("npz_load: member '" + name + "' is not an NPY array, archive " + zipname);
    // Undoes the suffix added by npz_save, so arrays come back under the names they were saved
    // with.
    name.resize(name.size() - 4);

    // A real size (not the 64-bit marker) bounds the member and must match what it holds.
    bool sized = storedSize != 0xFFFFFFFFu;
    std::uint64_t limit = sized ? std::min<std::uint64_t>(storedSize, size - position) : size - position;
    long start = std::ftell(fp.get());
    NpyArrayPtr array = load_the_npy_file(fp.get(), limit);
    // Measured from the file, since the header length is not returned. A member with 80 header
    // bytes and 12 value bytes must have 92 recorded.
    std::uint64_t used = static_cast<std::uint64_t>(std::ftell(fp.get()) - start);
    if(sized && used != storedSize)
      throw std::runtime_error("npz_load: member '" + name + "' does not match its recorded size, archive " + zipname);
    position += used;
    // If a name occurs twice, the later member replaces the earlier one.
    arrays[name] = array;
  }
}

}  // namespace cnpy
