/*
 * Parses an HTTP/1.x response that arrives in pieces of any size and tells a complete body from a
 * truncated one. feed() appends to pending_ and runs a state machine over it, with at_ marking the
 * first byte not yet consumed. After the head, chooseFraming() picks how the body ends: at once,
 * after a known length, with the last chunk, or with the connection. When the stream ends,
 * finish() decides whether that state allows an end. Failure is final: the first error is kept and
 * later feeds return false.
 */
#include "core/communication/http_response_parser.h"

#include <QList>

#include <algorithm>
#include <limits>

namespace core::detail {
namespace {

QByteArray trimmedLine(QByteArrayView line) {
  if (line.endsWith('\r')) line.chop(1);
  return line.toByteArray();
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

// The comma-separated elements of every field named `name`, trimmed.
QList<QByteArray> listValues(const HttpResponseParser::Headers& headers, const QByteArray& name) {
  // "gzip, chunked" gives two elements, the same as two separate fields. A field with an empty
  // value gives one empty element, so it still counts as present.
  QList<QByteArray> out;
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) != 0) continue;
    for (const QByteArray& part : value.split(',')) out.append(part.trimmed());
  }
  return out;
}

}  // namespace

HttpResponseParser::HttpResponseParser(bool headRequest) : headRequest_(headRequest) {}

bool HttpResponseParser::fail(const QString& message, NetworkFailure kind) {
  // Keeps the first message, the one closest to the cause. Always returning false lets callers
  // write "return fail(...)".
  if (state_ != State::failed) {
    error_ = message;
    failureKind_ = kind;
  }
  state_ = State::failed;
  return false;
}

// An empty result means either that the line is still incomplete or that it was too long; the
// latter shows in state_, which the loop of feed() checks. The limit counts the bytes before '\n',
// a '\r' included, and also applies while no '\n' has come, so an endless line cannot fill
// pending_.
std::optional<QByteArray> HttpResponseParser::takeLine(qsizetype limit, const QString& tooLong) {
  const qsizetype end = pending_.indexOf('\n', at_);
  if (end < 0) {
    if (pending_.size() - at_ > limit) fail(tooLong);
    return std::nullopt;
  }
  if (end - at_ > limit) {
    fail(tooLong);
    return std::nullopt;
  }
  QByteArray line = trimmedLine(QByteArrayView(pending_).sliced(at_, end - at_));
  at_ = end + 1;
  return line;
}

bool HttpResponseParser::parseHead(QByteArrayView head) {
  QList<QByteArrayView> lines;
  qsizetype start = 0;
  while (start < head.size()) {
    qsizetype end = head.indexOf('\n', start);
    if (end < 0) end = head.size();
    QByteArrayView line = head.sliced(start, end - start);
    if (line.endsWith('\r')) line.chop(1);
    lines.append(line);
    start = end + 1;
  }
  if (lines.isEmpty()) return fail(QStringLiteral("HTTP response has no status line"));
  // "HTTP/1.x 200 reason"
  const QByteArrayView statusLine = lines.front();
  // Fixed positions in "HTTP/1.1 200 OK": the minor version at 7, a space at 8, the status at 9 to
  // 11, an optional space at 12 and the reason from 13. The size test comes before the indexing
  // and guards it.
  if (!statusLine.startsWith("HTTP/1.") || statusLine.size() < 12 || statusLine[7] < '0' || statusLine[7] > '9' ||
      statusLine[8] != ' ') {
    return fail(QStringLiteral("HTTP response has a malformed status line"));
  }
  int status = 0;
  for (int i = 9; i < 12; ++i) {
    const char c = statusLine[i];
    if (c < '0' || c > '9') return fail(QStringLiteral("HTTP response has a malformed status line"));
    status = status * 10 + (c - '0');
  }
  // Looking at position 12 refuses a fourth digit: "2000" is not read as 200.
  if (status < 100 || (statusLine.size() > 12 && statusLine[12] != ' ')) {
    return fail(QStringLiteral("HTTP response has a malformed status line"));
  }
  status_ = status;
  reason_ = statusLine.size() > 13 ? statusLine.sliced(13).toByteArray() : QByteArray();
  // An interim answer went through here earlier, and its fields must not mix with those of the
  // final head.
  headers_.clear();
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArrayView line = lines[i];
    const qsizetype colon = line.indexOf(':');
    // Covers both a missing colon and an empty name. The token test that follows also refuses
    // "Name : x" and continuation lines that start with a space.
    if (colon <= 0) return fail(QStringLiteral("HTTP response has a malformed header field"));
    const QByteArrayView name = line.first(colon);
    if (!std::all_of(name.begin(), name.end(), isTokenChar)) {
      return fail(QStringLiteral("HTTP response has a malformed header field"));
    }
    headers_.append({name.toByteArray(), line.sliced(colon + 1).trimmed().toByteArray()});
  }
  return true;
}

