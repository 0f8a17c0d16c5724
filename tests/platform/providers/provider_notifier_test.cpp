// Notifier classes, the widget-side listener and the application's scope.

#include "platform/providers/provider_listener.h"
#include "platform/providers/providers.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace platform;

namespace {

inline const StateProvider<int> stepProvider{1};

class CounterNotifier : public Notifier<int> {
 public:
  int build(Ref& ref) override {
    ++builds;
    step = ref.watch(stepProvider);
    return 0;
  }
  void increment() { setState(state() + step); }
  void resetTo(int value) { setState(value); }
  int builds = 0;
  int step = 0;
};

inline const NotifierProvider<CounterNotifier> counterProvider;

TEST(ProviderNotifier, OperationsReplaceTheStateAndEveryWriteNotifies) {
  ProviderContainer container;
  std::vector<int> seen;
  auto sub = container.listen(counterProvider, [&](const int& v) { seen.push_back(v); });
  auto counter = container.notifier(counterProvider);
  counter->increment();
  counter->increment();
  counter->resetTo(2);  // equal to the current state: still a write
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 2}));
  EXPECT_EQ(container.read(counterProvider), 2);

  // A watched provider changes: a fresh instance builds; the old one writes nothing more.
  container.notifier(stepProvider).set(10);
  auto fresh = container.notifier(counterProvider);
  EXPECT_NE(fresh, counter);
  EXPECT_EQ(fresh->builds, 1);
  EXPECT_EQ(fresh->step, 10);
  EXPECT_EQ(container.read(counterProvider), 0);
  counter->resetTo(7);
  EXPECT_EQ(container.read(counterProvider), 0);
  fresh->increment();
  EXPECT_EQ(container.read(counterProvider), 10);

  // An invalidate starts from a fresh instance too.
  container.invalidate(counterProvider);
  EXPECT_NE(container.notifier(counterProvider), fresh);
  EXPECT_EQ(container.read(counterProvider), 0);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 2, 0, 10, 0}));

  // After disposal the instance's writes go nowhere.
  auto last = container.notifier(counterProvider);
  container.dispose();
  last->resetTo(5);
  EXPECT_EQ(seen.back(), 0);
}

class FixedCounter : public CounterNotifier {
 public:
  int build(Ref&) override { return 40; }
};

class ResourceStates : public Notifier<std::map<QString, bool>> {
 public:
  explicit ResourceStates(QString prefix) : prefix_(std::move(prefix)) {}
  std::map<QString, bool> build(Ref&) override { return {}; }
  void enable(const QString& key) {
    auto next = state();
    next[prefix_ + key] = true;
    setState(std::move(next));
  }

 private:
  QString prefix_;
};

TEST(ProviderNotifier, OverridesAndFamiliesOfNotifiers) {
  ProviderContainer container({counterProvider.overrideWith([] { return std::make_shared<FixedCounter>(); })});
  EXPECT_EQ(container.read(counterProvider), 40);
  container.notifier(counterProvider)->increment();
  EXPECT_EQ(container.read(counterProvider), 40);  // step was never watched by the override

  NotifierProviderFamily<ResourceStates, QString> states;
  container.notifier(states(QStringLiteral("left:")))->enable(QStringLiteral("a"));
  auto left = container.read(states(QStringLiteral("left:")));
  auto right = container.read(states(QStringLiteral("right:")));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.at(QStringLiteral("left:a")));
  EXPECT_TRUE(right.empty());
}

class Exploding : public Notifier<int> {
 public:
  int build(Ref&) override { throw std::invalid_argument("bad configuration"); }
};

TEST(ProviderNotifier, BuildErrorIsRethrownOnRead) {
  NotifierProvider<Exploding> exploding;
  ProviderContainer container;
  EXPECT_THROW(container.read(exploding), std::invalid_argument);
  EXPECT_NE(container.notifier(exploding), nullptr);
}

