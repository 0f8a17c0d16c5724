/*
 * Checks how an address typed by the user becomes a controller endpoint or a failure text, in
 * three layers: reading an arms-list reply, sorting errors, and probing over loopback. A probe's
 * result or exception goes through one helper that flattens it to a string, so a table row can
 * hold a success or a failure alike. The socket tests run against a simulated controller or a bare
 * HTTP peer, whose port becomes the configured control port before a probe starts. Loopback has to
 * be allowed explicitly for them, since the default policy turns it down. Timeouts and retry
 * pauses are shortened through scoped overrides that end with the fixture.
 */
#include "core/services/discovery/manual_robot_discovery_service.h"

#include "core/communication/controller_endpoints.h"
#include "core/communication/io_errors.h"
#include "core/communication/network_failure_text.h"
#include "platform/async/errors.h"
#include "platform/testing/test_support.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "tests/support/sim_arms.h"
#include "tools/http_peer/http_peer.h"

#include <gtest/gtest.h>

#include <memory>

// Texts compared as UTF-8, so that a failure shows them.
#define EXPECT_TEXT(actual, expected) EXPECT_EQ(QString(actual).toStdString(), QString(expected).toStdString())

namespace core {
namespace {

using namespace std::chrono_literals;
using platform::ordered_json;
using testing_support::runTask;
using testing_support::waitUntil;

// Must equal the id the simulator puts in its reply, because expected results are built from it.
// The other id only has to differ.
const QString kSimId = QStringLiteral("rdk-5a3c9e0f12b4d678");
const QString kOtherId = QStringLiteral("rdk-ffffffffffffffff");

// The probe's outcome as one text: the endpoint's fields, or the failure's message.
QString outcome(const std::function<QCoro::Task<ManualRobotEndpoint>()>& probe) {
  // The prefixes make hidden properties part of the compared text. An expected text without
  // "retryable: " also asserts that the failure is final, and "foreign: " exposes an exception of
  // another type that escaped the probe.
  try {
    // Runs the task to its end inside the try block, so an exception thrown in the coroutine
    // surfaces here.
    const ManualRobotEndpoint e = runTask(probe());
    return e.ip + "|" + e.serial + "|" + e.controllerId + "|" + e.swVersion.value_or("-") + "|" +
           e.remoteDisplayName.value_or("-");
  } catch (const ManualRobotDiscoveryException& error) {
    return (error.retryable() ? QStringLiteral("retryable: ") : QString()) + error.message();
  } catch (const std::exception& error) {
    return QStringLiteral("foreign: ") + QString::fromUtf8(error.what());
  }
}

// ---- the reply, without a socket ------------------------------------------------------------

TEST(ArmsListReplyTest, SerialChoiceIdentityAndNames) {
  const std::optional<QString> none;
  // A result reads ip|serial|controllerId|version|name, with "-" for an absent value. In the first
  // row the empty serial is skipped, " A-1 " is trimmed to "A-1", and the name is then found under
  // the trimmed key. An expected serial is instead compared with the raw entry, so " A-1 " does
  // not satisfy "A-1". The row with neither serials nor arms still gives the identity mismatch,
  // which pins the order of the checks.
  struct Case {
    const char* name;
    const char* reply;
    std::optional<QString> serial;
    std::optional<QString> controllerId;
    QString result;
  } cases[] = {
      {"first serial, name and version",
       R"({"controller_id":" rdk-1 ","available_sns":["", " A-1 ","A-2"],"display_names":{"A-1":" 左臂 "},"sw_version":" 3.1 "})",
       none, none, "10.0.0.7|A-1|rdk-1|3.1|左臂"},
      {"serials only under arms", R"({"controller_id":"c","arms":[7,{"sn":" "},{"sn":"B-1"}]})", none, none,
       "10.0.0.7|B-1|c|-|-"},
      {"expected serial only under arms", R"({"controller_id":"c","available_sns":["A-1"],"arms":[{"sn":"B-1"}]})",
       QString("B-1"), none, "10.0.0.7|B-1|c|-|-"},
      {"numbers are serials in their text form", R"({"controller_id":42,"available_sns":[null,1234]})", QString("1234"),
       none, "10.0.0.7|1234|42|-|-"},
      {"padded serial is first but not contained", R"({"controller_id":"c","available_sns":[" A-1 "]})", QString("A-1"),
       none, "设备响应中未找到目标机械臂 A-1"},
      {"no arm", R"({"controller_id":"c","available_sns":[],"arms":[]})", none, none, "该设备当前没有检测到机械臂"},
      {"blank controller id", R"({"controller_id":"  ","available_sns":["A-1"]})", none, none, "设备响应缺少 controller_id"},
      {"null controller id", R"({"controller_id":null,"available_sns":["A-1"]})", none, none, "设备响应缺少 controller_id"},
      {"another controller", R"({"controller_id":"rdk-2","available_sns":["A-1"]})", none, QString("rdk-1"),
       "设备身份不匹配：期望 rdk-1，实际 rdk-2"},
      {"identity checked before the arms", R"({"controller_id":"rdk-2"})", QString("A-1"), QString("rdk-1"),
       "设备身份不匹配：期望 rdk-1，实际 rdk-2"},
      {"not provisioned yet does not block",
       R"({"controller_id":"c","product_summary":{"provisioned":false,"reason":"profile_not_provisioned"},"available_sns":["A-1"]})",
       none, none, "10.0.0.7|A-1|c|-|-"},
      {"identity mismatch blocks", R"({"controller_id":"c","product_summary":{"provisioned":false,"reason":"controller_identity_mismatch"},"available_sns":["A-1"]})",
       none, none, "控制器身份与产品档案不一致，请联系管理员重新配置。"},
      {"invalid identity blocks", R"({"controller_id":"c","product_summary":{"provisioned":false,"reason":"controller_identity_invalid"}})",
       none, none, "控制器身份无效，请联系管理员检查设备配置。"},
      {"invalid profile blocks", R"({"controller_id":"c","product_summary":{"provisioned":false,"reason":"invalid_profile"}})",
       none, none, "控制器产品档案无效，请联系管理员修复配置。"},
      {"other reason blocks", R"({"controller_id":"c","product_summary":{"provisioned":false,"reason":"disk_full"}})",
       none, none, "控制器产品档案尚未就绪，请联系管理员检查设备配置。"},
      {"no reason blocks", R"({"controller_id":"c","product_summary":{"provisioned":false}})", none, none,
       "控制器产品档案尚未就绪，请联系管理员检查设备配置。"},
  };
  // The reply is read through static functions, so this object takes no part in the checks below.
  ManualRobotDiscoveryService service;
  for (const Case& c : cases) {
    const ordered_json reply = ordered_json::parse(c.reply);
    // Wraps the synchronous reader in a coroutine so that its exceptions take the same route as a
    // probe's. The reference captures live in the lambda, not in the coroutine frame; that holds
    // because the helper finishes the task before it returns.
    QString got = outcome([&]() -> QCoro::Task<ManualRobotEndpoint> {
      co_return ManualRobotDiscoveryService::readArmsList(reply, QStringLiteral("10.0.0.7"), c.serial, c.controllerId);
    });
    EXPECT_TEXT(got, c.result) << c.name;
  }
  // The lookup does not trim: " A " is not "A". The next check shows that a serial listed only
  // under arms counts too.
  EXPECT_FALSE(ManualRobotDiscoveryService::containsSerial(ordered_json::parse(R"({"available_sns":[" A "]})"), "A"));
  EXPECT_TRUE(ManualRobotDiscoveryService::containsSerial(ordered_json::parse(R"({"arms":[{"sn":"A"}]})"), "A"));
}

// Pairs each kind of error with its retry decision and its user text. Socket and HTTP errors show
// a fixed phrase plus the known kind of failure, not their raw message: " Connection refused "
// becomes just the general network text. The discovery's own messages pass unchanged, and an
// unknown error is final, with its leading "Exception: " removed.
TEST(DiscoveryErrorTest, ClassificationTable) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool retryable;
    QString text;
  } cases[] = {
      {"own, retryable", std::make_exception_ptr(ManualRobotDiscoveryException("未收到", true)), true, "未收到"},
      {"own, final", std::make_exception_ptr(ManualRobotDiscoveryException("不匹配")), false, "不匹配"},
      {"link time-out", std::make_exception_ptr(MessageTimeoutError("WebSocket connection timed out", 5ms)), true,
       "连接超时"},
      {"plain time-out", std::make_exception_ptr(platform::TimeoutError(5ms, "x")), true, "连接超时"},
      {"socket", std::make_exception_ptr(WebSocketException(" Connection refused ")), true,
       "网络连接失败"},
      {"socket, its kind told", std::make_exception_ptr(WebSocketException("Host unreachable", WebSocketFailure::socket,
                                                                         NetworkFailure::networkUnreachable)),
       true, "网络连接失败：网络不通，主机不可达或连接中断"},
      {"socket, no text", std::make_exception_ptr(WebSocketException("  ")), true, "网络连接失败"},
      {"upgrade refused", std::make_exception_ptr(WebSocketException("404", WebSocketFailure::upgradeRefused)), true,
       "WebSocket 握手失败：对方未接受 WebSocket 连接请求"},
      {"upgrade refused, no text", std::make_exception_ptr(WebSocketException("", WebSocketFailure::upgradeRefused)),
       true, "WebSocket 握手失败：对方未接受 WebSocket 连接请求"},
      {"HTTP answer cut", std::make_exception_ptr(WebSocketException("closed", WebSocketFailure::httpResponseIncomplete)),
       true, "HTTP 握手失败：对方在应答前关闭了连接"},
      {"HTTP transport", std::make_exception_ptr(HttpTransportException("")), true, "HTTP 握手失败"},
      {"HTTP transport, TLS", std::make_exception_ptr(HttpTransportException("SSL handshake failed",
                                                                             NetworkFailure::certificateUntrusted)),
       true, "HTTP 握手失败：服务器证书不受信任"},
      {"anything else", std::make_exception_ptr(StateError("Exception: broken")), false, "broken"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ManualRobotDiscoveryService::isRetryableDiscoveryError(c.error), c.retryable) << c.name;
    EXPECT_TEXT(ManualRobotDiscoveryService::describeDiscoveryError(c.error), c.text) << c.name;
  }
  // A wrapper is judged by what it wraps.
  std::exception_ptr wrapped;
  // The inner throw has to be in flight when throw_with_nested is called, because that call stores
  // the current exception inside the new one. The outer runtime_error is none of the retryable
  // kinds in the table, so a retryable verdict can only come from the nested socket error.
  try {
    try {
      throw WebSocketException("reset");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("channel error"));
    }
  } catch (...) {
    // The exception_ptr keeps the wrapper, and with it the nested error, alive after the handlers
    // have ended.
    wrapped = std::current_exception();
  }
  EXPECT_TRUE(ManualRobotDiscoveryService::isRetryableDiscoveryError(wrapped));
  EXPECT_TEXT(ManualRobotDiscoveryService::describeDiscoveryError(wrapped), "网络连接失败");
}

