// HTTP responses as the bounded HTTP functions read them off a connection. The first byte
// chooses how the bytes are split into reads and whether the request was HEAD; however the bytes
// arrive, the reader must come to the same result, and a body it calls complete must be whole.

#include "core/communication/http_response_parser.h"
#include "fuzz/fuzz_target.h"

#include <QByteArray>

namespace {

struct Result {
  bool complete;
  bool failed;
  QByteArray body;
  int status;
};

Result read(QByteArrayView bytes, qsizetype piece, bool headRequest) {
  core::detail::HttpResponseParser parser(headRequest);
  QByteArray body;
  for (qsizetype at = 0; at < bytes.size() && !parser.failed(); at += piece) {
    parser.feed(bytes.sliced(at, std::min(piece, bytes.size() - at)), body);
  }
  FUZZ_CHECK(parser.bodyBytes() == body.size());
  parser.finish();
  return {parser.complete(), parser.failed(), body, parser.status()};
}

}  // namespace

PALOMET_FUZZ_TARGET(http_response) {
  if (size < 1) return 0;
  const bool headRequest = (data[0] & 0x80) != 0;
  const qsizetype piece = 1 + (data[0] & 0x7F);
  const QByteArrayView bytes(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  const Result whole = read(bytes, std::max<qsizetype>(1, bytes.size()), headRequest);
  const Result pieces = read(bytes, piece, headRequest);
  FUZZ_CHECK(whole.complete == pieces.complete);
  FUZZ_CHECK(whole.failed == pieces.failed);
  FUZZ_CHECK(whole.body == pieces.body);
  FUZZ_CHECK(whole.complete != whole.failed);
  FUZZ_CHECK(whole.body.size() <= bytes.size());
  if (whole.complete) FUZZ_CHECK(whole.status >= 200 || whole.status == 0);
  return 0;
}
