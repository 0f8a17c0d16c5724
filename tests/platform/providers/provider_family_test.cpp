// Families keyed by value and by identity, kept and auto-disposed members, keep-alive links.

#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"

#include <gtest/gtest.h>

#include <QString>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

using namespace platform;
using testing_support::spinFor;

namespace {

// Auto-disposal takes effect after the current turn of the event loop, so the tests call this
// between dropping a listener and checking exists().
void nextTurn() { spinFor(std::chrono::milliseconds(0)); }

struct Device {
  QString name;
  bool operator==(const Device&) const = default;
};

enum class Side { Left, Right };

TEST(ProviderFamily, ValueArgumentsShareOneStatePerEqualArgument) {
  std::map<QString, int> builds;
  ProviderFamily<QString, QString> greeting{[&](Ref&, const QString& name) {
    ++builds[name];
    return QStringLiteral("hello ") + name;
  }};
  StateProviderFamily<int, Side> speed{[](Ref&, const Side& side) { return side == Side::Left ? 1 : 2; }};

  ProviderContainer container;
  EXPECT_EQ(container.read(greeting(QStringLiteral("ann"))), QStringLiteral("hello ann"));
  // The key is put together at run time from "an" and "n", so the existing member can only be
  // found by comparing the text. The build count of 1 for "ann" below confirms it.
  EXPECT_EQ(container.read(greeting(QString("an") + "n")), QStringLiteral("hello ann"));
  EXPECT_EQ(container.read(greeting(QStringLiteral("bob"))), QStringLiteral("hello bob"));
  EXPECT_EQ(builds[QStringLiteral("ann")], 1);
  EXPECT_EQ(builds[QStringLiteral("bob")], 1);

  // Each side has its own holder, started from the create function: writing 10 to Left leaves
  // Right at its initial 2.
  container.notifier(speed(Side::Left)).set(10);
  EXPECT_EQ(container.read(speed(Side::Left)), 10);
  EXPECT_EQ(container.read(speed(Side::Right)), 2);
}

// A key with == only (no <, no std::hash) is compared with ==.
struct GridCell {
  int row = 0;
  int column = 0;
  bool operator==(const GridCell&) const = default;
};

TEST(ProviderFamily, ArgumentsWithOnlyEqualityAreComparedWithEquality) {
  int builds = 0;
  ProviderFamily<int, GridCell> index{[&](Ref&, const GridCell& cell) {
    ++builds;
    return cell.row * 10 + cell.column;
  }};
  ProviderContainer container;
  EXPECT_EQ(container.read(index(GridCell{1, 2})), 12);
  EXPECT_EQ(container.read(index(GridCell{1, 2})), 12);
  // The same two numbers in swapped fields make a different key, so this one gets its own build: 2
  // * 10 + 1 = 21.
  EXPECT_EQ(container.read(index(GridCell{2, 1})), 21);
  EXPECT_EQ(builds, 2);
}

TEST(ProviderFamily, PointerArgumentsAreKeyedByIdentity) {
  int builds = 0;
  ProviderFamily<QString, std::shared_ptr<Device>> label{[&](Ref&, const std::shared_ptr<Device>& device) {
    ++builds;
    return device->name + QStringLiteral("!");
  }};
  auto first = std::make_shared<Device>(Device{QStringLiteral("arm")});
  // twin equals first under Device's ==, so a second build can only come from comparing the
  // pointers and not what they point to.
  auto twin = std::make_shared<Device>(Device{QStringLiteral("arm")});
  ProviderContainer container;
  EXPECT_EQ(container.read(label(first)), QStringLiteral("arm!"));
  EXPECT_EQ(container.read(label(first)), QStringLiteral("arm!"));
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(container.read(label(twin)), QStringLiteral("arm!"));
  EXPECT_EQ(builds, 2);

  // The member keeps its argument alive while it has a state.
  std::weak_ptr<Device> watched = first;
  first.reset();
  EXPECT_FALSE(watched.expired());
  // Disposal drops the member's state and with it the last owner of the device, although the
  // container object itself is still in scope.
  container.dispose();
  EXPECT_TRUE(watched.expired());
}

TEST(ProviderFamily, KeptMembersOutliveTheirListenersAutoDisposedOnesDoNot) {
  std::vector<QString> disposed;
  // The returned lambda outlives this call, so it copies kind; disposed belongs to the test and is
  // taken by reference.
  auto makeCreate = [&](const QString& kind) {
    return [&disposed, kind](Ref& ref, const int& id) {
      ref.onDispose([&disposed, kind, id] { disposed.push_back(kind + QString::number(id)); });
      return id * 2;
    };
  };
  ProviderFamily<int, int> kept{makeCreate(QStringLiteral("kept"))};
  auto transient = ProviderFamily<int, int>(makeCreate(QStringLiteral("auto"))).autoDispose();
  Provider<int> holder{[&](Ref& ref) { return ref.watch(transient(2)); }};

  ProviderContainer container;
  {
    // Both subscriptions end at the closing brace, so the kept and the auto-disposed member lose
    // their only listener in the same turn.
    auto a = container.listen(kept(1), [](int) {});
    auto b = container.listen(transient(1), [](int) {});
  }
  auto c = container.listen(holder, [](int) {});
  // Still inside the turn in which the listeners went away.
  EXPECT_TRUE(container.exists(transient(1)));
  nextTurn();
  EXPECT_TRUE(container.exists(kept(1)));
  EXPECT_FALSE(container.exists(transient(1)));
  EXPECT_TRUE(container.exists(transient(2)));  // watched by holder
  EXPECT_EQ(disposed, std::vector<QString>{QStringLiteral("auto1")});

  c.cancel();
  nextTurn();
  // holder is kept (not auto-disposed), so it still watches transient(2).
  EXPECT_TRUE(container.exists(transient(2)));

  // Reading an auto-disposed member without listening creates it anew and drops it again.
  EXPECT_EQ(container.read(transient(1)), 2);
  nextTurn();
  EXPECT_FALSE(container.exists(transient(1)));
  // The second "auto1" comes from the member that the plain read created. Neither kept1 nor auto2
  // is listed, since both still have a state.
  EXPECT_EQ(disposed, (std::vector<QString>{QStringLiteral("auto1"), QStringLiteral("auto1")}));
}

TEST(ProviderFamily, DirtyProviderKeepsWhatItWatchedUntilItIsRecomputed) {
  // Being auto-disposed, this holder would lose its written value once dropped, and the next read
  // would start from 0 again.
  auto draft = StateProvider<int>(0).autoDispose();
  StateProvider<int> trigger{0};
  // Copies of the Ref of each build, kept so that isCurrent() can be asked after the build is
  // over.
  std::vector<Ref> builds;
  int disposed = 0;
  Provider<int> summary{[&](Ref& ref) {
    builds.push_back(ref);
    ref.onDispose([&] { ++disposed; });
    return ref.watch(draft) + ref.watch(trigger) * 100;
  }};
  ProviderContainer container;
  EXPECT_EQ(container.read(summary), 0);
  // This write makes summary dirty and ends its build. The write to trigger finds it dirty
  // already, so only one disposal is counted.
  container.notifier(draft).set(5);
  container.notifier(trigger).set(1);
  // summary is dirty but nobody reads it yet: its build has ended...
  EXPECT_EQ(disposed, 1);
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_FALSE(builds.back().isCurrent());
  nextTurn();
  // ...while the auto-disposed state it watched is still there for the recompute.
  EXPECT_TRUE(container.exists(draft));
  // 5 + 1 * 100 = 105; had draft been dropped in between, the sum would come out as 100.
  EXPECT_EQ(container.read(summary), 105);
  ASSERT_EQ(builds.size(), 2u);
  EXPECT_TRUE(builds.back().isCurrent());
}

TEST(ProviderFamily, KeepAliveLinksHoldAnAutoDisposedMemberUntilAllAreClosed) {
  // The links are stored outside the provider so that the test can close them one at a time after
  // the build.
  std::map<int, std::pair<KeepAliveLink, KeepAliveLink>> links;
  auto cache = ProviderFamily<int, int>([&](Ref& ref, const int& id) {
                 links[id] = {ref.keepAlive(), ref.keepAlive()};
                 return id;
               }).autoDispose();
  ProviderContainer container;
  EXPECT_EQ(container.read(cache(3)), 3);
  nextTurn();
  EXPECT_TRUE(container.exists(cache(3)));
  // A copy shares its state with the original link, so closing the copy also closes
  // links[3].first. That leaves second as the only link holding the member.
  KeepAliveLink copy = links[3].first;
  copy.close();
  links[3].first.close();  // the same link again: no effect
  EXPECT_FALSE(links[3].first.isOpen());
  nextTurn();
  EXPECT_TRUE(container.exists(cache(3)));
  links[3].second.close();
  nextTurn();
  EXPECT_FALSE(container.exists(cache(3)));
}

TEST(ProviderFamily, FamilyOverridesReplaceEveryMemberAndMemberOverridesOne) {
  ProviderFamily<int, int> square{[](Ref&, const int& x) { return x * x; }};
  ProviderContainer whole({square.overrideWith([](Ref&, const int& x) { return -x; })});
  EXPECT_EQ(whole.read(square(4)), -4);
  EXPECT_EQ(whole.read(square(5)), -5);

  // Overriding one member leaves the family's own create function in force for the others, so 5
  // still gives 25.
  ProviderContainer single({square(4).overrideWithValue(99)});
  EXPECT_EQ(single.read(square(4)), 99);
  EXPECT_EQ(single.read(square(5)), 25);
}

}  // namespace