// The endpoints here leave allowLoopbackControllers at its default, unlike the fixtures further
// down. The simulator really listens on the configured port, so a connection attempt would have
// something to reach.
TEST(ManualRobotDiscoveryTest, ShippedPolicyRefusesLoopbackBeforeConnecting) {
  testing_support::SimArms arms;
  QString error;
  ASSERT_TRUE(arms.start({.armCount = 1, .startRuntimes = false}, &error)) << error.toStdString();
  ScopedControllerEndpoints endpoints(ControllerEndpoints{arms.sim->controlPort(), 0, 0});
  ManualRobotDiscoveryService service;
  EXPECT_TEXT(outcome([&] { return service.probeFirstArm(QStringLiteral("127.0.0.1")); }), "请输入有效的设备 IP");
  // A list in which no candidate is acceptable gives the same text as a single refused address,
  // and "localhost" is refused like the numeric form.
  EXPECT_TEXT(outcome([&] { return service.probeArmOnCandidates({"127.0.0.1", "localhost"}, kSimId, std::nullopt); }),
            "请输入有效的设备 IP");
  // Gives a stray connection time to reach the simulator; a count taken at once could be zero
  // merely because it came too early.
  testing_support::spinFor(20ms);
  EXPECT_EQ(arms.sim->controlConnectionCount(), 0);
}

