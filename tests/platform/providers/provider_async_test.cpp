// Asynchronous providers: loading -> data, loading -> error, late results of superseded builds.

#include "platform/async/shared_result.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"

#include <gtest/gtest.h>

#include <QString>

#include <memory>
#include <stdexcept>
#include <vector>

using namespace platform;
using testing_support::waitUntil;

namespace provider_async_test {

// One pending answer per build, completed by the test.
struct Gates {
  // Kept in build order, so index 0 is the gate of the first build. The waiting coroutine holds
  // its own reference, so clearing this vector does not destroy a gate that is still awaited.
  std::vector<std::shared_ptr<SharedResult<int>>> pending;
  // QCoro tasks run eagerly up to their first suspension, so the gate is already in pending when
  // the call returns and a test can complete it without waiting.
  QCoro::Task<int> next() {
    auto gate = std::make_shared<SharedResult<int>>();
    pending.push_back(gate);
    co_return co_await gate->wait();
  }
};

TEST(ProviderAsync, LoadingThenDataThenLoadingWithTheOldValueOnRecompute) {
  Gates gates;
  StateProvider<int> offset{0};
  FutureProvider<int> answer{[&](Ref ref) -> QCoro::Task<int> {
    // The watch comes before the await, so offset is a dependency while the build is still
    // loading.
    int add = ref.watch(offset);
    int value = co_await gates.next();
    co_return value + add;
  }};
  ProviderContainer container;
  std::vector<AsyncValue<int>> states;
  // The final true asks for an immediate call, which is why a loading state is recorded before any
  // gate completes.
  auto sub = container.listen(answer, [&](const AsyncValue<int>& v) { states.push_back(v); }, true);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_TRUE(states[0].isLoading());
  EXPECT_FALSE(states[0].hasValue());
  EXPECT_THROW(states[0].value(), std::logic_error);

  gates.pending.at(0)->complete(41);
  ASSERT_TRUE(waitUntil([&] { return states.size() == 2; }));
  EXPECT_FALSE(states[1].isLoading());
  EXPECT_EQ(states[1].value(), 41);

  // The write reruns the build before set() returns and adds a third state, which is refreshing
  // but still carries 41. The second gate then gives 41 + 1 = 42.
  container.notifier(offset).set(1);
  ASSERT_EQ(states.size(), 3u);
  EXPECT_TRUE(states[2].isRefreshing());
  EXPECT_EQ(states[2].value(), 41);
  gates.pending.at(1)->complete(41);
  ASSERT_TRUE(waitUntil([&] { return states.size() == 4; }));
  EXPECT_EQ(container.read(answer).value(), 42);
  EXPECT_EQ(container.read(answer), AsyncValue<int>::data(42));
}

TEST(ProviderAsync, FailureBecomesAnErrorValue) {
  Gates gates;
  FutureProvider<int> answer{[&](Ref) -> QCoro::Task<int> { co_return co_await gates.next(); }};
  // The unreachable co_return is what makes this lambda a coroutine. Without it the exception
  // would leave the call directly and never be stored in a task.
  FutureProvider<int> immediate{[](Ref) -> QCoro::Task<int> {
    throw std::runtime_error("Exception: no device");
    co_return 0;
  }};
  ProviderContainer container;
  auto sub = container.listen(answer, [](const AsyncValue<int>&) {});
  gates.pending.at(0)->fail(std::make_exception_ptr(std::runtime_error("refused")));
  ASSERT_TRUE(waitUntil([&] { return !container.read(answer).isLoading(); }));
  auto failed = container.read(answer);
  EXPECT_TRUE(failed.hasError());
  EXPECT_FALSE(failed.hasValue());
  EXPECT_EQ(failed.errorText(), QStringLiteral("refused"));
  EXPECT_THROW(failed.value(), std::runtime_error);

  // A create function that fails before its first suspension gives the error at once.
  auto now = container.read(immediate);
  EXPECT_TRUE(now.hasError());
  // The text comes back without the "Exception: " prefix that the thrown message had.
  EXPECT_EQ(now.errorText(), QStringLiteral("no device"));
}

TEST(ProviderAsync, LateResultOfASupersededBuildIsDropped) {
  Gates gates;
  StateProvider<int> generation{0};
  FutureProvider<int> answer{[&](Ref ref) -> QCoro::Task<int> {
    int g = ref.watch(generation);
    int value = co_await gates.next();
    co_return g * 100 + value;
  }};
  ProviderContainer container;
  std::vector<AsyncValue<int>> states;
  auto sub = container.listen(answer, [&](const AsyncValue<int>& v) { states.push_back(v); });
  // The second build starts while the first still waits, so two gates are open. The first would
  // have given 0 * 100 + 1 = 1, the second gives 1 * 100 + 2 = 102.
  container.notifier(generation).set(1);
  ASSERT_EQ(gates.pending.size(), 2u);
  gates.pending[0]->complete(1);  // belongs to the first build
  gates.pending[1]->complete(2);
  ASSERT_TRUE(waitUntil([&] { return !container.read(answer).isLoading(); }));
  EXPECT_EQ(container.read(answer).value(), 102);
  for (const auto& state : states) {
    // Loading states are passed over because value() throws on them; a recorded 1 would mean the
    // superseded build got through.
    if (state.hasValue()) {
      EXPECT_EQ(state.value(), 102);
    }
  }
}

TEST(ProviderAsync, OverrideWithValueGivesDataAtOnce) {
  FutureProvider<QString> name{[](Ref) -> QCoro::Task<QString> { co_return QStringLiteral("real"); }};
  // The override supplies the value without running the coroutine, so the first read holds data
  // and no loading state comes before it.
  ProviderContainer container({name.overrideWithValue(QStringLiteral("fake"))});
  auto value = container.read(name);
  ASSERT_TRUE(value.hasValue());
  EXPECT_FALSE(value.isLoading());
  EXPECT_EQ(value.value(), QStringLiteral("fake"));
}

TEST(ProviderAsync, AwaitDataWaitsForTheResultOfAFamilyMember) {
  Gates gates;
  FutureProviderFamily<QString, int> label{[&](Ref, int id) -> QCoro::Task<QString> {
    int value = co_await gates.next();
    co_return QString::number(id) + QStringLiteral(":") + QString::number(value);
  }};
  FutureProvider<QString> combined{[&](Ref ref) -> QCoro::Task<QString> {
    // The awaits run one after the other: label(2) is not built until label(1) has data, hence a
    // single gate at first.
    QString a = co_await awaitData(ref, label(1));
    QString b = co_await awaitData(ref, label(2));
    co_return a + QStringLiteral(",") + b;
  }};
  ProviderContainer container;
  auto sub = container.listen(combined, [](const AsyncValue<QString>&) {});
  ASSERT_EQ(gates.pending.size(), 1u);
  gates.pending[0]->complete(10);
  // There is no waitUntil here: completing the first gate has to resume combined, and so open the
  // second gate, within complete() itself.
  ASSERT_EQ(gates.pending.size(), 2u);
  gates.pending[1]->complete(20);
  EXPECT_EQ(testing_support::runTask(awaitData(container, combined)), QStringLiteral("1:10,2:20"));

  // A failed member rethrows its error to the waiter.
  gates.pending.clear();
  // The member starts building as soon as awaitData is called, so its gate can be failed before
  // the task is run. The vector was cleared, so the gate sits at index 0 again.
  auto waiting = awaitData(container, label(3));
  ASSERT_EQ(gates.pending.size(), 1u);
  gates.pending[0]->fail(std::make_exception_ptr(std::runtime_error("offline")));
  EXPECT_THROW(testing_support::runTask(std::move(waiting)), std::runtime_error);
}

// build() supplies the first value through a gate, and bump() then writes a new one based on the
// present state. bump() needs loaded data, since value() throws while the state is loading.
class Loader : public AsyncNotifier<int> {
 public:
  explicit Loader(Gates* gates) : gates_(gates) {}
  QCoro::Task<int> build(Ref) override { co_return co_await gates_->next(); }
  void bump() { setData(state().value() + 1); }

 private:
  // Not owned: the Gates object has to outlive the notifier, which the test gets by declaring it
  // before the container.
  Gates* gates_;
};

TEST(ProviderAsync, AsyncNotifierLoadsAndThenTakesWrites) {
  Gates gates;
  AsyncNotifierProvider<Loader> loader{[&] { return std::make_shared<Loader>(&gates); }};
  ProviderContainer container;
  std::vector<AsyncValue<int>> states;
  auto sub = container.listen(loader, [&](const AsyncValue<int>& v) { states.push_back(v); }, true);
  EXPECT_TRUE(states.at(0).isLoading());
  gates.pending.at(0)->complete(5);
  ASSERT_TRUE(waitUntil([&] { return states.size() == 2; }));
  // The write is announced before bump() returns, so 5 + 1 = 6 is there as the third state without
  // a wait.
  container.notifier(loader)->bump();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[2].value(), 6);
}

}  // namespace provider_async_test
