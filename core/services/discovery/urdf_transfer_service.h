#pragma once

// Downloads an arm's model file (URDF) for its serial from the maker's model service over
// HTTPS, checks the service's metadata, the file's size, SHA-256 and XML form, and packs it for
// the upload of a single-arm setup:
//
//   auto transfer = std::make_shared<UrdfTransferService>(ref.read(urdfTransferServiceOptionsProvider));
//   const ordered_json package = co_await transfer->download(serial);  // {"metadata", "data_base64"}
//
// Every failure is an ArmReplacementProtocolException. One service serves one connect attempt;
// dispose() ends a download in flight.

#include "platform/async/durations.h"
#include "platform/providers/provider.h"
#include "platform/text/json_fwd.h"

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>

namespace core {

// Limits of each request: until the response head, between two body chunks, for the whole body.
inline constexpr platform::NamedDuration kUrdfHeadTimeout{"urdf_transfer.head", std::chrono::milliseconds(15000)};
inline constexpr platform::NamedDuration kUrdfGapTimeout{"urdf_transfer.gap", std::chrono::milliseconds(15000)};
inline constexpr platform::NamedDuration kUrdfBodyTimeout{"urdf_transfer.body", std::chrono::milliseconds(45000)};
inline constexpr qint64 kUrdfMetadataMaxBytes = 65'536;
inline constexpr qint64 kUrdfFileMaxBytes = 524'288;

struct UrdfTransferServiceOptions {
  // The model service: an https origin. By default the update server's.
  QUrl origin;
  // Authorities this service's client trusts besides the process-wide ones (a test's own).
  QList<QSslCertificate> trustedAuthorities;

  UrdfTransferServiceOptions();
};

// The origin of the update server's base address.
QUrl defaultUrdfModelServiceOrigin();

// The options connect attempts create their model transfer with; tests override it.
extern const platform::Provider<UrdfTransferServiceOptions> urdfTransferServiceOptionsProvider;

class UrdfTransferService {
 public:
  explicit UrdfTransferService(UrdfTransferServiceOptions options = {});
  ~UrdfTransferService();
  UrdfTransferService(const UrdfTransferService&) = delete;
  UrdfTransferService& operator=(const UrdfTransferService&) = delete;

  // The model package of `serial` (trimmed, upper case): {"metadata": {"full_sn", "short_sn",
  // "release_version", "eef_name", "sha256", "size", "download_url"}, "data_base64"}.
  QCoro::Task<platform::ordered_json> download(QString serial);

  // One GET of `address` (https, a host, no user information) without following redirects:
  // the body of a 200 response, at most `maxBytes`. A 404 of a metadata request is
  // "urdf_not_published"; other statuses and transport failures "urdf_download_failed"; a body
  // (declared or received) over the maximum "urdf_verify_failed".
  QCoro::Task<QByteArray> get(QUrl address, qint64 maxBytes, bool metadata = false);

  // Closes the client: a request in flight fails ("urdf_download_failed"), and so do later
  // ones. Idempotent; the destructor calls it.
  void dispose();

  // Throws ArmReplacementProtocolException(reason, message, details cut to 4000).
  [[noreturn]] static void fail(const QString& reason, const QString& message, const QString& details = {});

 private:
  struct State;
  static QCoro::Task<QByteArray> runGet(std::shared_ptr<State> state, QUrl address, qint64 maxBytes, bool metadata);
  static QCoro::Task<platform::ordered_json> runDownload(std::shared_ptr<State> state, QString serial);
  std::shared_ptr<State> state_;
};

}  // namespace core