TEST(ProviderListenerTest, SubscriptionsEndWithTheOwningWidget) {
  StateProvider<QString> title{QStringLiteral("a")};
  ProviderContainer container;
  std::vector<QString> seen;
  auto* widget = new QWidget;
  auto* listener = new ProviderListener(widget);
  listener->watch(container, title, [&](const QString& value) { seen.push_back(value); });
  listener->listen(container, title, [&](const std::optional<QString>& previous, const QString& next) {
    seen.push_back(previous.value_or(QStringLiteral("?")) + QStringLiteral(">") + next);
  });
  EXPECT_EQ(listener->size(), 2u);
  container.notifier(title).set(QStringLiteral("b"));
  EXPECT_EQ(seen, (std::vector<QString>{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("a>b")}));

  delete widget;
  container.notifier(title).set(QStringLiteral("c"));
  EXPECT_EQ(seen.size(), 3u);
}

// A follower's callback reads a value that the same wave changed; computing it there tells the
// value's listeners at once, and one of them takes the follower down (the banner's panel of an arm
// whose connection went away). Deleted there, the follower would be gone under its own running
// callback; retired, it lives until its callback has returned and hears nothing after.
TEST(ProviderListenerTest, AFollowerTakenDownDuringItsOwnCallbackOutlivesTheCallbackAndHearsNoMore) {
  StateProvider<bool> connected{true};
  const Provider<bool> shownConnected{[&connected](Ref& ref) { return ref.watch(connected); }};
  StateProvider<int> status{0};
  ProviderContainer container;
  auto* follower = new QWidget;
  QPointer<QWidget> watched(follower);
  auto* providers = new ProviderListener(follower);
  int heard = 0;
  std::vector<bool> aliveAfterRead;
  providers->listen(container, status, [&](int) {
    ++heard;
    container.read(shownConnected);
    aliveAfterRead.push_back(!watched.isNull());
  });
  ProviderListener owner;
  owner.listen(container, shownConnected, [&](bool now) {
    if (!now && watched) ProviderListener::retire(watched.data());
  });
  {
    ProviderBatch batch(container);
    container.notifier(connected).set(false);
    container.notifier(status).set(1);
  }
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(aliveAfterRead, std::vector<bool>{true});
  ASSERT_FALSE(watched.isNull());
  EXPECT_EQ(providers->size(), 0u);
  container.notifier(status).set(2);
  EXPECT_EQ(heard, 1);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(watched.isNull());
}

// Held as the last member, a widget's listener is destroyed before its other members: a member
// whose destructor writes what the widget follows reaches no part of a widget being destroyed.
TEST(ProviderListenerTest, HeldAsTheLastMemberItEndsBeforeTheOtherMembersGo) {
  StateProvider<int> level{0};
  ProviderContainer container;
  struct Writer {
    ProviderContainer& container;
    const StateProvider<int>& level;
    ~Writer() { container.notifier(level).set(99); }
  };
  struct Follower : QWidget {
    Follower(ProviderContainer& c, const StateProvider<int>& p, std::vector<int>& seen)
        : writer{c, p}, seen(seen) {
      providers.listen(c, p, [this](int value) { this->seen.push_back(value); });
    }
    Writer writer;
    std::vector<int>& seen;
    ProviderListener providers{this};
  };
  std::vector<int> seen;
  auto* follower = new Follower(container, level, seen);
  container.notifier(level).set(1);
  delete follower;
  EXPECT_EQ(seen, std::vector<int>{1});
  EXPECT_EQ(container.read(level), 99);
}

TEST(ProviderListenerTest, ScopeGivesTheRootContainerWithItsOverrides) {
  StateProvider<int> level{1};
  EXPECT_FALSE(hasRootContainer());
  EXPECT_THROW(rootContainer(), std::logic_error);
  std::vector<int> seen;
  auto listener = std::make_unique<ProviderListener>();
  {
    ProviderScope outer;
    {
      ProviderScope inner({level.overrideWithValue(7)});
      EXPECT_EQ(&rootContainer(), &inner.container());
      listener->watch(level, [&](int v) { seen.push_back(v); });
      rootContainer().notifier(level).set(8);
    }
    EXPECT_EQ(&rootContainer(), &outer.container());
    EXPECT_EQ(rootContainer().read(level), 1);
  }
  EXPECT_FALSE(hasRootContainer());
  EXPECT_EQ(seen, (std::vector<int>{7, 8}));
  // The listener outlived its container: ending its subscriptions is harmless.
  listener.reset();
}

}  // namespace