// ---- probes against the simulated controller on loopback -------------------------------------

class ManualRobotDiscoverySimTest : public ::testing::Test, public testing_support::SimArms {
 protected:
  // The simulator starts first because its control port is known only afterwards, and the
  // endpoints need that port.
  void SetUp() override {
    QString error;
    ASSERT_TRUE(start({.startRuntimes = false}, &error)) << error.toStdString();
    ControllerEndpoints loopback{sim->controlPort(), 0, 0};
    loopback.allowLoopbackControllers = true;
    endpoints = std::make_unique<ScopedControllerEndpoints>(loopback);
  }
  // Waits instead of checking once, since the controller may notice the closed link only after the
  // probe has returned.
  void TearDown() override {
    // Every probe leaves the controller without an open connection.
    EXPECT_TRUE(waitUntil([&] { return sim->controlConnectionCount() == 0; }));
  }

  // Created in SetUp, once the port is known. Declared before the service and so destroyed after
  // it, which keeps the port and the loopback permission in force for the service's whole life.
  std::unique_ptr<ScopedControllerEndpoints> endpoints;
  // Long enough for a loopback link on a busy machine, short for the time-outs.
  platform::ScopedDurationOverride shortReply{kCandidateProbeTimeout, 400ms};
  platform::ScopedDurationOverride shortPause{kCandidateProbeRetryDelay, 5ms};
  ManualRobotDiscoveryService service;
};

