/*
 * Checks the two parts that judge whether a discovered controller can still be reached. The
 * tracker keeps a state and a failure count per controller id and changes them only for ids it has
 * been told to observe. The liveness service walks a list of addresses, tries a TCP connection to
 * each usable one and stops at the first success. Its tests use real loopback sockets where the
 * connection itself matters, and an injected attempt function where the order, number or timing of
 * attempts does.
 */
#include "core/services/discovery/mdns_endpoint_health_tracker.h"
#include "core/services/discovery/mdns_endpoint_liveness_service.h"
#include "platform/async/first_of.h"
#include "platform/testing/test_support.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace core {
namespace {

using H = MdnsEndpointHealth;
using testing_support::runTask;
const QString kId = QStringLiteral("rdk-0123456789abcdef");

// Puts a tracked controller into (health, failures) through the tracker's own transitions.
MdnsEndpointHealthTracker trackerAt(H health, int failures) {
  // Reaches the state by replaying probe results. For (reachable, 1) that is one success, then one
  // failure; for (unreachable, 3) the first failure already counts as 1 and the loop adds two
  // more.
  MdnsEndpointHealthTracker tracker;
  tracker.observeCandidate(kId);
  if (health == H::reachable) tracker.recordProbeResult(kId, true);
  if (health == H::unreachable) tracker.recordProbeResult(kId, false);
  // Starts from the tracker's own count, because entering unreachable has already recorded a
  // failure.
  const int already = tracker.failuresFor(kId);
  for (int i = already; i < failures; ++i) tracker.recordProbeResult(kId, false);
  // Catches a pair that the transitions cannot produce, such as (reachable, 2), where the second
  // failure would have changed the state.
  EXPECT_EQ(tracker.statusFor(kId), health);
  EXPECT_EQ(tracker.failuresFor(kId), failures);
  return tracker;
}

// "changed" refers to the state alone. From (reachable, 1) a success resets the count to 0 but
// returns false, and from (unreachable, 1) a failure raises it to 2 and also returns false. A
// controller still being checked becomes unreachable on its first failure, a reachable one on its
// second.
TEST(MdnsEndpointHealthTrackerTest, TransitionTable) {
  struct Case {
    H before;
    int failuresBefore;
    bool reachable;
    H after;
    int failuresAfter;
    bool changed;
  } cases[] = {
      {H::checking, 0, true, H::reachable, 0, true},
      {H::reachable, 0, true, H::reachable, 0, false},
      {H::reachable, 1, true, H::reachable, 0, false},
      {H::unreachable, 3, true, H::reachable, 0, true},
      {H::checking, 0, false, H::unreachable, 1, true},
      {H::reachable, 0, false, H::reachable, 1, false},
      {H::reachable, 1, false, H::unreachable, 2, true},
      {H::unreachable, 1, false, H::unreachable, 2, false},
  };
  for (const Case& c : cases) {
    MdnsEndpointHealthTracker tracker = trackerAt(c.before, c.failuresBefore);
    const std::string row = mdnsEndpointHealthText(c.before).toStdString() + "/" + std::to_string(c.failuresBefore) +
                            (c.reachable ? " + reachable" : " + unreachable");
    EXPECT_EQ(tracker.recordProbeResult(kId, c.reachable), c.changed) << row;
    EXPECT_EQ(tracker.statusFor(kId), c.after) << row;
    EXPECT_EQ(tracker.failuresFor(kId), c.failuresAfter) << row;
  }
}

TEST(MdnsEndpointHealthTrackerTest, ReachableControllerSurvivesOneFailure) {
  MdnsEndpointHealthTracker tracker;
  tracker.observeCandidate(kId);
  EXPECT_TRUE(tracker.recordProbeResult(kId, true));
  // The first failure only raises the count to 1; the next makes it 2 and flips the state. A
  // single success is enough to flip it back.
  EXPECT_FALSE(tracker.recordProbeResult(kId, false));
  EXPECT_EQ(tracker.statusFor(kId), H::reachable);
  EXPECT_TRUE(tracker.recordProbeResult(kId, false));
  EXPECT_EQ(tracker.statusFor(kId), H::unreachable);
  EXPECT_TRUE(tracker.recordProbeResult(kId, true));
  EXPECT_EQ(tracker.statusFor(kId), H::reachable);
}

TEST(MdnsEndpointHealthTrackerTest, UntrackedIdsAndForgetting) {
  MdnsEndpointHealthTracker tracker;
  EXPECT_FALSE(tracker.recordProbeResult(kId, true));  // ignored
  EXPECT_FALSE(tracker.isTracked(kId));
  // An unknown id reads as checking, just like a newly observed one, so only isTracked tells them
  // apart.
  EXPECT_EQ(tracker.statusFor(kId), H::checking);

  tracker.observeCandidate(kId);
  tracker.recordProbeResult(kId, true);
  tracker.observeCandidate(kId);  // a tracked id keeps its entry
  EXPECT_EQ(tracker.statusFor(kId), H::reachable);

  const QString other = QStringLiteral("rdk-fedcba9876543210");
  tracker.observeCandidate(other);
  // Removing one id leaves the other tracked; clear drops that one as well.
  tracker.remove(kId);
  EXPECT_EQ(tracker.statusFor(kId), H::checking);
  EXPECT_TRUE(tracker.isTracked(other));
  tracker.clear();
  EXPECT_FALSE(tracker.isTracked(other));
  EXPECT_EQ(mdnsEndpointHealthText(H::unreachable), "MdnsEndpointHealth.unreachable");
}

// A loopback listener that counts the connections it accepted.
class CountingListener {
 public:
  bool listen(const QHostAddress& address, quint16 port = 0) {
    // Connected before listening starts, so no arrival is missed.
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      // One signal may stand for several waiting connections, so the queue is drained.
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        ++accepted;
        sockets_.emplace_back(socket);
      }
    });
    return server_.listen(address, port);
  }
  quint16 port() const { return server_.serverPort(); }
  // Counts sockets still connected, while accepted is a running total that does not fall when a
  // peer closes.
  int openConnections() const {
    int open = 0;
    for (const auto& socket : sockets_) open += socket->state() == QAbstractSocket::ConnectedState ? 1 : 0;
    return open;
  }
  int accepted = 0;

 private:
  QTcpServer server_;
  // Declared after the server, so the sockets are deleted first. They are children of the server,
  // which would otherwise delete them itself and leave these pointers to delete them a second
  // time.
  std::vector<std::unique_ptr<QTcpSocket>> sockets_;
};

