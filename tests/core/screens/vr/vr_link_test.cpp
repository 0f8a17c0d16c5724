// The VR page's link side: ownership and resets, binding, the beacon, the headset's frames and
// the joint frames, replacement and silence; the headset peer joins over real sockets on loopback.

#include "core/providers/arm_state_providers.h"
#include "tests/core/screens/vr/vr_link_fixture.h"
#include "tools/vr_headset/vr_headset_commands.h"

#include <QTcpServer>

namespace {

using namespace std::chrono_literals;
using vr_test::VrLinkFixture;
using vr_test::waitUntil;
using Json = vr_headset::Json;

const QString kLeft = QStringLiteral("left");
const QString kRight = QStringLiteral("right");
// The toolkit's messages while it lives (handed on to the handler installed before).
class ToolkitMessages {
 public:
  // The sink is set before the handler goes in, so a message arriving at once already has a list
  // to land in. The pointers are static because one list serves the whole process, so two of these
  // objects must not live at the same time.
  ToolkitMessages() {
    sink() = &messages_;
    // The handler is a plain function pointer, so the lambda may not capture and reaches its state
    // through the two static accessors. Its null check on the former handler covers a message that
    // comes after the installation but before the assignment.
    previous() = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
      if (sink() != nullptr) sink()->append(text);
      if (previous() != nullptr) previous()(type, context, text);
    });
  }
  ~ToolkitMessages() {
    // The former handler goes back before the list is let go, so later messages no longer pass
    // through the lambda when `messages_` is destroyed.
    qInstallMessageHandler(previous());
    sink() = nullptr;
  }
  // Joins the messages that contain `part`. No match gives an empty string, so a test can compare
  // with "" and a failure prints the offending messages.
  QString containing(const QString& part) const { return messages_.filter(part).join(u'|'); }

 private:
  // Returning a reference to the pointer lets the constructor and destructor assign through the
  // call, with no static member to define outside the class.
  static QStringList*& sink() {
    static QStringList* list = nullptr;
    return list;
  }
  static QtMessageHandler& previous() {
    static QtMessageHandler handler = nullptr;
    return handler;
  }
  QStringList messages_;
};

// One pose does for the hand and the arm values alike, because the reset checks look at whether a
// value is present and not at its numbers.
const Json kPose = Json{{"x", 0.1}, {"y", 0.2}, {"z", 0.3}, {"qw", 1.0}, {"qx", 0.0}, {"qy", 0.0}, {"qz", 0.0}};

// Writes the shared values directly, past the page, and checks what the page's reset makes of
// them. `expectReset` must follow a `dirtyEverything`: it also expects some values to be still
// set, which would fail on a fresh container.
class VrLinkTest : public VrLinkFixture {
 protected:
  // Every VR value away from its default.
  void dirtyEverything() {
    write(core::vrGlobalEnabledProvider, true);
    write(core::vrClientConnectedProvider, true);
    write(core::vrServerRunningProvider, true);
    write(core::vrDynamicModeActivatedBySlotProvider, core::OrderedMap<core::ArmSlot, bool>().with(core::ArmSlot::left, true));
    write(core::vrActiveControllerProvider, kLeft);
    write(core::vrLastReceivedTimeProvider, std::optional<QDateTime>(QDateTime::fromSecsSinceEpoch(1700000000)));
    for (const QString& side : {kLeft, kRight}) {
      write(core::vrIsFollowingProvider(side), true);
      write(core::vrTriggerHoldProvider(side), true);
      write(core::vrZeroHandPoseProvider(side), std::optional<Json>(kPose));
      write(core::vrZeroEefPoseProvider(side), std::optional<Json>(kPose));
      write(core::vrLastSentPoseProvider(side), std::optional<Json>(kPose));
      write(core::vrCurrentHandPoseProvider(side), std::optional<Json>(kPose));
    }
  }
  void expectReset(const char* when) {
    EXPECT_FALSE(read(core::vrGlobalEnabledProvider)) << when;
    EXPECT_FALSE(read(core::vrClientConnectedProvider)) << when;
    EXPECT_FALSE(read(core::vrServerRunningProvider)) << when;
    EXPECT_TRUE(read(core::vrDynamicModeActivatedBySlotProvider).empty()) << when;
    for (const QString& side : {kLeft, kRight}) {
      EXPECT_FALSE(read(core::vrIsFollowingProvider(side))) << when;
      EXPECT_FALSE(read(core::vrTriggerHoldProvider(side))) << when;
      EXPECT_FALSE(read(core::vrZeroHandPoseProvider(side))) << when;
      EXPECT_FALSE(read(core::vrZeroEefPoseProvider(side))) << when;
      EXPECT_FALSE(read(core::vrLastSentPoseProvider(side))) << when;
      // Left as they were.
      EXPECT_TRUE(read(core::vrCurrentHandPoseProvider(side))) << when;
    }
    // The active controller, the last received time and the current hand poses outlive a reset.
    // Clearing them along with the rest would fail here.
    EXPECT_EQ(read(core::vrActiveControllerProvider), kLeft) << when;
    EXPECT_TRUE(read(core::vrLastReceivedTimeProvider)) << when;
  }
};

