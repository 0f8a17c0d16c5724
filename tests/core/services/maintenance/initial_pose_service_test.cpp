/*
 * Checks saving an arm's current pose as its initial pose at three depths: against the simulated
 * controller, through an injected sender, and over real loopback sockets. The injected sender
 * shows validation and request shape without a network; the socket tests show how replies,
 * closings and connection failures turn into exceptions. Closings are awaited with waitUntil,
 * because the peer may see the socket close only after the call has returned.
 */
#include "core/services/maintenance/initial_pose_service.h"

#include "core/communication/controller_endpoints.h"
#include "core/communication/io_errors.h"
#include "platform/async/errors.h"
#include "platform/testing/nested_json.h"
#include "platform/testing/test_support.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "tests/support/sim_arms.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace core {
namespace {

using namespace std::chrono_literals;
using platform::ordered_json;
using testing_support::runTask;
using testing_support::waitUntil;

const std::vector<double> kPose{0.1, -0.2, 0.3, 0.0, 0.5, -0.1};

class InitialPoseSimTest : public ::testing::Test, public testing_support::SimArms {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(start({.steppedTime = true, .startRuntimes = false}, &error)) << error.toStdString();
    // The service member is built before this line runs, so the simulator's port reaches it only
    // because the port is looked up when a pose is saved, not in the constructor.
    endpoints = std::make_unique<ScopedControllerEndpoints>(ControllerEndpoints{sim->controlPort(), 0, 0});
  }

  std::unique_ptr<ScopedControllerEndpoints> endpoints;
  InitialPoseService service;
};

TEST_F(InitialPoseSimTest, ControllerStoresThePoseAndAsksForARestart) {
  const InitialPoseSaveResult result =
      runTask(service.saveCurrentPose("v4", " 127.0.0.1 ", "upright", kPose, "left", serial(0)));
  EXPECT_TRUE(result.requiresRestart);
  // The save leaves the pose pending, in line with requiresRestart; applying it here takes the
  // place of the restart.
  sim->arm(0).applyPendingInitialPose();
  EXPECT_EQ(sim->arm(0).initialPose(), kPose);
  EXPECT_TRUE(waitUntil([&] { return sim->controlConnectionCount() == 0; }));  // socket closed
}

TEST_F(InitialPoseSimTest, RefusalIsAnUnexpectedResponse) {
  try {
    // No simulated arm has this serial, so the controller answers with type "error", and the
    // service puts that type into the StateError.
    runTask(service.saveCurrentPose("v4", "127.0.0.1", "upright", kPose, "left", "NO-SUCH-ARM"));
    ADD_FAILURE() << "no error";
  } catch (const StateError& error) {
    EXPECT_STREQ(error.what(), "Unexpected initial pose response: error");
  }
  EXPECT_TRUE(waitUntil([&] { return sim->controlConnectionCount() == 0; }));
}

TEST_F(InitialPoseSimTest, SilentControllerTimesOutWithTheAddressInTheMessage) {
  // Has to be in place before the call. With the reply dropped, this limit ends the wait, and
  // after() hands the same 150 ms back.
  platform::ScopedDurationOverride shortReply(kInitialPoseReplyTimeout, 150ms);
  sim->dropReplies("save_initial_pose");
  try {
    runTask(service.saveCurrentPose("v4", " 127.0.0.1", "upright", kPose, "left", serial(0)));
    ADD_FAILURE() << "no error";
  } catch (const MessageTimeoutError& error) {
    // The address is quoted as the caller gave it, leading space included, while the connection
    // uses the trimmed form.
    EXPECT_EQ(error.message(), QStringLiteral("记录初始姿态超时：请确认控制器在线、GUI 连接的是当前设备 IP（ 127.0.0.1），"
                                              "并且 8888 端口可访问"));
    EXPECT_EQ(error.after(), 150ms);
  }
  EXPECT_TRUE(waitUntil([&] { return sim->controlConnectionCount() == 0; }));
}

