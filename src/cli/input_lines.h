#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <optional>

#include "wide_utf_decode.h"

// The lines of a text to translate, each as UTF-8 without its line end ("\n" or "\r\n"). Input
// that starts with a UTF-16 or UTF-32 byte-order mark is decoded from that encoding. Any other
// input must be UTF-8 and is passed on as it stands. A byte-order mark is dropped (one alone is
// no line), and reading stops at the first line that is not whole in its encoding.
class InputLines {
public:
  // Where a line stops being whole in its encoding. Offsets count the bytes as stored, from 0,
  // a byte-order mark included.
  struct Fault {
    qint64 line = 0;         // counted from 1
    qint64 lineOffset = 0;   // of what is at fault, in its line
    qint64 inputOffset = 0;  // of the same, in the whole input
    QString encoding;        // "UTF-8", "UTF-16LE", ...
    QString what;            // what stands there, as "the byte 0xDF"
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
  bool nextWide(QByteArray* line);
  // Adds the next stored bytes to those not yet decoded; false at the end of the input.
  bool readMore();
  void refuse(QString encoding, QString what, QString problem);
  void endLine(QByteArray* line, QByteArray text, qint64 storedBytes);

  QIODevice& device_;
  std::optional<WideForm> wide_;
  QByteArray pending_;  // stored wide bytes read but not decoded yet, from `used_` on
  int used_ = 0;
  bool ended_ = false;
  qint64 lines_ = 0;
  qint64 offset_ = 0;     // of the next stored byte
  qint64 lineStart_ = 0;  // of the line being read
  std::optional<Fault> fault_;
};
