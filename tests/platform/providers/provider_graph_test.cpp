// Computed providers, state holders, select, listen, overrides, disposal, errors and cycles.

#include "platform/async/detach.h"
#include "platform/providers/providers.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace platform;

namespace {

struct Counts {
  int b = 0;
  int c = 0;
  int d = 0;
};

// a -> b -> c, and d watches only `other`.
struct Chain {
  Counts counts;
  StateProvider<int> a{1};
  StateProvider<int> other{100};
  // The create functions capture this and refer to sibling members, so a Chain must stay where it
  // was built and outlive the containers that read it.
  Provider<int> b{[this](Ref& ref) {
    ++counts.b;
    return ref.watch(a) * 10;
  }};
  Provider<QString> c{[this](Ref& ref) {
    ++counts.c;
    return QString::number(ref.watch(b));
  }};
  Provider<int> d{[this](Ref& ref) {
    ++counts.d;
    return ref.watch(other) + 1;
  }};
};

TEST(ProviderGraph, ListenedChainRecomputesOnlyWhatChangedOnceAndAtOnce) {
  Chain chain;
  ProviderContainer container;
  std::vector<QString> seen;
  // Listening builds the providers, hence the counts of 1, but it does not call back for the value
  // already there, so seen starts out empty.
  auto subC = container.listen(chain.c, [&](const QString& next) { seen.push_back(next); });
  auto subD = container.listen(chain.d, [](int) {});
  EXPECT_EQ(chain.counts.b, 1);
  EXPECT_EQ(chain.counts.c, 1);
  EXPECT_EQ(chain.counts.d, 1);

  container.notifier(chain.a).set(2);
  // Recomputed before set() returned, exactly once each; d untouched.
  EXPECT_EQ(seen, std::vector<QString>{QStringLiteral("20")});
  EXPECT_EQ(chain.counts.b, 2);
  EXPECT_EQ(chain.counts.c, 2);
  EXPECT_EQ(chain.counts.d, 1);

  // Only d depends on other: it moves to 5 + 1 = 6 while b and c must keep their counts of 2.
  container.notifier(chain.other).set(5);
  EXPECT_EQ(container.read(chain.d), 6);
  EXPECT_EQ(chain.counts.b, 2);
  EXPECT_EQ(chain.counts.c, 2);
  EXPECT_EQ(chain.counts.d, 2);
}

TEST(ProviderGraph, UnlistenedProviderIsRecomputedAtItsNextRead) {
  Chain chain;
  ProviderContainer container;
  EXPECT_EQ(container.read(chain.c), QStringLiteral("10"));
  auto a = container.notifier(chain.a);
  // c was already made dirty by the first write and is not computed for 2 at all; the read below
  // computes it once, from 3 * 10.
  a.set(2);
  a.set(3);
  // b is watched by c, so it follows each write; c is nobody's and waits for a read.
  EXPECT_EQ(chain.counts.c, 1);
  EXPECT_EQ(container.read(chain.c), QStringLiteral("30"));
  EXPECT_EQ(chain.counts.c, 2);
  // Nothing was written since the last read, so this one comes from the cache and the count stays
  // at 2.
  EXPECT_EQ(container.read(chain.c), QStringLiteral("30"));
  EXPECT_EQ(chain.counts.c, 2);
}

TEST(ProviderGraph, DiamondRecomputesTheJoinOnceWithConsistentInputs) {
  StateProvider<int> source{1};
  Provider<int> left{[&](Ref& ref) { return ref.watch(source) + 1; }};
  Provider<int> right{[&](Ref& ref) { return ref.watch(source) * 2; }};
  // Holds each pair of inputs the join has seen. A pair such as (6, 2) would mean it ran with left
  // already updated and right still old.
  std::vector<std::pair<int, int>> joins;
  Provider<int> join{[&](Ref& ref) {
    int l = ref.watch(left);
    int r = ref.watch(right);
    joins.emplace_back(l, r);
    return l + r;
  }};
  ProviderContainer container;
  std::vector<int> values;
  auto sub = container.listen(join, [&](const int& v) { values.push_back(v); });
  container.notifier(source).set(5);
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_EQ(joins[1], std::make_pair(6, 10));
  // The one announced value is 6 + 10 = 16. The first result, 2 + 2 = 4, is missing because
  // listen() was not asked for an immediate call.
  EXPECT_EQ(values, std::vector<int>{16});
}

// Random graphs of sums over earlier providers (some through a selection), random writes: every
// listener's last value and every read must match a direct evaluation.
TEST(ProviderGraph, RandomGraphsStayConsistentWithADirectEvaluation) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    // A fixed seed makes each graph and its writes repeatable, so the seed and step printed on a
    // failure are enough to reproduce it.
    std::mt19937 random(seed);
    constexpr int kStates = 4;
    constexpr int kComputed = 12;
    struct Input {
      int index;
      bool selected;
    };
    // The create functions hold references to these vectors and index into them only when they
    // run, which is after all three have been filled.
    std::vector<StateProvider<int>> states;
    for (int i = 0; i < kStates; ++i) states.emplace_back(i);
    std::vector<std::vector<Input>> inputs(kComputed);
    std::vector<Provider<int>> computed;
    // Index space: [0, kStates) states, then computed providers in order.
    auto valueOf = [&](Ref& ref, const Input& in) {
      if (in.index < kStates) {
        const auto& p = states[in.index];
        // The selection hides some changes from the watcher: going from 2 to 7 leaves v % 5 at 2.
        // Skipping a recompute in such a case must still leave the sums right.
        return in.selected ? ref.watch(p.select([](int v) { return v % 5; })) : ref.watch(p);
      }
      const auto& p = computed[in.index - kStates];
      return in.selected ? ref.watch(p.select([](int v) { return v % 5; })) : ref.watch(p);
    };
    for (int c = 0; c < kComputed; ++c) {
      int count = 1 + static_cast<int>(random() % 3);
      for (int k = 0; k < count; ++k) {
        // The index stays below kStates + c, so a provider draws only on states and on providers
        // before it, and no cycle can arise. The same input may be drawn twice, once selected and
        // once whole.
        inputs[c].push_back({static_cast<int>(random() % (kStates + c)), random() % 3 == 0});
      }
      // c is copied because the loop variable is gone by the time the provider is built; the
      // vectors and valueOf are captured by reference and outlive the container.
      computed.emplace_back([&, c](Ref& ref) {
        int sum = c;
        for (const auto& in : inputs[c]) sum += valueOf(ref, in);
        return sum;
      });
    }
    std::vector<int> stateValues(kStates);
    for (int i = 0; i < kStates; ++i) stateValues[i] = i;
    // Computes the whole graph from scratch in index order. Inputs have lower indices than the sum
    // that uses them, so their values are already in all when they are needed.
    auto expected = [&] {
      std::vector<int> all(stateValues);
      for (int c = 0; c < kComputed; ++c) {
        int sum = c;
        for (const auto& in : inputs[c]) sum += in.selected ? all[in.index] % 5 : all[in.index];
        all.push_back(sum);
      }
      return all;
    };

