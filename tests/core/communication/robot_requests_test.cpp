/*
 * Checks how a request waits for its reply on a robot link, and how controller answers are
 * decoded, limited in size and validated. The request tests share a fixture that opens a real
 * WebSocket link to a peer on the loopback address. The peer's text handler runs when the request
 * arrives and scripts the answer, while the test looks at the reply or failure and at whether a
 * raw-stream listener is left behind. The other tests need no socket and feed tables of input to
 * plain functions.
 */
#include "core/communication/controller_endpoints.h"
#include "core/communication/io_errors.h"
#include "core/communication/robot_requests.h"
#include "core/communication/ws_communicator.h"
#include "platform/async/errors.h"
#include "platform/testing/nested_json.h"
#include "platform/testing/test_support.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "tests/core/communication/ws_test_peer.h"

#include <QWebSocket>

using namespace core;
using namespace std::chrono_literals;
using platform::ordered_json;
using testing_support::runTask;

namespace {

// The peer listens first because creating the link already connects to it. The members are
// declared in the same order, so the link is destroyed before the peer it talks to.
class RobotRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer.listen());
    // With the automatic serial frame off, the first text the peer receives is the request itself.
    link = runTask(createCommunicator({{"ip", "127.0.0.1"}, {"ws_port", peer.port()}, {"serial", "SN"}},
                                      /*autoSendSerial=*/false));
  }
  // One test disposes the link in its own body, so this may be a second dispose and relies on that
  // completing quietly.
  void TearDown() override { runTask(link->dispose()); }

  WsTestPeer peer;
  std::shared_ptr<RobotCommunicator> link;
};

// Type 7 arrives as a number while the accepted types are strings, so it can match only through
// its text "7". Two frames qualify; the first one wins and the later one must not replace it.
TEST_F(RobotRequestTest, SkipsOtherFramesAndMatchesTheTypeByItsTextForm) {
  peer.onText = [](QWebSocket* client, const QString&) {
    client->sendTextMessage(QStringLiteral("not json"));
    client->sendTextMessage(QStringLiteral("[{\"type\":7}]"));
    client->sendTextMessage(QStringLiteral(R"({"type":"other"})"));
    client->sendTextMessage(QStringLiteral(R"({"type":7,"value":"first"})"));
    client->sendTextMessage(QStringLiteral(R"({"type":7,"value":"second"})"));
  };
  ordered_json request = ordered_json::object();
  request["type"] = "get_thing";
  request["id"] = 1;
  const ordered_json reply = runTask(requestRobotResponse(link, request, {QStringLiteral("7"), QStringLiteral("x")}));
  EXPECT_EQ(reply, ordered_json::parse(R"({"type":7,"value":"first"})"));
  EXPECT_EQ(peer.received, QStringList({R"({"type":"get_thing","id":1})"}));
  EXPECT_FALSE(link->rawMessageStream().hasListeners());
}

// Deep nesting comes as the whole frame, inside a matching object and as the type itself. The NUL
// frame starts with a complete matching object, so a decoder that stopped at the NUL would return
// it instead of the sound reply.
TEST_F(RobotRequestTest, HostileFramesWhileWaitingAreSkipped) {
  const QString deep = QString::fromStdString(testing_support::nestedJsonText(testing_support::kStackBreakingDepth));
  peer.onText = [deep](QWebSocket* client, const QString&) {
    client->sendTextMessage(deep);
    client->sendTextMessage(QStringLiteral(R"({"type":7,"x":)") + deep + QStringLiteral("}"));
    client->sendTextMessage(QStringLiteral(R"({"type":)") + deep + QStringLiteral("}"));
    client->sendTextMessage(QStringLiteral(R"({"type":7,"x":1e999})"));
    client->sendTextMessage(QStringLiteral(R"({"type":7,"x":"nul"})") + QChar(0) + QStringLiteral("junk"));
    client->sendTextMessage(QStringLiteral(R"({"type":7,"value":"sound"})"));
  };
  const ordered_json reply = runTask(requestRobotResponse(link, ordered_json{{"type", "get"}}, {QStringLiteral("7")}));
  EXPECT_EQ(reply, ordered_json::parse(R"({"type":7,"value":"sound"})"));
}

