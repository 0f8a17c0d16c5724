#include "core/communication/bounded_http.h"
#include "core/communication/io_errors.h"
#include "platform/async/clock.h"
#include "platform/async/errors.h"
#include "platform/testing/test_support.h"
#include "tools/http_peer/http_peer.h"

#include <QNetworkAccessManager>

#include <functional>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace core;
using namespace std::chrono_literals;
using testing_support::runTask;
using testing_support::waitUntil;
using tools::HttpPeer;
using tools::HttpPeerExchange;
using tools::HttpPeerRequest;

namespace {

class BoundedHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer.listen());
    client.reset(createDirectNetworkAccessManager());
  }

  HttpResponse get(std::chrono::milliseconds idle, std::chrono::milliseconds body, std::chrono::milliseconds head,
                   qint64 maxBytes, const QString& path = QStringLiteral("/x")) {
    return runTask(getHttpResponseWithLimit(*client, peer.url(path), idle, body, head, maxBytes), 10s);
  }

  HttpPeer peer;
  std::unique_ptr<QNetworkAccessManager> client;
};

TEST_F(BoundedHttpTest, BodyAtTheLimitAndOnePast) {
  struct Case {
    qint64 bodySize;
    bool announce;
    bool ok;
  } cases[] = {{4096, true, true}, {4097, true, false}, {4096, false, true}, {4097, false, false}};
  for (const Case& c : cases) {
    peer.setHandler([c](const HttpPeerRequest&, const std::shared_ptr<HttpPeerExchange>& exchange) {
      exchange->sendHead(200, {{"X-Kind", "test"}}, c.announce ? std::optional<qint64>(c.bodySize) : std::nullopt,
                         !c.announce);
      exchange->sendBody(QByteArray(c.bodySize / 2, 'a'));
      exchange->after(20ms, [=] {
        exchange->sendBody(QByteArray(c.bodySize - c.bodySize / 2, 'b'));
        exchange->finish();
      });
    });
    if (c.ok) {
      const HttpResponse response = get(2s, 5s, 2s, 4096);
      EXPECT_EQ(response.statusCode, 200);
      EXPECT_EQ(response.body.size(), c.bodySize);
      EXPECT_EQ(response.header("x-kind"), "test");
      EXPECT_FALSE(response.isRedirect);
    } else {
      try {
        get(2s, 5s, 2s, 4096);
        ADD_FAILURE() << "accepted " << c.bodySize;
      } catch (const HttpResponseLimitException& e) {
        EXPECT_STREQ(e.what(), "HTTP response exceeds the 4096 byte limit");
      }
    }
  }
}

TEST_F(BoundedHttpTest, AnnouncedOversizeFailsBeforeAnyBody) {
  // The body never comes: only the announced length can end this call.
  peer.setHandler([](const HttpPeerRequest&, const std::shared_ptr<HttpPeerExchange>& exchange) {
    exchange->sendHead(200, {}, 2'097'153);
  });
  EXPECT_THROW(get(5s, 5s, 5s, 2'097'152), HttpResponseLimitException);
  EXPECT_TRUE(waitUntil([&] { return peer.openConnections() == 0; })) << "request not aborted";
}