    ProviderContainer container;
    // -1 stands for a provider without a listener. The states hold 0 to 11 and the providers add
    // up non-negative numbers, so it cannot be a real value.
    std::vector<int> lastSeen(kComputed, -1);
    std::vector<Subscription> subscriptions;
    for (int c = 0; c < kComputed; ++c) {
      if (random() % 2 == 0) {
        // The immediate call fills lastSeen before the first write, so a provider whose value does
        // not change is compared as well.
        subscriptions.push_back(container.listen(computed[c], [&lastSeen, c](int v) { lastSeen[c] = v; }, true));
      }
    }
    for (int step = 0; step < 30; ++step) {
      int target = static_cast<int>(random() % kStates);
      int value = static_cast<int>(random() % 12);
      stateValues[target] = value;
      container.notifier(states[target]).set(value);
      auto want = expected();
      for (int c = 0; c < kComputed; ++c) {
        if (lastSeen[c] != -1) {
          ASSERT_EQ(lastSeen[c], want[kStates + c]) << "seed " << seed << " step " << step;
        }
      }
      // Reading everything only on steps 4, 9, 14 and so on lets unlistened providers gather up to
      // five writes before they are recomputed.
      if (step % 5 == 4) {
        for (int c = 0; c < kComputed; ++c) {
          ASSERT_EQ(container.read(computed[c]), want[kStates + c]) << "seed " << seed << " step " << step;
        }
      }
    }
  }
}