// Covers both resets. On opening, the values are clean as soon as `open` returns; on leaving, the
// reset is posted, so the old values can still be read until the event loop runs.
TEST_F(VrLinkTest, OpeningResetsTheStateAndLeavingResetsItRightAfterDispose) {
  dirtyEverything();
  network->listingGate = std::make_shared<platform::SharedResult<void>>();  // the server waits for the address
  VRTeleoperationScreen* page = open();
  expectReset("after opening");
  network->listingGate->complete();
  const core::VRTeleoperationScreenState* owner = &page->state();
  EXPECT_EQ(read(core::vrPageOwnershipProvider)->owner, owner);
  ASSERT_TRUE(waitUntil([&] { return read(core::vrServerRunningProvider); }));

  // Everything is made dirty again because the opening reset and the running server have changed
  // the values since, and the second check needs each one set.
  dirtyEverything();
  // A call queued before the page goes runs after the page reset, which is posted ahead of it.
  std::optional<bool> enabledSeenByQueuedCall;
  // Qt runs posted events of equal priority in the order they were posted. This call is posted
  // before the page goes, so seeing `false` in it shows that the reset really overtook it.
  QMetaObject::invokeMethod(
      qApp, [&] { enabledSeenByQueuedCall = read(core::vrGlobalEnabledProvider); }, Qt::QueuedConnection);
  pages.clear();
  // No events may run between `clear` and this line; a wait placed here would let the reset
  // through and make the check fail.
  EXPECT_TRUE(read(core::vrGlobalEnabledProvider)) << "the reset runs after dispose has returned";
  ASSERT_TRUE(waitUntil([&] { return enabledSeenByQueuedCall.has_value(); }));
  EXPECT_FALSE(*enabledSeenByQueuedCall);
  expectReset("after leaving");
  EXPECT_EQ(read(core::vrPageOwnershipProvider)->owner, nullptr);
}

TEST_F(VrLinkTest, ASecondPageTakesOwnershipAndTheFirstOnesLateBindChangesNothing) {
  auto gate1 = std::make_shared<platform::SharedResult<void>>();
  auto gate2 = std::make_shared<platform::SharedResult<void>>();
  // Replaces the page's bind with a coroutine that stops at a gate before it listens. The
  // coroutine reads `gate` from the closure itself, so the function stored in `bindServer` must
  // live until the gate has opened and the bind has resumed.
  auto gatedBind = [](std::shared_ptr<platform::SharedResult<void>> gate) {
    return [gate](QHostAddress address, quint16 port) -> QCoro::Task<std::unique_ptr<core::VrWebSocketServer>> {
      co_await gate->wait();
      auto server = std::make_unique<core::VrWebSocketServer>();
      QString error;
      if (!server->listen(address, port, &error)) throw core::VrNetworkError(error);
      co_return server;
    };
  };
  // Each page's bind waits at its own gate (the listing holds the set-up until the gate is in place).
  network->listingGate = std::make_shared<platform::SharedResult<void>>();
  VRTeleoperationScreen* first = open(std::nullopt, [&](auto& state) { state.bindServer = gatedBind(gate1); });
  network->listingGate->complete();
  ASSERT_TRUE(waitUntil([&] { return !first->state().isLoadingIp(); }));
  // The second page needs a new listing gate: the first one is already completed and would hold
  // nothing back. `interfaces` takes its own copy of the pointer, so swapping it does not disturb
  // a listing under way.
  network->listingGate = std::make_shared<platform::SharedResult<void>>();
  VRTeleoperationScreen* second = open(std::nullopt, [&](auto& state) { state.bindServer = gatedBind(gate2); });
  network->listingGate->complete();
  ASSERT_TRUE(waitUntil([&] { return !second->state().isLoadingIp(); }));
  EXPECT_EQ(read(core::vrPageOwnershipProvider)->owner, &second->state());
  // Opening the second page is enough to make the first inactive, while both binds are still
  // waiting. That makes the first page's bind a late one when its gate opens.
  EXPECT_FALSE(first->state()._isActive());

  gate1->complete();
  ASSERT_TRUE(waitUntil([&] { return gate1->isCompleted(); }));
  // The next checks expect nothing to happen, so there is no condition to wait for. The events run
  // for a while to give a wrongly kept server or a beacon time to show.
  testing_support::spinFor(50ms);
  EXPECT_FALSE(first->state().hasServer()) << "the late server is closed at once";
  EXPECT_FALSE(read(core::vrServerRunningProvider));
  EXPECT_EQ(network->binds, 0) << "no beacon from the stale page";
  gate2->complete();
  ASSERT_TRUE(waitUntil([&] { return second->state().hasServer(); }));
  EXPECT_TRUE(read(core::vrServerRunningProvider));

  // The first page's later reset (when it goes) changes nothing either.
  pages.erase(pages.begin());
  // Lets what the destroyed first page posted run. A reset that ignored ownership would switch off
  // the running flag, which by now belongs to the second page.
  QCoreApplication::processEvents();
  EXPECT_TRUE(read(core::vrServerRunningProvider));
  EXPECT_EQ(read(core::vrPageOwnershipProvider)->owner, &second->state());
}

