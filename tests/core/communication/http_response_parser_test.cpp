/*
 * Checks the HTTP response parser by feeding it literal byte strings and comparing what comes out.
 * The read helper plays the connection: it delivers the bytes in pieces, ends the stream on
 * request, and gathers the parser's state and the body into an Outcome. One table runs through
 * framing, with bodies by length, by chunks, up to the end of the connection and none at all, plus
 * the ways each can fail. A second test looks at how the status line and header fields are kept.
 */
#include "core/communication/http_response_parser.h"

#include <gtest/gtest.h>

namespace {

using core::detail::HttpResponseParser;

// Defaults describe a response that has neither finished nor failed. Both complete == false and an
// empty error can hold at once, as for a body that runs until the connection ends and has not
// ended yet.
struct Outcome {
  bool complete = false;
  QString error;
  int status = 0;
  QByteArray body;
};

// Feeds `bytes` in pieces of `piece` bytes (0: at once), then ends the connection when asked.
Outcome read(const QByteArray& bytes, qsizetype piece, bool endConnection, bool headRequest = false) {
  HttpResponseParser parser(headRequest);
  Outcome out;
  for (qsizetype at = 0; at < bytes.size();) {
    // The last piece is cut to what remains, because sliced() requires at + size to lie within the
    // array. With 10 bytes and pieces of 7, the sizes are 7 and 3.
    const qsizetype size = piece == 0 ? bytes.size() : std::min(piece, bytes.size() - at);
    // After a failure the rest is withheld, but out.body keeps the bytes decoded before it, which
    // the table compares too.
    if (!parser.feed(QByteArrayView(bytes).sliced(at, size), out.body)) break;
    at += size;
  }
  // Ending the stream after feed() has failed is skipped, so the error reported is the one that
  // feed() set.
  if (endConnection && !parser.failed()) parser.finish();
  out.complete = parser.complete();
  out.error = parser.error();
  out.status = parser.status();
  return out;
}

TEST(HttpResponseParserTest, FramingTable) {
  struct Case {
    const char* name;
    QByteArray bytes;
    bool endConnection;
    bool complete;
    const char* body;
    const char* error;  // a part of the message, when the response fails
    bool headRequest = false;
  };
  // In the chunked row the sizes are hexadecimal: 5 covers "hello" and A covers the ten bytes "
  // 012345678", a space and nine digits, so the body has 15 bytes. The size 10000000000000000 is
  // 2^64, one more than 64 bits can hold.
  const Case cases[] = {
      {"sized", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, true, "hello", ""},
      {"sized, bytes after it ignored", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", false, true, "he", ""},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\nA\r\n 012345678\r\n0\r\nT: v\r\n\r\n", false,
       true, "hello 012345678", ""},
      {"bare line feeds", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n2\nhi\n0\n\n", false, true, "hi", ""},
      {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx", false, true,
       "x", ""},
      {"no body for HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", false, true, "", "", true},
      {"no body for 204", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", false, true, "", ""},
      {"length given twice alike", "HTTP/1.1 200 OK\r\nContent-Length: 1, 1\r\nContent-Length: 1\r\n\r\nx", false, true,
       "x", ""},
      {"transfer coding wins over length",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", false, true, "x", ""},
      {"up to the end of the connection", "HTTP/1.1 200 OK\r\n\r\nall of it", true, true, "all of it", ""},
      {"not ended yet", "HTTP/1.1 200 OK\r\n\r\nall of it", false, false, "all of it", ""},
      {"other transfer coding: up to the end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nzz", true, true, "zz", ""},
      {"cut between chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true, false, "hello",
       "ended before its last chunk"},
      {"cut inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true, false, "hel",
       "ended before its last chunk"},
      {"cut in the trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: v\r\n", true, false, "",
       "ended before its last chunk"},
      {"short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", true, false, "hel",
       "body ended after 3 of 5 bytes"},
      {"cut in the head", "HTTP/1.1 200 OK\r\nContent-Le", true, false, "", "closed before the response head"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, false, "", "malformed status line"},
      {"status of two digits", "HTTP/1.1 20 OK\r\n\r\n", false, false, "", "malformed status line"},
      {"field without a name", "HTTP/1.1 200 OK\r\n: x\r\n\r\n", false, false, "", "malformed header field"},
      {"folded field", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", false, false, "", "malformed header field"},
      {"lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 1, 2\r\n\r\nx", false, false, "", "invalid Content-Length"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, false, "", "invalid Content-Length"},
      {"chunked not last", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", false, false, "",
       "chunked coding before another"},
      {"chunk size beyond 64 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", false,
       false, "", "chunk is too large"},
      {"chunk longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n", false, false,
       "hel", "longer than its size"},
      {"chunk size not a number", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", false, false, "",
       "malformed chunk size"},
      {"protocol switch", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false, false, "", "switches protocols"},
      {"endless head", "HTTP/1.1 200 OK\r\nX: " + QByteArray(HttpResponseParser::kMaxHeadBytes, 'a'), false, false, "",
       "head is too large"},
  };
  for (const Case& c : cases) {
    // The outcome must not depend on how the bytes arrive. Single bytes split every CR LF pair and
    // chunk size, while pieces of 7 cross line ends at odd places.
    for (const qsizetype piece : {qsizetype(0), qsizetype(1), qsizetype(7)}) {
      const Outcome got = read(c.bytes, piece, c.endConnection, c.headRequest);
      const std::string where = std::string(c.name) + ", pieces of " + std::to_string(piece);
      EXPECT_EQ(got.complete, c.complete) << where << ": " << got.error.toStdString();
      EXPECT_EQ(got.body, QByteArray(c.body)) << where;
      EXPECT_TRUE(got.error.contains(QLatin1String(c.error))) << where << ": " << got.error.toStdString();
      // An empty c.error is contained in any text, so the check above passes for it whatever
      // happened. This one makes sure that a message exists exactly when the row expects one.
      EXPECT_EQ(got.error.isEmpty(), *c.error == '\0') << where << ": " << got.error.toStdString();
    }
  }
}

TEST(HttpResponseParserTest, HeadFields) {
  HttpResponseParser parser;
  QByteArray body;
  ASSERT_TRUE(parser.feed("HTTP/1.0 404 Not Found Here\r\nX-A:  one \r\nx-a: two\r\nContent-Length: 0\r\n\r\n", body));
  EXPECT_TRUE(parser.complete());
  EXPECT_EQ(parser.status(), 404);
  EXPECT_EQ(parser.reason(), "Not Found Here");
  // Names that differ only in case stay separate entries in order of arrival, so X-A, x-a and
  // Content-Length make three. ASSERT stops the test here before the index below could go out of
  // range.
  ASSERT_EQ(parser.headers().size(), 3);
  // The blanks around "one" are trimmed and the name keeps its case. The outer parentheses keep
  // the macro from splitting its arguments at the commas.
  EXPECT_EQ(parser.headers()[0], (QPair<QByteArray, QByteArray>{"X-A", "one"}));
  EXPECT_EQ(parser.contentLength(), 0);
}

}  // namespace
