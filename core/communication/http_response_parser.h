#pragma once

// An incremental reader of one HTTP/1.1 response as it arrives on a connection: the head
// (status line and header fields), then the body framed by the rules of the protocol (no body
// for HEAD, 1xx, 204 and 304; chunked transfer coding; Content-Length; or up to the end of the
// connection). It knows whether a body ended properly, which is what tells a complete response
// from one cut off with its connection. Interim 1xx answers (100 Continue) are skipped.

#include "core/communication/network_failure_text.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace core::detail {

class HttpResponseParser {
 public:
  using Headers = QList<QPair<QByteArray, QByteArray>>;

  static constexpr qsizetype kMaxHeadBytes = 64 * 1024;        // status line and header fields
  static constexpr qsizetype kMaxChunkLineBytes = 4 * 1024;    // a chunk-size line
  static constexpr qsizetype kMaxTrailerBytes = 64 * 1024;     // fields after the last chunk

  // `headRequest`: the request was HEAD, so no response carries a body.
  explicit HttpResponseParser(bool headRequest = false);

  // Takes the next bytes of the connection; body bytes are appended to `body`. Bytes after a
  // complete response are ignored. Returns false once the response is malformed (see error()).
  bool feed(QByteArrayView bytes, QByteArray& body);
  // The connection has ended: a body that runs to the end of the connection is complete now;
  // a head or a body that is not complete yet fails. Returns whether the response is complete.
  bool finish();

  bool headComplete() const { return headSeen_; }
  bool complete() const { return state_ == State::done; }
  bool failed() const { return state_ == State::failed; }
  const QString& error() const { return error_; }
  // The failure's kind for the operator's words: the peer closed before the head, the body was
  // cut short, or (anything else) the response broke the protocol.
  NetworkFailure failureKind() const { return failureKind_; }

  int status() const { return status_; }
  const QByteArray& reason() const { return reason_; }
  const Headers& headers() const { return headers_; }
  // The length the head announces (none for chunked bodies and bodies up to the end).
  std::optional<qint64> contentLength() const { return contentLength_; }
  qint64 bodyBytes() const { return bodyBytes_; }

 private:
  enum class State { head, sizedBody, chunkSize, chunkData, chunkDataEnd, trailer, untilClose, done, failed };

  bool fail(const QString& message, NetworkFailure kind = NetworkFailure::protocol);
  bool parseHead(QByteArrayView head);
  bool chooseFraming();
  bool parseChunkSize(QByteArrayView line);
  // The next line (without its line end) from the buffered bytes, or nothing yet.
  std::optional<QByteArray> takeLine(qsizetype limit, const QString& tooLong);

  bool headRequest_;
  State state_ = State::head;
  bool headSeen_ = false;
  QByteArray pending_;  // bytes received and not consumed yet
  qsizetype at_ = 0;    // first unconsumed byte of pending_
  qsizetype headScan_ = 0;  // where the search for the head's end goes on
  int status_ = 0;
  QByteArray reason_;
  Headers headers_;
  std::optional<qint64> contentLength_;
  qint64 remaining_ = 0;  // of a sized body or the current chunk
  qint64 bodyBytes_ = 0;
  qsizetype trailerBytes_ = 0;
  QString error_;
  NetworkFailure failureKind_ = NetworkFailure::protocol;
};

}  // namespace core::detail
