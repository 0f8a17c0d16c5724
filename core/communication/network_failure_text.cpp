#include "core/communication/network_failure_text.h"

#include "core/communication/io_errors.h"
#include "platform/text/text_form.h"

namespace core {

QString networkFailureText(NetworkFailure failure) {
  switch (failure) {
    case NetworkFailure::connectionRefused: return QStringLiteral("连接被拒绝，对方端口未开放");
    case NetworkFailure::remoteClosed: return QStringLiteral("连接被对方关闭");
    case NetworkFailure::hostNotFound: return QStringLiteral("找不到该主机");
    case NetworkFailure::timedOut: return QStringLiteral("连接超时");
    case NetworkFailure::networkUnreachable: return QStringLiteral("网络不通，主机不可达或连接中断");
    case NetworkFailure::networkUnavailable: return QStringLiteral("本机网络暂不可用");
    case NetworkFailure::upgradeRefused: return QStringLiteral("对方未接受 WebSocket 连接请求");
    case NetworkFailure::cancelled: return QStringLiteral("请求已取消");
    case NetworkFailure::proxy: return QStringLiteral("代理服务器连接失败");
    case NetworkFailure::protocol: return QStringLiteral("通信协议错误");
    case NetworkFailure::tlsHandshake: return QStringLiteral("安全连接（TLS）握手失败");
    case NetworkFailure::certificateUntrusted: return QStringLiteral("服务器证书不受信任");
    case NetworkFailure::certificateExpired: return QStringLiteral("服务器证书已过期或尚未生效");
    case NetworkFailure::certificateHostMismatch: return QStringLiteral("服务器证书与访问地址不符");
    case NetworkFailure::certificateRevoked: return QStringLiteral("服务器证书已被吊销");
    case NetworkFailure::certificateInvalid: return QStringLiteral("服务器证书无效");
  }
  return QStringLiteral("网络连接失败");
}

std::optional<NetworkFailure> networkFailureOf(QNetworkReply::NetworkError error) {
  switch (error) {
    case QNetworkReply::ConnectionRefusedError: return NetworkFailure::connectionRefused;
    case QNetworkReply::RemoteHostClosedError: return NetworkFailure::remoteClosed;
    case QNetworkReply::HostNotFoundError: return NetworkFailure::hostNotFound;
    case QNetworkReply::TimeoutError: return NetworkFailure::timedOut;
    case QNetworkReply::OperationCanceledError: return NetworkFailure::cancelled;
    case QNetworkReply::SslHandshakeFailedError: return NetworkFailure::tlsHandshake;
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError: return NetworkFailure::networkUnavailable;
    case QNetworkReply::UnknownNetworkError: return NetworkFailure::networkUnreachable;
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::UnknownProxyError: return NetworkFailure::proxy;
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProtocolFailure: return NetworkFailure::protocol;
    default: return std::nullopt;
  }
}

std::optional<NetworkFailure> networkFailureOf(QAbstractSocket::SocketError error) {
  switch (error) {
    case QAbstractSocket::ConnectionRefusedError: return NetworkFailure::connectionRefused;
    case QAbstractSocket::RemoteHostClosedError: return NetworkFailure::remoteClosed;
    case QAbstractSocket::HostNotFoundError: return NetworkFailure::hostNotFound;
    case QAbstractSocket::SocketTimeoutError: return NetworkFailure::timedOut;
    // The stack reports "Host unreachable", "Network unreachable" and a reset connection alike.
    case QAbstractSocket::NetworkError: return NetworkFailure::networkUnreachable;
    case QAbstractSocket::TemporaryError: return NetworkFailure::networkUnavailable;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError: return NetworkFailure::tlsHandshake;
    case QAbstractSocket::ProxyAuthenticationRequiredError:
    case QAbstractSocket::ProxyConnectionRefusedError:
    case QAbstractSocket::ProxyConnectionClosedError:
    case QAbstractSocket::ProxyConnectionTimeoutError:
    case QAbstractSocket::ProxyNotFoundError:
    case QAbstractSocket::ProxyProtocolError: return NetworkFailure::proxy;
    default: return std::nullopt;
  }
}

std::optional<NetworkFailure> networkFailureOf(QSslError::SslError error) {
  switch (error) {
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::CertificateUntrusted:
    case QSslError::CertificateRejected:
    case QSslError::InvalidCaCertificate: return NetworkFailure::certificateUntrusted;
    case QSslError::CertificateNotYetValid:
    case QSslError::CertificateExpired: return NetworkFailure::certificateExpired;
    case QSslError::HostNameMismatch: return NetworkFailure::certificateHostMismatch;
    case QSslError::CertificateRevoked: return NetworkFailure::certificateRevoked;
    case QSslError::CertificateSignatureFailed:
    case QSslError::InvalidNotBeforeField:
    case QSslError::InvalidNotAfterField:
    case QSslError::UnableToDecryptCertificateSignature:
    case QSslError::UnableToDecodeIssuerPublicKey:
    case QSslError::InvalidPurpose:
    case QSslError::PathLengthExceeded:
    case QSslError::SubjectIssuerMismatch:
    case QSslError::AuthorityIssuerSerialNumberMismatch:
    case QSslError::NoPeerCertificate: return NetworkFailure::certificateInvalid;
    default: return std::nullopt;
  }
}

NetworkFailure tlsFailureOf(const QList<QSslError>& errors) {
  for (const QSslError& error : errors) {
    if (const std::optional<NetworkFailure> kind = networkFailureOf(error.error())) return *kind;
  }
  return NetworkFailure::tlsHandshake;
}

QString networkFailureTextOf(const std::exception& error) {
  std::optional<NetworkFailure> kind;
  if (const auto* http = dynamic_cast<const HttpTransportException*>(&error)) kind = http->networkFailure();
  if (const auto* socket = dynamic_cast<const WebSocketException*>(&error)) kind = socket->networkFailure();
  if (kind) return networkFailureText(*kind);
  return platform::errorText(error);
}

QString networkFailureTextOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return networkFailureTextOf(e);
  } catch (...) {
  }
  return platform::errorText(error);
}

}  // namespace core
