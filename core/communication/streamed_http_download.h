#pragma once

// A GET whose body is handed over piece by piece as it arrives, for downloads too large to hold
// (update packages, plugin archives): the caller writes each piece to its file and counts it.
// The exchange runs on a connection of its own (HttpConnection) through the client's proxy and
// TLS settings, asks for identity encoding, and reads at most `readAhead` bytes ahead of the
// caller, so a fast server waits instead of filling memory.
//
//   StreamedHttpGet get(*client, url);
//   if (!co_await get.waitForHead(30s)) throw ...;            // no head in time
//   if (get.response().status() != 200) throw ...;
//   if (!co_await get.readBody(30s, [&](const QByteArray& piece) { file.write(piece); })) throw ...;
//
// Transport failures (refused, cut, malformed) are HttpTransportException. Destroying the object
// closes the connection, however far the exchange got.

#include "core/communication/http_response_parser.h"

#include "platform/async/wait_gate.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace core {

namespace detail {
class HttpConnection;
}

class StreamedHttpGet {
 public:
  StreamedHttpGet(QNetworkAccessManager& client, const QUrl& url, qint64 readAhead = 1 << 20);
  ~StreamedHttpGet();
  StreamedHttpGet(const StreamedHttpGet&) = delete;
  StreamedHttpGet& operator=(const StreamedHttpGet&) = delete;

  // True once the response head has arrived, false when `limit` passed first.
  QCoro::Task<bool> waitForHead(std::chrono::milliseconds limit);
  // The response (status, Content-Length) once the head has arrived.
  const detail::HttpResponseParser& response() const;
  // Hands every body piece to `take` until the body is complete (what `take` throws ends the
  // read); false when `idle` passed without a piece.
  QCoro::Task<bool> readBody(std::chrono::milliseconds idle, std::function<void(const QByteArray&)> take);
  // Closes the connection now.
  void close();

 private:
  platform::WaitGate gate_;
  std::unique_ptr<detail::HttpConnection> connection_;
  QByteArray pending_;
};

// The lower-case hexadecimal SHA-256 of a file, read as a stream (blocking: run it on a worker);
// nothing when the file cannot be read.
std::optional<QString> sha256OfFile(const QString& path);

}  // namespace core