TEST_F(VrLinkTest, AStalePagesUpgradeAndStopAreDroppedAndItsPortAnswers400) {
  VRTeleoperationScreen* first = openServing();
  auto release = std::make_shared<platform::SharedResult<void>>();
  int stops = 0;
  // Holds the first page's stop open until the test completes `release`. That gives the second
  // page a moment to take over while headset `b` is upgraded but not yet greeted.
  first->state().releaseArms = [&, release](bool) -> QCoro::Task<void> {
    ++stops;
    co_await release->wait();
  };
  auto a = join(first);
  auto b = std::make_unique<vr_headset::VrHeadset>();
  b->connectTo(url(first));
  ASSERT_TRUE(waitUntil([&] { return stops == 1; })) << "the replacement waits for the stop";
  open();  // a second page takes the link while the stop runs
  release->complete();
  ASSERT_TRUE(waitUntil([&] { return b->isClosed(); })) << "the upgraded socket of the stale page is closed";
  EXPECT_FALSE(b->welcome());
  EXPECT_FALSE(read(core::vrClientConnectedProvider));

  // The stale page still listens on its port, so a connection gets an HTTP answer instead of a
  // refused one. The URL names `first` explicitly, as the default would be the newest page.
  vr_headset::VrHeadset c;
  c.connectTo(url(first));
  ASSERT_TRUE(waitUntil([&] { return c.httpStatus().has_value(); }));
  EXPECT_EQ(*c.httpStatus(), 400);
}

// The blocker holds the port throughout, so the attempts fail at 0, 2, 4, 6 and 8 s on the manual
// clock. The number of log entries serves as the count of attempts made.
TEST_F(VrLinkTest, APortTakenForAllFiveAttemptsGivesUpWithAToast) {
  QTcpServer blocker;
  ASSERT_TRUE(blocker.listen(QHostAddress::LocalHost, 0));
  core::VrLinkOptions taken = options();
  taken.port = blocker.serverPort();
  open(taken);
  ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("VR 服务启动失败")).size() == 1; }));
  // Each round stops 1 ms short of the pause and then crosses it. For attempt 2 the log still has
  // one entry after 1999 ms and gets its second after 2000 ms, so a shorter or longer pause fails.
  for (int attempt = 2; attempt <= 5; ++attempt) {
    advance(1999ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(logged(QStringLiteral("VR 服务启动失败")).size(), static_cast<std::size_t>(attempt - 1)) << "paused 2 s";
    advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("VR 服务启动失败")).size() == static_cast<std::size_t>(attempt); }));
  }
  EXPECT_EQ(toast(), QStringLiteral("WebSocket 服务器启动失败，已重试 5 次"));
  EXPECT_EQ(logged(QStringLiteral("VR 服务启动失败")).front().category, QStringLiteral("vr"));
  // Ten more seconds would hold several further pauses, so a sixth attempt would show up as a
  // sixth entry.
  advance(10s);
  EXPECT_EQ(logged(QStringLiteral("VR 服务启动失败")).size(), 5u);
  EXPECT_FALSE(state().hasServer());
  EXPECT_FALSE(read(core::vrServerRunningProvider));
}

// The attempts fall at 0, 2 and 4 s. The port is freed only after the second failure is logged, so
// the third attempt is the first that can succeed, and it must get the very port that was asked
// for.
TEST_F(VrLinkTest, APortFreedAfterTheSecondAttemptIsTakenOnTheThird) {
  auto blocker = std::make_unique<QTcpServer>();
  ASSERT_TRUE(blocker->listen(QHostAddress::LocalHost, 0));
  core::VrLinkOptions taken = options();
  taken.port = blocker->serverPort();
  open(taken);
  advance(2s);
  ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("VR 服务启动失败")).size() == 2; }));
  blocker.reset();
  advance(2s);
  ASSERT_TRUE(waitUntil([&] { return state().hasServer(); }));
  EXPECT_EQ(state().port(), taken.port);
  EXPECT_TRUE(read(core::vrServerRunningProvider));
  EXPECT_EQ(toast(), QStringLiteral("WebSocket 服务器启动成功 (端口 %1)").arg(taken.port));
  auto headset = join();
  EXPECT_TRUE(headset->isOpen());
}

TEST_F(VrLinkTest, LeavingDuringThePauseEndsTheBindLoop) {
  auto blocker = std::make_unique<QTcpServer>();
  ASSERT_TRUE(blocker->listen(QHostAddress::LocalHost, 0));
  core::VrLinkOptions taken = options();
  taken.port = blocker->serverPort();
  open(taken);
  ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("VR 服务启动失败")).size() == 1; }));
  // A weak pointer watches the state without keeping it alive. It expires only when the page and a
  // bind loop still holding the state have both let go.
  std::weak_ptr<core::VRTeleoperationScreenState> weak = pages.back()->sharedState();
  // The port is freed before the page goes, so a loop that went on by mistake would succeed in
  // binding and be caught by the probe below.
  blocker.reset();
  pages.clear();
  // The clock is not moved before this wait, so leaving the page has to wake the pause itself; a
  // loop that slept out its 2 s would keep the state alive and time out here.
  ASSERT_TRUE(waitUntil([&] { return weak.expired(); })) << "the bind loop resumed and ended";
  advance(10s);
  EXPECT_EQ(logged(QStringLiteral("VR 服务启动失败")).size(), 1u);
  QTcpServer probe;
  EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, taken.port)) << "nothing was bound after the page went";
  // With the page gone, no timer may be left on the manual clock, neither the bind pause nor a
  // periodic one.
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

