// The catalog client against the loopback update server (HTTPS with a private authority), with
// the catalog address taken from a diagnostics run's override as the application takes it.

#include "core/services/diagnostics/gui_diagnostic_source.h"
#include "core/services/workstation/workstation_plugin_catalog_service.h"
#include "platform/async/clock.h"
#include "platform/testing/test_support.h"
#include "tools/plugin_pack/plugin_pack.h"
#include "tools/update_server/test_certificates.h"
#include "tools/update_server/update_server.h"

#include <gtest/gtest.h>

using namespace core;
using namespace std::chrono_literals;
using testing_support::runTask;
using tools::UpdateServerResponse;

namespace {

// The fixture's override and the canned responses both use this path. If they differed, the client
// would ask for an address the server has no answer for.
const QString kCatalogPath = QStringLiteral("/workstation-plugins/current/catalog.json");

// Google Test builds a new fixture per test, so responses and recorded requests don't carry over
// from one test to the next. The service is held by pointer because it can be constructed only
// once the server's address and certificates exist.
class WorkstationPluginCatalogServiceTest : public testing_support::TempDirTest {
 protected:
  void SetUp() override {
    QDir(tempDir.path()).mkpath(QStringLiteral("pki"));
    certificates = tools::TestCertificates::create(path(QStringLiteral("pki")));
    // A failed assertion in SetUp makes Google Test skip the test body, so no test runs against a
    // server that isn't listening. The addresses below come from this server, so it must listen
    // before the environment is filled in.
    ASSERT_TRUE(server.listen(certificates.certificate, certificates.key));
    QProcessEnvironment environment;
    environment.insert(kDiagnosticsDirVariable, path(QStringLiteral("diagnostics")));
    environment.insert(kDiagnosticsCaCertVariable, certificates.authorityPath);
    environment.insert(kDiagnosticsHttpsOriginVariable, server.url(QStringLiteral("/")).toString());
    environment.insert(kPluginCatalogOverrideVariable, server.url(kCatalogPath).toString());
    service = std::make_unique<WorkstationPluginCatalogService>(environment, QList{certificates.authority});
  }

  // Turns a fetch into text that can be compared. An unexpected success becomes "no failure" and
  // shows up as a mismatch, while an exception of another type escapes and fails the test.
  QString failureOfFetch() {
    try {
      runTask(service->fetchCatalog(), 20s);
      return QStringLiteral("no failure");
    } catch (const WorkstationPluginCatalogException& e) {
      return e.message();
    }
  }