TEST(MdnsEndpointLivenessTest, BlankPaddedAndRepeatedAddressesMakeOneConnection) {
  CountingListener listener;
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
  MdnsEndpointLivenessService service;
  // The first two entries are unusable and the third, once trimmed, succeeds, which ends the walk
  // before the repeat.
  EXPECT_TRUE(runTask(service.anyReachable({"", "not-an-address", " 127.0.0.1", "127.0.0.1"}, listener.port())));
  EXPECT_TRUE(testing_support::waitUntil([&] { return listener.accepted == 1; }));
  // The connection was closed at once: the listener sees its end.
  EXPECT_TRUE(testing_support::waitUntil([&] { return listener.openConnections() == 0; }));
  // Checked again after the waits, which gave a second connection time to show up.
  EXPECT_EQ(listener.accepted, 1);
}

TEST(MdnsEndpointLivenessTest, RepeatsAreTriedOnce) {
  QStringList attempts;
  MdnsEndpointLivenessService service(
      [&attempts](QHostAddress address, quint16 port, std::chrono::milliseconds timeout) -> QCoro::Task<bool> {
        attempts.push_back(address.toString() + ":" + QString::number(port) + "/" + QString::number(timeout.count()));
        co_return false;
      });
  EXPECT_FALSE(runTask(service.anyReachable({"", " 10.0.0.7", "10.0.0.7", "10.0.0.8 ", "host.local"}, 8888)));
  EXPECT_EQ(attempts, (QStringList{"10.0.0.7:8888/900", "10.0.0.8:8888/900"}));
}