// Each round sends to two broadcast addresses, and one that fails must not keep the other from
// getting its datagram. The recorded sends count the successes alone, so a round adds one while
// the failure lasts and two afterwards.
TEST_F(VrLinkTest, BeaconGoesToEachDestinationOnItsOwnAndLogsAFailureOnce) {
  network->failing.insert(QStringLiteral("255.255.255.255"));
  openServing();
  const QByteArray payload =
      QStringLiteral(R"({"type":"kestrix-vr-discovery","ip":"192.168.31.7","port":%1})").arg(state().port()).toUtf8();
  // The first beacon goes out without the clock having moved: one datagram is recorded and the
  // failed send left none.
  ASSERT_EQ(network->sent.size(), 1u);
  EXPECT_TRUE(network->broadcastEnabled);
  EXPECT_EQ(network->sent[0].payload, payload);
  EXPECT_EQ(network->sent[0].address, QHostAddress(QStringLiteral("192.168.31.255")));
  EXPECT_EQ(network->sent[0].port, 8898);
  const QString failure = QStringLiteral("VR 自动发现广播发送失败");
  ASSERT_EQ(logged(failure).size(), 1u);
  EXPECT_EQ(logged(failure)[0].category, QStringLiteral("vr"));
  EXPECT_NE(toast(), QStringLiteral("UDP 自动发现广播失败: Network is unreachable")) << "one destination works";

  advance(3s);
  // One send at the start and one in each of three rounds make four. At 4 s both destinations work
  // and add two, which makes six, with the formerly failing address at index 4 because it is tried
  // first.
  EXPECT_EQ(network->sent.size(), 4u) << "once a second, the timer still running";
  EXPECT_EQ(logged(failure).size(), 1u) << "logged once until it works again";
  network->failing.clear();
  advance(1s);
  EXPECT_EQ(network->sent.size(), 6u);
  EXPECT_EQ(network->sent[4].address, QHostAddress(QStringLiteral("255.255.255.255")));
  network->failing.insert(QStringLiteral("255.255.255.255"));
  advance(1s);
  // A success re-arms the log entry. Without that, a network that comes and goes would be reported
  // for its first failure alone.
  EXPECT_EQ(logged(failure).size(), 2u) << "a new failure after a success is logged again";
}

// With only a loopback interface the page has no address to announce, yet it still serves and
// greets. The discovery socket is bound even so, since `openServing` waits for a bind.
TEST_F(VrLinkTest, WithoutAnAddressTheWelcomeSaysUnknownAndNoBeaconIsSent) {
  network->list = {core::VrNetworkInterface{QStringLiteral("lo"), {QHostAddress(QStringLiteral("127.0.0.1"))}}};
  openServing();
  EXPECT_EQ(state().localIp(), std::nullopt);
  auto headset = join();
  EXPECT_EQ(*headset->welcome(), (Json{{"type", "welcome"}, {"message", "Tessel VR WebSocket 已连接"}, {"server_ip", "未知"}}));
  advance(3s);
  EXPECT_TRUE(network->sent.empty());
  EXPECT_TRUE(headset->protocolErrors().isEmpty()) << headset->protocolErrors().join(QStringLiteral("; ")).toStdString();
}

TEST_F(VrLinkTest, WelcomeNamesTheAddressAndPingsAreAnsweredAsText) {
  openServing();
  auto headset = join();
  EXPECT_EQ(*headset->welcome(),
            (Json{{"type", "welcome"}, {"message", "Tessel VR WebSocket 已连接"}, {"server_ip", "192.168.31.7"}}));
  EXPECT_TRUE(read(core::vrClientConnectedProvider));
  headset->sendPing(false);
  headset->sendPing(true);
  headset->sendText(QStringLiteral(R"({"type":"ping","extra":[1]})"));
  headset->sendText(QStringLiteral(R"({"type":"pong"})"));
  headset->sendText(QStringLiteral("not json"));
  // Five messages bring three answers: the two plain pings and the one with an extra key. A "pong"
  // and text that is not JSON get none and do not end the link.
  ASSERT_TRUE(waitUntil([&] { return headset->pongs().size() == 3; }));
  for (const vr_headset::Pong& pong : headset->pongs()) {
    // The timestamp is in milliseconds of wall time: the fixture's clock starts at
    // 1700000000000000 µs, which gives 1700000000000.
    EXPECT_EQ(pong.message, (Json{{"type", "pong"}, {"timestamp", 1700000000000}}));
  }
  EXPECT_TRUE(headset->protocolErrors().isEmpty()) << headset->protocolErrors().join(QStringLiteral("; ")).toStdString();
}