TEST_F(RobotRequestTest, FailuresEndTheRequestAndItsSubscription) {
  // The shortened limit holds for the whole test body; without it the unanswered request would
  // wait for the full default time.
  platform::ScopedDurationOverride shortRequest(kRobotRequestTimeout, 150ms);
  // No reply at all.
  EXPECT_THROW(runTask(requestRobotResponse(link, ordered_json::parse(R"({"type":"a"})"), {"b"})),
               platform::TimeoutError);
  EXPECT_FALSE(link->rawMessageStream().hasListeners());

  // The controller closes the link before answering.
  peer.onText = [](QWebSocket* client, const QString&) { client->close(); };
  // ADD_FAILURE runs only if nothing was thrown. Catching by hand lets the message be compared as
  // well as the type.
  try {
    runTask(requestRobotResponse(link, ordered_json::parse(R"({"type":"a"})"), {"b"}));
    ADD_FAILURE();
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "Robot connection closed before its response");
  }

  // The send itself fails.
  runTask(link->dispose());
  try {
    runTask(requestRobotResponse(link, ordered_json::parse(R"({"type":"a"})"), {"b"}));
    ADD_FAILURE();
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "WebSocket communicator is already disposed");
  }
}

TEST_F(RobotRequestTest, ALinkFailureEndsTheRequestWithThatFailure) {
  auto* socket = dynamic_cast<QObject*>(link.get())->findChild<QWebSocket*>();
  ASSERT_NE(socket, nullptr);
  // The link's socket fails while the request waits for its reply.
  peer.onText = [socket](QWebSocket*, const QString&) { emit socket->error(QAbstractSocket::NetworkError); };
  // The emit comes from the peer's handler, so the request has gone out and no reply exists. The
  // expected type tells the socket failure from a time-out.
  EXPECT_THROW(runTask(requestRobotResponse(link, ordered_json::parse(R"({"type":"a"})"), {"b"})),
               WebSocketException);
  EXPECT_FALSE(link->rawMessageStream().hasListeners());
}

// Gives the message of a FormatException, or a marker if nothing was thrown, so a missing error
// shows up in the comparison. Exceptions of other types pass through.
QString formatErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const platform::FormatException& e) {
    return QString::fromUtf8(e.what());
  }
  return QStringLiteral("<none>");
}