  tools::TestCertificates certificates;
  tools::UpdateServer server;
  std::unique_ptr<WorkstationPluginCatalogService> service;
};

TEST_F(WorkstationPluginCatalogServiceTest, FetchesTheCatalogThatPluginPackWrites) {
  tools::CatalogItem item;
  item.pluginId = QStringLiteral("vision-tools");
  item.name = QStringLiteral("视觉工具");
  item.version = QStringLiteral("1.4.0");
  item.url = server.url(QStringLiteral("/workstation-plugins/packages/vision-tools-1.4.0.zip"));
  // 64 hex digits is the length of a SHA-256 in text form.
  item.sha256 = QString(64, u'a');
  item.size = 4096;
  server.setResponse(kCatalogPath, UpdateServerResponse::json(tools::catalogJson({item})));

  EXPECT_EQ(service->catalogUri(), server.url(kCatalogPath));
  const WorkstationPluginCatalog catalog = runTask(service->fetchCatalog(), 20s);
  ASSERT_EQ(catalog.plugins.size(), 1u);
  EXPECT_EQ(catalog.plugins[0].name, QStringLiteral("视觉工具"));
  // The item above names no platform or processor, so this relies on what catalogJson writes by
  // default being usable for x64 Linux.
  const auto package = catalog.plugins[0].resolveForPlatform(QStringLiteral("x64"), QStringLiteral("linux"));
  ASSERT_TRUE(package.has_value());
  EXPECT_EQ(package->size, 4096);
  ASSERT_FALSE(server.requests().isEmpty());
  EXPECT_EQ(server.requests().last().header("Accept"), QByteArray("application/json"));
}

// Covers the bad status, the oversized body and the malformed catalog; the timeout message is
// checked by the next test. One service serves the whole loop, so a failed fetch must not affect
// the one after it.
TEST_F(WorkstationPluginCatalogServiceTest, EveryFailureIsOneOfFourMessages) {
  struct Case {
    const char* what;
    UpdateServerResponse response;
    QString expected;  // the whole message, or its start when it ends with ": "
  };
  // Twice the 1 MiB cap. A chunked response carries no Content-Length, so the client can't reject
  // it from a declared size and has to count what arrives.
  UpdateServerResponse huge = UpdateServerResponse::json(QByteArray(2 * 1024 * 1024, ' '));
  huge.chunked = true;
  const Case cases[] = {
      {"not found", UpdateServerResponse::json("{}", 404), QStringLiteral("能力目录请求失败: HTTP 404")},
      {"2 MiB body", huge, QStringLiteral("能力目录不可用: ")},
      {"not a catalog", UpdateServerResponse::json(R"({"plugins": 3})"), QStringLiteral("能力目录不可用: 插件 catalog 缺少 plugins")},
  };
  for (const Case& c : cases) {
    server.setResponse(kCatalogPath, c.response);
    const QString failure = failureOfFetch();
    if (c.expected.endsWith(QLatin1String(": "))) {
      EXPECT_TRUE(failure.startsWith(c.expected)) << c.what << ": " << failure.toStdString();
    } else {
      EXPECT_EQ(failure, c.expected) << c.what;
    }
  }
}

// The 8 s limits run on the injectable clock.
TEST_F(WorkstationPluginCatalogServiceTest, AStalledServerTimesOutAfterEightSeconds) {
  platform::ManualClock clock;
  platform::ScopedClockOverride useClock(clock);
  UpdateServerResponse beforeHead = UpdateServerResponse::json("{}");
  beforeHead.stallBeforeHead = true;
  // The body is 102 bytes and stops after 10, so the head has arrived and the client is already
  // reading when the stall begins.
  UpdateServerResponse inBody = UpdateServerResponse::json(QByteArray(100, ' ') + "{}");
  inBody.stallAfterBytes = 10;
  for (const UpdateServerResponse& response : {beforeHead, inBody}) {
    server.setResponse(kCatalogPath, response);
    // The server's request list grows across both rounds, so the wait below compares with the
    // count at the start of this round.
    const int asked = server.requests().size();
    std::optional<QString> outcome;
    // The lambda captures nothing and takes references as parameters, because the temporary lambda
    // is gone while the coroutine is still suspended. The service and the outcome both outlive the
    // wait below.
    auto fetch = [](WorkstationPluginCatalogService& catalogs, std::optional<QString>& out) -> QCoro::Task<void> {
      try {
        co_await catalogs.fetchCatalog();
        out = QStringLiteral("no failure");
      } catch (const WorkstationPluginCatalogException& e) {
        out = e.message();
      }
    }(*service, outcome);
    // The clock may move only once the request is out; advancing it earlier would pass before the
    // limit had started.
    ASSERT_TRUE(testing_support::waitUntil([&] { return server.requests().size() > asked; }, 20s));
    testing_support::spinFor(20ms);
    clock.advance(7900ms);
    testing_support::spinFor(20ms);
    // Before the head the limit is still running; inside the body the gap limit started when the
    // head arrived, which the test cannot see, so it moves on until one of them ends the fetch.
    if (response.stallBeforeHead) EXPECT_FALSE(outcome.has_value());
    // Before the head, the first step takes the clock from 7.9 s to 8.9 s, past the limit. The
    // short real wait lets the event loop deliver the timeout.
    for (int i = 0; i < 20 && !outcome.has_value(); ++i) {
      clock.advance(1s);
      testing_support::waitUntil([&] { return outcome.has_value(); }, 200ms);
    }
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, QStringLiteral("能力目录请求超时"));
  }
}

TEST(WorkstationPluginCatalogAddressTest, OnlyHttpsAddressesAreAsked) {
  QProcessEnvironment environment;  // no diagnostics run: the built-in address
  WorkstationPluginCatalogService service(environment);
  EXPECT_TRUE(service.catalogUri().path().endsWith(QLatin1String("/workstation-plugins/current/catalog.json")));
  EXPECT_EQ(service.catalogUri().scheme(), QStringLiteral("https"));
}

}  // namespace
