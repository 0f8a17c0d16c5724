/*
 * Checks how failures of Qt's network stack become the Chinese words shown to the operator. An
 * error code of a reply, a socket or a certificate is first turned into a NetworkFailure kind, or
 * into none, and the kind is then turned into text. Exceptions carry the kind beside the stack's
 * English message, so the screen and the log can differ. The tests go from the bare mapping,
 * through exceptions built by hand, to a real refused connection made by the HTTP client.
 */
#include "core/communication/network_failure_text.h"

#include "core/communication/bounded_http.h"
#include "core/communication/io_errors.h"
#include "platform/testing/test_support.h"
#include "platform/text/errors.h"

#include <QNetworkAccessManager>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <functional>

using namespace core;

namespace {

// The stack's codes that the operator meets, each with the words shown for it; codes without
// words of their own give none (their callers show the error's own text).
TEST(NetworkFailureTextTest, Table) {
  // Texts that more than one row expects are named once here, so that a reply code and a socket
  // code for the same trouble are held to the same words.
  const QString refused = QStringLiteral("连接被拒绝，对方端口未开放");
  const QString closed = QStringLiteral("连接被对方关闭");
  const QString noHost = QStringLiteral("找不到该主机");
  const QString timedOut = QStringLiteral("连接超时");
  const QString unreachable = QStringLiteral("网络不通，主机不可达或连接中断");
  const QString unavailable = QStringLiteral("本机网络暂不可用");
  // A proxy that refuses and a proxy that times out both get these words, not those for a refused
  // or timed-out connection, since the trouble lies with the proxy and not with the host.
  const QString proxy = QStringLiteral("代理服务器连接失败");
  const QString protocol = QStringLiteral("通信协议错误");
  // Also the fallback for a failed handshake that brings no certificate error: tlsFailureOf with
  // an empty list must give this text.
  const QString handshake = QStringLiteral("安全连接（TLS）握手失败");
  const QString untrusted = QStringLiteral("服务器证书不受信任");
  // Shared by certificates past their end and those whose start still lies ahead.
  const QString expired = QStringLiteral("服务器证书已过期或尚未生效");
  const QString mismatch = QStringLiteral("服务器证书与访问地址不符");
  // Codes for HTTP answers such as 404 and 500 have no kind, because the network did its work. In
  // the handshake row the list holds an unspecified error, a host name mismatch and an expired
  // certificate: the first has no words and is passed over, so the mismatch wins over the expiry
  // that follows it.
  struct Case {
    const char* name;
    // Each row wraps its call in a function, since the codes come from different Qt enumerations
    // and could not share one field. The refused WebSocket upgrade names its kind directly.
    std::function<std::optional<NetworkFailure>()> kind;
    QString text;  // empty: no words of its own
  } cases[] = {
      {"reply: refused", [] { return networkFailureOf(QNetworkReply::ConnectionRefusedError); }, refused},
      {"reply: closed", [] { return networkFailureOf(QNetworkReply::RemoteHostClosedError); }, closed},
      {"reply: no host", [] { return networkFailureOf(QNetworkReply::HostNotFoundError); }, noHost},
      {"reply: time-out", [] { return networkFailureOf(QNetworkReply::TimeoutError); }, timedOut},
      {"reply: cancelled", [] { return networkFailureOf(QNetworkReply::OperationCanceledError); }, QStringLiteral("请求已取消")},
      {"reply: TLS", [] { return networkFailureOf(QNetworkReply::SslHandshakeFailedError); }, handshake},
      {"reply: temporary", [] { return networkFailureOf(QNetworkReply::TemporaryNetworkFailureError); }, unavailable},
      {"reply: session", [] { return networkFailureOf(QNetworkReply::NetworkSessionFailedError); }, unavailable},
      {"reply: unknown network", [] { return networkFailureOf(QNetworkReply::UnknownNetworkError); }, unreachable},
      {"reply: proxy refused", [] { return networkFailureOf(QNetworkReply::ProxyConnectionRefusedError); }, proxy},
      {"reply: proxy time-out", [] { return networkFailureOf(QNetworkReply::ProxyTimeoutError); }, proxy},
      {"reply: protocol", [] { return networkFailureOf(QNetworkReply::ProtocolFailure); }, protocol},
      {"reply: unknown scheme", [] { return networkFailureOf(QNetworkReply::ProtocolUnknownError); }, protocol},
      {"reply: 404 is an answer", [] { return networkFailureOf(QNetworkReply::ContentNotFoundError); }, QString()},
      {"reply: 500 is an answer", [] { return networkFailureOf(QNetworkReply::InternalServerError); }, QString()},
      {"reply: no error", [] { return networkFailureOf(QNetworkReply::NoError); }, QString()},
      {"socket: refused", [] { return networkFailureOf(QAbstractSocket::ConnectionRefusedError); }, refused},
      {"socket: closed", [] { return networkFailureOf(QAbstractSocket::RemoteHostClosedError); }, closed},
      {"socket: no host", [] { return networkFailureOf(QAbstractSocket::HostNotFoundError); }, noHost},
      {"socket: time-out", [] { return networkFailureOf(QAbstractSocket::SocketTimeoutError); }, timedOut},
      {"socket: host unreachable", [] { return networkFailureOf(QAbstractSocket::NetworkError); }, unreachable},
      {"socket: temporary", [] { return networkFailureOf(QAbstractSocket::TemporaryError); }, unavailable},
      {"socket: TLS", [] { return networkFailureOf(QAbstractSocket::SslHandshakeFailedError); }, handshake},
      {"socket: TLS internal", [] { return networkFailureOf(QAbstractSocket::SslInternalError); }, handshake},
      {"socket: proxy", [] { return networkFailureOf(QAbstractSocket::ProxyConnectionRefusedError); }, proxy},
      {"socket: address in use", [] { return networkFailureOf(QAbstractSocket::AddressInUseError); }, QString()},
      {"socket: unknown", [] { return networkFailureOf(QAbstractSocket::UnknownSocketError); }, QString()},
      {"WebSocket upgrade refused", [] { return std::optional(NetworkFailure::upgradeRefused); },
       QStringLiteral("对方未接受 WebSocket 连接请求")},
      {"TLS: self-signed", [] { return networkFailureOf(QSslError::SelfSignedCertificate); }, untrusted},
      {"TLS: self-signed in chain", [] { return networkFailureOf(QSslError::SelfSignedCertificateInChain); }, untrusted},
      {"TLS: no local issuer", [] { return networkFailureOf(QSslError::UnableToGetLocalIssuerCertificate); }, untrusted},
      {"TLS: untrusted", [] { return networkFailureOf(QSslError::CertificateUntrusted); }, untrusted},
      {"TLS: expired", [] { return networkFailureOf(QSslError::CertificateExpired); }, expired},
      {"TLS: not yet valid", [] { return networkFailureOf(QSslError::CertificateNotYetValid); }, expired},
      {"TLS: host name", [] { return networkFailureOf(QSslError::HostNameMismatch); }, mismatch},
      {"TLS: revoked", [] { return networkFailureOf(QSslError::CertificateRevoked); }, QStringLiteral("服务器证书已被吊销")},
      {"TLS: bad signature", [] { return networkFailureOf(QSslError::CertificateSignatureFailed); },
       QStringLiteral("服务器证书无效")},
      {"TLS: no error", [] { return networkFailureOf(QSslError::NoError); }, QString()},
      {"TLS handshake: first error with words",
       [] { return std::optional(tlsFailureOf({QSslError(QSslError::UnspecifiedError), QSslError(QSslError::HostNameMismatch),
                                               QSslError(QSslError::CertificateExpired)})); },
       mismatch},
      {"TLS handshake: no certificate error", [] { return std::optional(tlsFailureOf({})); }, handshake},
  };
  for (const Case& c : cases) {
    const std::optional<NetworkFailure> kind = c.kind();
    // A missing kind becomes an empty QString, which is what rows without words expect. The kind
    // is dereferenced only when there is one.
    EXPECT_EQ(kind ? networkFailureText(*kind) : QString(), c.text) << c.name;
  }
}

// The operator's text of an error: a network failure that carries its kind in the table's words;
// the exception keeps the stack's text (for the log); an error in the operator's words shows its
// own text.
TEST(NetworkFailureTextTest, TextOfAnError) {
  // The message and the kind are given separately. The operator's text must come from the kind,
  // while what() must still return the English message unchanged.
  const HttpTransportException http(QStringLiteral("HTTP connection failed: Connection refused"),
                                    NetworkFailure::connectionRefused);
  EXPECT_EQ(networkFailureTextOf(http), QStringLiteral("连接被拒绝，对方端口未开放"));
  EXPECT_STREQ(http.what(), "HTTP connection failed: Connection refused");
  // The same lookup through a std::exception_ptr. make_exception_ptr stores the object under its
  // own type, so the kind is still within reach once the pointer is examined.
  EXPECT_EQ(networkFailureTextOf(std::make_exception_ptr(
                WebSocketException(QStringLiteral("Host unreachable"), WebSocketFailure::socket,
                                   NetworkFailure::networkUnreachable))),
            QStringLiteral("网络不通，主机不可达或连接中断"));
  EXPECT_EQ(networkFailureTextOf(HttpTransportException(QStringLiteral("HTTP redirect limit exceeded"),
                                                        NetworkFailure::redirectLimit)),
            QStringLiteral("重定向次数过多"));
  // A failure without a kind of its own never shows the stack's English.
  EXPECT_EQ(networkFailureTextOf(HttpTransportException(QStringLiteral("HTTP something odd"))),
            QStringLiteral("网络连接失败（详情见日志）"));
  // This exception is no network failure and is already worded for the operator, so its message
  // must come through as it is and not be replaced by the general network text.
  EXPECT_EQ(networkFailureTextOf(std::make_exception_ptr(platform::FormatException(QStringLiteral("更新清单格式错误")))),
            QStringLiteral("更新清单格式错误"));
}

// Through the HTTP client against a loopback port that nobody listens on: the failure carries
// its kind, and the stack's text stays in the message.
TEST(NetworkFailureTextTest, ARefusedLoopbackPortIsARefusedConnection) {
  quint16 port = 0;
  {
    QTcpServer gone;
    // Port 0 lets the system pick a free port, so the test does not depend on a fixed number.
    ASSERT_TRUE(gone.listen(QHostAddress::LocalHost, 0));
    // The number is copied out before the block ends. The server's destructor then closes the
    // port; were the server still listening, the connection would be accepted instead of refused.
    port = gone.serverPort();
  }
  QNetworkAccessManager client;
  try {
    testing_support::runTask(getHttpResponseWithLimit(client, QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)),
                                                      std::chrono::seconds(5), std::chrono::seconds(5),
                                                      std::chrono::seconds(5), 1024));
    // Reached only when the request returns normally. An exception of another type would pass the
    // handler below and fail the test as well.
    FAIL() << "a closed port answered";
  } catch (const HttpTransportException& e) {
    EXPECT_EQ(e.networkFailure(), NetworkFailure::connectionRefused);
    // Only a part of the message is compared, so that words put around the stack's own text do not
    // matter.
    EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QStringLiteral("Connection refused"))) << e.what();
    EXPECT_EQ(networkFailureTextOf(e), QStringLiteral("连接被拒绝，对方端口未开放"));
  }
}

}  // namespace
