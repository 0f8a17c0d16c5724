/*
 * Drives the robot WebSocket link through its whole life against local peers: input checks,
 * handshake, frames in both directions, heartbeat, failure and disposal. A frame from the peer
 * reaches the raw text stream, the state stream and the transport diagnostics, and the tests
 * compare what each of these hands on. The diagnostics are shared by the whole process, so the
 * tests compare sequence numbers and counters with an earlier value instead of a fixed one.
 * Delivery depends on a running event loop: waitUntil waits for something expected, while spinFor
 * gives something unwanted the time to show up. Time limits and the clock are overridden for the
 * length of a scope.
 */
#include "core/providers/robot_latency_provider.h"
#include "core/communication/controller_endpoints.h"
#include "core/communication/io_errors.h"
#include "core/communication/robot_transport_diagnostics.h"
#include "core/communication/ws_communicator.h"
#include "platform/async/clock.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "tests/core/communication/ws_test_peer.h"
#include "tools/http_peer/http_peer.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QTcpServer>
#include <QWebSocket>

using namespace core;
using namespace std::chrono_literals;
using platform::ordered_json;
using testing_support::runTask;
using testing_support::spinFor;
using testing_support::waitUntil;

namespace {

// Collects transport events while alive.
struct TransportRecorder {
  // Declared before the subscription, so the subscription is destroyed first and its callback
  // cannot push into a vector that is gone.
  std::vector<ordered_json> events;
  // The callback captures this, so a recorder has to stay at the address where it was built. Code
  // that needs to start and stop one uses emplace and reset on an optional instead of moving it.
  platform::Subscription subscription =
      RobotTransportDiagnostics::events().listen([this](const ordered_json& e) { events.push_back(e); });
};

// Each test starts with a listening peer but no link, so it can install handlers or overrides
// before connecting.
class WsCommunicatorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer.listen()); }

  // By default the serial goes out as the first frame, so the peer's received list already holds
  // one entry before a test sends anything.
  std::shared_ptr<RobotCommunicator> open(const QString& serial = QStringLiteral("SN-1"), bool autoSend = true) {
    return runTask(createCommunicator(
        {{"ip", "127.0.0.1"}, {"ws_port", peer.port()}, {"serial", serial}}, autoSend));
  }

  WsTestPeer peer;
};

// Only exceptions of type E are turned into text; others escape and fail the test. The marker for
// a missing exception cannot be mistaken for one of the expected messages.
template <typename E>
QString errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& e) {
    return QString::fromUtf8(e.what());
  }
  return QStringLiteral("<no error of the expected kind>");
}

TEST_F(WsCommunicatorTest, OpensToControlPortByDefaultAndSendsTheBareSerialFirst) {
  // The map below has no ws_port, so the link takes the configured control port, which this
  // override points at the peer.
  ScopedControllerEndpoints endpoints({.controlPort = static_cast<quint16>(peer.port().toUInt())});
  TransportRecorder recorder;
  auto link = runTask(createCommunicator({{"ip", " 127.0.0.1 "}, {"serial", "  SN-7 "}}));
  // Waiting for the serial before sending more is what shows that it comes first. Both the address
  // and the serial lose their surrounding blanks.
  ASSERT_TRUE(waitUntil([&] { return peer.received.size() == 1; }));
  EXPECT_EQ(peer.received[0], "SN-7");
  runTask(link->sendRawText(QStringLiteral("{\"type\":\"hello\"}")));
  ASSERT_TRUE(waitUntil([&] { return peer.received.size() == 2 && recorder.events.size() == 1; }));
  EXPECT_EQ(recorder.events[0]["payload"]["type"], "hello");  // the serial frame made no event
  auto* ws = dynamic_cast<WsCommunicator*>(link.get());
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(ws->serial(), "SN-7");
  EXPECT_EQ(ws->endpointText(), "ws://127.0.0.1:" + peer.port());
  runTask(link->dispose());

  auto quiet = open(QStringLiteral("SN-8"), /*autoSend=*/false);
  // Gives a serial frame sent by mistake time to arrive; the count must stay at the two frames of
  // the first link.
  spinFor(30ms);
  EXPECT_EQ(peer.received.size(), 2);
  runTask(quiet->dispose());
}