// The address is passed with blanks around it and comes back trimmed as the first field.
TEST_F(ManualRobotDiscoverySimTest, FirstArmWithNameAndVersion) {
  EXPECT_TEXT(outcome([&] { return service.probeFirstArm(QStringLiteral(" 127.0.0.1 ")); }),
            "127.0.0.1|" + serial(0) + "|" + kSimId + "|3.4.0-sim|" +
                QString::fromStdString(sim->arm(0).spec().displayName));
}

// Sends the reply rules through a real link. These refusals keep their own text and are not
// wrapped in the "all addresses unreachable" message, because the controller did answer. In the
// first row available_sns is null, so the serial has to be found under arms.
TEST_F(ManualRobotDiscoverySimTest, RepliesOfOtherControllers) {
  struct Case {
    const char* name;
    const char* patch;
    std::optional<QString> serial;
    std::optional<QString> controllerId;
    QString result;
  } cases[] = {
      {"expected serial only under arms", R"({"available_sns":null})", serial(1), kSimId,
       "127.0.0.1|" + serial(1) + "|" + kSimId + "|3.4.0-sim|" + QString::fromStdString(sim->arm(1).spec().displayName)},
      {"expected serial not attached", "", QString("SIMARM0099"), kSimId, "设备响应中未找到目标机械臂 SIMARM0099"},
      {"another controller id", "", serial(0), kOtherId,
       "设备身份不匹配：期望 " + kOtherId + "，实际 " + kSimId},
      {"no arm", R"({"available_sns":[],"arms":[]})", std::nullopt, std::nullopt, "该设备当前没有检测到机械臂"},
      {"blocking provisioning reason", R"({"product_summary":{"provisioned":false,"reason":"controller_identity_invalid"}})",
       std::nullopt, std::nullopt, "控制器身份无效，请联系管理员检查设备配置。"},
      {"blank controller id", R"({"controller_id":" "})", serial(0), std::nullopt, "设备响应缺少 controller_id"},
  };
  for (const Case& c : cases) {
    sim->patchArmsList(c.patch);
    EXPECT_TEXT(outcome([&] { return service.probeArmOnCandidates({"127.0.0.1"}, c.controllerId, c.serial); }), c.result)
        << c.name;
    // Waiting after each row ties a link left open to the row that caused it, before the next
    // probe opens another.
    EXPECT_TRUE(waitUntil([&] { return sim->controlConnectionCount() == 0; })) << c.name;
  }
}

// The single probe reports a retryable failure. The walk over candidates uses up its attempts,
// then reports the same reason as final, behind the address it belongs to.
TEST_F(ManualRobotDiscoverySimTest, ControllerThatDropsTheReply) {
  // Nests inside the fixture's 400 ms override and shortens the walk further, since here its
  // attempts run into the limit. The direct probe gets its 100 ms as an argument.
  platform::ScopedDurationOverride shorter(kCandidateProbeTimeout, 100ms);
  sim->dropReplies("list_arms", -1);
  EXPECT_TEXT(outcome([&] { return service.probeArm("127.0.0.1", std::nullopt, std::nullopt, 100ms); }),
            "retryable: 未收到设备响应，请确认 IP 和机械臂网络状态");
  EXPECT_TEXT(outcome([&] { return service.probeArmOnCandidates({"127.0.0.1"}, kSimId, std::nullopt); }),
            "所有设备地址均不可达：127.0.0.1（未收到设备响应，请确认 IP 和机械臂网络状态）");
}