TEST(MdnsEndpointLivenessTest, PortsOutOfRangeMakeNoAttempt) {
  int attempts = 0;
  MdnsEndpointLivenessService service([&attempts](QHostAddress, quint16, std::chrono::milliseconds) -> QCoro::Task<bool> {
    ++attempts;
    co_return true;
  });
  // The port comes in as an int and has to be checked before it is narrowed to 16 bits: 70000
  // would wrap to 4464 and -1 to 65535, both valid-looking ports.
  for (const int port : {0, 70000, -1, 65536}) {
    EXPECT_FALSE(runTask(service.anyReachable({"10.0.0.7"}, port))) << port;
  }
  EXPECT_EQ(attempts, 0);
  // The highest valid port still goes through.
  EXPECT_TRUE(runTask(service.anyReachable({"10.0.0.7"}, 65535)));
  EXPECT_EQ(attempts, 1);
}

TEST(MdnsEndpointLivenessTest, TriesTheNextAddressAfterARefusal) {
  auto listener = std::make_unique<CountingListener>();
  ASSERT_TRUE(listener->listen(QHostAddress::LocalHost));
  const quint16 port = listener->port();
  MdnsEndpointLivenessService service;
  // Nothing listens on ::1 at this port: refused, then 127.0.0.1 answers.
  EXPECT_TRUE(runTask(service.anyReachable({"::1", "127.0.0.1"}, port)));
  EXPECT_TRUE(testing_support::waitUntil([&] { return listener->accepted == 1; }));

  listener.reset();  // the port is closed now
  EXPECT_FALSE(runTask(service.anyReachable({"127.0.0.1", "::1"}, port)));
  EXPECT_FALSE(runTask(service.anyReachable({}, port)));
}

TEST(MdnsEndpointLivenessTest, AnAttemptOutlivesItsServiceAndACancelledTestTriesNoFurtherAddress) {
  // Each attempt waits until the test lets it answer "not reached".
  auto attempts = std::make_shared<QStringList>();
  // Holds the attempt open until the test completes it, so the service can be destroyed in the
  // middle of a walk.
  auto release = std::make_shared<platform::OneShot<void>>("attempt", platform::Resume::NextTurn);
  auto service = std::make_unique<MdnsEndpointLivenessService>(
      [attempts, release](QHostAddress address, quint16, std::chrono::milliseconds) -> QCoro::Task<bool> {
        attempts->push_back(address.toString());
        // Nothing captured is used after this wait, because the service that was given this
        // function is destroyed in the meantime.
        co_await release->wait();
        co_return false;
      });
  auto cancelled = std::make_shared<bool>(false);
  bool done = false;
  std::optional<bool> reached;
  // Takes the task by value so that the coroutine frame owns it. The two references point to
  // locals of the test, which waits for done before it returns.
  auto run = [](QCoro::Task<bool> test, bool& done, std::optional<bool>& reached) -> QCoro::Task<void> {
    reached = co_await std::move(test);
    done = true;
  };
  // A QCoro task starts running at the call and goes on to its first suspension, so the first
  // address is already recorded on the next line.
  QCoro::Task<void> running = run(service->anyReachable({"10.0.0.7", "10.0.0.8"}, 8888, cancelled), done, reached);
  ASSERT_EQ(*attempts, QStringList{"10.0.0.7"});
  // The owner goes while the first attempt waits, and cancels the test.
  service.reset();
  *cancelled = true;
  // The attempt now answers "not reached", which would normally lead on to 10.0.0.8. The flag set
  // beforehand stops the walk, and the result is false after a single attempt.
  release->complete();
  ASSERT_TRUE(testing_support::waitUntil([&] { return done; }));
  EXPECT_EQ(reached, false);
  EXPECT_EQ(*attempts, QStringList{"10.0.0.7"}) << "no attempt after the cancellation";
}

}  // namespace
}  // namespace core
