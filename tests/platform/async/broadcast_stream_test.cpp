/*
 * Checks which listeners of a broadcast stream receive which events, and when. The parametrised
 * tests run once with synchronous and once with queued delivery; where the two modes differ, the
 * expectation branches on the parameter. Listeners append text to a shared log, so one vector
 * comparison checks both content and order. Each test adds events, lets the event loop turn so
 * that pending deliveries run, and then reads the log. The plain tests at the end cover ordering
 * and turn rules tied to one mode.
 */
#include "platform/async/broadcast_stream.h"

#include "async_test_util.h"
#include "platform/text/text_form.h"

#include <QStringList>

#include <memory>
#include <string>
#include <vector>

using platform::BroadcastOptions;
using platform::BroadcastStream;
using platform::Delivery;
using platform::Subscription;

namespace {

using Log = std::vector<std::string>;

// Logs each value as name plus number and the end as name plus " done", so "a" with event 1 gives
// "a1". The log is captured by reference and must outlive the subscription, while the name is
// copied into both callbacks. No error callback is passed, which the error test relies on.
Subscription record(BroadcastStream<int>& stream, Log& log, const std::string& name) {
  return stream.listen([&log, name](const int& v) { log.push_back(name + std::to_string(v)); },
                       [&log, name]() { log.push_back(name + " done"); });
}

// The parameter is the delivery mode. Tests call settle() in both modes, so a synchronous stream
// is also checked for stray deliveries on later turns.
class BroadcastDelivery : public ::testing::TestWithParam<Delivery> {
 protected:
  bool queued() const { return GetParam() == Delivery::Queued; }
  // Lets a queued stream deliver what is pending; a synchronous one has nothing pending.
  void settle() { async_test::drainTurns(); }
};

}  // namespace

TEST_P(BroadcastDelivery, ListenersSeeOnlyEventsAddedWhileSubscribed) {
  BroadcastStream<int> stream(GetParam());
  Log log;
  EXPECT_FALSE(stream.hasListeners());
  stream.add(0);  // nobody listens: dropped
  auto a = record(stream, log, "a");
  EXPECT_TRUE(stream.hasListeners());
  stream.add(1);
  auto b = record(stream, log, "b");
  stream.add(2);
  // In synchronous mode the log already holds a1, a2 and b2 here, so both sides are false; in
  // queued mode nothing has arrived and both are true.
  EXPECT_EQ(log.empty(), queued());  // queued delivery happens on a later turn
  // Cancelling before the loop turns is what separates the modes: queued events 1 and 2 are still
  // pending for a and are lost to it.
  a.cancel();
  stream.add(3);
  settle();
  if (queued()) {
    // a had been subscribed when 1 and 2 were added, but not any more when they were delivered.
    EXPECT_EQ(log, (Log{"b2", "b3"}));
  } else {
    EXPECT_EQ(log, (Log{"a1", "a2", "b2", "b3"}));
  }
  { auto moved = std::move(b); }  // destroying the handle ends delivery too
  EXPECT_FALSE(stream.hasListeners());
  stream.add(4);
  settle();
  EXPECT_EQ(log.back(), "b3");
}

TEST_P(BroadcastDelivery, CloseCallsOnDoneOnceAfterPendingEvents) {
  BroadcastStream<int> stream(GetParam());
  Log log;
  auto a = record(stream, log, "a");
  stream.add(1);
  stream.close();
  stream.close();
  stream.add(2);  // ignored after close
  settle();
  EXPECT_EQ(log, (Log{"a1", "a done"}));
  EXPECT_TRUE(stream.isClosed());
  EXPECT_FALSE(stream.hasListeners());
  // Subscribing after the close still ends properly: the newcomer gets its done callback but none
  // of the earlier events.
  auto late = record(stream, log, "late");
  settle();
  EXPECT_EQ(log.back(), "late done");
}