TEST_F(ManualRobotDiscoverySimTest, ControllerThatClosesInsteadOfAnswering) {
  // The 5 s limit passed below leaves ample time for the close to arrive first. The close gives
  // the same retryable text as a missing reply.
  sim->closeOnRequest("list_arms", -1);
  EXPECT_TEXT(outcome([&] { return service.probeArm("127.0.0.1", std::nullopt, std::nullopt, 5s); }),
            "retryable: 未收到设备响应，请确认 IP 和机械臂网络状态");
}

TEST_F(ManualRobotDiscoverySimTest, SecondAttemptSucceedsAfterADroppedReply) {
  // Only one reply is lost, so the first attempt times out and the retry on the same address gets
  // its answer.
  sim->dropReplies("list_arms", 1);
  // Field 1 is the serial. A failure text has no '|', so its section is empty and the comparison
  // fails.
  EXPECT_TEXT(outcome([&] { return service.probeArmOnCandidates({"127.0.0.1"}, kSimId, serial(0)); }).section('|', 1, 1),
            serial(0));
}

// ---- failures of the link against real peers ---------------------------------------------------

// An HTTP peer on the controller port of one loopback address.
struct PeerOnPort {
  // Port 0 lets the system choose a free port. A constructor cannot return the result of listen,
  // so it is kept in a field that tests check before relying on the peer.
  explicit PeerOnPort(const QHostAddress& address, quint16 port = 0) { listening = peer.listen(address, port); }
  tools::HttpPeer peer;
  bool listening = false;
};

// Installs no endpoints by itself: a test calls useControlPort before it probes.
class ManualRobotDiscoveryPeerTest : public ::testing::Test {
 protected:
  // May be called again within a test, as the failure table does for each row's new port. The
  // reset has to come first, because a plain assignment would build the new scope before
  // destroying the old one, whose restore would then undo it.
  void useControlPort(quint16 port) {
    ControllerEndpoints loopback{port, 0, 0};
    loopback.allowLoopbackControllers = true;
    endpoints.reset();  // scopes nest: the old one restores before the new one installs
    endpoints = std::make_unique<ScopedControllerEndpoints>(loopback);
  }
  static void expectClosed(tools::HttpPeer& peer) {
    EXPECT_TRUE(waitUntil([&] { return peer.openConnections() == 0; }));
  }

  std::unique_ptr<ScopedControllerEndpoints> endpoints;
  platform::ScopedDurationOverride shortReply{kCandidateProbeTimeout, 400ms};
  platform::ScopedDurationOverride shortPause{kCandidateProbeRetryDelay, 5ms};
  ManualRobotDiscoveryService service;
};

// The first handler neither answers nor closes, so only the time limit ends the attempt. The other
// two end it early, with a 404 or a hang-up, and each leads to its own text.
TEST_F(ManualRobotDiscoveryPeerTest, HowEachLinkFailureIsReported) {
  struct Case {
    const char* name;
    tools::HttpPeerHandler handler;
    QString result;
  } cases[] = {
      {"never completes the upgrade", [](const tools::HttpPeerRequest&, const auto&) {},
       "所有设备地址均不可达：127.0.0.1（连接超时）"},
      {"refuses the upgrade",
       [](const tools::HttpPeerRequest&, const auto& exchange) { exchange->respond(404, "no"); },
       "所有设备地址均不可达：127.0.0.1（WebSocket 握手失败：对方未接受 WebSocket 连接请求）"},
      {"closes before its answer", [](const tools::HttpPeerRequest&, const auto& exchange) { exchange->hangUp(); },
       "所有设备地址均不可达：127.0.0.1（HTTP 握手失败：连接被对方关闭）"},
  };
  for (Case& c : cases) {
    // A new peer for each row starts its connection count at zero, which the check against
    // maxAttempts depends on.
    PeerOnPort server(QHostAddress::LocalHost);
    ASSERT_TRUE(server.listening);
    server.peer.setHandler(c.handler);
    useControlPort(server.peer.port());
    EXPECT_TEXT(outcome([&] { return service.probeArmOnCandidates({"127.0.0.1"}, kSimId, std::nullopt); }), c.result)
        << c.name;
    // Shows that these failures are retried: each attempt opened a connection of its own before
    // the address was given up.
    EXPECT_EQ(server.peer.acceptedConnections(), ManualRobotDiscoveryService::maxAttempts) << c.name;
    expectClosed(server.peer);
  }
}