// Each row spoils one field: serial missing, serial with a tab inside, address missing, port zero.
// The messages are compared exactly, so the tab must be reported as a bad character and not
// trimmed away.
TEST_F(WsCommunicatorTest, InvalidInputFailsBeforeAnySocketOpens) {
  const std::pair<core::TextMap, QString> cases[] = {
      {{{"ip", "127.0.0.1"}, {"ws_port", peer.port()}}, "Robot serial must not be empty"},
      {{{"ip", "127.0.0.1"}, {"ws_port", peer.port()}, {"serial", "A\tB"}}, "Robot serial contains invalid characters"},
      {{{"ws_port", peer.port()}, {"serial", "SN"}}, "Robot IP address must not be empty"},
      {{{"ip", "127.0.0.1"}, {"ws_port", "0"}, {"serial", "SN"}}, "Invalid robot WebSocket port: 0"},
  };
  for (const auto& testCase : cases) {
    const auto& map = testCase.first;
    EXPECT_EQ(errorOf<platform::FormatException>([&] { runTask(createCommunicator(map)); }), testCase.second);
  }
  // An attempted connection would reach the peer only on a later turn of the event loop, so the
  // count is read after a pause.
  spinFor(50ms);
  EXPECT_EQ(peer.accepted, 0);
}

TEST_F(WsCommunicatorTest, HandshakeTimeOutDisposesAndLeavesNoSocketOpen) {
  tools::HttpPeer silent;  // accepts the connection, never answers the upgrade
  ASSERT_TRUE(silent.listen());
  silent.setHandler([](const tools::HttpPeerRequest&, const std::shared_ptr<tools::HttpPeerExchange>&) {});
  // Used by createCommunicator only: the discovery link below passes its own 150 ms, and the
  // reported time shows which limit applied.
  platform::ScopedDurationOverride handshake(kLinkHandshakeTimeout, 200ms);
  ScopedControllerEndpoints endpoints({.controlPort = silent.port()});

  try {
    runTask(createCommunicator({{"ip", "127.0.0.1"}, {"serial", "SN"}}));
    ADD_FAILURE() << "no time-out";
  } catch (const platform::TimeoutError& e) {
    EXPECT_STREQ(e.what(), "WebSocket connection timed out");
    EXPECT_EQ(e.after(), 200ms);
  }
  EXPECT_EQ(silent.acceptedConnections(), 1);
  // The peer learns of the closed socket later than the caller learns of the time-out, hence the
  // wait. A socket left open would keep this count at 1.
  EXPECT_TRUE(waitUntil([&] { return silent.openConnections() == 0; }));

  try {
    runTask(createDiscoveryCommunicator(QStringLiteral("127.0.0.1"), 150ms));
    ADD_FAILURE() << "no time-out";
  } catch (const platform::TimeoutError& e) {
    EXPECT_STREQ(e.what(), "WebSocket connection timed out");
    EXPECT_EQ(e.after(), 150ms);
  }
  // This count covers both attempts, one connection each, so neither link tried again after its
  // time-out.
  EXPECT_EQ(silent.acceptedConnections(), 2);
  EXPECT_TRUE(waitUntil([&] { return silent.openConnections() == 0; }));
}

TEST_F(WsCommunicatorTest, RefusedConnectionPassesTheSocketError) {
  // Binding to port 0 lets the system choose a free port. Closing the probe leaves that port
  // without a listener, so the connection attempt is refused.
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  const QString port = QString::number(probe.serverPort());
  probe.close();
  EXPECT_THROW(runTask(createCommunicator({{"ip", "127.0.0.1"}, {"ws_port", port}, {"serial", "SN"}})),
               WebSocketException);
}