TEST(BoundedJsonMessageTest, Table) {
  const qint64 limit = 1'048'576;
  const QString prefix = QStringLiteral("{\"a\":\"");
  // The prefix takes 6 characters and the closing quote and brace 2, so limit - 8 letters make
  // exactly 1,048,576, which is still accepted.
  const QString atLimit = prefix + QString(limit - prefix.size() - 2, 'x') + QStringLiteral("\"}");
  ASSERT_EQ(atLimit.size(), limit);
  EXPECT_EQ(decodeBoundedJsonObjectMessage(atLimit)["a"].get<std::string>().size(), std::size_t(limit - 8));

  // The first row is one byte over the limit. The second has only 524,297 characters, but its
  // 524,289 letters take two UTF-8 bytes each, 1,048,586 bytes in all: the limit counts bytes, not
  // characters.
  const std::pair<QString, QString> cases[] = {
      {prefix + QString(limit - prefix.size() - 1, 'x') + QStringLiteral("\"}"), "WebSocket response is too large"},
      {prefix + QString(524'289, QChar(0x00E9)) + QStringLiteral("\"}"), "WebSocket response is too large"},
      {QStringLiteral("[1,2]"), "Expected a JSON object response"},
      {QStringLiteral("\"text\""), "Expected a JSON object response"},
      // The decoder's own errors, the same for every reader of outside input.
      {QString::fromStdString(testing_support::nestedJsonText(testing_support::kStackBreakingDepth)),
       "JSON value is nested deeper than 128 levels"},
      {QStringLiteral(R"({"a":1e999})"), "[json.exception.out_of_range.406] number overflow parsing '1e999'"},
      {QStringLiteral("{}") + QChar(0) + QStringLiteral("junk"), "JSON text contains a NUL byte at offset 2"},
  };
  for (const auto& testCase : cases) {
    const QString& message = testCase.first;
    EXPECT_EQ(formatErrorOf([&] { decodeBoundedJsonObjectMessage(message); }), testCase.second);
  }
  EXPECT_EQ(formatErrorOf([] { decodeBoundedJsonObjectMessage(QByteArray("{}")); }),
            "Expected a text WebSocket message");
  EXPECT_THROW(decodeBoundedJsonObjectMessage(QStringLiteral("{oops")), platform::FormatException);
}

// Versions compare as JSON numbers, so 1.0 passes for 1 while the string "1" does not, and a
// missing key is a mismatch. Each rejected row breaks one version only, so the table does not
// settle which is reported when both are wrong.
TEST(ControllerContractTest, Table) {
  struct Case {
    const char* reply;
    const char* code;  // empty: accepted
  } cases[] = {
      {R"({"gui_protocol_version":1,"sdk_protocol_version":3})", ""},
      {R"({"gui_protocol_version":1.0,"sdk_protocol_version":3.0})", ""},
      {R"({"gui_protocol_version":"1","sdk_protocol_version":3})", "gui_protocol_version_mismatch"},
      {R"({"gui_protocol_version":2,"sdk_protocol_version":3})", "gui_protocol_version_mismatch"},
      {R"({"sdk_protocol_version":3})", "gui_protocol_version_mismatch"},
      {R"({"gui_protocol_version":1})", "protocol_version_mismatch"},
      {R"({"gui_protocol_version":1,"sdk_protocol_version":"3"})", "protocol_version_mismatch"},
      {R"({"gui_protocol_version":1,"sdk_protocol_version":2})", "protocol_version_mismatch"},
  };
  for (const Case& c : cases) {
    QString code;
    QString message;
    try {
      validateControllerContract(ordered_json::parse(c.reply));
    } catch (const ControllerContractException& e) {
      code = e.code();
      message = QString::fromUtf8(e.what());
    }
    EXPECT_EQ(code, QString::fromUtf8(c.code)) << c.reply;
    if (code == "gui_protocol_version_mismatch") {
      EXPECT_EQ(message, QStringLiteral("控制器 GUI 协议版本不匹配，请升级控制器和 GUI。"));
    } else if (code == "protocol_version_mismatch") {
      EXPECT_EQ(message, QStringLiteral("控制器 Cmd/Motion 协议版本不匹配，当前 GUI 需要 protocol-v3。"));
    }
  }
}

// Integers and numeric strings from 1 to 65535 are taken; the other rows fall back to 8889, even
// 9001.0. The 20-digit value is 2^64 - 1, which must not wrap into some other number on
// conversion.
TEST(SelectAckTest, BridgePortTable) {
  const std::pair<const char*, int> cases[] = {
      {R"({"bridge_port":9001})", 9001},   {R"({"bridge_port":"9001"})", 9001}, {R"({"bridge_port":1})", 1},
      {R"({"bridge_port":65535})", 65535}, {R"({"bridge_port":0})", 8889},      {R"({"bridge_port":70000})", 8889},
      {R"({"bridge_port":9001.5})", 8889}, {R"({"bridge_port":9001.0})", 8889}, {R"({"bridge_port":"90x"})", 8889},
      {R"({"bridge_port":null})", 8889},   {R"({})", 8889},
      {R"({"bridge_port":18446744073709551615})", 8889}, {R"({"bridge_port":"18446744073709551615"})", 8889},
  };
  for (const auto& [ack, port] : cases) EXPECT_EQ(bridgePortFromSelectAck(ordered_json::parse(ack)), port) << ack;
  // The fallback is looked up at call time, so this override reaches the next call while the table
  // above saw the default.
  ScopedControllerEndpoints endpoints({.fallbackBridgePort = 19889});
  EXPECT_EQ(bridgePortFromSelectAck(ordered_json::parse("{}")), 19889);
}

TEST(ServiceOriginTest, Table) {
  EXPECT_EQ(buildHttpServiceOrigin(QStringLiteral("192.168.1.20")), "http://192.168.1.20:8894");
  EXPECT_EQ(buildHttpServiceOrigin(QStringLiteral("  ctrl.local  ")), "http://ctrl.local:8894");
  EXPECT_EQ(buildHttpServiceOrigin(QStringLiteral("::1")), "http://[::1]:8894");
  for (const char* host : {"a b", "ctrl.local/x"}) {
    EXPECT_EQ(formatErrorOf([&] { buildHttpServiceOrigin(QString::fromUtf8(host)); }),
              QStringLiteral("Invalid service host: ") + QString::fromUtf8(host));
  }
  // Blank hosts count as empty because the trimming comes before the check.
  for (const char* host : {"", "   "}) {
    EXPECT_EQ(formatErrorOf([&] { buildHttpServiceOrigin(QString::fromUtf8(host)); }),
              "Service host must not be empty");
  }
}

}  // namespace