// The three limits on a clock moved by hand. A loaded machine can hold this process, the peer in
// it included, for longer than a limit: the peer then leaves a gap it was not told to leave, and
// the client rightly calls it a stall. So time moves only by the test's steps, each taken once the
// client has taken what came before it: its one timer on the clock is then its next wait, due
// `wait` after the moment of the step.
TEST_F(BoundedHttpTest, TimeOutsAreTimeoutErrorsAndAbortTheRequest) {
  platform::ManualClock clock;
  platform::ScopedClockOverride use(clock);
  struct Step {
    std::chrono::milliseconds advance;
    const char* chunk;               // sent after the step; none: the step's end is the time-out
    std::chrono::milliseconds wait;  // the client's next wait once it has the chunk
  };
  struct Case {
    const char* name;
    bool head;  // the peer answers with a chunked head at once
    std::vector<Step> steps;
    const char* message;
  };
  const Case cases[] = {
      {"no head", false, {{300ms, nullptr, 0ms}}, "HTTP response headers timed out"},
      {"stall between chunks", true, {{100ms, "first", 250ms}, {250ms, nullptr, 0ms}},
       "after the head: HTTP response body stalled"},
      // Every gap is shorter than the idle limit, and each chunk starts a whole idle wait again
      // until less of the body's 600 ms is left than that.
      {"steady but endless",
       true,
       {{100ms, "chunk", 250ms}, {100ms, "chunk", 250ms}, {100ms, "chunk", 250ms}, {100ms, "chunk", 200ms},
        {200ms, nullptr, 0ms}},
       "after the head: HTTP response body timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<HttpPeerExchange> exchange;
    peer.setHandler([&](const HttpPeerRequest&, const std::shared_ptr<HttpPeerExchange>& e) {
      exchange = e;
      if (c.head) e->sendHead(200, {}, std::nullopt, true);
    });
    std::optional<std::string> outcome;
    [](QNetworkAccessManager& client, QUrl url, std::optional<std::string>& out) -> QCoro::Task<void> {
      try {
        co_await getHttpResponseWithLimit(client, url, 250ms, 600ms, 300ms, 1 << 20);
        out = "answered";
      } catch (const HttpBodyTimeoutError& e) {
        out = std::string("after the head: ") + e.what();
      } catch (const platform::TimeoutError& e) {
        out = e.what();
      }
    }(*client, peer.url(QStringLiteral("/x")), outcome);
    const auto waits = [&](std::chrono::milliseconds wait) {
      return waitUntil([&] {
        return clock.pendingTimers() == 1 &&
               clock.timers()->nextDeadline() == clock.monotonicMicros() + std::chrono::microseconds(wait).count();
      });
    };
    // The request at the peer, and the client's wait for the head or, with the head read, its
    // first wait for the body.
    ASSERT_TRUE(waitUntil([&] { return exchange != nullptr; }));
    ASSERT_TRUE(waits(c.head ? 250ms : 300ms));
    for (const Step& step : c.steps) {
      EXPECT_FALSE(outcome.has_value()) << *outcome;
      clock.advance(step.advance);
      if (step.chunk == nullptr) break;
      exchange->sendBody(step.chunk);
      ASSERT_TRUE(waits(step.wait)) << "the chunk after " << step.advance.count() << " ms";
    }
    ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(*outcome, c.message);
    EXPECT_TRUE(waitUntil([&] { return peer.openConnections() == 0; })) << "request not aborted";
  }
}

TEST_F(BoundedHttpTest, TimeLimitsFollowTheInjectableClock) {
  platform::ManualClock clock;
  platform::ScopedClockOverride use(clock);
  bool asked = false;
  peer.setHandler([&](const HttpPeerRequest&, const std::shared_ptr<HttpPeerExchange>&) { asked = true; });
  std::optional<std::string> outcome;
  [](QNetworkAccessManager& c, QUrl url, std::optional<std::string>& out) -> QCoro::Task<void> {
    try {
      co_await getHttpResponseWithLimit(c, url, 10s, 10s, 10s, 1 << 20);
      out = "answered";
    } catch (const platform::TimeoutError& e) {
      out = e.what();
    }
  }(*client, peer.url(QStringLiteral("/x")), outcome);
  ASSERT_TRUE(waitUntil([&] { return asked; }));
  testing_support::spinFor(30ms);
  EXPECT_FALSE(outcome.has_value());  // real time passing does not use up the limit
  clock.advance(9999ms);
  testing_support::spinFor(10ms);
  EXPECT_FALSE(outcome.has_value());
  clock.advance(1ms);
  ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
  EXPECT_EQ(*outcome, "HTTP response headers timed out");
}

TEST_F(BoundedHttpTest, CutBodiesAreTransportFailures) {
  using Cut = std::function<void(const std::shared_ptr<HttpPeerExchange>&)>;
  const std::pair<const char*, Cut> cuts[] = {
      {"short of its Content-Length",
       [](const auto& e) {
         e->sendHead(200, {}, 100);
         e->sendBody("only this");
         e->after(20ms, [e] { e->close(); });
       }},
      {"short of its Content-Length, closed in order",
       [](const auto& e) {
         e->sendHead(200, {}, 100);
         e->sendBody("only this");
         e->hangUp();
       }},
      {"chunked, closed in order after a whole chunk",
       [](const auto& e) {
         e->sendHead(200, {}, std::nullopt, /*chunked=*/true);
         e->sendBody("first");
         e->hangUp();
       }},
      {"chunked, reset after a whole chunk",
       [](const auto& e) {
         e->sendHead(200, {}, std::nullopt, /*chunked=*/true);
         e->sendBody("first");
         e->after(10ms, [e] { e->close(); });
       }},
      {"chunked, with a malformed chunk size",
       [](const auto& e) {
         e->sendHead(200, {}, std::nullopt, /*chunked=*/true);
         e->writeRaw("zz\r\nfirst\r\n0\r\n\r\n");
         e->hangUp();
       }},
      {"closed before the head",
       [](const auto& e) { e->hangUp(); }},
      {"chunked, closed in order inside a chunk",
       [](const auto& e) {
         e->sendHead(200, {}, std::nullopt, /*chunked=*/true);
         e->sendBody("first");
         e->writeRaw("9\r\nsec");
         e->hangUp();
       }},
  };
  for (const auto& [name, cut] : cuts) {
    peer.setHandler([cut = cut](const HttpPeerRequest&, const std::shared_ptr<HttpPeerExchange>& exchange) { cut(exchange); });
    // Repeated: the outcome must not depend on timing.
    for (int round = 0; round < 10; ++round) {
      EXPECT_THROW(get(2s, 5s, 2s, 1000), HttpTransportException) << name << ", round " << round;
    }
  }
}

TEST_F(BoundedHttpTest, AbortEndsRunningRequestsOfTheClient) {
  peer.setHandler([](const HttpPeerRequest&, const std::shared_ptr<HttpPeerExchange>&) {});  // never answers
  QCoro::Task<HttpResponse> running = getHttpResponseWithLimit(*client, peer.url(QStringLiteral("/x")), 5s, 5s, 5s, 10);
  ASSERT_TRUE(waitUntil([&] { return peer.requests().size() == 1; }));
  abortHttpRequests(*client);
  try {
    runTask(std::move(running), 2s);
    ADD_FAILURE() << "no failure";
  } catch (const HttpTransportException& e) {
    EXPECT_STREQ(e.what(), "HTTP request was aborted");
  }
  EXPECT_TRUE(waitUntil([&] { return peer.openConnections() == 0; }));
}

TEST_F(BoundedHttpTest, NonPositiveLimitsAreRefused) {
  const std::tuple<std::chrono::milliseconds, std::chrono::milliseconds, std::chrono::milliseconds, qint64> cases[] = {
      {0ms, 1s, 1s, 10}, {1s, 0ms, 1s, 10}, {1s, 1s, -1ms, 10}, {1s, 1s, 1s, 0}};
  for (const auto& [idle, body, head, max] : cases) {
    try {
      get(idle, body, head, max);
      ADD_FAILURE();
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.message(), "HTTP response limits must be greater than zero");
    }
  }
  EXPECT_TRUE(peer.requests().isEmpty());
}

