// The browser host's dispatcher, in process, over a stand-in engine that answers at once. Every
// framed request must get exactly one reply frame whose prefix is its length, no larger than
// the browser accepts, a JSON object, and carrying the request's id exactly when the request
// had a readable one.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "native_msg_iface.h"
#include "repeated_json_key.h"
#include "settings/settings.h"
#include "startup.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:libQt5Core.so\n"; }

namespace {
void discard(QtMsgType, const QMessageLogContext&, const QString&) {}

// Upper-cases; a text starting with '!' comes back 300 times over (past the reply limit at the
// fuzzer's input sizes), one starting with "fail" fails, and markup holding "<<" is refused.
class InstantBackend : public TranslationBackend {
public:
  std::shared_ptr<LoadedTranslationModel> load(const QString&, const TranslationSettings&) override {
    return std::make_shared<LoadedTranslationModel>();
  }
  void translate(std::shared_ptr<LoadedTranslationModel>, std::string text, const TranslateOptions& options,
                 TranslateCallback done) override {
    if (options.html && text.find("<<") != std::string::npos) throw std::runtime_error("Malformed markup.");
    if (text.rfind("fail", 0) == 0) return done(TranslateResult{{}, std::string("The engine failed."), std::nullopt});
    for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
    std::string out = text;
    if (!text.empty() && text[0] == '!')
      for (int i = 0; i < 299; ++i) out += text;
    done(TranslateResult{std::move(out), std::nullopt, std::nullopt});
  }
  void pivot(std::shared_ptr<LoadedTranslationModel> first, std::shared_ptr<LoadedTranslationModel>, std::string text,
             const TranslateOptions& options, TranslateCallback done) override {
    translate(std::move(first), std::move(text), options, std::move(done));
  }
};

std::stringbuf* output = nullptr;
NativeMsgIface* host = nullptr;
QString* home = nullptr;

void removeHome() { QDir(*home).removeRecursively(); }

// The id a reply must carry, read from the request with a parser of its own: the lossy UTF-8
// reading of the body, no key repeated within an object, then a whole number in the 32-bit range.
std::optional<int> expectedId(const QByteArray& body) {
  const QByteArray replaced = QString::fromUtf8(body.constData(), body.size()).toUtf8();
  if (repeatedJsonKey(replaced)) return std::nullopt;
  const QJsonObject message = QJsonDocument::fromJson(replaced).object();
  const QJsonValue id = message.value("id");
  if (!id.isDouble()) return std::nullopt;
  const double number = id.toDouble();
  if (number != std::floor(number) || number < -2147483648.0 || number > 2147483647.0) return std::nullopt;
  return int(number);
}

void check(bool condition) {
  if (!condition) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  qInstallMessageHandler(discard);
  char pattern[] = "/tmp/quillmere-host-fuzz-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (!made) std::abort();
  const QString root = QString::fromLocal8Bit(made);
  home = new QString(root);
  std::atexit(removeHome);
  setenv("HOME", made, 1);
  setenv("XDG_CONFIG_HOME", (root + "/config").toLocal8Bit().constData(), 1);
  registerRecordTypes();
  new QCoreApplication(*argc, *argv);
  QCoreApplication::setApplicationName("Quillmere");
  // One installed model and no repository: every request is answered before processJson returns.
  const QString model = root + "/config/Quillmere/en-de";
  QDir().mkpath(model);
  QFile info(model + "/model_info.json");
  if (!info.open(QIODevice::WriteOnly)) std::abort();
  info.write(R"({"shortName":"en-de-tiny","modelName":"en-de-tiny","src":"en","trg":"de","srcTags":{"en":"en"},)"
             R"("trgTag":"de","type":"base","version":1,"API":1})");
  info.close();
  Settings().newrepos.setValue({});
  host = new NativeMsgIface(QCoreApplication::instance(), std::make_shared<InstantBackend>());
  // After the host: it unsyncs the standard streams, which gives them buffers of their own.
  output = new std::stringbuf;
  std::cout.rdbuf(output);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  QByteArray body;
  std::int32_t length = 0;
  while (readFrame(in, body, length) == FrameStatus::Message) {
    output->str(std::string());
    host->processJson(body);
    const std::string written = output->str();
    check(written.size() >= 4);
    std::uint32_t prefix = 0;
    std::memcpy(&prefix, written.data(), 4);
    check(prefix == written.size() - 4);  // one frame, and only one
    check(qint64(prefix) <= kMaxReplySize);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(written.data() + 4, int(prefix)), &error);
    check(error.error == QJsonParseError::NoError && document.isObject());
    const QJsonObject reply = document.object();
    check(reply.value("success").isBool());
    check(reply.value("success").toBool() ? reply.value("data").isObject() || reply.value("data").isArray()
                                          : reply.value("error").isString());
    const std::optional<int> id = expectedId(body);
    check(reply.contains("id") == id.has_value());
    if (id) check(reply.value("id").isDouble() && reply.value("id").toInt() == *id);
  }
  return 0;
}
