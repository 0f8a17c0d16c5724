// The bounded HTTP functions over TLS: they open their own connections, with the trust of the
// client they are given.

#include "core/communication/bounded_http.h"
#include "core/communication/io_errors.h"
#include "core/services/https_client.h"
#include "platform/testing/test_support.h"
#include "tools/update_server/test_certificates.h"
#include "tools/update_server/update_server.h"

#include <QDir>
#include <QNetworkAccessManager>

#include <memory>

using namespace std::chrono_literals;

namespace core {
namespace {

class HttpsBoundedReadTest : public testing_support::TempDirTest {
 protected:
  // The folder must exist before the certificates are written into it, and the server needs them
  // to listen. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    QDir(tempDir.path()).mkpath(QStringLiteral("pki"));
    certificates = tools::TestCertificates::create(tempDir.filePath(QStringLiteral("pki")));
    ASSERT_TRUE(server.listen(certificates.certificate, certificates.key));
  }

  // Runs the request to its end before returning, and lets its exception through to the caller,
  // which the EXPECT_THROW checks rely on. Redirects are not followed unless asked for.
  HttpResponse get(QNetworkAccessManager& client, const QString& path, bool follow = false) {
    HttpRequest request;
    request.url = server.url(path);
    request.followRedirects = follow;
    return testing_support::runTask(sendHttpRequestWithLimit(client, request, 2s, 5s, 2s, 10'000));
  }

  tools::TestCertificates certificates;
  tools::UpdateServer server;
};

TEST_F(HttpsBoundedReadTest, TrustComesFromTheClient) {
  tools::UpdateServerResponse chunked = tools::UpdateServerResponse::json(R"({"ok":true})");
  chunked.chunked = true;
  // The body has 11 characters, so pieces of 4 split it as 4, 4 and 3, and the comparison below
  // needs them joined again in order.
  chunked.pieceSize = 4;
  server.setResponse(QStringLiteral("/m.json"), chunked);
  std::unique_ptr<QNetworkAccessManager> trusting(createHttpsClient({certificates.authority}));
  const HttpResponse response = get(*trusting, QStringLiteral("/m.json"));
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(response.body, R"({"ok":true})");

  // Same server and path as before; the missing authority is the one difference, so the failure
  // comes from the client's trust.
  std::unique_ptr<QNetworkAccessManager> plain(createHttpsClient());
  EXPECT_THROW(get(*plain, QStringLiteral("/m.json")), HttpTransportException);
}

TEST_F(HttpsBoundedReadTest, RedirectToAPlainAddressIsRefused) {
  server.setResponse(QStringLiteral("/down"), tools::UpdateServerResponse::redirect(QStringLiteral("http://127.0.0.1:9/x")));
  std::unique_ptr<QNetworkAccessManager> client(createHttpsClient({certificates.authority}));
  // When not followed, the redirect is an ordinary response and its 302 is handed back; when
  // followed, the step from https to http ends in an exception instead of a response.
  EXPECT_EQ(get(*client, QStringLiteral("/down")).statusCode, 302);
  EXPECT_THROW(get(*client, QStringLiteral("/down"), /*follow=*/true), HttpTransportException);
}

}  // namespace
}  // namespace core