TEST_F(VrLinkTest, HandFramesReachTheRecorderInSeqOrder) {
  openServing();
  std::vector<Json> hands;
  state().onHandData = [&](const Json& hand) { hands.push_back(hand); };
  auto headset = join();
  headset->sendRight = false;
  // Only a "seq" above the last accepted one passes. Of 0, 0, 5, 3, 6 the second 0 and the 3 are
  // dropped; gaps are allowed. The position repeats the number, so the results show which frames
  // came through.
  for (std::int64_t seq : {0, 0, 5, 3, 6}) {
    headset->left().posX = static_cast<double>(seq);
    headset->nextSeq = seq;
    headset->sendHands();
  }
  // These two have rising numbers but a wrong type, a float "seq" and a text "ts". They are
  // dropped without using up their "seq", which is why `lastSeq` still is 6 at the end.
  headset->sendJsonFrame(Json{{"seq", 7.0}, {"ts", 1}, {"lefthand", Json::object()}});
  headset->sendJsonFrame(Json{{"seq", 8}, {"ts", "x"}, {"lefthand", Json::object()}});
  // The ping works as a barrier: messages on one connection are handled in order, so its pong
  // shows that the frames before it have been dealt with, including those that were dropped.
  headset->sendPing(false);
  ASSERT_TRUE(waitUntil([&] { return headset->pongs().size() == 1; }));
  ASSERT_EQ(hands.size(), 3u);
  EXPECT_EQ(hands[0]["x"], 0.0);
  EXPECT_EQ(hands[1]["x"], 5.0);
  EXPECT_EQ(hands[2]["x"], 6.0);
  EXPECT_EQ(hands[2]["side"], "left");
  EXPECT_EQ(state().lastSeq(), 6);
}

// The limit is 1,048,576 and counts bytes, not characters: 349,525 three-byte characters are
// 1,048,575 bytes and pass, while 600,000 of them are 1,800,000 bytes and close the link.
TEST_F(VrLinkTest, FramesAtTheLimitAreTakenAndOneByteMoreClosesWith1009) {
  openServing();
  struct Row {
    const char* name;
    std::function<void(vr_headset::VrHeadset&)> send;
    bool closes;
  };
  const std::vector<Row> rows = {
      {"1,048,576 ASCII characters", [](auto& h) { h.sendTextBytes(QByteArray(1048576, 'a')); }, false},
      {"1,048,577 ASCII characters", [](auto& h) { h.sendTextBytes(QByteArray(1048577, 'a')); }, true},
      {"600,000 three-byte characters", [](auto& h) { h.sendTextBytes(QStringLiteral("你").toUtf8().repeated(600000)); }, true},
      {"349,525 three-byte characters", [](auto& h) { h.sendTextBytes(QStringLiteral("你").toUtf8().repeated(349525)); }, false},
      {"1,048,576 bytes", [](auto& h) { h.sendBinary(QByteArray(1048576, '\0')); }, false},
      {"1,048,577 bytes", [](auto& h) { h.sendBinary(QByteArray(1048577, '\0')); }, true},
  };
  for (const Row& row : rows) {
    auto headset = join();
    row.send(*headset);
    // The ping tells the outcomes apart: a pong means the frame was taken, and no pong with code
    // 1009 means the link ended at the frame.
    headset->sendPing(false);
    if (row.closes) {
      ASSERT_TRUE(waitUntil([&] { return headset->isClosed(); }, 15s)) << row.name;
      EXPECT_EQ(headset->closeCode(), 1009) << row.name;
      EXPECT_EQ(headset->closeReason(), QStringLiteral("message too large")) << row.name;
      EXPECT_TRUE(headset->pongs().empty()) << row.name;
      // Waits until the page has let go of this client, so the next row's headset joins as a new
      // one and not as a replacement.
      ASSERT_TRUE(waitUntil([&] { return !read(core::vrClientConnectedProvider); })) << row.name;
    } else {
      ASSERT_TRUE(waitUntil([&] { return headset->pongs().size() == 1; }, 15s)) << row.name;
      EXPECT_TRUE(headset->isOpen()) << row.name;
    }
  }
}

TEST_F(VrLinkTest, BombsAndBadBytesAreDroppedAndTheLinkStays) {
  openServing();
  std::vector<Json> hands;
  state().onHandData = [&](const Json& hand) { hands.push_back(hand); };
  auto headset = join();
  for (const char* bytes : {"dd ff ff ff ff", "df ff ff ff ff", "db ff ff ff ff", "c1", "ff fe fd"}) {
    headset->sendBinary(*vr_headset::bytesFromHex(QString::fromLatin1(bytes)));
  }
  // Both frames are exactly at the size limit, so they are not refused for their length and their
  // content has to be dealt with.
  headset->sendBinary(QByteArray(1048576, '\x91'));
  headset->sendBinary(QByteArray(1048576, '\xdf'));
  headset->sendHands();
  headset->sendPing(true);
  ASSERT_TRUE(waitUntil([&] { return headset->pongs().size() == 1; }, 15s));
  // Both hands are sent by default, so one good frame gives two entries; more would mean that a
  // bad frame had been taken for hands.
  EXPECT_EQ(hands.size(), 2u) << "the good frame after the bombs";
  EXPECT_TRUE(headset->isOpen());
}