TEST(ProviderGraph, ListenGivesPreviousAndNextAndFiresImmediatelyWhenAsked) {
  StateProvider<int> counter{1};
  ProviderContainer container;
  std::vector<std::pair<std::optional<int>, int>> calls;
  auto record = [&](const std::optional<int>& previous, const int& next) { calls.emplace_back(previous, next); };
  auto quiet = container.listen(counter, record);
  EXPECT_TRUE(calls.empty());
  container.notifier(counter).set(2);
  // The function receives the stored 2 and its result 7 is written like any other value, with 2 as
  // the previous one.
  container.notifier(counter).update([](int v) { return v + 5; });
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_pair(std::optional<int>(1), 2));
  EXPECT_EQ(calls[1], std::make_pair(std::optional<int>(2), 7));

  calls.clear();
  // An immediate call has no earlier value to report, so previous is empty and next is the current
  // 7.
  auto eager = container.listen(counter, record, true);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_pair(std::optional<int>(), 7));

  calls.clear();
  eager.cancel();
  quiet.cancel();
  container.notifier(counter).set(9);
  EXPECT_TRUE(calls.empty());
}

TEST(ProviderGraph, EqualWritesStillStoreAndNotify) {
  StateProvider<QStringList> names{QStringList{QStringLiteral("a")}};
  int builds = 0;
  Provider<int> size{[&](Ref& ref) {
    ++builds;
    return static_cast<int>(ref.watch(names).size());
  }};
  ProviderContainer container;
  int notifications = 0;
  auto sub = container.listen(names, [&](const QStringList&) { ++notifications; });
  auto subSize = container.listen(size, [](int) {});
  auto controller = container.notifier(names);
  // The list already holds "a", but a write is not compared with what is stored. Two such writes
  // give two notifications and two rebuilds on top of the first, 3 builds in all.
  controller.set(QStringList{QStringLiteral("a")});
  controller.set(QStringList{QStringLiteral("a")});
  EXPECT_EQ(notifications, 2);
  EXPECT_EQ(builds, 3);
}

// A shared read is the stored value itself, not a copy: a later write stores a new value and
// leaves the one already handed out as it was. A computed value and a selection read the same.
TEST(ProviderGraph, SharedReadsHandOutTheStoredValueWhichLaterWritesLeaveAlone) {
  StateProvider<std::vector<int>> numbers{std::vector<int>{1, 2}};
  const Provider<std::vector<int>> doubled{[&](Ref& ref) {
    std::vector<int> out;
    for (int n : ref.watch(numbers)) out.push_back(2 * n);
    return out;
  }};
  ProviderContainer container;
  // The pointer shares ownership of this version, which therefore stays alive after set() has put
  // another value in its place.
  const std::shared_ptr<const std::vector<int>> first = container.readShared(numbers);
  EXPECT_EQ(container.readShared(numbers).get(), first.get());
  EXPECT_EQ(*first, (std::vector<int>{1, 2}));
  container.notifier(numbers).set(std::vector<int>{3});
  EXPECT_EQ(*first, (std::vector<int>{1, 2}));
  EXPECT_EQ(*container.readShared(numbers), (std::vector<int>{3}));
  EXPECT_EQ(*container.readShared(doubled), (std::vector<int>{6}));
  EXPECT_EQ(*container.readShared(numbers.select([](const std::vector<int>& v) { return v.size(); })), 1u);

  std::vector<std::vector<int>> seenInBuild;
  const Provider<int> reader{[&](Ref& ref) {
    // Dereferencing copies the vector, so seenInBuild keeps the value as it was during the build.
    seenInBuild.push_back(*ref.readShared(numbers));
    return 0;
  }};
  container.read(reader);
  EXPECT_EQ(seenInBuild, (std::vector<std::vector<int>>{{3}}));
}