TEST_F(BoundedHttpTest, SendsMethodHeadersAndBodyAndFollowsRedirectsOnlyWhenAsked) {
  peer.setHandler([](const HttpPeerRequest& request, const std::shared_ptr<HttpPeerExchange>& exchange) {
    if (request.target == "/moved") {
      exchange->sendHead(302, {{"Location", "/elsewhere"}}, 5);
      exchange->sendBody("moved");
      exchange->finish();
    } else if (request.target == "/elsewhere") {
      exchange->respond(200, "the final body");
    } else if (request.target == "/moved-empty" || request.target == "/moved-long") {
      const bool empty = request.target == "/moved-empty";
      exchange->sendHead(307, {{"Location", "/chunked"}}, empty ? 0 : 40);
      if (!empty) exchange->sendBody(QByteArray(40, 'r'));
      exchange->finish();
    } else if (request.target == "/loop") {
      exchange->sendHead(302, {{"Location", "/loop"}}, 0);
      exchange->finish();
    } else if (request.target == "/chunked") {
      exchange->sendHead(200, {}, std::nullopt, /*chunked=*/true);
      exchange->sendBody("chunked ");
      exchange->sendBody("body");
      exchange->finish();
    } else if (request.method == "HEAD") {
      exchange->sendHead(200, {}, 14);  // the length a GET would get, and no body
      exchange->finish();
    } else {
      exchange->respond(201, "created:" + request.body);
    }
  });
  HttpRequest request;
  request.method = "POST";
  request.url = peer.url(QStringLiteral("/upload"));
  request.headers = {{"Content-Type", "application/json"}, {"X-Token-Id", "7"}};
  request.body = "{\"a\":1}";
  const HttpResponse created = runTask(sendHttpRequestWithLimit(*client, request, 2s, 5s, 2s, 1000));
  EXPECT_EQ(created.statusCode, 201);
  EXPECT_EQ(created.body, "created:{\"a\":1}");
  EXPECT_EQ(created.request.url, request.url);
  EXPECT_FALSE(created.persistentConnection);
  ASSERT_EQ(peer.requests().size(), 1);
  EXPECT_EQ(peer.requests()[0].method, "POST");
  EXPECT_EQ(peer.requests()[0].header("x-token-id"), "7");
  EXPECT_EQ(peer.requests()[0].header("content-length"), "7");

  const HttpResponse moved = get(2s, 5s, 2s, 1000, QStringLiteral("/moved"));
  EXPECT_EQ(moved.statusCode, 302);
  EXPECT_TRUE(moved.isRedirect);
  EXPECT_EQ(moved.header("location"), "/elsewhere");
  EXPECT_EQ(moved.body, "moved");
  EXPECT_EQ(peer.requests().size(), 2);

  // Followed: the head, the limits and the length check are those of the final response, also
  // when the redirect announced a length and the final response announces none.
  for (const char* target : {"/moved-empty", "/moved-long"}) {
    HttpRequest hop;
    hop.url = peer.url(QString::fromLatin1(target));
    hop.followRedirects = true;
    const HttpResponse chunked = runTask(sendHttpRequestWithLimit(*client, hop, 2s, 5s, 2s, 1000));
    EXPECT_EQ(chunked.statusCode, 200) << target;
    EXPECT_EQ(chunked.body, "chunked body") << target;
  }
  const int before = static_cast<int>(peer.requests().size());

  // Followed: the head, the limits and the length check are those of the final response.
  HttpRequest follow;
  follow.url = peer.url(QStringLiteral("/moved"));
  follow.followRedirects = true;
  const HttpResponse followed = runTask(sendHttpRequestWithLimit(*client, follow, 2s, 5s, 2s, 1000));
  EXPECT_EQ(followed.statusCode, 200);
  EXPECT_EQ(followed.body, "the final body");
  EXPECT_EQ(peer.requests().size(), before + 2);
  EXPECT_EQ(peer.requests().back().target, "/elsewhere");

  // More hops than allowed.
  HttpRequest loop;
  loop.url = peer.url(QStringLiteral("/loop"));
  loop.followRedirects = true;
  loop.maxRedirects = 3;
  EXPECT_THROW(runTask(sendHttpRequestWithLimit(*client, loop, 2s, 5s, 2s, 1000)), HttpTransportException);

  HttpRequest head;
  head.method = "HEAD";
  head.url = peer.url(QStringLiteral("/file"));
  const HttpResponse headResponse = runTask(sendHttpRequestWithLimit(*client, head, 2s, 5s, 2s, 1000));
  EXPECT_EQ(headResponse.statusCode, 200);
  EXPECT_EQ(headResponse.header("content-length"), "14");
  EXPECT_TRUE(headResponse.body.isEmpty());
}

}  // namespace
