#pragma once

// The application store's client: the block page uploads the program being edited with one POST
// of its file text to "<base>/apps" over HTTPS. The store's base address is a setting of the
// build (empty in a build without a store, where every upload ends with "应用商城尚未配置");
// a diagnostics run may point it at its own loopback store ("KESTRIX_HIL_APP_STORE_URL", checked
// as the run's other sources are); nothing else about the store is configurable. Every failure reaches the caller as an
// AppStoreServiceException whose message is meant for the user.
//
//   AppStoreService service;                      // the build's store
//   co_await service.uploadApp(program);          // true, or AppStoreServiceException
//
// Each upload makes its own HTTP client and closes it when the request has ended; uploads share
// nothing. The store's certificate is verified; redirects are not followed (a 3xx is a failed
// upload, so the program never goes to another address).

#include "core/communication/bounded_http.h"
#include "core/models/block_program.h"
#include "platform/providers/provider.h"

#include <QList>
#include <QProcessEnvironment>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace core {

// The largest program text the store takes, in UTF-8 bytes.
inline constexpr qint64 kAppStoreMaxUploadBytes = 10485760;
// The largest reply body read from the store.
inline constexpr qint64 kAppStoreMaxReplyBytes = 1048576;
// The reply's head must come within this time of sending; the gap between two body chunks too.
inline constexpr std::chrono::milliseconds kAppStoreHeadTimeout{10000};
inline constexpr std::chrono::milliseconds kAppStoreIdleTimeout{10000};
// The whole reply body.
inline constexpr std::chrono::milliseconds kAppStoreBodyTimeout{30000};

class AppStoreServiceException : public std::runtime_error {
 public:
  explicit AppStoreServiceException(const QString& message);
  QString message() const { return QString::fromUtf8(what()); }
};

class AppStoreService {
 public:
  // The store of this build (appStoreBaseAddress) or a diagnostics run's own, trusted as the
  // process trusts. Fails with StateError on an override the run may not make.
  explicit AppStoreService(const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());
  // A store at `baseAddress` whose certificate may also be signed by one of `extraAuthorities`.
  explicit AppStoreService(QString baseAddress, QList<QSslCertificate> extraAuthorities = {});

  const QString& baseAddress() const { return baseAddress_; }

  // Sends the program's file text (compact JSON, UTF-8) to the store: true on 200 or 201.
  // Checked in this order: the text's size ("应用程序过大，无法上传"), the address (_buildUri),
  // the exchange (_send), the status ("上传失败: HTTP " + code).
  QCoro::Task<bool> uploadApp(Program program) const;
  // One exchange on a client of its own, within the store's limits; failures translated.
  QCoro::Task<HttpResponse> _send(HttpRequest request) const;
  // The absolute address of a store resource: the base's scheme, host and port, its non-empty
  // path segments followed by `segments`, no query and no fragment. Fails with "应用商城尚未配置"
  // (blank base), "应用商城地址无效" (no host, user information, a query or a fragment, or no
  // address at all) or "应用商城必须使用 HTTPS", in this order.
  QUrl _buildUri(const QStringList& segments) const;

 private:
  QString baseAddress_;
  QList<QSslCertificate> extraAuthorities_;
};

// The service the block page uploads with (tests point it at a loopback store).
extern const platform::Provider<std::shared_ptr<const AppStoreService>> appStoreServiceProvider;

}  // namespace core