// It has no ==, so the tests below can only work by comparing the selected int and not the whole
// Pair.
struct Pair {
  int a = 0;
  int b = 0;
};

TEST(ProviderGraph, SelectNotifiesOnlyWhenTheSelectedPartChanges) {
  StateProvider<Pair> pair{Pair{1, 1}};
  int builds = 0;
  Provider<int> doubledA{[&](Ref& ref) {
    ++builds;
    return ref.watch(pair.select([](const Pair& p) { return p.a; })) * 2;
  }};
  ProviderContainer container;
  std::vector<std::pair<std::optional<int>, int>> aChanges;
  // This listener goes through the free select() and doubledA through the member function; both
  // must keep quiet while a is unchanged.
  auto subA = container.listen(select(pair, [](const Pair& p) { return p.a; }),
                               [&](const std::optional<int>& previous, const int& next) {
                                 aChanges.emplace_back(previous, next);
                               });
  auto subDoubled = container.listen(doubledA, [](int) {});
  auto controller = container.notifier(pair);

  // These two writes move only b, from 1 to 2 to 3. The selected a stays 1, so the listener is not
  // called and doubledA is not rebuilt.
  controller.set(Pair{1, 2});
  controller.set(Pair{1, 3});
  EXPECT_TRUE(aChanges.empty());
  EXPECT_EQ(builds, 1);

  controller.set(Pair{4, 3});
  ASSERT_EQ(aChanges.size(), 1u);
  EXPECT_EQ(aChanges[0], std::make_pair(std::optional<int>(1), 4));
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(container.read(doubledA), 8);
}

TEST(ProviderGraph, WatcherWhoseSelectionFailedRecoversWhenTheSourceChanges) {
  StateProvider<int> source{1};
  Provider<int> watcher{[&](Ref& ref) {
    // An exception from the selector leaves through watch(), so the watcher's own build fails with
    // it and reads rethrow it.
    return ref.watch(source.select([](const int& v) {
      if (v < 0) throw std::invalid_argument("negative");
      return v;
    }));
  }};
  ProviderContainer container;
  std::vector<int> seen;
  auto subscription = container.listen(watcher, [&](int v) { seen.push_back(v); });
  auto controller = container.notifier(source);

  controller.set(-1);
  EXPECT_THROW(container.read(watcher), std::invalid_argument);
  // The failed build must still count as depending on source, or this write would not reach the
  // watcher.
  controller.set(5);
  EXPECT_EQ(container.read(watcher), 5);
  // The initial 1 came before the subscription had anything to report and the failure is not
  // announced as a value, so 5 is the only entry.
  EXPECT_EQ(seen, std::vector<int>{5});
}

TEST(ProviderGraph, WriteFromAListenerIsAnnouncedOnceToEveryListener) {
  StateProvider<int> source{0};
  ProviderContainer container;
  using Change = std::pair<std::optional<int>, int>;
  std::vector<Change> first;
  std::vector<Change> second;
  auto subFirst = container.listen(source, [&](const std::optional<int>& previous, const int& next) {
    first.emplace_back(previous, next);
    // This nested write happens while the change to 1 is still being announced, before the second
    // listener has had its turn.
    if (next == 1) container.notifier(source).set(2);
  });
  auto subSecond = container.listen(
      source, [&](const std::optional<int>& previous, const int& next) { second.emplace_back(previous, next); });

  container.notifier(source).set(1);
  EXPECT_EQ(first, (std::vector<Change>{{0, 1}, {1, 2}}));
  // By the time this listener is reached the source holds 2, so it gets a single change from the
  // last value it knew, 0 -> 2, and not a late 0 -> 1.
  EXPECT_EQ(second, (std::vector<Change>{{0, 2}}));
}