TEST_P(BroadcastDelivery, BuffersForTheFirstListenerOnly) {
  // The second option turns on holding events until a first listener arrives.
  BroadcastStream<int> stream(BroadcastOptions{GetParam(), true});
  Log log;
  stream.add(1);
  stream.add(2);
  auto first = record(stream, log, "first");
  stream.add(3);
  // By now 3 has been added, so this listener's log starts at 4 even though the held events may
  // not have been delivered yet.
  auto second = record(stream, log, "second");
  stream.add(4);
  settle();
  EXPECT_EQ(log, (Log{"first1", "first2", "first3", "first4", "second4"}));
  // Buffering has stopped for good: with nobody listening, events are dropped.
  first.cancel();
  second.cancel();
  // The stream has no listener again, but the first one has already used up the buffering, so 5
  // must not reach the third.
  stream.add(5);
  auto third = record(stream, log, "third");
  settle();
  EXPECT_EQ(log.back(), "second4");
}

TEST_P(BroadcastDelivery, BufferedCloseReachesTheFirstListenerAfterTheEvents) {
  BroadcastStream<int> stream(BroadcastOptions{GetParam(), true});
  Log log;
  stream.add(7);
  stream.close();
  // Both the held event and the close happened before this subscription, and they must arrive in
  // that order.
  auto first = record(stream, log, "first");
  settle();
  EXPECT_EQ(log, (Log{"first7", "first done"}));
}

TEST_P(BroadcastDelivery, SubscribingAndCancellingDuringDeliveryIsSafe) {
  BroadcastStream<int> stream(GetParam());
  Log log;
  // Declared ahead of a because its callback captures both handles by reference and changes them
  // while an event is being delivered.
  Subscription b;
  Subscription c;
  Subscription a = stream.listen([&](const int& v) {
    log.push_back("a" + std::to_string(v));
    if (v == 1) {
      b.cancel();                      // b gets nothing more, not even this event
      c = record(stream, log, "c");    // c starts with the next event
      a.cancel();                      // cancelling oneself while running
    }
  });
  // Subscribed after a, so a's callback runs first for event 1 and can cancel b before b's turn
  // comes.
  b = record(stream, log, "b");
  stream.add(1);
  settle();
  // Only c is left: a cancelled itself during event 1, and c, added during that event, was not
  // given it.
  stream.add(2);
  settle();
  EXPECT_EQ(log, (Log{"a1", "c2"}));
}

TEST_P(BroadcastDelivery, SubscriptionOutlivesTheStreamAndListenerMayDestroyIt) {
  // Held by pointer so that a listener can destroy the stream in the middle of a delivery.
  auto stream = std::make_unique<BroadcastStream<int>>(GetParam());
  Log log;
  auto a = stream->listen([&](const int& v) {
    log.push_back("a" + std::to_string(v));
    stream.reset();
  });
  auto b = record(*stream, log, "b");
  stream->add(1);
  if (queued()) {
    // Destroyed before any turn has passed, so neither callback runs and the log stays empty.
    stream.reset();  // pending deliveries die with the stream
  }
  settle();
  EXPECT_EQ(stream, nullptr);
  if (queued()) {
    EXPECT_TRUE(log.empty());
  } else {
    // The first callback destroys the stream, yet the delivery under way still reaches b.
    EXPECT_EQ(log, (Log{"a1", "b1"}));
  }
  a.cancel();  // the stream is gone: a no-op
  EXPECT_FALSE(a.isActive());
  // Losing the stream does not deactivate a handle; b was not cancelled and no done event reached
  // it.
  EXPECT_TRUE(b.isActive());
}  // b is destroyed after the stream

TEST_P(BroadcastDelivery, ThrowingListenerIsReportedAndOthersStillReceive) {
  QString reported;
  // The sink captures a local string by reference, so the previous sink has to be put back before
  // the test returns.
  auto previous = platform::setUncaughtErrorSink([&](const QString&, const QString& m) { reported = m; });
  BroadcastStream<int> stream(GetParam());
  Log log;
  auto bad = stream.listen([](const int&) { throw std::runtime_error("listener broke"); });
  auto good = record(stream, log, "good");
  stream.add(1);
  settle();
  EXPECT_EQ(reported, QStringLiteral("listener broke"));
  EXPECT_EQ(log, (Log{"good1"}));
  platform::setUncaughtErrorSink(previous);
}