TEST_F(VrLinkTest, ANewHeadsetReplacesTheOldOneAfterTheStopAndANewerUpgradeWins) {
  openServing();
  auto release = std::make_shared<platform::SharedResult<void>>();
  std::vector<bool> stops;
  // Records the argument of each stop and keeps the stop running until `release`, so the order of
  // events during a replacement can be checked step by step.
  state().releaseArms = [&, release](bool warn) -> QCoro::Task<void> {
    stops.push_back(warn);
    co_await release->wait();
  };
  std::vector<Json> hands;
  state().onHandData = [&](const Json& hand) { hands.push_back(hand); };
  auto a = join();
  write(core::vrGlobalEnabledProvider, true);
  auto b = std::make_unique<vr_headset::VrHeadset>();
  b->connectTo(url());
  ASSERT_TRUE(waitUntil([&] { return stops.size() == 1; }));
  EXPECT_EQ(stops[0], true) << "the replacement's stop may warn";
  EXPECT_FALSE(read(core::vrGlobalEnabledProvider)) << "VR is switched off at once";
  ASSERT_TRUE(waitUntil([&] { return a->isClosed(); })) << "the old headset is closed at once";
  EXPECT_EQ(a->closeCode(), 1000);
  a->sendHands();  // ignored: no longer the client
  EXPECT_FALSE(b->welcome()) << "the new one waits for the stop";

  // A newer headset during that stop wins; the one waiting for the stop is closed.
  auto c = std::make_unique<vr_headset::VrHeadset>();
  c->connectTo(url());
  // The newest headset is greeted while the earlier stop still waits, because `release` is
  // completed only afterwards. Headset `b`, whose turn would come after that stop, must then find
  // itself overtaken.
  ASSERT_TRUE(waitUntil([&] { return c->welcome().has_value(); }));
  release->complete();
  ASSERT_TRUE(waitUntil([&] { return b->isClosed(); }));
  EXPECT_FALSE(b->welcome());
  EXPECT_TRUE(c->isOpen());
  c->sendHands();
  c->sendPing(false);
  ASSERT_TRUE(waitUntil([&] { return c->pongs().size() == 1; }));
  // The two entries are the left and right hand of `c`. The frame `a` sent after being replaced
  // would have made it four.
  EXPECT_EQ(hands.size(), 2u) << "only the newest headset's hands";
  EXPECT_TRUE(read(core::vrClientConnectedProvider));
}

// Silence is looked at every 10 s, not timed to the moment, so the drop comes at the first tick
// past the limit. Here 25 s of silence is still accepted and 35 s is not.
TEST_F(VrLinkTest, ASilentHeadsetIsDroppedAfter26To36Seconds) {
  openServing();
  auto headset = join();
  write(core::vrGlobalEnabledProvider, true);
  advance(15s);
  headset->sendPing(false);  // a sign of life at 15 s
  ASSERT_TRUE(waitUntil([&] { return headset->pongs().size() == 1; }));
  // Adds one hour in microseconds. If silence were measured by wall time, the next tick would see
  // an hour of it and drop the headset.
  clock.setWallMicros(clock.wallMicros() + 3600000000ll);  // a wall clock jump is no silence
  advance(25s);  // ticks at 20, 30 and 40 s: silent 5, 15 and 25 s
  testing_support::spinFor(50ms);
  EXPECT_TRUE(headset->isOpen());
  EXPECT_TRUE(read(core::vrClientConnectedProvider));
  advance(10s);  // tick at 50 s: silent 35 s
  ASSERT_TRUE(waitUntil([&] { return headset->isClosed(); }));
  EXPECT_EQ(headset->closeCode(), 1000) << "closed with a close frame, not cut";
  EXPECT_FALSE(read(core::vrClientConnectedProvider));
  EXPECT_FALSE(read(core::vrGlobalEnabledProvider));
  EXPECT_TRUE(state().hasServer()) << "the server takes the next headset";
  auto next = join();
  EXPECT_TRUE(next->isOpen());
}

TEST_F(VrLinkTest, AClosedOrDroppedHeadsetEndsTheClient) {
  // The page's close of a connection that already failed wrote a close frame after the socket's
  // descriptor was gone, and the toolkit warned on the console.
  const ToolkitMessages messages;
  openServing();
  // The first pass closes with a close frame, the second cuts the TCP connection. Both must end in
  // the same state, and the second join also shows that the server still takes headsets after the
  // first.
  for (bool drop : {false, true}) {
    auto headset = join();
    ASSERT_TRUE(read(core::vrClientConnectedProvider));
    write(core::vrGlobalEnabledProvider, true);
    if (drop) {
      headset->dropTcp();
    } else {
      headset->closeWith(4000, QStringLiteral("bye"));
    }
    ASSERT_TRUE(waitUntil([&] { return !read(core::vrClientConnectedProvider); })) << drop;
    EXPECT_FALSE(read(core::vrGlobalEnabledProvider)) << drop;
    EXPECT_FALSE(state().hasClient()) << drop;
  }
  EXPECT_EQ(messages.containing(QStringLiteral("QSocketNotifier")).toStdString(), "");
}

