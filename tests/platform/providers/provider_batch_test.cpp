// Batched writes, the type-erased reader and awaitable clean-ups.

#include "platform/async/shared_result.h"
#include "platform/providers/provider_listener.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace platform;

namespace {

// The create function of summary captures this, so a Connection must stay at its address and
// outlive the containers that use it. The tests declare it before the container for that reason.
struct Connection {
  StateProvider<int> slot{0};
  StateProvider<QString> status{QStringLiteral("idle")};
  StateProvider<int> other{0};
  int builds = 0;
  Provider<QString> summary{[this](Ref& ref) {
    ++builds;
    return ref.watch(status) + QStringLiteral("@") + QString::number(ref.watch(slot));
  }};
};

TEST(ProviderBatch, WritesTogetherNotifyOnceWithTheLastValuesAndRecomputeOnce) {
  Connection c;
  ProviderContainer container;
  // Both listeners write to one log, so the order between them is checked along with the number of
  // calls.
  std::vector<std::string> heard;
  auto summary = container.listen(c.summary, [&](const std::optional<QString>& previous, const QString& next) {
    heard.push_back((previous ? previous->toStdString() : "-") + " -> " + next.toStdString());
  });
  auto slot = container.listen(c.slot, [&](const std::optional<int>& previous, const int& next) {
    heard.push_back("slot " + std::to_string(previous.value_or(-1)) + " -> " + std::to_string(next));
  });
  ASSERT_EQ(c.builds, 1);
  {
    // Inside this scope writes are stored but not announced. When the outermost batch ends, a
    // listener hears the value from before the batch and the last one written: slot goes 0 -> 2
    // and the 1 in between is not reported.
    ProviderBatch batch(container);
    container.notifier(c.slot).set(1);
    container.notifier(c.status).set(QStringLiteral("connecting"));
    {
      ProviderBatch nested(container);  // only the outermost batch tells
      container.notifier(c.slot).set(2);
    }
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(container.read(c.slot), 2);  // reads see the writes at once
    // Both inputs of summary have changed by now, yet even a listened provider waits for the end
    // of the batch to recompute.
    EXPECT_EQ(c.builds, 1);
    container.notifier(c.status).set(QStringLiteral("connected"));
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"slot 0 -> 2", "idle@0 -> connected@2"}));
  EXPECT_EQ(c.builds, 2);

  // Without a batch every write is its own wave.
  heard.clear();
  // The slot write reaches both listeners and the status write only the one on summary, which
  // makes 3 entries. Each write also rebuilds summary, so builds goes from 2 to 4.
  container.notifier(c.slot).set(3);
  container.notifier(c.status).set(QStringLiteral("lost"));
  EXPECT_EQ(heard.size(), 3u);
  EXPECT_EQ(c.builds, 4);
}

TEST(ProviderBatch, AWidgetListenerRebuildsOncePerBatchAndARefCanOpenOne) {
  Connection c;
  ProviderContainer container;
  ProviderListener widget;
  int rebuilds = 0;
  // watch() calls the callback once at the start, which accounts for the first rebuild.
  widget.watch(container, c.summary, [&](const QString&) { ++rebuilds; });
  ASSERT_EQ(rebuilds, 1);
  // A state listener writes many holders per frame from inside a provider's callback.
  Provider<int> frames{[&](Ref& ref) {
    // The callback runs long after the create function has returned, so it captures a copy of ref
    // instead of a reference to the parameter.
    ref.listen(c.other, [ref, &c](const int& frame) {
      ProviderBatch batch(ref);
      // With frame = 1 the slot runs from 10 to 14. Together with the status write that makes six
      // writes, but only one further rebuild of the widget.
      for (int i = 0; i < 5; ++i) ref.notifier(c.slot).set(frame * 10 + i);
      ref.notifier(c.status).set(QStringLiteral("frame"));
    });
    return 0;
  }};
  // Listening is what builds frames, and only that build installs the listener on c.other.
  auto keep = container.listen(frames, [](int) {});
  container.notifier(c.other).set(1);
  EXPECT_EQ(rebuilds, 2);
  EXPECT_EQ(container.read(c.summary), QStringLiteral("frame@14"));
}

