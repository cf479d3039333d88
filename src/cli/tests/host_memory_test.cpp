#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "files/tests/test_support.h"
#include "host_support.h"
#include "settings/settings.h"

namespace {
using namespace hosttest;

class HostMemoryTest : public testsupport::AppTest {};

// The host keeps one model at a time, so a burst of requests that switches model at every one
// must not keep the models it replaced: its peak against that of the same burst to one model, a
// process each. While it switches, the model being answered and the next one are alive together,
// beside what the process holds anyway, hence within twice one model's peak. One worker puts the
// slowest translation behind the loads; with several, each worker builds its replicas in an
// arena of its own, whose freed pages must go back rather than add a model's worth per worker.
// The address sanitizer's quarantine would hold what every replaced model frees; the host runs
// without it (a build without the sanitizer ignores the variable).
TEST_F(HostMemoryTest, SwitchingModelAtEveryRequestKeepsThePeakNearThatOfOneModel) {
  const QStringList ids = installDemoModels();
  ASSERT_EQ(ids.size(), 4);
  QString asan = qEnvironmentVariable("ASAN_OPTIONS");
  asan += QString(asan.isEmpty() ? "" : ":") + "quarantine_size_mb=0";
  const int requests = 80;
  for (const unsigned workers : {1u, 6u}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    {
      Settings settings;
      settings.newrepos.setValue({});
      settings.cpu_cores.setValue(workers);
    }
    auto peak = [&](bool cycle) {
      QByteArray input;
      for (int i = 0; i < requests; ++i)
        input +=
            message(i, "Translate",
                    {{"text", QString("Open the file number %1.").arg(i)}, {"model", ids[cycle ? i % ids.size() : 0]}});
      const HostPeak run = runHostForPeak(input, requests, QUILLMERE_PROGRAM, {"--plugin"}, {"ASAN_OPTIONS=" + asan});
      for (const QJsonObject& reply : run.replies)
        EXPECT_TRUE(reply.value("success").toBool()) << QJsonDocument(reply).toJson().left(300).toStdString();
      EXPECT_GT(run.peakKiB, 0) << run.err.left(2000).toStdString();
      return run.peakKiB;
    };
    const qint64 one = peak(false);
    const qint64 cycling = peak(true);
    EXPECT_LE(cycling, 2 * one) << "peak with one model " << one / 1024 << " MiB, switching at every request "
                                << cycling / 1024 << " MiB";
  }
}

}  // namespace
