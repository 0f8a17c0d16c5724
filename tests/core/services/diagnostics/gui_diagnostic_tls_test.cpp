// A diagnostics run's private certificate authority: the environment's checks and messages, the
// result, and, against two loopback HTTPS servers certified by that authority, trust for the
// configured origin only.

#include "core/communication/bounded_http.h"
#include "core/communication/io_errors.h"
#include "core/communication/private_fixture_trust.h"
#include "core/services/diagnostics/gui_diagnostic_source.h"
#include "core/services/https_client.h"
#include "platform/testing/test_support.h"
#include "tests/support/json_files.h"
#include "tools/update_server/test_certificates.h"
#include "tools/update_server/update_server.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

using namespace std::chrono_literals;

namespace core {
namespace {

using platform::ordered_json;
using testing_support::readFileBytes;
using testing_support::runTask;

// These texts are compared whole with StateError::message(), so a change of wording in the code
// under test breaks the table below.
const QString kNoRun = QStringLiteral("Private fixture TLS requires an explicit diagnostics run");
const QString kNoOrigin = QStringLiteral("Private fixture TLS requires a configured HTTPS loopback origin");
const QString kNoFile = QStringLiteral("Private fixture CA must be an existing absolute certificate file");

// ASSERT_TRUE returns from the enclosing function, so this helper has to return void. A failed
// open ends only the helper: the caller is marked as failed but runs on.
void writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

// Each test gets its own authority and server certificate in its own temporary folder, while the
// trust that the tests set up belongs to the process and has to be taken back by hand.
class GuiDiagnosticTlsTest : public testing_support::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QDir(tempDir.path()).mkpath(QStringLiteral("pki")));
    certificates = tools::TestCertificates::create(tempDir.filePath(QStringLiteral("pki")));
  }
  // Runs even when a test stops at a failed ASSERT, so the trust of one test can't reach the next.
  void TearDown() override { PrivateFixtureTrust::clear(); }

  // The authority's PEM padded in front to `size` bytes.
  QString paddedAuthority(qint64 size) {
    // The size must be larger than the PEM itself, or there is no filler to hold the line break.
    // With a PEM of 1,200 bytes and a size of 1,048,576, the filler is 1,047,375 '#' characters
    // and one line break.
    const QByteArray pem = readFileBytes(certificates.authorityPath);
    QByteArray bytes(size - pem.size(), '#');
    // The line break ends the filler, so the PEM's opening line starts a line of its own as the
    // format needs.
    bytes[bytes.size() - 1] = '\n';
    bytes += pem;
    const QString file = path(QStringLiteral("padded-%1.pem").arg(size));
    writeFile(file, bytes);
    return file;
  }

  tools::TestCertificates certificates;
};

TEST_F(GuiDiagnosticTlsTest, TheEnvironmentIsCheckedBeforeTheAuthorityIsTrusted) {
  const QString manifest = QStringLiteral("https://127.0.0.1:8443/gui-halvorn/current/manifest.json");
  // The configured origin has to match one of these. The second is on the list so that the "not
  // loopback" row is refused for its host and not for want of a matching source.
  const QList<QUrl> sources = {QUrl(manifest), QUrl(QStringLiteral("https://updates.example.com/fw.json")),
                               QUrl(QStringLiteral("https://[::1]:9443/catalog.json?x=1"))};
  const QString garbage = path(QStringLiteral("garbage.pem"));
  writeFile(garbage, "not a certificate\n");
  struct Row {
    const char* name;
    std::optional<QString> directory;  // none: unset
    std::optional<QString> origin;
    std::optional<QString> authority;
    // The type held picks the check made in the loop. An expected origin is therefore wrapped in
    // ordered_json: a plain string would be taken for a failure message.
    std::variant<std::nullopt_t, QString, ordered_json> expected;  // none, the failure, or the result's origin
  };
  const QString ca = certificates.authorityPath;
  const QString d = QStringLiteral("/tmp/run");
  const QString o = QStringLiteral("https://127.0.0.1:8443");
  // Most rows change one thing in the working set d, o, ca. Without an authority there is neither
  // a result nor a failure, even when the diagnostics directory is missing too. The two size rows
  // stand on either side of the limit: 1,048,576 bytes are accepted and one more is refused.
  const std::vector<Row> rows = {
      {"no authority", std::nullopt, o, std::nullopt, std::nullopt},
      {"blank authority", d, o, QStringLiteral("  "), std::nullopt},
      {"no diagnostics run", std::nullopt, o, ca, kNoRun},
      {"blank diagnostics run", QStringLiteral(" "), o, ca, kNoRun},
      {"origin without path", d, o, ca, ordered_json("https://127.0.0.1:8443")},
      {"origin path /", d, o + u'/', ca, ordered_json("https://127.0.0.1:8443")},
      {"origin with another path", d, o + QStringLiteral("/gui-halvorn"), ca, kNoOrigin},
      {"localhost origin, 127.0.0.1 source", d, QStringLiteral("https://localhost:8443"), ca, kNoOrigin},
      {"plain http", d, QStringLiteral("http://127.0.0.1:8443"), ca, kNoOrigin},
      {"query", d, o + QStringLiteral("/?a=1"), ca, kNoOrigin},
      {"user information", d, QStringLiteral("https://me@127.0.0.1:8443"), ca, kNoOrigin},
      {"fragment", d, o + QStringLiteral("#top"), ca, kNoOrigin},
      {"no origin", d, std::nullopt, ca, kNoOrigin},
      {"no source on the origin", d, QStringLiteral("https://127.0.0.1:8444"), ca, kNoOrigin},
      {"not loopback", d, QStringLiteral("https://updates.example.com"), ca, kNoOrigin},
      {"IPv6 loopback", d, QStringLiteral("https://[::1]:9443/"), ca, ordered_json("https://[::1]:9443")},
      {"relative file", d, o, QStringLiteral("pki/ca.pem"), kNoFile},
      {"missing file", d, o, path(QStringLiteral("missing.pem")), kNoFile},
      {"a folder", d, o, tempDir.path(), kNoFile},
      {"1,048,577 bytes", d, o, paddedAuthority(1048577), kNoFile},
      {"1,048,576 bytes", d, o, paddedAuthority(1048576), ordered_json("https://127.0.0.1:8443")},
      {"no certificate in it", d, o, garbage, QStringLiteral("Private fixture CA file holds no certificate")},
  };
  for (const Row& row : rows) {
    QProcessEnvironment environment;
    // An absent value is left out instead of being inserted as empty, so that unset and blank
    // variables stay separate cases.
    if (row.directory) environment.insert(kDiagnosticsDirVariable, *row.directory);
    if (row.origin) environment.insert(kDiagnosticsHttpsOriginVariable, *row.origin);
    if (row.authority) environment.insert(kDiagnosticsCaCertVariable, *row.authority);
    // Both start empty for each row, so a row without an authority can be told from a refused one:
    // it leaves both as they are.
    std::optional<ordered_json> result;
    QString failure;
    try {
      result = runTask(configureGuiDiagnosticTls(environment, sources));
    } catch (const StateError& error) {
      failure = error.message();
    }
    if (std::holds_alternative<std::nullopt_t>(row.expected)) {
      EXPECT_FALSE(result.has_value()) << row.name;
      EXPECT_TRUE(failure.isEmpty()) << row.name << ": " << failure.toStdString();
    } else if (const QString* message = std::get_if<QString>(&row.expected)) {
      EXPECT_EQ(failure, *message) << row.name;
    } else {
      ASSERT_TRUE(result.has_value()) << row.name << ": " << failure.toStdString();
      // The hash covers the whole file and not just the certificate, so in the 1,048,576 byte row
      // the filler counts too.
      const QByteArray bytes = readFileBytes(*row.authority);
      EXPECT_EQ(*result, (ordered_json{{"origin", std::get<ordered_json>(row.expected)},
                                       {"ca_sha256", QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString()},
                                       {"scope", "gui_process"}}))
          << row.name;
    }
    // Trusted only after a result, and only for the run's origin.
    const QUrl origin(row.origin.value_or(QString()));
    EXPECT_EQ(PrivateFixtureTrust::covers(origin.resolved(QUrl(QStringLiteral("/x")))), result.has_value()) << row.name;
    PrivateFixtureTrust::clear();
  }
}