TEST(ProviderGraph, DisposalRunsDependentsFirstAndCallbacksNewestFirst) {
  std::vector<std::string> log;
  // Starting from a create function instead of a plain value gives this holder a Ref on which it
  // can register a clean-up.
  StateProvider<int> base{[&](Ref& ref) {
    ref.onDispose([&] { log.push_back("base"); });
    return 1;
  }};
  Provider<int> middle{[&](Ref& ref) {
    ref.onDispose([&] { log.push_back("middle"); });
    return ref.watch(base) + 1;
  }};
  Provider<int> top{[&](Ref& ref) {
    ref.onDispose([&] { log.push_back("top-first"); });
    ref.onDispose([&] { log.push_back("top-second"); });
    return ref.watch(middle) + 1;
  }};
  Provider<int> late{[&](Ref& ref) {
    ref.onDispose([&] { log.push_back("late"); });
    return 0;
  }};
  ProviderContainer container;
  // base is created last (while top is built); late after everything.
  EXPECT_EQ(container.read(top), 3);
  EXPECT_EQ(container.read(late), 0);

  // A build ends as soon as its provider becomes dirty, also for top, which nobody listens to
  // and which is recomputed only when read.
  container.notifier(base).set(2);
  // base is absent because a write replaces its value without ending its build. The change passes
  // through middle before it gets to top, the opposite of the order at disposal.
  EXPECT_EQ(log, (std::vector<std::string>{"middle", "top-second", "top-first"}));
  EXPECT_EQ(container.read(top), 4);
  // The read rebuilt the chain, but the earlier builds had already ended, so no clean-up runs a
  // second time.
  EXPECT_EQ(log.size(), 3u);

  log.clear();
  container.dispose();
  // late was created last and goes first. After it each provider goes before the one it watches,
  // and the two callbacks of top run in reverse order of registration.
  EXPECT_EQ(log, (std::vector<std::string>{"late", "top-second", "top-first", "middle", "base"}));
  EXPECT_TRUE(container.isDisposed());
  EXPECT_THROW(container.read(top), std::logic_error);
}

TEST(ProviderGraph, OverridesReplaceValuesAndCreateFunctions) {
  StateProvider<int> input{1};
  Provider<int> plain{[](Ref&) { return 1; }};
  Provider<int> computed{[&](Ref& ref) { return ref.watch(input) + 1; }};
  Provider<int> user{[&](Ref& ref) { return ref.watch(plain) * 100 + ref.watch(computed); }};

  ProviderContainer original;
  // 1 * 100 + (1 + 1) = 102.
  EXPECT_EQ(original.read(user), 102);

  ProviderContainer overridden({
      plain.overrideWithValue(7),
      computed.overrideWith([&](Ref& ref) { return ref.watch(input) * 1000; }),
      input.overrideWithValue(3),
  });
  // 7 * 100 + 3 * 1000 = 3700: user keeps its own create function but sees the replaced providers
  // through its watches.
  EXPECT_EQ(overridden.read(user), 3700);
  // An overridden state holder still takes writes and passes them on: 700 + 4 * 1000 = 4700.
  overridden.notifier(input).set(4);
  EXPECT_EQ(overridden.read(user), 4700);
  // The other container is untouched.
  EXPECT_EQ(original.read(user), 102);
}