core::ArmConnection armAt(core::ArmSlot slot) {
  core::ArmConnection connection;
  connection.slot = slot;
  connection.serial = slot == core::ArmSlot::left ? QStringLiteral("L1") : QStringLiteral("R1");
  return connection;
}

core::JointStates jointsFrom(double base) {
  core::JointStates states;
  for (int joint = 1; joint <= 6; ++joint) states[joint] = core::MotorState{base + 0.1 * joint, 0, 0, true, 0};
  return states;
}

// A tick comes every 100 ms and raises the number even when there is no arm to show. Three empty
// ticks are followed by a frame numbered 4, stamped 0.4 s after the clock's start.
TEST_F(VrLinkTest, JointFramesShowTheDisplayArmAndCountSilentTicks) {
  openServing();
  write(core::activeArmSlotProvider, core::ArmSlot::left);
  auto headset = join();
  advance(300ms);  // three ticks without an arm: nothing sent
  testing_support::spinFor(50ms);
  EXPECT_TRUE(headset->jointFrames().empty());

  // Only the right arm connected, the left one active: the right arm is shown.
  write(core::connectedArmsProvider, core::BySlot<core::ArmConnection>().with(core::ArmSlot::right, armAt(core::ArmSlot::right)));
  container.notifier(core::jointStatesBySlotProvider)->updateAll(core::ArmSlot::right, jointsFrom(1.0));
  advance(100ms);
  ASSERT_TRUE(waitUntil([&] { return headset->jointFrames().size() == 1; }));
  const vr_headset::ReceivedJointFrame& first = headset->jointFrames()[0];
  EXPECT_EQ(first.frame.seq, 4u) << "the silent ticks are counted";
  EXPECT_EQ(first.frame.ts, 1700000000.4);
  EXPECT_NEAR(first.frame.joints[0], 1.1, 1e-12);
  EXPECT_NEAR(first.frame.joints[5], 1.6, 1e-12);
  advance(200ms);
  ASSERT_TRUE(waitUntil([&] { return headset->jointFrames().size() == 3; }));
  EXPECT_EQ(headset->jointFrames()[2].frame.seq, 6u);
  EXPECT_TRUE(headset->protocolErrors().isEmpty()) << headset->protocolErrors().join(QStringLiteral("; ")).toStdString();

  // A new headset starts at 1 again.
  headset->closeWith(1000);
  ASSERT_TRUE(waitUntil([&] { return !state().hasClient(); }));
  auto next = join();
  advance(100ms);
  ASSERT_TRUE(waitUntil([&] { return next->jointFrames().size() == 1; }));
  // The count belongs to the connection and not to the page: it had reached 6 with the headset
  // before.
  EXPECT_EQ(next->jointFrames()[0].frame.seq, 1u);
}

TEST_F(VrLinkTest, APlainRequestGets400AndABrowserOriginIsRefused) {
  openServing();
  struct Row {
    const char* name;
    QString path;
    std::optional<QByteArray> origin;  // none: a plain GET
    std::optional<int> status;         // none: upgraded
  };
  // The row that is upgraded stands last. An earlier one could leave the connected flag set while
  // the refused rows expect it to be off. The https row shows that even an origin on the loopback
  // address is refused.
  const std::vector<Row> rows = {
      {"GET /", QStringLiteral("/"), std::nullopt, 400},
      {"GET any path", QStringLiteral("/index.html"), std::nullopt, 400},
      {"http origin", QStringLiteral("/"), QByteArray("http://evil.example"), 403},
      {"https origin", QStringLiteral("/"), QByteArray("https://127.0.0.1:3000"), 403},
      {"opaque origin", QStringLiteral("/"), QByteArray("null"), 403},
      {"native client, any path", QStringLiteral("/quest/link"), QByteArray(), std::nullopt},
  };
  for (const Row& row : rows) {
    vr_headset::VrHeadset headset;
    if (row.origin) {
      headset.connectTo(url(nullptr, row.path), *row.origin);
    } else {
      headset.plainGet(url(nullptr, row.path));
    }
    ASSERT_TRUE(waitUntil([&] { return headset.httpStatus().has_value() || headset.welcome().has_value(); })) << row.name;
    // Comparing the optionals covers both outcomes: a refused row needs exactly its status, and
    // the upgraded one must have none, so a greeting where a refusal is due fails as well.
    EXPECT_EQ(headset.httpStatus(), row.status) << row.name;
    if (row.status) {
      ASSERT_TRUE(waitUntil([&] { return headset.isClosed(); })) << row.name;
      EXPECT_FALSE(read(core::vrClientConnectedProvider)) << row.name;
    }
  }
}

}  // namespace

namespace {

// The headset program's commands, played against the page.
class VrHeadsetCommandsTest : public VrLinkFixture {
 protected:
  void SetUp() override {
    openServing();
    // The hook writes to `hands`, which is destroyed before the base fixture. The base destructor
    // therefore clears the hooks before it closes the pages.
    state().onHandData = [this](const Json& hand) { hands.push_back(hand); };
    headset = join();
  }
  // Needs `commands`, which each test creates first. The reply comes back as a standard string so
  // that a mismatch prints readably.
  std::string run(const QByteArray& line) { return commands->execute(QString::fromUtf8(line)).toStdString(); }
  // Waits until everything sent before has been handled (a ping's pong comes after it).
  void settle() {
    const std::size_t pongs = headset->pongs().size();
    headset->sendPing(false);
    // The count is relative, so earlier pongs do not matter, but no other ping may be outstanding.
    // A failed assertion here returns from `settle` alone; the test itself goes on.
    ASSERT_TRUE(waitUntil([&] { return headset->pongs().size() == pongs + 1; }));
  }

