/*
 * Reduces Qt's reply, socket and certificate error codes to one NetworkFailure kind, and turns
 * kinds or caught exceptions into operator text. The three networkFailureOf overloads return no
 * value for codes without a kind, which leaves the fallback to the caller. tlsFailureOf builds on
 * the certificate overload and does have a fallback. The wording itself comes from errorKindText
 * and describeError, so a new kind also needs handling there.
 */
#include "core/communication/network_failure_text.h"

#include "core/communication/error_kind_text.h"

namespace core {

// Only the kind is set in the description; its other fields keep their defaults, so the text
// depends on nothing but the failure.
QString networkFailureText(NetworkFailure failure) {
  ErrorDescription description;
  description.kind = errorKindOf(failure);
  return errorKindText(description);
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
    // Qt uses this code for network errors it cannot identify further, so the kind is the nearest
    // match rather than an exact cause.
    case QNetworkReply::UnknownNetworkError: return NetworkFailure::networkUnreachable;
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    // Proxy failures share one kind, even a refusal or time-out, so they are not mistaken for a
    // failure of the target host itself.
    case QNetworkReply::UnknownProxyError: return NetworkFailure::proxy;
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProtocolFailure: return NetworkFailure::protocol;
    // NoError lands here too, as do HTTP answers such as ContentNotFoundError (404), so an empty
    // result does not mean that the request succeeded.
    default: return std::nullopt;
  }
}

// Follows the same grouping as the reply overload, so a refused connection gets the same kind
// whether a socket or a reply reported it.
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
    // These codes all mean that no trusted chain to an issuer could be established, self-signed
    // certificates included.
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

// List order decides: SelfSignedCertificate followed by HostNameMismatch gives
// certificateUntrusted. Errors without a kind are passed over, and an empty list, as when the
// handshake failed before any certificate check, gives tlsHandshake.
NetworkFailure tlsFailureOf(const QList<QSslError>& errors) {
  for (const QSslError& error : errors) {
    if (const std::optional<NetworkFailure> kind = networkFailureOf(error.error())) return *kind;
  }
  return NetworkFailure::tlsHandshake;
}

QString networkFailureTextOf(const std::exception& error) { return describeError(error); }

// Lets a caller holding a stored exception get its text without rethrowing it first.
QString networkFailureTextOf(const std::exception_ptr& error) { return describeError(error); }

}  // namespace core
