#include "input_lines.h"

#include <QTextCodec>

#include "utf8_check.h"

InputLines::InputLines(QIODevice& device) : device_(device) {
  // A pipe may hand over fewer bytes than the longest mark at first; peeking again waits for more.
  QByteArray head;
  for (;;) {
    const QByteArray more = device_.peek(4);
    if (more.size() <= head.size()) break;
    head = more;
    if (head.size() == 4) break;
  }
  const QTextCodec* bom = QTextCodec::codecForUtfText(head, nullptr);
  if (bom && bom->mibEnum() != 106) {  // 106 is UTF-8
    decoded_ = std::make_unique<QTextStream>(&device_);
    decoded_->setCodec("UTF-8");
    decoded_->setAutoDetectUnicode(true);
  }
}

bool InputLines::next(QByteArray* line) {
  if (fault_) return false;
  if (decoded_) {
    QString text;
    if (!decoded_->readLineInto(&text)) return false;
    *line = text.toUtf8();
    return true;
  }
  QByteArray raw = device_.readLine();
  if (raw.isEmpty()) return false;  // every line but an unterminated last one holds its "\n"
  if (const std::optional<std::size_t> at = firstNonUtf8Byte(raw.constData(), std::size_t(raw.size()))) {
    fault_ = NotUtf8{lines_ + 1, qint64(*at), offset_ + qint64(*at), static_cast<unsigned char>(raw[int(*at)])};
    return false;
  }
  offset_ += raw.size();
  if (lines_++ == 0 && raw.startsWith("\xef\xbb\xbf")) raw.remove(0, 3);
  if (raw.endsWith('\n')) raw.chop(1);
  if (raw.endsWith('\r')) raw.chop(1);
  *line = std::move(raw);
  return true;
}