TEST_F(ManualRobotDiscoveryPeerTest, ClosedPort) {
  quint16 port = 0;
  {
    // Takes a free port and releases it at the end of the block, which yields a port number that
    // nothing listens on.
    PeerOnPort gone(QHostAddress::LocalHost);
    ASSERT_TRUE(gone.listening);
    port = gone.peer.port();
  }
  useControlPort(port);
  // The candidate is padded, yet the message names the trimmed address.
  EXPECT_TEXT(outcome([&] { return service.probeArmOnCandidates({" 127.0.0.1 "}, std::nullopt, std::nullopt); }),
            "所有设备地址均不可达：127.0.0.1（网络连接失败：连接被拒绝，对方端口未开放）");
}

// Two different empty cases: a list without entries gives the unreachable text with no address
// after it, while a list whose entries are all unusable asks for a valid IP.
TEST_F(ManualRobotDiscoveryPeerTest, EmptyAndInvalidCandidateLists) {
  useControlPort(9);
  EXPECT_TEXT(outcome([&] { return service.probeArmOnCandidates({}, std::nullopt, std::nullopt); }), "所有设备地址均不可达");
  EXPECT_TEXT(outcome([&] { return service.probeArmOnCandidates({"未知IP", " "}, std::nullopt, std::nullopt); }),
            "请输入有效的设备 IP");
}

// A simulated controller on 127.0.0.1 and a silent peer on ::1, both on the controller port.
class CandidateOrderTest : public ManualRobotDiscoveryPeerTest, public testing_support::SimArms {
 protected:
  // One control port applies to all candidates, so the silent peer has to take the simulator's
  // port number on ::1. The simulator therefore starts first.
  void SetUp() override {
    QString error;
    ASSERT_TRUE(start({.armCount = 1, .startRuntimes = false}, &error)) << error.toStdString();
    useControlPort(sim->controlPort());
    silent = std::make_unique<PeerOnPort>(QHostAddress::LocalHostIPv6, sim->controlPort());
    // A skip in SetUp leaves out the test body, but TearDown still runs.
    if (!silent->listening) GTEST_SKIP() << "no IPv6 loopback";
    silent->peer.setHandler([](const tools::HttpPeerRequest&, const auto&) {});
  }
  void TearDown() override {
    // The peer is null if SetUp stopped before creating it.
    if (silent) expectClosed(silent->peer);
    EXPECT_TRUE(waitUntil([&] { return sim->controlConnectionCount() == 0; }));
  }
  std::unique_ptr<PeerOnPort> silent;
};

TEST_F(CandidateOrderTest, TwoTimeOutsInCandidateOrder) {
  sim->dropReplies("list_arms", -1);
  EXPECT_TEXT(outcome([&] { return service.probeArmOnCandidates({"::1", "127.0.0.1"}, kSimId, std::nullopt); }),
            "所有设备地址均不可达：::1（连接超时）；127.0.0.1（未收到设备响应，请确认 IP 和机械臂网络状态）");
  EXPECT_EQ(silent->peer.acceptedConnections(), 2);
}

TEST_F(CandidateOrderTest, RefusalThenTimeOutReportsOnlyTheTimeOut) {
  EXPECT_TEXT(outcome([&] { return service.probeArmOnCandidates({"127.0.0.1", "::1"}, kOtherId, std::nullopt); }),
            "所有设备地址均不可达：::1（连接超时）");
}

// The same two candidates the other way round: the walk now ends on the refusal, whose text is
// reported as it stands, without the earlier time-out.
TEST_F(CandidateOrderTest, TimeOutThenRefusalReportsTheRefusal) {
  EXPECT_TEXT(outcome([&] { return service.probeArmOnCandidates({"::1", "127.0.0.1"}, kOtherId, std::nullopt); }),
            "设备身份不匹配：期望 " + kOtherId + "，实际 " + kSimId);
}

TEST_F(CandidateOrderTest, FirstSuccessEndsTheWalk) {
  EXPECT_TEXT(outcome([&] { return service.probeArmOnCandidates({"::1", "127.0.0.1", "::1"}, kSimId, serial(0)); }),
            "127.0.0.1|" + serial(0) + "|" + kSimId + "|3.4.0-sim|" +
                QString::fromStdString(sim->arm(0).spec().displayName));
  EXPECT_EQ(silent->peer.acceptedConnections(), 2);  // the repeat of ::1 was never tried
}

}  // namespace
}  // namespace core