INSTANTIATE_TEST_SUITE_P(Deliveries, BroadcastDelivery, ::testing::Values(Delivery::Synchronous, Delivery::Queued),
                         [](const auto& info) {
                           return std::string(info.param == Delivery::Queued ? "Queued" : "Synchronous");
                         });

// Events 1 and 2 share one turn. Event 3, added while 1 is being delivered, waits for a later turn
// instead of joining the batch.
TEST(BroadcastStream, QueuedDeliveryKeepsOrderAcrossTurns) {
  BroadcastStream<int> stream(Delivery::Queued);
  Log log;
  Subscription sub = stream.listen([&](const int& v) {
    log.push_back(std::to_string(v));
    if (v == 1) stream.add(3);  // added during delivery: after the 2 already pending
  });
  stream.add(1);
  stream.add(2);
  async_test::drainTurns(1);
  EXPECT_EQ(log, (Log{"1", "2"}));
  async_test::drainTurns(2);
  EXPECT_EQ(log, (Log{"1", "2", "3"}));
}

TEST(BroadcastStream, HeldEventsReachTheFirstListenerOnALaterTurnAndKeepTheirOrder) {
  // Even a synchronous stream hands over its held events on a later turn, so the caller has its
  // subscription handle before the first callback runs.
  BroadcastStream<std::string> stream(Delivery::Synchronous, true);
  stream.add("held");
  stream.addError(std::make_exception_ptr(std::runtime_error("held error")));
  std::vector<std::string> got;
  auto sub = stream.listen([&](const std::string& s) { got.push_back(s); }, {},
                           [&](std::exception_ptr e) { got.push_back("error " + platform::errorText(e).toStdString()); });
  EXPECT_TRUE(got.empty());  // never inside listen()
  // Delivering this at once would put it ahead of the two held items, so it has to wait with them.
  stream.add("after");       // queued behind the held ones
  EXPECT_TRUE(got.empty());
  async_test::drainTurns(1);
  EXPECT_EQ(got, (std::vector<std::string>{"held", "error held error", "after"}));
  stream.add("sync again");  // once the held events are out, delivery is synchronous again
  EXPECT_EQ(got.back(), "sync again");
}

// The done callback also waits for a turn, so it cannot run before listen() has returned its
// handle.
TEST(BroadcastStream, ListeningToAClosedStreamEndsOnALaterTurn) {
  BroadcastStream<int> stream;
  stream.close();
  bool done = false;
  auto sub = stream.listen([](const int&) {}, [&] { done = true; });
  EXPECT_FALSE(done);
  async_test::drainTurns(1);
  EXPECT_TRUE(done);
}

TEST_P(BroadcastDelivery, ErrorsReachErrorCallbacksAndDoNotEndTheStream) {
  QStringList reported;
  auto previous = platform::setUncaughtErrorSink([&](const QString&, const QString& m) { reported.append(m); });
  BroadcastStream<int> stream(GetParam());
  Log log;
  auto handled = stream.listen([&](const int& v) { log.push_back("h" + std::to_string(v)); },
                               [&] { log.push_back("h done"); },
                               [&](std::exception_ptr e) { log.push_back("h " + platform::errorText(e).toStdString()); });
  // Has no error callback, so the one error is expected both in the log from the first listener
  // and once in the sink.
  auto unhandled = record(stream, log, "u");
  stream.add(1);
  stream.addError(std::make_exception_ptr(std::runtime_error("socket reset")));
  stream.addError(nullptr);  // ignored
  stream.add(2);
  stream.close();
  stream.addError(std::make_exception_ptr(std::runtime_error("after close")));  // ignored
  settle();
  // The error keeps its place between 1 and 2, and values keep flowing after it until the close.
  EXPECT_EQ(log, (Log{"h1", "u1", "h socket reset", "h2", "u2", "h done", "u done"}));
  // A listener without an error callback leaves its error to the uncaught-error sink.
  EXPECT_EQ(reported, QStringList{QStringLiteral("socket reset")});
  platform::setUncaughtErrorSink(previous);
}