bool HttpResponseParser::chooseFraming() {
  headSeen_ = true;
  // Tested before any length: a 304 or an answer to HEAD may announce the length of a body it does
  // not send, and waiting for that would never end.
  if (headRequest_ || status_ == 204 || status_ == 304) {
    state_ = State::done;
    return true;
  }
  const QList<QByteArray> codings = listValues(headers_, "Transfer-Encoding");
  if (!codings.isEmpty()) {
    // A length given beside a transfer coding does not count.
    if (codings.back().compare("chunked", Qt::CaseInsensitive) == 0) {
      state_ = State::chunkSize;
      return true;
    }
    for (const QByteArray& coding : codings) {
      if (coding.compare("chunked", Qt::CaseInsensitive) == 0) {
        return fail(QStringLiteral("HTTP response uses chunked coding before another transfer coding"));
      }
    }
    // Codings without chunked do not mark their own end, so the body lasts until the connection
    // closes. It is passed on still encoded.
    state_ = State::untilClose;
    return true;
  }
  const QList<QByteArray> lengths = listValues(headers_, "Content-Length");
  if (lengths.isEmpty()) {
    state_ = State::untilClose;
    return true;
  }
  for (const QByteArray& length : lengths) {
    // Eighteen digits stay below the qint64 maximum of about 9.2e18, so the conversion cannot
    // overflow. Repeated lengths are accepted if equal: "5, 5" means 5, while "5, 6" fails.
    const bool digits = !length.isEmpty() && length.size() <= 18 &&
                        std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || length.toLongLong() != lengths.front().toLongLong()) {
      return fail(QStringLiteral("HTTP response has an invalid Content-Length"));
    }
  }
  contentLength_ = lengths.front().toLongLong();
  remaining_ = *contentLength_;
  // A zero length has to finish here, since takeOwed() makes no progress with nothing owed.
  state_ = remaining_ == 0 ? State::done : State::sizedBody;
  return true;
}

bool HttpResponseParser::parseChunkSize(QByteArrayView line) {
  qint64 size = 0;
  qsizetype i = 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) break;
    // Checked before multiplying: the largest size let through, times 16 plus 15, is exactly the
    // qint64 maximum. For "1a;x=y" the loop yields 1 × 16 + 10 = 26 and stops at the semicolon.
    if (size > (std::numeric_limits<qint64>::max() >> 4)) return fail(QStringLiteral("HTTP chunk is too large"));
    size = size * 16 + digit;
  }
  if (i == 0) return fail(QStringLiteral("HTTP response has a malformed chunk size"));
  // Chunk extensions (";name=value") are allowed and ignored.
  const QByteArrayView rest = line.sliced(i).trimmed();
  if (!rest.isEmpty() && !rest.startsWith(';')) return fail(QStringLiteral("HTTP response has a malformed chunk size"));
  remaining_ = size;
  // A chunk of size zero is the last one; only the trailer follows it.
  state_ = size == 0 ? State::trailer : State::chunkData;
  return true;
}

