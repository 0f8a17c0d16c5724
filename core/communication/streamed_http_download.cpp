#include "core/communication/streamed_http_download.h"

#include "core/communication/bounded_http.h"
#include "core/communication/http_connection.h"
#include "core/communication/private_fixture_trust.h"
#include "platform/async/clock.h"

#include <QCryptographicHash>
#include <QFile>
#include <QNetworkAccessManager>

namespace core {

using std::chrono::microseconds;
using std::chrono::milliseconds;

StreamedHttpGet::StreamedHttpGet(QNetworkAccessManager& client, const QUrl& url, qint64 readAhead)
    : connection_(std::make_unique<detail::HttpConnection>(
          url, "GET", detail::HttpConnection::Headers{{"Accept-Encoding", "identity"}}, QByteArray(), client.proxy(),
          PrivateFixtureTrust::configurationFor(url, httpClientTlsConfiguration(client)), &client, gate_)) {
  connection_->setReadBufferSize(readAhead);
}

StreamedHttpGet::~StreamedHttpGet() = default;

const detail::HttpResponseParser& StreamedHttpGet::response() const { return connection_->response(); }

void StreamedHttpGet::close() { connection_.reset(); }

QCoro::Task<bool> StreamedHttpGet::waitForHead(milliseconds limit) {
  const qint64 deadline = platform::clock().monotonicMicros() + microseconds(limit).count();
  while (true) {
    connection_->pump(pending_);
    if (connection_->response().headComplete()) co_return true;
    const qint64 left = deadline - platform::clock().monotonicMicros();
    if (left < 1 || !co_await gate_.wait(milliseconds((left + 999) / 1000))) {
      connection_->pump(pending_);
      co_return connection_->response().headComplete();
    }
  }
}

QCoro::Task<bool> StreamedHttpGet::readBody(milliseconds idle, std::function<void(const QByteArray&)> take) {
  const auto hand = [&] {
    if (pending_.isEmpty()) return;
    const QByteArray piece = std::exchange(pending_, QByteArray());
    take(piece);
  };
  hand();
  while (!connection_->response().complete()) {
    const bool woken = co_await gate_.wait(idle);
    connection_->pump(pending_);
    const bool grew = !pending_.isEmpty();
    hand();
    if (!woken && !grew && !connection_->response().complete()) co_return false;
  }
  co_return true;
}

std::optional<QString> sha256OfFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QCryptographicHash hash(QCryptographicHash::Sha256);
  if (!hash.addData(&file)) return std::nullopt;
  return QString::fromLatin1(hash.result().toHex());
}

}  // namespace core
