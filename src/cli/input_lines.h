#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QTextStream>
#include <memory>
#include <optional>

// The lines of a text to translate, each as UTF-8 without its line end ("\n" or "\r\n"). Input
// that starts with a UTF-16 or UTF-32 byte-order mark is decoded from that encoding. Any other
// input must be UTF-8 (a byte-order mark at its start is dropped): it is passed on as it stands,
// and reading stops at the first line that is not UTF-8.
class InputLines {
public:
  // Where a line stops being UTF-8. Offsets count the bytes as stored, from 0.
  struct NotUtf8 {
    qint64 line = 0;         // counted from 1
    qint64 lineOffset = 0;   // of the first byte that begins no UTF-8 character, in its line
    qint64 inputOffset = 0;  // of the same byte, in the whole input
    unsigned char byte = 0;
  };

  // Reads from the device's current position.
  explicit InputLines(QIODevice& device);

  // The next line; false at the end of the input, and at a line that is not UTF-8, which is then
  // the fault.
  bool next(QByteArray* line);
  const std::optional<NotUtf8>& fault() const { return fault_; }

private:
  QIODevice& device_;
  std::unique_ptr<QTextStream> decoded_;  // for UTF-16 and UTF-32 only
  qint64 lines_ = 0;
  qint64 offset_ = 0;
  std::optional<NotUtf8> fault_;
};