TEST(ProviderGraph, CreateErrorIsRethrownByReadsAndTheContainerRecovers) {
  StateProvider<int> divisor{0};
  Provider<int> quotient{[&](Ref& ref) {
    // The watch comes before the check, so the failed build still depends on divisor and a later
    // write can bring the provider back.
    int d = ref.watch(divisor);
    if (d == 0) throw std::domain_error("division by zero");
    return 100 / d;
  }};
  Provider<int> plusOne{[&](Ref& ref) { return ref.watch(quotient) + 1; }};
  ProviderContainer container;
  int notified = 0;
  auto sub = container.listen(plusOne, [&](int) { ++notified; });
  EXPECT_THROW(container.read(quotient), std::domain_error);
  try {
    // plusOne does not handle errors itself: the exception of quotient passes through its watch()
    // with type and message unchanged.
    container.read(plusOne);
    FAIL() << "expected the dependency's error";
  } catch (const std::domain_error& error) {
    EXPECT_STREQ(error.what(), "division by zero");
  }
  container.notifier(divisor).set(4);
  EXPECT_EQ(container.read(plusOne), 26);
  // Neither the failed first build nor the failing reads call the listener; the one notification
  // is for 100 / 4 + 1 = 26.
  EXPECT_EQ(notified, 1);
}

TEST(ProviderGraph, CyclesFailWithAClearError) {
  Provider<int> first = Provider<int>([](Ref&) { return 0; });
  Provider<int> second = Provider<int>([&](Ref& ref) { return ref.watch(first) + 1; }).named("second");
  first = Provider<int>([&](Ref& ref) { return ref.watch(second) + 1; }).named("first");
  Provider<int> self = Provider<int>([](Ref&) { return 0; });
  self = Provider<int>([&](Ref& ref) { return ref.watch(self); }).named("self");

  ProviderContainer container;
  try {
    container.read(first);
    FAIL() << "expected a cycle error";
  } catch (const ProviderCycleError& error) {
    // The message gives the path by the names set with named(), ending with the provider that was
    // met a second time.
    EXPECT_NE(std::string(error.what()).find("first -> second -> first"), std::string::npos) << error.what();
  }
  EXPECT_THROW(container.read(self), ProviderCycleError);
  // Unrelated providers still work.
  StateProvider<int> fine{5};
  EXPECT_EQ(container.read(fine), 5);
}

TEST(ProviderGraph, BuildThatKeepsChangingItsInputStopsWithAnError) {
  StateProvider<std::map<int, int>> table{{}};
  Provider<int> runaway{[&](Ref& ref) {
    auto next = ref.watch(table);
    // Each build raises the count and writes it back to the state it has just watched, which makes
    // the build outdated again. Such a loop would not settle by itself.
    ++next[0];
    ref.notifier(table).set(next);
    return next[0];
  }};
  ProviderContainer container;
  auto sub = container.listen(runaway, [](int) {});
  // listen() above returned normally although the build was stopped; the error is kept and comes
  // out at the read.
  EXPECT_THROW(container.read(runaway), std::logic_error);
  // Each run adds 1, so a count above 1 shows that the build was repeated before it was given up.
  EXPECT_GT(container.read(table).at(0), 1);
}

TEST(ProviderGraph, ListenerMayCancelOthersOrDisposeTheContainerDuringNotification) {
  StateProvider<int> value{0};
  // Held by pointer so that the test can destroy the container while subscriptions and a
  // controller still refer to it.
  auto container = std::make_unique<ProviderContainer>();
  std::vector<std::string> calls;
  // Declared ahead of the first listener because that callback cancels it; it is filled in only
  // after that listener has been registered.
  Subscription second;
  auto first = container->listen(value, [&](int v) {
    calls.push_back("first");
    if (v == 1) second.cancel();
    if (v == 2) container->dispose();
  });
  second = container->listen(value, [&](int) { calls.push_back("second"); });
  auto third = container->listen(value, [&](int) { calls.push_back("third"); });

  container->notifier(value).set(1);
  // second was cancelled before its turn in the same round, so it is skipped, while third behind
  // it is still called.
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "third"}));

  calls.clear();
  auto controller = container->notifier(value);
  controller.set(2);
  // Disposing the container from inside the first callback ends the round, so third does not hear
  // the 2.
  EXPECT_EQ(calls, (std::vector<std::string>{"first"}));
  EXPECT_TRUE(container->isDisposed());
  // Writes after disposal are dropped; subscriptions outliving the container are harmless.
  controller.set(3);
  EXPECT_FALSE(controller.isAlive());
  container.reset();
  first.cancel();
  third.cancel();
  EXPECT_EQ(calls.size(), 1u);
}