TEST(InitialPoseServiceTest, BadInputFailsBeforeAnythingIsSent) {
  int sent = 0;
  InitialPoseService service([&sent](QUrl, ordered_json) -> QCoro::Task<ordered_json> {
    ++sent;
    co_return ordered_json::object();
  });
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> positions;
    QString address;
    std::string message;
    // True for address faults, which must be a platform::FormatException; false for pose faults,
    // which must not be one.
    bool formatError = false;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0}, "127.0.0.1", "Current pose must contain exactly 6 joint values"},
      {{0, 0, 0, 0, 0, 0, 0}, "127.0.0.1", "Current pose must contain exactly 6 joint values"},
      {{0, 0, nan, 0, 0, 0}, "127.0.0.1", "Current pose must contain only finite joint values"},
      {{0, 0, 0, 0, 0, -inf}, "127.0.0.1", "Current pose must contain only finite joint values"},
      {kPose, "   ", "Robot host must not be empty", true},
      {kPose, " 10.0.0.2/evil ", "Invalid robot host: 10.0.0.2/evil", true},
      {kPose, "10.0.0.2:9999", "Invalid robot host: 10.0.0.2:9999", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      runTask(service.saveCurrentPose("v4", c.address, "upright", c.positions, "left", "S1"));
      ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), c.message);
      EXPECT_EQ(dynamic_cast<const platform::FormatException*>(&error) != nullptr, c.formatError);
    }
  }
  EXPECT_EQ(sent, 0);
}

TEST(InitialPoseServiceTest, RequestShapeAndAddress) {
  QUrl target;
  ordered_json sentRequest;
  InitialPoseService service(
      [&](QUrl address, ordered_json request) -> QCoro::Task<ordered_json> {
        target = address;
        sentRequest = request;
        co_return ordered_json{{"type", "initial_pose_saved"}};
      },
      quint16(8888));
  const auto result = runTask(service.saveCurrentPose("v3", " 10.0.0.2 ", "side", kPose, "right", "SN9"));
  EXPECT_FALSE(result.requiresRestart);  // absent "requires_restart"
  EXPECT_EQ(target.toString(), "ws://10.0.0.2:8888");
  // ordered_json keeps insertion order, so this string pins the order of the keys as well as their
  // values.
  EXPECT_EQ(sentRequest.dump(),
            R"({"type":"save_initial_pose","sn":"SN9","slot":"right","mount":"side","arm_model":"v3",)"
            R"("positions":[0.1,-0.2,0.3,0.0,0.5,-0.1],"confirm":"save_initial_pose"})");
}

// A loopback peer that answers the first request in one of several wrong ways.
class OneShotPeerTest : public ::testing::Test {
 protected:
  enum class Answer { Binary, NotObject, Close, Deep, Plain };

  void SetUp() override {
    server = std::make_unique<QWebSocketServer>("peer", QWebSocketServer::NonSecureMode);
    ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0));
    QObject::connect(server.get(), &QWebSocketServer::newConnection, [this] {
      QWebSocket* socket = server->nextPendingConnection();
      ++connections;
      // Counts closings as the peer sees them. The socket is still emitting this signal, so it is
      // deleted later rather than under its own call.
      QObject::connect(socket, &QWebSocket::disconnected, [this, socket] {
        ++closed;
        socket->deleteLater();
      });
      QObject::connect(socket, &QWebSocket::textMessageReceived, [this, socket](const QString&) {
        switch (answer) {
          case Answer::Binary:
            // The payload would be a valid reply as text, so the frame type alone gets it refused.
            socket->sendBinaryMessage(R"({"type":"initial_pose_saved"})");
            break;
          case Answer::NotObject:
            socket->sendTextMessage("[1,2]");
            break;
          case Answer::Close:
            socket->close();
            break;
          case Answer::Deep:
            // Nested beyond the decoder's limit of 128 levels; this has to end in an ordinary
            // exception, not in a stack overflow.
            socket->sendTextMessage(QString::fromStdString(
                testing_support::nestedJsonText(testing_support::kStackBreakingDepth)));
            break;
          case Answer::Plain:
            // "yes" is not a boolean; sendOverWebSocket hands the object back as received and
            // leaves its reading to the caller.
            socket->sendTextMessage(R"({"type":"initial_pose_saved","requires_restart":"yes"})");
            break;
        }
      });
    });
  }

  QUrl url() const { return InitialPoseService::controllerUri("127.0.0.1", server->serverPort()); }

  std::unique_ptr<QWebSocketServer> server;
  Answer answer = Answer::Plain;
  int connections = 0;
  int closed = 0;
};

