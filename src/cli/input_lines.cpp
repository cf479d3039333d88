#include "input_lines.h"

#include "utf8_check.h"

namespace {
QString hex(char32_t value, int digits) {
  return QString::number(uint(value), 16).toUpper().rightJustified(digits, '0');
}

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
  // A pipe may hand over fewer bytes than the longest mark at first; peeking again waits for more.
  QByteArray head;
  for (;;) {
    const QByteArray more = device_.peek(4);
    if (more.size() <= head.size()) break;
    head = more;
    if (head.size() == 4) break;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(head.constData());
  wide_ = wideFormOfMark(bytes, std::size_t(head.size()));
  const qint64 mark = wide_ ? qint64(unitBytes(*wide_)) : head.startsWith("\xef\xbb\xbf") ? 3 : 0;
  offset_ = device_.read(mark).size();
}

bool InputLines::next(QByteArray* line) {
  if (fault_) return false;
  return wide_ ? nextWide(line) : nextUtf8(line);
}

void InputLines::refuse(QString encoding, QString what, QString problem) {
  fault_ = Fault{lines_ + 1, offset_ - lineStart_, offset_, std::move(encoding), std::move(what), std::move(problem)};
}

void InputLines::endLine(QByteArray* line, QByteArray text, qint64 storedBytes) {
  offset_ += storedBytes;
  lineStart_ = offset_;
  ++lines_;
  if (text.endsWith('\n')) text.chop(1);
  if (text.endsWith('\r')) text.chop(1);
  *line = std::move(text);
}

bool InputLines::nextUtf8(QByteArray* line) {
  QByteArray raw = device_.readLine();
  if (raw.isEmpty()) return false;  // every line but an unterminated last one holds its "\n"
  if (const std::optional<std::size_t> at = firstNonUtf8Byte(raw.constData(), std::size_t(raw.size()))) {
    offset_ += qint64(*at);
    refuse("UTF-8", "the byte 0x" + hex(static_cast<unsigned char>(raw[int(*at)]), 2),
           "does not start a valid UTF-8 character");
    return false;
  }
  const qint64 stored = raw.size();
  endLine(line, std::move(raw), stored);
  return true;
}

bool InputLines::readMore() {
  if (ended_) return false;
  pending_.remove(0, used_);
  used_ = 0;
  const QByteArray more = device_.read(1 << 14);
  ended_ = more.isEmpty();
  pending_ += more;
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
    const WideCodePoint c = readWideCodePoint(form, bytes, std::size_t(pending_.size() - used_), !ended_);
    if (c.kind == WideCodePoint::NeedMore) {
      readMore();
      continue;
    }
    if (c.kind != WideCodePoint::CodePoint) {
      offset_ += stored;
      QString what, problem;
      describe(form, c, &what, &problem);
      refuse(wideFormName(form), what, problem);
      return false;
    }
    used_ += int(c.length);
    stored += qint64(c.length);
    if (c.value == '\n') break;
    appendUtf8(text, c.value);
  }
  endLine(line, std::move(text), stored);
  return true;
}
