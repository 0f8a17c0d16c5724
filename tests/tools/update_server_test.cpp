/*
 * Drives an UpdateServer over real TLS and checks what a client sees: files from a folder,
 * scripted responses, faults and an untrusted authority. Each test gets its own temporary folder,
 * certificates and listening server, so files and request counts are not shared between tests.
 * Ordinary GETs go through QNetworkAccessManager, while a bare QSslSocket is used where the exact
 * path or the pace of reading matters. Server and client live in one process, and waits go through
 * waitUntil rather than blocking socket calls.
 */
#include "platform/testing/test_support.h"
#include "tools/update_server/test_certificates.h"
#include "tools/update_server/update_server.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QSslSocket>

#include <filesystem>
#include <memory>

using namespace std::chrono_literals;
using tools::TestCertificates;
using tools::UpdateServer;
using tools::UpdateServerResponse;

namespace {

// The parts of a reply copied out, so a test can look at them after the QNetworkReply is gone. The
// status stays 0 when no HTTP head arrived.
struct Fetched {
  QNetworkReply::NetworkError error = QNetworkReply::NoError;
  int status = 0;
  QByteArray body;
  QByteArray location;
};

class UpdateServerTest : public testing_support::TempDirTest {
 protected:
  void SetUp() override {
    QDir(tempDir.path()).mkpath(QStringLiteral("pki"));
    // www becomes the served root. pki, and files written straight into the temporary folder, lie
    // beside it and so outside the root.
    QDir(tempDir.path()).mkpath(QStringLiteral("www/gui-halvorn/current"));
    certificates = TestCertificates::create(path(QStringLiteral("pki")));
    server.setRoot(path(QStringLiteral("www")));
    ASSERT_TRUE(server.listen(certificates.certificate, certificates.key));
  }

  // A GET that trusts the test's authority, read to its end.
  Fetched get(const QString& target) {
    QNetworkRequest request(server.url(QStringLiteral("/")).resolved(QUrl(target)));
    QSslConfiguration tls = request.sslConfiguration();
    tls.addCaCertificates({certificates.authority});
    request.setSslConfiguration(tls);
    // Redirects are not followed, so a test sees the 301 and its Location instead of the target's
    // answer.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    std::unique_ptr<QNetworkReply> reply(client.get(request));
    EXPECT_TRUE(testing_support::waitUntil([&] { return reply->isFinished(); }, 10s)) << target.toStdString();
    return {reply->error(), reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(),
            reply->rawHeader("Location")};
  }

  // The status line of a request sent as written (no client-side clean-up of the path).
  QByteArray rawStatusLine(const QByteArray& target) {
    QSslSocket socket;
    QSslConfiguration tls = socket.sslConfiguration();
    tls.addCaCertificates({certificates.authority});
    socket.setSslConfiguration(tls);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port());
    EXPECT_TRUE(testing_support::waitUntil([&] { return socket.isEncrypted(); }));
    socket.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Only the status line is wanted, so the wait ends once one whole line is there; the rest of
    // the response goes away with the socket.
    EXPECT_TRUE(testing_support::waitUntil([&] { return socket.canReadLine(); }));
    return socket.readLine().trimmed();
  }

  // The parent folder must exist, since opening a file creates none. The QFile destructor flushes
  // and closes, so the bytes are in the file when this returns. A failed ASSERT leaves only this
  // helper, and the calling test runs on.
  void writeFile(const QString& name, const QByteArray& bytes) {
    QFile file(path(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }

  // Destruction runs in reverse order: the client goes first, then the server it talks to.
  TestCertificates certificates;
  UpdateServer server;
  QNetworkAccessManager client;
};

TEST_F(UpdateServerTest, ServesTheFolderAndTheTableOverTls) {
  writeFile(QStringLiteral("www/gui-halvorn/current/manifest.json"), R"({"version":"2.0.2"})");
  writeFile(QStringLiteral("secret.txt"), "outside");
  server.setResponse(QStringLiteral("/table"), UpdateServerResponse::json("[1]", 201));

  // The query must not take part in the file lookup, or no file of that name would be found.
  const Fetched manifest = get(QStringLiteral("/gui-halvorn/current/manifest.json?x=1"));
  EXPECT_EQ(manifest.error, QNetworkReply::NoError);
  EXPECT_EQ(manifest.body, R"({"version":"2.0.2"})");
  EXPECT_EQ(get(QStringLiteral("/table")).status, 201);
  // Nothing outside the folder, nothing that is not a file.
  for (const QByteArray& target : {QByteArray("/../secret.txt"), QByteArray("/%2e%2e/secret.txt"),
                                   QByteArray("/gui-halvorn"), QByteArray("/missing.json")}) {
    EXPECT_EQ(rawStatusLine(target), "HTTP/1.1 404 Not Found") << target.toStdString();
  }
  EXPECT_EQ(rawStatusLine("/gui-halvorn/current/manifest.json"), "HTTP/1.1 200 OK");
  // Two calls of get, four refused targets and the last raw request make 7, so refused requests
  // are recorded too.
  EXPECT_EQ(server.requests().size(), 7);
}

TEST_F(UpdateServerTest, ALargeFileIsStreamedFromDiskNotHeldWhole) {
  QByteArray bytes(8 * 1024 * 1024, '\0');
  // Each 4096-byte block is the previous one with every byte one higher (byte 0 is 0, byte 4096 is
  // 1), so neighbouring blocks that are swapped or sent twice fail the comparison.
  for (qsizetype i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 131 + i / 4096) & 0xff);
  writeFile(QStringLiteral("www/big.bin"), bytes);

  const Fetched fetched = get(QStringLiteral("/big.bin"));
  EXPECT_EQ(fetched.error, QNetworkReply::NoError);
  EXPECT_EQ(fetched.body.size(), bytes.size());
  // EXPECT_TRUE keeps a failure from printing two 8 MiB arrays, as EXPECT_EQ would.
  EXPECT_TRUE(fetched.body == bytes);
  // The file went out as the connection drained: never more than a small window waited in it.
  EXPECT_GT(server.peakQueuedBytes(), 0);
  EXPECT_LE(server.peakQueuedBytes(), 2 * 1024 * 1024);
}

// Handles of this process open on `file` (Linux).
int openHandles(const QString& file) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // The links hold resolved paths, so `file` must be canonical. A handle may close between the
    // listing and this read; the error overload then yields an empty path, which does not match,
    // instead of throwing.
    if (std::filesystem::read_symlink(entry.path(), error) == file.toStdString()) ++count;
  }
  return count;
}