TEST_F(OneShotPeerTest, RepliesAreDecodedStrictlyAndTheSocketIsAlwaysClosed) {
  struct Case {
    Answer answer;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {Answer::Plain, nullptr},
      {Answer::Binary, "Expected a text WebSocket message"},
      {Answer::NotObject, "Expected a JSON object response"},
      {Answer::Close, "WebSocket closed before the reply arrived"},
      {Answer::Deep, "JSON value is nested deeper than 128 levels"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error ? c.error : "success");
    ++round;
    answer = c.answer;
    try {
      const ordered_json reply =
          runTask(InitialPoseService::sendOverWebSocket(url(), ordered_json{{"type", "save_initial_pose"}}));
      EXPECT_EQ(c.error, nullptr);
      EXPECT_EQ(reply["requires_restart"], "yes");
    } catch (const std::exception& error) {
      // An exception in the success row ends the test with its text; going on would compare
      // against a null string.
      ASSERT_NE(c.error, nullptr) << error.what();
      EXPECT_STREQ(error.what(), c.error);
    }
    // The next round starts once this round's socket is gone, so closed can be matched with round
    // after errors as well as after success.
    EXPECT_TRUE(waitUntil([&] { return closed == round; }));
  }
  // One connection per request: no failure led to a second attempt.
  EXPECT_EQ(connections, round);
}

TEST(InitialPoseConnectTest, RefusedAndStalledConnections) {
  // Refused: a port nobody listens on.
  quint16 freePort = 0;
  {
    // Borrows a free port from the system and releases it at the end of the block, so the
    // connection below finds no listener.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    freePort = probe.serverPort();
  }
  // With an empty sender the service uses its real WebSocket path.
  InitialPoseService refused({}, freePort);
  EXPECT_THROW(runTask(refused.saveCurrentPose("v4", "127.0.0.1", "upright", kPose, "left", "S1")),
               OneShotSocketException);

  // Stalled: the TCP connection is accepted but the upgrade never completes.
  platform::ScopedDurationOverride shortConnect(kInitialPoseConnectTimeout, 150ms);

  // Refused by the socket itself (a scheme it cannot open): its own error, not a time-out.
  EXPECT_THROW(runTask(InitialPoseService::sendOverWebSocket(QUrl("http://127.0.0.1:1"), ordered_json::object())),
               OneShotSocketException);

  // A plain TCP server leaves the handshake request unanswered, so the connect limit, not the
  // reply limit, ends the call.
  QTcpServer stall;
  ASSERT_TRUE(stall.listen(QHostAddress::LocalHost, 0));
  // The sockets are children of stall, which deletes them; the pointers hold while stall lives.
  std::vector<QTcpSocket*> accepted;
  QObject::connect(&stall, &QTcpServer::newConnection, [&] { accepted.push_back(stall.nextPendingConnection()); });
  InitialPoseService stalled({}, stall.serverPort());
  try {
    runTask(stalled.saveCurrentPose("v4", "127.0.0.1", "upright", kPose, "left", "S1"));
    ADD_FAILURE() << "no error";
  } catch (const MessageTimeoutError& error) {
    EXPECT_TRUE(error.message().startsWith(QStringLiteral("记录初始姿态超时"))) << error.what();
    EXPECT_EQ(error.after(), 150ms);
  }
  ASSERT_EQ(accepted.size(), 1u);
  // Giving up must also drop the half-open connection, seen here from the accepting end.
  EXPECT_TRUE(waitUntil([&] { return accepted[0]->state() == QAbstractSocket::UnconnectedState; }));
}

}  // namespace
}  // namespace core
