// The background worker: copies both ways in order, and the platform's notices of a worker's
// uncaught error and of its end on the same port.

#include "platform/async/message_worker.h"
#include "platform/async/next_turn.h"
#include "platform/testing/test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

using Worker = platform::MessageWorker<int, QString>;
using platform::WorkerNotice;

// What reached the loop side, as text: messages as they are, notices as "error: ..." / "exit".
struct Received {
  std::vector<QString> items;
  void operator()(Worker::Incoming message) {
    if (const QString* text = std::get_if<QString>(&message)) {
      items.push_back(*text);
    } else {
      const WorkerNotice& notice = std::get<WorkerNotice>(message);
      items.push_back(notice.kind == WorkerNotice::Kind::exited ? QStringLiteral("exit")
                                                                : QStringLiteral("error: ") + notice.text);
    }
  }
};

// Answers each number with its square; 0 ends the worker, -1 makes it throw.
void squares(Worker::Channel& channel) {
  while (std::optional<int> n = channel.receive()) {
    if (*n == 0) return;
    if (*n < 0) throw std::runtime_error("negative input");
    channel.send(QString::number(*n * *n));
  }
}

TEST(MessageWorkerTest, RepliesInOrderThenTheEndAndTheErrorAreNoticed) {
  struct Row {
    const char* name;
    std::vector<int> sent;
    std::vector<QString> received;
  };
  const std::vector<Row> rows = {
      {"ends when asked", {2, 3, 4, 0}, {"4", "9", "16", "exit"}},
      {"fails", {5, -1, 6}, {"25", "error: negative input", "exit"}},
  };
  for (const Row& row : rows) {
    auto received = std::make_shared<Received>();
    auto worker = Worker::start(squares, [received](Worker::Incoming message) { (*received)(std::move(message)); });
    for (int n : row.sent) worker->post(n);
    EXPECT_TRUE(testing_support::waitUntil([&] { return received->items.size() >= row.received.size(); }))
        << row.name;
    EXPECT_EQ(received->items, row.received) << row.name;
    // An ended worker takes nothing more.
    EXPECT_TRUE(testing_support::waitUntil([&] { return !worker->post(7); })) << row.name;
  }
}

TEST(MessageWorkerTest, AClosedPortHearsNothingMore) {
  auto received = std::make_shared<Received>();
  auto worker = Worker::start(squares, [received](Worker::Incoming message) { (*received)(std::move(message)); });
  worker->post(3);
  ASSERT_TRUE(testing_support::waitUntil([&] { return received->items.size() == 1; }));
  worker->closePort();
  worker->post(4);
  worker->post(0);
  // The worker still answers and ends; what it sends after the close is dropped where it is
  // sent, and what was queued went with the port.
  EXPECT_TRUE(testing_support::waitUntil([&] { return !worker->post(5); }));
  testing_support::runTask(platform::nextTurn());
  EXPECT_EQ(received->items, std::vector<QString>{"9"});
}

}  // namespace