bool HttpResponseParser::feed(QByteArrayView bytes, QByteArray& body) {
  if (state_ == State::failed) return false;
  if (state_ == State::done) return true;
  pending_.append(bytes);
  // Moves the bytes at hand, up to those still owed of a sized body or chunk, into `body`, and
  // goes on to `next` once all have come; whether any byte was taken.
  const auto takeOwed = [&](qsizetype available, State next) {
    const qsizetype take = static_cast<qsizetype>(std::min<qint64>(remaining_, available));
    if (take == 0) return false;
    body.append(QByteArrayView(pending_).sliced(at_, take));
    at_ += take;
    bodyBytes_ += take;
    remaining_ -= take;
    if (remaining_ == 0) state_ = next;
    return true;
  };
  bool progress = true;
  while (progress && state_ != State::done && state_ != State::failed) {
    // A state sets this when it has moved on. Otherwise the loop ends and waits for the next
    // feed(), with the state kept.
    progress = false;
    const qsizetype available = pending_.size() - at_;
    switch (state_) {
      case State::head: {
        // The head ends with an empty line ("\r\n" or a bare "\n").
        qsizetype end = -1;
        qsizetype blankLength = 0;
        // headScan_ resumes the search after the last newline known not to precede an empty line,
        // so a head arriving in small pieces is not rescanned from its start. The early breaks
        // below leave it unchanged, because that newline must be looked at again once more bytes
        // are there.
        for (qsizetype nl = pending_.indexOf('\n', std::max(at_, headScan_)); nl >= 0;
             nl = pending_.indexOf('\n', nl + 1)) {
          const qsizetype next = nl + 1;
          if (next >= pending_.size()) break;  // not known yet
          if (pending_[next] == '\n') {
            end = next + 1;
            blankLength = 1;
            break;
          }
          if (pending_[next] == '\r') {
            if (next + 1 >= pending_.size()) break;  // not known yet
            if (pending_[next + 1] == '\n') {
              end = next + 2;
              blankLength = 2;
              break;
            }
          }
          headScan_ = nl + 1;
        }
        if (end < 0) {
          if (available > kMaxHeadBytes) return fail(QStringLiteral("HTTP response head is too large"));
          break;
        }
        if (end - at_ > kMaxHeadBytes) return fail(QStringLiteral("HTTP response head is too large"));
        // The slice leaves out the empty line but keeps the line end of the last field, which
        // parseHead() accepts.
        if (!parseHead(QByteArrayView(pending_).sliced(at_, end - at_ - blankLength))) return false;
        at_ = end;
        headScan_ = at_;
        progress = true;
        if (status_ == 101) return fail(QStringLiteral("HTTP response switches protocols unasked"));
        // The state stays at head and progress is set, so a 103 followed by a 200 in the same
        // bytes is handled in one call.
        if (status_ < 200) break;  // an interim answer: the real head follows
        if (!chooseFraming()) return false;
        break;
      }
      case State::sizedBody:
        progress = takeOwed(available, State::done);
        break;
      case State::untilClose: {
        if (available == 0) break;
        // Takes everything at hand; no byte can end this state, only finish() can.
        body.append(QByteArrayView(pending_).sliced(at_, available));
        at_ += available;
        bodyBytes_ += available;
        break;
      }
      case State::chunkSize: {
        const std::optional<QByteArray> line = takeLine(kMaxChunkLineBytes, QStringLiteral("HTTP chunk size line is too long"));
        if (!line) break;
        if (!parseChunkSize(*line)) return false;
        progress = true;
        break;
      }
      case State::chunkData:
        progress = takeOwed(available, State::chunkDataEnd);
        break;
      case State::chunkDataEnd: {
        // After a chunk's data just a line end may follow. The limit of 2 refuses surplus data
        // early, even when no '\n' is in sight.
        const std::optional<QByteArray> line = takeLine(2, QStringLiteral("HTTP chunk is longer than its size"));
        if (!line) break;
        if (!line->isEmpty()) return fail(QStringLiteral("HTTP chunk is longer than its size"));
        state_ = State::chunkSize;
        progress = true;
        break;
      }
      case State::trailer: {
        const qsizetype before = at_;
        const std::optional<QByteArray> line =
            takeLine(kMaxTrailerBytes - trailerBytes_, QStringLiteral("HTTP response trailer is too large"));
        if (!line) break;
        // The limit applies to the trailer as a whole, so each line, its '\n' included, shrinks
        // what the next may use. The fields are skipped and not added to headers_.
        trailerBytes_ += at_ - before;
        if (line->isEmpty()) state_ = State::done;
        progress = true;
        break;
      }
      case State::done:
      case State::failed:
        break;
    }
  }
  // Keep only what is not consumed yet.
  if (at_ > 0 && (at_ == pending_.size() || at_ > 64 * 1024)) {
    pending_.remove(0, at_);
    headScan_ = std::max<qsizetype>(0, headScan_ - at_);
    at_ = 0;
  }
  // Bytes after the end of the response are dropped, since the connection serves a single
  // exchange.
  if (state_ == State::done) pending_.clear();
  return state_ != State::failed;
}

bool HttpResponseParser::finish() {
  switch (state_) {
    case State::done: return true;
    case State::failed: return false;
    // The one unfinished state in which a closed connection is the regular end of the body.
    case State::untilClose:
      state_ = State::done;
      return true;
    case State::head:
      return fail(QStringLiteral("HTTP connection closed before the response head"), NetworkFailure::closedBeforeResponse);
    case State::sizedBody:
      // contentLength_ holds a value here, because chooseFraming() sets it before entering
      // sizedBody.
      return fail(QStringLiteral("HTTP response body ended after %1 of %2 bytes").arg(bodyBytes_).arg(*contentLength_),
                  NetworkFailure::responseIncomplete);
    case State::chunkSize:
    case State::chunkData:
    case State::chunkDataEnd:
    case State::trailer:
      return fail(QStringLiteral("HTTP response body ended before its last chunk"), NetworkFailure::responseIncomplete);
  }
  return false;
}

}  // namespace core::detail