// The limit is 8,388,608 and counts UTF-8 bytes, but the error reports the length in characters.
// The last row has 2,796,203 characters of three bytes each, 8,388,609 bytes, so it is refused
// although its reported length is far below the limit.
TEST_F(WsCommunicatorTest, OutgoingFrameLimits) {
  auto link = open();
  const qint64 limit = kMaxRobotFrameSize;
  struct Case {
    QString text;
    std::optional<QString> reportedLength;  // none: sent
  } cases[] = {
      {QString(limit, 'a'), std::nullopt},
      {QString(limit + 1, 'a'), QStringLiteral("8388609")},
      {QString(2'796'203, QChar(0x4E2D)), QStringLiteral("2796203")},  // one UTF-8 byte over
  };
  for (const Case& c : cases) {
    if (!c.reportedLength) {
      runTask(link->sendRawText(c.text), 30s);
      // The serial from open() is the first entry, so the large frame is the second. The long
      // limits leave time for 8 MiB to pass through the socket.
      ASSERT_TRUE(waitUntil([&] { return peer.received.size() == 2; }, 30s));
      EXPECT_EQ(peer.received.last().size(), limit);
      continue;
    }
    try {
      // Both refused rows use the same link, so a refusal must leave it usable.
      runTask(link->sendRawText(c.text));
      ADD_FAILURE() << "sent";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.name(), "text");
      EXPECT_EQ(e.message(), "message is too large");
      EXPECT_EQ(e.reportedValue(), c.reportedLength);
    }
  }
  runTask(link->dispose());
}

// The filter looks at the JSON type and not at the text: an extra request_id passes, while the
// bare words list_arms are refused.
TEST_F(WsCommunicatorTest, DiscoveryLinkSendsOnlyListArms) {
  ScopedControllerEndpoints endpoints({.controlPort = static_cast<quint16>(peer.port().toUInt())});
  auto link = runTask(createDiscoveryCommunicator(QStringLiteral("127.0.0.1"), 2s));
  const std::pair<QString, bool> cases[] = {
      {R"({"type":"list_arms"})", true},
      {R"({"type":"list_arms","request_id":"r2"})", true},
      {R"({"type":"select_sn","sn":"SN"})", false},
      {"list_arms", false},
  };
  for (const auto& testCase : cases) {
    const auto& text = testCase.first;
    if (testCase.second) {
      runTask(link->sendRawText(text));
    } else {
      EXPECT_EQ(errorOf<StateError>([&] { runTask(link->sendRawText(text)); }),
                "Discovery communicator only supports list_arms");
    }
  }
  ASSERT_TRUE(waitUntil([&] { return peer.received.size() == 2; }));
  // A refused frame that went out after all would arrive in this pause. The exact list also shows
  // that a discovery link sends no serial of its own.
  spinFor(30ms);
  EXPECT_EQ(peer.received, QStringList({R"({"type":"list_arms"})", R"({"type":"list_arms","request_id":"r2"})"}));
  runTask(link->dispose());
}

TEST_F(WsCommunicatorTest, IncomingFramesAcceptedDroppedAndSocketKeptOpen) {
  auto link = open();
  QStringList raw;
  auto sub = link->rawMessageStream().listen([&](const QString& t) { raw.append(t); });
  TransportRecorder recorder;
  QWebSocket* client = peer.last();
  // A binary frame holding valid UTF-8 is delivered as text like any other. The next one contains
  // the byte 0xFF, which never occurs in UTF-8, and is dropped.
  client->sendBinaryMessage(QStringLiteral("{\"v\":\"中\"}").toUtf8());
  client->sendBinaryMessage(QByteArray("{\"v\":\"\xff\"}"));
  client->sendTextMessage(QString(kMaxRobotFrameSize + 1024, 'x'));  // too large: dropped
  // Frames keep their order, so once this one arrives the two before it have been dealt with, and
  // the socket has survived them.
  client->sendTextMessage(QStringLiteral("after"));
  ASSERT_TRUE(waitUntil([&] { return raw.size() == 2 && recorder.events.size() == 2; }, 20s));
  EXPECT_EQ(raw, QStringList({QStringLiteral("{\"v\":\"中\"}"), QStringLiteral("after")}));
  EXPECT_EQ(recorder.events[0]["direction"], "received");
  // For text that is not JSON the record keeps only its length, 5 for "after", and not the text
  // itself.
  EXPECT_EQ(recorder.events[1]["payload"], ordered_json({{"encoding", "non-json"}, {"length", 5}}));
  runTask(link->dispose());
}