TEST(ProviderGraph, ThrowingCallbacksGoToTheErrorSinkAndTheRestStillRun) {
  std::vector<QString> reported;
  // The earlier sink is kept and put back at the end, because this one refers to the local vector
  // reported and must not stay installed after the test.
  auto previousSink = setUncaughtErrorSink(
      [&](const QString& context, const QString& message) { reported.push_back(context + ": " + message); });
  StateProvider<int> value{0};
  Provider<int> guarded{[&](Ref& ref) {
    // This throws whenever a build of guarded ends: once at the write and once at dispose(). With
    // the one listener failure that makes three reports.
    ref.onDispose([] { throw std::runtime_error("cleanup failed"); });
    return ref.watch(value);
  }};
  ProviderContainer container;
  std::vector<int> seen;
  auto a = container.listen(value, [](int) { throw std::runtime_error("listener failed"); });
  auto b = container.listen(guarded, [&](int v) { seen.push_back(v); });
  container.notifier(value).set(1);
  EXPECT_EQ(seen, std::vector<int>{1});
  // The clean-up failure comes first because the build of guarded ends as soon as it becomes
  // dirty, before the listeners are told.
  EXPECT_EQ(reported, (std::vector<QString>{QStringLiteral("providers: cleanup failed"),
                                            QStringLiteral("providers: listener failed")}));
  container.dispose();
  setUncaughtErrorSink(previousSink);
  EXPECT_EQ(reported.size(), 3u);
}

TEST(ProviderGraph, RefListenEndsWithTheBuildAndTokensTellWhetherABuildIsCurrent) {
  StateProvider<int> events{0};
  StateProvider<int> config{0};
  std::vector<int> heard;
  std::vector<Ref> refs;
  Provider<int> watcher{[&](Ref& ref) {
    refs.push_back(ref);
    // Unlike watch(), this does not make events a dependency: writes to it call back without a
    // rebuild, which is why only two refs are collected.
    ref.listen(events, [&](int v) { heard.push_back(v); });
    return ref.watch(config);
  }};
  ProviderContainer container;
  auto sub = container.listen(watcher, [](int) {});
  container.notifier(events).set(1);
  container.notifier(config).set(1);  // recompute: the first build's listen ends
  container.notifier(events).set(2);
  // Had the listener of the first build survived the recompute, the 2 would appear twice.
  EXPECT_EQ(heard, (std::vector<int>{1, 2}));
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_FALSE(refs[0].isCurrent());
  EXPECT_TRUE(refs[1].isCurrent());
  // A Ref whose build has ended can no longer add dependencies, so watch() throws even though the
  // container and the provider are still alive.
  EXPECT_THROW(refs[0].watch(config), std::logic_error);
  container.dispose();
  EXPECT_FALSE(refs[1].isCurrent());
}

TEST(ProviderGraph, InvalidateSelfRecomputesAListenedProvider) {
  int builds = 0;
  // Empty until the first build has run, then replaced by each build, so it refers to the newest
  // one.
  std::optional<Ref> latest;
  Provider<int> counter{[&](Ref& ref) {
    latest = ref;
    return ++builds;
  }};
  ProviderContainer container;
  std::vector<int> values;
  auto sub = container.listen(counter, [&](int v) { values.push_back(v); });
  latest->invalidateSelf();
  container.invalidate(counter);
  // Each invalidation causes one rebuild although no input has changed. Build 1 belongs to
  // listen() and is not announced, so the values are 2 and 3.
  EXPECT_EQ(values, (std::vector<int>{2, 3}));
}

}  // namespace