  std::vector<Json> hands;
  std::unique_ptr<vr_headset::VrHeadset> headset;
  // Declared after `headset`, and so destroyed before it, because the commands are constructed on
  // a reference to that headset.
  std::unique_ptr<vr_headset::VrHeadsetCommands> commands = nullptr;
};

TEST_F(VrHeadsetCommandsTest, HandCommandsReachThePageAsHandMaps) {
  commands = std::make_unique<vr_headset::VrHeadsetCommands>(*headset);
  EXPECT_EQ(run("hands right"), "ok hands right");
  EXPECT_EQ(run("grip right 0.9"), "ok grip right 0.9");
  EXPECT_EQ(run("trigger right 0.5"), "ok trigger right 0.5");
  EXPECT_EQ(run("move right 0.1 -0.2 0.3"), "ok move right 0.1 -0.2 0.3");
  EXPECT_EQ(run("rotate right 0 0 0 2"), "ok rotate right 0 0 0 2");
  EXPECT_EQ(run("follow right"), "ok follow right");
  settle();
  // Choosing the hand sends nothing. The grip, trigger, move and rotate commands give one entry
  // each and `follow` gives two, a press and a release of the button: six in all, for the right
  // hand alone.
  ASSERT_EQ(hands.size(), 6u);
  EXPECT_EQ(hands[0]["gripper_hold"], true);
  EXPECT_EQ(hands[1]["trigger_axis"], 0.5);
  EXPECT_EQ(hands[2]["y"], -0.2);
  // The rotation was given with length 2 and arrives with length 1, so it has been normalised on
  // the way.
  EXPECT_EQ(hands[3]["qz"], 1.0);
  EXPECT_EQ(hands[4]["a_pressed"], true);
  EXPECT_EQ(hands[5]["a_pressed"], false);

  // A frame written as JSON keeps its integer "seq"; the same "seq" as a float is dropped.
  EXPECT_EQ(run("seq 100"), "ok seq 100");
  const char* pose = R"("PosX": 0, "PosY": 0, "PosZ": 0, "RotW": 1, "RotX": 0, "RotY": 0, "RotZ": 0, "TriggerAxis": 0)";
  EXPECT_EQ(run(QStringLiteral(R"(frame {"seq": 100, "ts": 1, "lefthand": {%1, "Buttons": 2}})").arg(pose).toUtf8()), "ok frame");
  EXPECT_EQ(run(QStringLiteral(R"(frame {"seq": 101.0, "ts": 1, "lefthand": {%1, "Buttons": 2}})").arg(pose).toUtf8()), "ok frame");
  EXPECT_EQ(run("hex 83 a3 zz"), "error: not hexadecimal bytes");
  // A left hand without its pose: dropped, its "seq" used up.
  EXPECT_EQ(run("hex 83 a3736571 cc 66 a2 7473 01 a8 6c65667468616e64 80"), "ok 21 bytes");
  settle();
  // Of the frames since then only the one with the integer "seq" adds a hand, which makes seven.
  // The last number still ends at 102, as the frame without a pose counts for the order.
  ASSERT_EQ(hands.size(), 7u);
  EXPECT_EQ(hands[6]["b_pressed"], true);
  EXPECT_EQ(state().lastSeq(), 102);
  EXPECT_EQ(run("grip middle 1"), "error: hand must be left or right");
  EXPECT_EQ(run("jump"), "error: unknown command jump (help lists them)");
}

TEST_F(VrHeadsetCommandsTest, AScriptSendsAtItsRateUntilSilence) {
  commands = std::make_unique<vr_headset::VrHeadsetCommands>(*headset);
  EXPECT_EQ(run("script clutch 100"), "ok script clutch 100");
  // Each frame carries the left hand and then the right, so twenty entries are ten frames, about a
  // tenth of a second at 100 Hz.
  ASSERT_TRUE(waitUntil([&] { return hands.size() >= 20; }));
  EXPECT_EQ(run("silence"), "ok silence");
  settle();
  const std::size_t count = hands.size();
  // The first `settle` lets frames sent before the silence arrive. The second gives a script that
  // is still running another round trip in which to change the count.
  settle();
  EXPECT_EQ(hands.size(), count);
  EXPECT_EQ(hands[1]["side"], "right");
  EXPECT_EQ(hands[1]["gripper_hold"], true) << "the clutch starts held";
  EXPECT_EQ(run("script spin 10"), "error: script must be still, circle or clutch at up to 1000 Hz");
  EXPECT_EQ(run("close 4001 done"), "ok close 4001 done");
  ASSERT_TRUE(waitUntil([&] { return headset->isClosed(); }));
  EXPECT_EQ(headset->closeCode(), 4001);
}

}  // namespace