TEST(ProviderReader, ReadsOrWatchesThroughOneFunctionType) {
  Connection c;
  ProviderContainer container;
  // A helper that only knows the reader.
  auto describe = [&c](const ProviderReader& read) {
    // Integer division groups the slots by tens: 5 still selects 0, while 25 selects 2 and counts
    // as a change.
    return read(c.status) + QStringLiteral(":") + QString::number(read(c.slot.select([](int v) { return v / 10; })));
  };
  int watcherBuilds = 0;
  int readerBuilds = 0;
  Provider<QString> watcher{[&](Ref& ref) {
    ++watcherBuilds;
    return describe(ProviderReader::watching(ref));
  }};
  Provider<QString> reader{[&](Ref& ref) {
    ++readerBuilds;
    return describe(ProviderReader::reading(ref));
  }};
  auto w = container.listen(watcher, [](const QString&) {});
  auto r = container.listen(reader, [](const QString&) {});
  EXPECT_EQ(describe(ProviderReader::reading(container)), QStringLiteral("idle:0"));

  container.notifier(c.slot).set(5);  // the selected part (0) stays: no rebuild
  EXPECT_EQ(watcherBuilds, 1);
  container.notifier(c.slot).set(25);
  EXPECT_EQ(watcherBuilds, 2);
  EXPECT_EQ(container.read(watcher), QStringLiteral("idle:2"));
  EXPECT_EQ(readerBuilds, 1);  // reading makes no dependency
  // The slot is 25 by now, but nothing marked this provider dirty, so its first text is returned
  // from the cache.
  EXPECT_EQ(container.read(reader), QStringLiteral("idle:0"));
}

TEST(ProviderDisposal, DisposeAsyncWaitsForAwaitableCleanUps) {
  StateProvider<int> generation{0};
  auto linkClosed = std::make_shared<SharedResult<void>>();
  std::vector<std::string> log;
  Provider<int> link{[&](Ref& ref) {
    const int g = ref.watch(generation);
    ref.onDispose([&log, g]() -> QCoro::Task<void> {
      log.push_back("closing " + std::to_string(g));
      co_return;
    });
    // In a coroutine lambda the captures live in the closure, not in the coroutine frame. Whoever
    // runs this clean-up must keep the callable until the task has ended, because g is used after
    // the suspension.
    ref.onDispose([&log, linkClosed, g]() -> QCoro::Task<void> {
      co_await linkClosed->wait();
      log.push_back("closed " + std::to_string(g));
    });
    ref.onDispose([&log] { log.push_back("sync"); });
    return g;
  }};
  auto container = std::make_unique<ProviderContainer>();
  auto sub = container->listen(link, [](int) {});
  // Clean-ups run newest first: "sync" is logged, the next one suspends on linkClosed without
  // logging anything, and then "closing 0" follows.
  container->notifier(generation).set(1);  // the first build ends: its clean-ups start
  EXPECT_EQ(log, (std::vector<std::string>{"sync", "closing 0"}));

  bool disposed = false;
  // With no captures, the coroutine does not depend on the temporary lambda it was started from.
  // Its reference parameters name test locals that outlive it.
  [](std::unique_ptr<ProviderContainer>& c, bool& done) -> QCoro::Task<void> {
    co_await c->disposeAsync();
    c.reset();  // the container may go once disposal has ended
    done = true;
  }(container, disposed);
  // The clean-ups of the second build start within disposeAsync(). The suspended ones of both
  // builds hang on the same linkClosed, so a single complete() releases them.
  EXPECT_EQ(log, (std::vector<std::string>{"sync", "closing 0", "sync", "closing 1"}));
  EXPECT_FALSE(disposed);
  linkClosed->complete();
  EXPECT_TRUE(disposed);
  EXPECT_EQ(log.size(), 6u);
  EXPECT_EQ(log[4], "closed 0");
  EXPECT_EQ(log[5], "closed 1");
}

}  // namespace