TEST_F(WsCommunicatorTest, FramesBeforeTheFirstSubscriberAreHeldForItAndEachSubscriberGetsOneMapPerFrame) {
  // Must be set before open(), because the peer sends these frames as soon as the link connects.
  peer.onConnect = [](QWebSocket* client) {
    client->sendTextMessage(QStringLiteral(R"({"type":"pong","timestamp":5})"));
    client->sendTextMessage(QStringLiteral(R"({"type":"state_frame","frame":"{\"seq\":1}","bridge_session_id":"b"})"));
  };
  auto link = open();
  spinFor(50ms);  // both frames arrive while nobody listens
  std::vector<ordered_json> first, second;
  QStringList lateRaw;
  bool ended = false;
  auto a = link->stateStream().listen([&](const ordered_json& m) { first.push_back(m); }, [&] { ended = true; });
  EXPECT_TRUE(first.empty());  // the held frames come on a later turn, never inside listen()
  ASSERT_TRUE(waitUntil([&] { return first.size() == 2; }));
  // A pong becomes a small map with a marker key. A state frame is unpacked from its inner JSON
  // string, and the wrapper's session id is added to the state's own members.
  EXPECT_EQ(first[0], ordered_json::parse(R"({"_is_pong":true,"timestamp":5})"));
  EXPECT_EQ(first[1], ordered_json::parse(R"({"seq":1,"bridge_session_id":"b"})"));
  // The held frames went to the first subscriber alone; one that joins later starts with the next
  // frame, which is why its list has two entries below and the first has four.
  auto b = link->stateStream().listen([&](const ordered_json& m) { second.push_back(m); });
  auto c = link->rawMessageStream().listen([&](const QString& t) { lateRaw.append(t); });
  EXPECT_TRUE(second.empty());
  EXPECT_TRUE(lateRaw.isEmpty());

  peer.last()->sendTextMessage(QStringLiteral(R"({"type":"reply","ok":true})"));
  peer.last()->sendTextMessage(QStringLiteral(R"({"type":"state_frame","frame":"{\"seq\":2}"})"));
  ASSERT_TRUE(waitUntil([&] { return lateRaw.size() == 2; }));
  ASSERT_EQ(first.size(), 4u);
  ASSERT_EQ(second.size(), 2u);
  // A frame that is neither state nor pong still gives each state subscriber one map, an empty
  // one, so the maps stay in step with the raw frames.
  EXPECT_EQ(second[0], ordered_json::object());
  EXPECT_EQ(second[1], ordered_json::parse(R"({"seq":2})"));
  EXPECT_EQ(first[3], second[1]);

  peer.last()->close();
  EXPECT_TRUE(waitUntil([&] { return ended; }));
  // The link is closed by the peer but not disposed, so sending fails with WebSocketException and
  // not with the StateError of a disposed link.
  EXPECT_THROW(runTask(link->sendRawText(QStringLiteral("{}"))), WebSocketException);
  runTask(link->dispose());
}

TEST_F(WsCommunicatorTest, TransportRecordsCarryTheStateStreamsOwnDecodeOfEachFrame) {
  auto link = open();
  std::vector<RobotStateFramePtr> streamed;
  auto frames = link->stateStream().listenFrames([&](const RobotStateFramePtr& f) { streamed.push_back(f); });
  std::vector<RobotTransportEventPtr> records;
  // The records cover both directions; the filter keeps the indexes in line with the frames the
  // state stream delivers.
  auto transport = RobotTransportDiagnostics::records().listen([&](const RobotTransportEventPtr& r) {
    if (r->isReceived()) records.push_back(r);
  });
  peer.last()->sendTextMessage(QStringLiteral(R"({"type":"state_frame","frame":"{\"seq\":1,\"token\":\"abc\"}"})"));
  peer.last()->sendTextMessage(QStringLiteral(R"({"type":"reply","ok":true})"));
  ASSERT_TRUE(waitUntil([&] { return records.size() == 2; }));
  ASSERT_EQ(streamed.size(), 2u);
  // One decode per frame, shared by the link's state subscribers and the transport's listeners.
  EXPECT_EQ(records[0]->decodedFrame(), streamed[0]);
  // The comparison is between pointers, so a second decode with equal content would fail it.
  EXPECT_EQ(records[1]->decodedFrame(), streamed[1]);
  EXPECT_TRUE(records[0]->decodedFrame()->isState());
  EXPECT_TRUE(records[1]->decodedFrame()->isEmpty());
  // Nobody asked for the JSON form: it was not made. Asked for, it is the events() form, scrubbed.
  EXPECT_FALSE(records[0]->hasJson());
  // hasJson has to be asked before this call, since json() builds the form. The token sits inside
  // a JSON string within the payload, so the scrubbing has to reach into that text too.
  const std::string scrubbed = records[0]->json()["payload"]["frame"].get<std::string>();
  EXPECT_EQ(scrubbed.find("abc"), std::string::npos) << scrubbed;
  EXPECT_NE(scrubbed.find("[REDACTED]"), std::string::npos) << scrubbed;
  EXPECT_EQ(records[0]->json()["endpoint"], ("ws://127.0.0.1:" + peer.port()).toStdString());
  EXPECT_EQ(records[1]->json()["sequence"].get<qint64>(), records[0]->json()["sequence"].get<qint64>() + 1);
  runTask(link->dispose());
}

// Listeners that pass records by are asked on the turn a record is made, and only while nothing
// waits for them; a record none of them wants is never queued, the rest come on a later turn, in
// order, to each of them.
TEST(RobotTransportPassingByTest, ARecordEveryListenerPassesByIsNotQueuedAndTheRestComeInOrder) {
  const auto text = [](const char* t) { return QString::fromLatin1(t); };
  QStringList first, second;
  QStringList wanted{text("b"), text("c")};
  int asked = 0;
  // The second function answers whether to pass a record by: true means not wanted. This listener
  // wants b and c, while the one below wants nothing and still receives whatever is queued for the
  // other.
  auto one = RobotTransportDiagnostics::listenPassingBy(
      [&](const RobotTransportEventPtr& r) { first.append(r->frameText()); },
      [&](const RobotTransportEvent& e) {
        ++asked;
        return !wanted.contains(e.frameText());
      });
  auto two = RobotTransportDiagnostics::listenPassingBy(
      [&](const RobotTransportEventPtr& r) { second.append(r->frameText()); },
      [](const RobotTransportEvent&) { return true; });
  // The counter belongs to the process and may have been raised by earlier tests, so only its
  // growth is compared.
  const qint64 start = RobotTransportDiagnostics::queuedForPassingBy();
  const auto queued = [&] { return RobotTransportDiagnostics::queuedForPassingBy() - start; };
  const QString endpoint = text("ws://127.0.0.1:1");

  RobotTransportDiagnostics::record(text("received"), endpoint, text("a"));
  // The check follows without any event loop turn, so the listener was asked inside record()
  // itself.
  EXPECT_EQ(queued(), 0);
  EXPECT_EQ(asked, 1);
  // Wanted by one: queued for both, delivered on a later turn.
  RobotTransportDiagnostics::record(text("received"), endpoint, text("b"));
  EXPECT_TRUE(first.isEmpty());
  // While "b" waits, nothing is asked: "a" queues behind it.
  RobotTransportDiagnostics::record(text("received"), endpoint, text("a"));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(queued(), 2);
  ASSERT_TRUE(waitUntil([&] { return first.size() == 2 && second.size() == 2; }));
  EXPECT_EQ(first, (QStringList{text("b"), text("a")}));
  // Both lists hold b and then a, including the a that nobody wanted: once something waits, later
  // records join the queue unasked to keep the order.
  EXPECT_EQ(second, first);
  // Nothing waits any more: asked again, and passed by.
  RobotTransportDiagnostics::record(text("sent"), endpoint, text("a"));
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(queued(), 2);
  // A listener that leaves gets nothing more, not even what was queued before it left.
  RobotTransportDiagnostics::record(text("received"), endpoint, text("c"));
  one.cancel();
  // The c was queued while both listened, raising the count to 3. The second listener's delivery
  // shows that the queue has run, so the first one's unchanged size is a real result and not just
  // an early look.
  ASSERT_TRUE(waitUntil([&] { return second.size() == 3; }));
  EXPECT_EQ(second.last(), text("c"));
  EXPECT_EQ(first.size(), 2);
  // With no listener left, nothing is recorded for them.
  two.cancel();
  RobotTransportDiagnostics::record(text("received"), endpoint, text("c"));
  EXPECT_EQ(queued(), 3);
}

TEST_F(WsCommunicatorTest, SocketFailureOfAnOpenLinkReachesStreamSubscribersAsAnError) {
  auto link = open();
  QStringList rawErrors, stateErrors;
  // An exception_ptr can be inspected only by rethrowing it. The fallback text makes an error of
  // another type fail the comparison rather than end the test.
  auto textOf = [](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const WebSocketException& error) {
      return QString::fromUtf8(error.what());
    } catch (...) {
      return QStringLiteral("<not a WebSocketException>");
    }
  };
  auto raw = link->rawMessageStream().listen([](const QString&) {}, {},
                                             [&](std::exception_ptr e) { rawErrors.append(textOf(e)); });
  auto state = link->stateStream().listen([](const RobotStateMap&) {}, {},
                                          [&](std::exception_ptr e) { stateErrors.append(textOf(e)); });
  auto* socket = dynamic_cast<QObject*>(link.get())->findChild<QWebSocket*>();
  ASSERT_NE(socket, nullptr);
  // The socket reports a failure while open (its own error text is what subscribers get).
  emit socket->error(QAbstractSocket::NetworkError);
  // Checked right after the emit with no event loop turn between, so the error must reach the
  // subscribers synchronously, and only once each.
  ASSERT_EQ(rawErrors.size(), 1);
  EXPECT_EQ(stateErrors, rawErrors);
  runTask(link->dispose());
}

TEST_F(WsCommunicatorTest, HeartbeatWritesLatencyLevels) {
  // The 8 s heartbeat follows the injectable clock: the test moves time instead of waiting.
  platform::ManualClock clock(1'700'000'000'000'000LL);
  platform::ScopedClockOverride useClock(clock);
  qint64 answerAge = 120;
  QStringList pings;
  peer.onText = [&](QWebSocket* client, const QString& text) {
    const ordered_json ping = ordered_json::parse(text.toStdString(), nullptr, false);
    // The bare serial also arrives here and is not JSON. The parse is told not to throw, so it
    // gives a value that is no object and the frame is skipped.
    if (!ping.is_object() || ping.value("type", "") != "ping") return;
    pings.append(text);
    // The manual clock stands still between ping and pong, so moving the echoed time back by
    // answerAge gives exactly that latency. With -20 the pong lies in the future and the latency
    // is negative.
    const qint64 ts = ping["timestamp"].get<qint64>() - answerAge;
    client->sendTextMessage(QStringLiteral(R"({"type":"pong","timestamp":%1})").arg(ts));
  };
  auto link = open();
  platform::ProviderContainer container;
  const QString key = QStringLiteral("127.0.0.1");
  // An old value is put in first, so that the reset at the start of the heartbeat can be seen.
  container.notifier(robotLatencyProvider(key)).set(RobotLatency{7, QStringLiteral("旧"), 1});
  core::startLinkHeartbeat(*link, key, container);
  EXPECT_EQ(container.read(robotLatencyProvider(key)), RobotLatency{});  // reset to measuring at once
  clock.advance(7999ms);
  spinFor(20ms);
  EXPECT_TRUE(pings.isEmpty());  // the first ping goes one interval after the start
  // This last millisecond completes the interval; 7999 ms were not enough.
  clock.advance(1ms);
  ASSERT_TRUE(waitUntil([&] { return pings.size() == 1; }));
  EXPECT_EQ(pings[0], "{\"type\":\"ping\",\"timestamp\":1700000008000}");

  // 499 and 500 lie on either side of the limit for the worst level, and a negative latency counts
  // as the best one.
  const std::pair<qint64, const char*> levels[] = {{120, "稳定"}, {499, "一般"}, {-20, "非常稳定"}, {500, "不稳定"}};
  for (const auto& testCase : levels) {
    const qint64 age = testCase.first;
    const char* level = testCase.second;
    answerAge = age;
    clock.advance(8s);
    EXPECT_TRUE(waitUntil([&] {
      const RobotLatency now = container.read(robotLatencyProvider(key));
      return now.latency == age && now.level == QString::fromUtf8(level);
    })) << age;
  }
  // One ping from the start plus one for each of the four levels: every 8 s step sends exactly
  // one.
  EXPECT_EQ(pings.size(), 5);

  link->stopHeartbeat();
  const RobotLatency last = container.read(robotLatencyProvider(key));
  // Ten intervals pass, so a timer that was still running would add pings here.
  clock.advance(80s);
  spinFor(30ms);
  EXPECT_EQ(pings.size(), 5);
  EXPECT_EQ(container.read(robotLatencyProvider(key)), last);  // the last value stays
  runTask(link->dispose());
}

TEST_F(WsCommunicatorTest, DisposeOnceAndUseAfterDispose) {
  auto link = open();
  bool ended = false;
  auto sub = link->rawMessageStream().listen([](const QString&) {}, [&] { ended = true; });
  runTask(link->dispose());
  // Disposing again must complete without an error and without a second disconnect at the peer,
  // which is counted after a pause below.
  runTask(link->dispose());
  EXPECT_TRUE(ended);
  EXPECT_TRUE(waitUntil([&] { return peer.disconnects == 1; }));
  spinFor(30ms);
  EXPECT_EQ(peer.disconnects, 1);

  const QString disposed = QStringLiteral("WebSocket communicator is already disposed");
  EXPECT_EQ(errorOf<StateError>([&] { runTask(link->sendRawText(QStringLiteral("{}"))); }), disposed);
  EXPECT_EQ(errorOf<StateError>([&] { runTask(link->initialize()); }), disposed);

  platform::ScopedDurationOverride interval(kLinkHeartbeatInterval, 10ms);
  platform::ProviderContainer container;
  // Starting a heartbeat on a live link resets this value at once, so the 3 that remains shows
  // that a disposed link refuses the start.
  container.notifier(robotLatencyProvider("k")).set(RobotLatency{3, QStringLiteral("旧"), 1});
  core::startLinkHeartbeat(*link, QStringLiteral("k"), container);
  EXPECT_EQ(container.read(robotLatencyProvider("k")).latency, 3);
  EXPECT_FALSE(dynamic_cast<WsCommunicator*>(link.get())->heartbeatRunning());
}

TEST_F(WsCommunicatorTest, DisposeCutsAnUnansweredCloseShort) {
  // Completes the upgrade by hand, then ignores everything, the closing handshake included.
  tools::HttpPeer mute;
  ASSERT_TRUE(mute.listen());
  mute.setHandler([](const tools::HttpPeerRequest& request, const std::shared_ptr<tools::HttpPeerExchange>& e) {
    // The client checks this answer against the key it sent: SHA-1 over the key and the protocol's
    // fixed GUID, in Base64. With a wrong value the handshake would fail and there would be no
    // open link to dispose.
    const QByteArray accept = QCryptographicHash::hash(request.header("Sec-WebSocket-Key") +
                                                           "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                                       QCryptographicHash::Sha1)
                                  .toBase64();
    e->writeRaw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " +
                accept + "\r\n\r\n");
  });
  platform::ScopedDurationOverride closeLimit(kLinkCloseTimeout, 100ms);
  auto link = runTask(createCommunicator(
      {{"ip", "127.0.0.1"}, {"ws_port", QString::number(mute.port())}, {"serial", "SN"}}));
  EXPECT_EQ(mute.openConnections(), 1);
  // The close limit is 100 ms, so the 5 s only stop the test from hanging if the limit has no
  // effect.
  runTask(link->dispose(), 5s);  // completes although the peer never answers the close
  EXPECT_TRUE(waitUntil([&] { return mute.openConnections() == 0; }));
}

TEST_F(WsCommunicatorTest, TransportEventsAreCountedOnlyWhileSomeoneListens) {
  auto link = open();
  // An optional lets the test stop and restart listening by destroying and rebuilding the recorder
  // in place.
  std::optional<TransportRecorder> recorder;
  recorder.emplace();
  runTask(link->sendRawText(QStringLiteral(R"({"type":"login","token":"abc","user":"u"})")));
  peer.last()->sendTextMessage(QStringLiteral("plain text"));
  ASSERT_TRUE(waitUntil([&] { return recorder->events.size() == 2; }));
  const ordered_json sent = recorder->events[0];
  const ordered_json received = recorder->events[1];
  std::vector<std::string> keys;
  for (const auto& [key, value] : sent.items()) keys.push_back(key);
  // The order of the keys is part of the check, as the JSON type keeps insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"sequence", "utc", "monotonic_us", "direction", "endpoint", "payload"}));
  EXPECT_EQ(sent["direction"], "sent");
  // The two directions name the endpoint differently: a sent record carries the serial, a received
  // one the URL of the link.
  EXPECT_EQ(sent["endpoint"], "SN-1");
  EXPECT_EQ(sent["payload"], ordered_json::parse(R"({"type":"login","token":"[REDACTED]","user":"u"})"));
  // Accepts three or six digits of a second, and \z allows no newline after the Z.
  EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?Z\z)"))
                  .match(QString::fromStdString(sent["utc"].get<std::string>()))
                  .hasMatch());
  EXPECT_EQ(received["direction"], "received");
  EXPECT_EQ(received["endpoint"], ("ws://127.0.0.1:" + peer.port()).toStdString());
  EXPECT_EQ(received["payload"], ordered_json({{"encoding", "non-json"}, {"length", 10}}));
  EXPECT_EQ(received["sequence"].get<qint64>(), sent["sequence"].get<qint64>() + 1);
  EXPECT_GE(received["monotonic_us"].get<qint64>(), sent["monotonic_us"].get<qint64>());

  recorder.reset();
  runTask(link->sendRawText(QStringLiteral("{\"unseen\":1}")));
  recorder.emplace();
  runTask(link->sendRawText(QStringLiteral("{\"seen\":1}")));
  ASSERT_TRUE(waitUntil([&] { return recorder->events.size() == 1; }));
  // The unseen frame used up no sequence number, so the next recorded one follows directly on the
  // last received one.
  EXPECT_EQ(recorder->events[0]["sequence"].get<qint64>(), received["sequence"].get<qint64>() + 1);
  runTask(link->dispose());
}

TEST_F(WsCommunicatorTest, DisposeSurvivesTheLastOwnerLettingGoWhenTheStreamEnds) {
  auto link = open();
  // A QPointer becomes null when its object is destroyed and does not keep it alive, so it can
  // tell whether the link was really freed.
  QPointer<WsCommunicator> watched(dynamic_cast<WsCommunicator*>(link.get()));
  int ends = 0;
  auto sub = link->rawMessageStream().listen([](const QString&) {}, [&] {
    ++ends;
    // This drops the test's only owner while dispose() is still at work, so the closing has to
    // keep the object alive by itself until it is done.
    link.reset();  // the owner lets the link go as soon as its stream ends
  });
  // The task is held apart from the link, which may already be empty once the stream has ended;
  // nothing below goes through link again.
  QCoro::Task<void> closing = link->dispose();
  runTask(std::move(closing));
  EXPECT_EQ(ends, 1);
  // Null here means that the finished close has let go of the object too, and the disconnect below
  // shows that the socket was still closed.
  EXPECT_TRUE(watched.isNull());
  EXPECT_TRUE(waitUntil([&] { return peer.disconnects == 1; }));
}

}  // namespace
