/*
 * Cuts a byte stream into lines of UTF-8, decoding UTF-16 or UTF-32 on the way. The constructor
 * picks the encoding from the first bytes, and that choice sends each `next` down the UTF-8 or the
 * wide path. Both paths consume `pending_` from `used_` on and have `readMore` refill it. A good
 * line leaves through `endLine`, which moves the stored-byte positions on; a bad one goes through
 * `refuse`, which turns those positions into the fault.
 */
#include "input_lines.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "utf8_check.h"

namespace {
// Pads with zeros but never cuts: 0xA with 2 digits gives "0A".
QString hex(char32_t value, int digits) {
  return QString::number(uint(value), 16).toUpper().rightJustified(digits, '0');
}

// Does not check for surrogates or the upper bound; `nextWide` passes only values decoded as code
// points. U+20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(QByteArray& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | c >> 6);
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | c >> 12);
    out += char(0x80 | (c >> 6 & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | c >> 18);
    out += char(0x80 | (c >> 12 & 0x3F));
    out += char(0x80 | (c >> 6 & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// `nextWide` handles CodePoint and NeedMore before calling this, so the default case is left with
// input that ends inside a unit.
void describe(WideForm form, const WideCodePoint& fault, QString* what, QString* problem) {
  const QString name = wideFormName(form);
  const bool utf16 = unitBytes(form) == 2;
  switch (fault.kind) {
    case WideCodePoint::LoneHighSurrogate:
      *what = "the high surrogate 0x" + hex(fault.value, 4);
      *problem = "has no low surrogate after it";
      return;
    case WideCodePoint::LoneLowSurrogate:
      *what = "the low surrogate 0x" + hex(fault.value, 4);
      *problem = "has no high surrogate before it";
      return;
    case WideCodePoint::Surrogate:
      *what = "the value 0x" + hex(fault.value, 8);
      *problem = "is a surrogate, which " + name + " does not encode";
      return;
    case WideCodePoint::PastMaximum:
      *what = "the value 0x" + hex(fault.value, 8);
      *problem = "is past U+10FFFF, the last code point";
      return;
    default:
      if (utf16) {
        *what = "the last byte 0x" + hex(fault.value, 2);
        *problem = "is odd: " + name + " comes in pairs of bytes";
      } else {
        *what = fault.length == 1 ? QString("the last byte") : QString("the last %1 bytes").arg(fault.length);
        *problem = QString(fault.length == 1 ? "does" : "do") + " not make a whole 4-byte unit";
      }
  }
}
}  // namespace

InputLines::InputLines(QIODevice& device) : device_(device) {
  // The toolkit reads a pipe's lines a byte per system call, and its other reads wait for a whole
  // block; the descriptor itself gives what has come, up to a block.
  auto* file = qobject_cast<QFile*>(&device);
  // From here on `readMore` bypasses the device and reads this descriptor.
  if (file && file->isSequential()) fd_ = file->handle();
  // A pipe may hand over fewer bytes than the longest mark at first.
  while (pending_.size() < 4 && readMore()) {
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(pending_.constData());
  wide_ = wideFormOfMark(bytes, std::size_t(std::min(pending_.size(), 4)));
  const int mark = wide_ ? int(unitBytes(*wide_)) : pending_.startsWith("\xef\xbb\xbf") ? 3 : 0;
  used_ = mark;
  offset_ = mark;
}

bool InputLines::next(QByteArray* line) {
  // A fault is final: later calls neither read on nor replace it.
  if (fault_) return false;
  return wide_ ? nextWide(line) : nextUtf8(line);
}

// Takes the place from `offset_`, so callers first move it to the faulty byte. For TooLong they
// leave it where the line's text starts.
void InputLines::refuse(Fault::Kind kind, QString encoding, QString what, QString problem) {
  fault_ =
      Fault{kind, lines_ + 1, offset_ - lineStart_, offset_, std::move(encoding), std::move(what), std::move(problem)};
}

// `storedBytes` includes the line end and may differ from the size of `text`, which is already
// UTF-8. After a 3-byte mark, "ab\r\n" moves `offset_` from 3 to 7. Only one "\r" is dropped, also
// from a last line without "\n".
void InputLines::endLine(QByteArray* line, QByteArray text, qint64 storedBytes) {
  offset_ += storedBytes;
  lineStart_ = offset_;
  ++lines_;
  if (text.endsWith('\n')) text.chop(1);
  if (text.endsWith('\r')) text.chop(1);
  *line = std::move(text);
}

bool InputLines::nextUtf8(QByteArray* line) {
  int searched = 0;  // bytes of the line held and known to hold no line end
  for (;;) {
    const int held = pending_.size() - used_;
    const int end = pending_.indexOf('\n', used_ + searched);
    if (end >= 0) return takeUtf8(line, end + 1 - used_);
    // Counted from `used_`, so it stays right when `readMore` shifts the buffer.
    searched = held;
    // Enough to know the line is too long, and to see every character that starts before the
    // limit whole (the longest takes 4 bytes).
    if (held >= kLongestLine + 4) return takeUtf8(line, held);
    if (!readMore()) return held > 0 && takeUtf8(line, held);  // an unterminated last line
  }
}

bool InputLines::takeUtf8(QByteArray* line, int length) {
  const char* bytes = pending_.constData() + used_;
  // What goes wrong first, in the order the bytes come: a fault before the limit, else the limit.
  const int checked = std::min(length, kLongestLine + 4);
  const auto* nul = static_cast<const char*>(std::memchr(bytes, 0, std::size_t(checked)));
  const std::optional<std::size_t> bad = firstNonUtf8Byte(bytes, std::size_t(checked));
  // The earlier of the two faults wins, and `checked` stands for none: a NUL at 7 and a bad byte
  // at 3 give 3.
  const qint64 at = std::min<qint64>(nul ? nul - bytes : checked, bad ? qint64(*bad) : checked);
  // A character cut off by the `checked` limit starts past kLongestLine, so it is not mistaken for
  // bad UTF-8 here.
  if (at <= kLongestLine && at < checked) {
    offset_ += at;
    if (nul && nul - bytes == at)
      refuse(Fault::NulByte, "UTF-8", "the byte 0x00", "is a NUL byte, which text never holds");
    else
      refuse(Fault::NotWhole, "UTF-8", "the byte 0x" + hex(static_cast<unsigned char>(bytes[at]), 2),
             "does not start a valid UTF-8 character");
    return false;
  }
  int text = length;
  if (text > 0 && bytes[text - 1] == '\n') --text;
  if (text > 0 && bytes[text - 1] == '\r') --text;
  if (text > kLongestLine) {
    refuse(Fault::TooLong, "UTF-8", QString(), QString());
    return false;
  }
  QByteArray raw(bytes, length);
  used_ += length;
  endLine(line, std::move(raw), length);
  return true;
}

bool InputLines::readMore() {
  if (ended_) return false;
  // Moves the unused bytes to the front, so pointers into `pending_` taken before this call no
  // longer hold.
  pending_.remove(0, used_);
  used_ = 0;
  char* const into = block_.data();
  qint64 got = 0;
  if (fd_ >= 0) {
    do got = ::read(fd_, into, block_.size());
    while (got < 0 && errno == EINTR);
  } else {
    got = device_.read(into, qint64(block_.size()));
  }
  ended_ = got <= 0;
  if (!ended_) pending_.append(into, int(got));
  return !ended_;
}

bool InputLines::nextWide(QByteArray* line) {
  const WideForm form = *wide_;
  QByteArray text;
  qint64 stored = 0;  // bytes of the line decoded so far
  for (;;) {
    if (used_ == pending_.size() && !readMore()) {
      if (stored == 0) return false;
      break;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(pending_.constData()) + used_;
    // The last argument says whether more bytes may come. A character split between two blocks
    // gives NeedMore, and the loop decodes it again from its first byte after the refill.
    const WideCodePoint c = readWideCodePoint(form, bytes, std::size_t(pending_.size() - used_), !ended_);
    if (c.kind == WideCodePoint::NeedMore) {
      readMore();
      continue;
    }
    if (c.kind != WideCodePoint::CodePoint) {
      // Only now does `offset_` pass the line's good part, to point at the faulty unit.
      offset_ += stored;
      QString what, problem;
      describe(form, c, &what, &problem);
      refuse(Fault::NotWhole, wideFormName(form), what, problem);
      return false;
    }
    used_ += int(c.length);
    stored += qint64(c.length);
    if (c.value == '\n') break;
    appendUtf8(text, c.value);
    // A "\r" past the limit may still be the line end's first half.
    if (text.size() > kLongestLine + 1 || (text.size() == kLongestLine + 1 && !text.endsWith('\r'))) {
      refuse(Fault::TooLong, wideFormName(form), QString(), QString());
      return false;
    }
  }
  endLine(line, std::move(text), stored);
  return true;
}