TEST_F(UpdateServerTest, AClientThatLeavesMidFileLeavesTheFileClosed) {
  writeFile(QStringLiteral("www/big.bin"), QByteArray(8 * 1024 * 1024, 'b'));
  const QString served = QFileInfo(path(QStringLiteral("www/big.bin"))).canonicalFilePath();
  QSslSocket socket;
  QSslConfiguration tls = socket.sslConfiguration();
  tls.addCaCertificates({certificates.authority});
  socket.setSslConfiguration(tls);
  socket.setReadBufferSize(64 * 1024);  // reads slowly: the server is still in the file
  socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port());
  ASSERT_TRUE(testing_support::waitUntil([&] { return socket.isEncrypted(); }));
  socket.write("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(testing_support::waitUntil([&] { return socket.bytesAvailable() > 0; }));
  // The server runs in this process, so its handle on the file shows up among our own.
  EXPECT_EQ(openHandles(served), 1);

  socket.abort();
  EXPECT_TRUE(testing_support::waitUntil([&] { return openHandles(served) == 0; }));
}

TEST_F(UpdateServerTest, Faults) {
  UpdateServerResponse lying = UpdateServerResponse::json("{}");
  // The body has 2 bytes but 10 are announced, so the client is still owed 8 when the connection
  // closes.
  lying.announcedLength = 10;
  server.setResponse(QStringLiteral("/lying"), lying);
  UpdateServerResponse pieces = UpdateServerResponse::json("0123456789");
  // Ten bytes do not divide by 3, so the last piece is a short one of a single byte.
  pieces.pieceSize = 3;
  pieces.pause = 5ms;
  pieces.chunked = true;
  server.setResponse(QStringLiteral("/pieces"), pieces);
  server.setResponse(QStringLiteral("/moved"), UpdateServerResponse::redirect(QStringLiteral("/pieces"), 301));

  const Fetched cut = get(QStringLiteral("/lying"));
  EXPECT_NE(cut.error, QNetworkReply::NoError);  // the connection closed before the announced end
  const Fetched whole = get(QStringLiteral("/pieces"));
  EXPECT_EQ(whole.error, QNetworkReply::NoError);
  EXPECT_EQ(whole.body, "0123456789");
  const Fetched moved = get(QStringLiteral("/moved"));
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.location, "/pieces");
}

TEST_F(UpdateServerTest, AStallInTheBodyKeepsTheConnectionOpen) {
  UpdateServerResponse half = UpdateServerResponse::json("0123456789");
  half.stallAfterBytes = 4;
  server.setResponse(QStringLiteral("/half"), half);
  // Built by hand because get() waits for the end of the reply, which does not come here.
  QNetworkRequest request(server.url(QStringLiteral("/half")));
  QSslConfiguration tls = request.sslConfiguration();
  tls.addCaCertificates({certificates.authority});
  request.setSslConfiguration(tls);
  std::unique_ptr<QNetworkReply> reply(client.get(request));
  ASSERT_TRUE(testing_support::waitUntil([&] { return reply->bytesAvailable() >= 4; }));
  EXPECT_FALSE(reply->isFinished());
  EXPECT_EQ(reply->readAll(), "0123");
  reply->abort();
}

TEST_F(UpdateServerTest, AClientThatDoesNotTrustTheAuthorityNeverGetsThrough) {
  writeFile(QStringLiteral("www/manifest.json"), "{}");
  // The authority is deliberately not added to this request, so the handshake fails and no HTTP
  // request reaches the server.
  std::unique_ptr<QNetworkReply> reply(client.get(QNetworkRequest(server.url(QStringLiteral("/manifest.json")))));
  ASSERT_TRUE(testing_support::waitUntil([&] { return reply->isFinished(); }, 10s));
  EXPECT_EQ(reply->error(), QNetworkReply::SslHandshakeFailedError);
  EXPECT_TRUE(server.requests().isEmpty());
}

}  // namespace