// Two loopback servers certified by the same private authority: requests to the configured
// origin trust it, requests to the other server do not, and the process-wide trust is unchanged.
TEST_F(GuiDiagnosticTlsTest, OnlyTheConfiguredOriginTrustsTheAuthority) {
  // Both servers use the same certificate and key, so a difference in how they are treated can
  // come only from their origins.
  tools::UpdateServer configured;
  tools::UpdateServer other;
  ASSERT_TRUE(configured.listen(certificates.certificate, certificates.key));
  ASSERT_TRUE(other.listen(certificates.certificate, certificates.key));
  for (tools::UpdateServer* server : {&configured, &other}) {
    server->setResponse(QStringLiteral("/m.json"), tools::UpdateServerResponse::json(R"({"ok":true})"));
  }
  QProcessEnvironment environment;
  environment.insert(kDiagnosticsDirVariable, path(QStringLiteral("run")));
  environment.insert(kDiagnosticsCaCertVariable, certificates.authorityPath);
  // The address is asked for after listen(), and its path "/" is one of the accepted forms of an
  // origin.
  environment.insert(kDiagnosticsHttpsOriginVariable, configured.url(QStringLiteral("/")).toString());
  // Created before the trust is configured and used throughout, so the test also shows that a
  // client already in use picks the trust up.
  std::unique_ptr<QNetworkAccessManager> client(createHttpsClient());
  const auto boundedGet = [&](tools::UpdateServer& server) {
    return runTask(getHttpResponseWithLimit(*client, server.url(QStringLiteral("/m.json")), 2s, 5s, 2s, 10'000));
  };
  // A plain get on the same client, past the bounded helper, shows that the trust lies in the
  // client's own requests. The reply belongs to the caller, hence the unique_ptr.
  const auto replyError = [&](tools::UpdateServer& server) {
    std::unique_ptr<QNetworkReply> reply(client->get(QNetworkRequest(server.url(QStringLiteral("/m.json")))));
    EXPECT_TRUE(testing_support::waitUntil([&] { return reply->isFinished(); }));
    return reply->error();
  };

  // Shows that the machine does not already trust the authority; otherwise the success below would
  // prove nothing.
  EXPECT_THROW(boundedGet(configured), HttpTransportException);  // not trusted before
  ASSERT_TRUE(runTask(configureGuiDiagnosticTls(environment, {configured.url(QStringLiteral("/m.json"))})));

  const HttpResponse response = boundedGet(configured);
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(response.body, R"({"ok":true})");
  EXPECT_EQ(replyError(configured), QNetworkReply::NoError);
  EXPECT_THROW(boundedGet(other), HttpTransportException);
  EXPECT_EQ(replyError(other), QNetworkReply::SslHandshakeFailedError);
  // Connections that use Qt's default configuration must not gain the private authority.
  EXPECT_FALSE(QSslConfiguration::defaultConfiguration().caCertificates().contains(certificates.authority));
  // Both requests to this server broke off in the TLS handshake, so neither became an accepted
  // connection.
  EXPECT_EQ(other.acceptedConnections(), 0);
}

}  // namespace
}  // namespace core
