#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <optional>
#include <vector>

#include "wide_utf_decode.h"

// The lines of a text to translate, each as UTF-8 without its line end ("\n" or "\r\n"). Input
// that starts with a UTF-16 or UTF-32 byte-order mark is decoded from that encoding. Any other
// input must be UTF-8 without NUL bytes and is passed on as it stands. A byte-order mark is
// dropped (one alone is no line), and reading stops at the first line that is not whole in its
// encoding or longer than kLongestLine. The device is read in blocks, never a byte at a time.
class InputLines {
public:
  // Bytes of a line as UTF-8, its end not counted: far above any sentence, and few enough that a
  // line without an end (gigabytes without a newline) is refused long before memory runs out.
  static constexpr int kLongestLine = 1 << 20;

  // Where a line stops being whole in its encoding, or where one that is too long starts.
  // Offsets count the bytes as stored, from 0, a byte-order mark included.
  struct Fault {
    enum Kind { NotWhole, NulByte, TooLong };
    Kind kind = NotWhole;
    qint64 line = 0;         // counted from 1
    qint64 lineOffset = 0;   // of what is at fault, in its line
    qint64 inputOffset = 0;  // of the same, in the whole input
    QString encoding;        // "UTF-8", "UTF-16LE", ...
    QString what;            // what stands there, as "the byte 0xDF"; empty for TooLong
    QString problem;         // what is wrong with it, as "does not start a valid UTF-8 character"
  };

  // Reads from the device's current position.
  explicit InputLines(QIODevice& device);

  // The next line; false at the end of the input, and at a line that is not whole, which is then
  // the fault.
  bool next(QByteArray* line);
  const std::optional<Fault>& fault() const { return fault_; }

private:
  bool nextUtf8(QByteArray* line);
  // The first `length` held bytes as the next line, or the fault among them.
  bool takeUtf8(QByteArray* line, int length);
  bool nextWide(QByteArray* line);
  // Adds the next stored bytes to those not yet used; false at the end of the input.
  bool readMore();
  void refuse(Fault::Kind kind, QString encoding, QString what, QString problem);
  void endLine(QByteArray* line, QByteArray text, qint64 storedBytes);

  QIODevice& device_;
  int fd_ = -1;  // read directly when the device is a pipe or another stream
  std::optional<WideForm> wide_;
  std::vector<char> block_ = std::vector<char>(1 << 16);  // what one read brings
  QByteArray pending_;                                    // stored bytes read but not used yet, from `used_` on
  int used_ = 0;
  bool ended_ = false;
  qint64 lines_ = 0;
  qint64 offset_ = 0;     // of the next stored byte
  qint64 lineStart_ = 0;  // of the line being read
  std::optional<Fault> fault_;
};
