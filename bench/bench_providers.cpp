// Provider container: cost of a write that recomputes listened providers (single and batched
// writes, each beside plain calls doing the same work), and of family lookups.

#include "bench/bench_pairs.h"
#include "platform/providers/providers.h"

#include <benchmark/benchmark.h>

#include <functional>

#include <vector>

using namespace platform;

// One state watched by `fan` computed providers, each listened to.
static void BM_WriteFanOut(benchmark::State& state) {
  const int fan = static_cast<int>(state.range(0));
  StateProvider<int> source{0};
  std::vector<Provider<int>> computed;
  for (int i = 0; i < fan; ++i) computed.emplace_back([&source, i](Ref& ref) { return ref.watch(source) + i; });
  ProviderContainer container;
  std::vector<Subscription> subscriptions;
  long long sink = 0;
  for (const auto& p : computed) subscriptions.push_back(container.listen(p, [&sink](int v) { sink += v; }));
  auto controller = container.notifier(source);
  int value = 0;
  for (auto _ : state) controller.set(++value);
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations() * fan);
}
BENCHMARK(BM_WriteFanOut)->Arg(1)->Arg(10)->Arg(50)->Arg(100);

// A chain of `depth` computed providers with a listener at its end.
static void BM_WriteChain(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  StateProvider<int> source{0};
  std::vector<Provider<int>> chain;
  chain.reserve(depth);
  chain.emplace_back([&source](Ref& ref) { return ref.watch(source) + 1; });
  for (int i = 1; i < depth; ++i) {
    chain.emplace_back([&chain, i](Ref& ref) { return ref.watch(chain[i - 1]) + 1; });
  }
  ProviderContainer container;
  long long sink = 0;
  auto subscription = container.listen(chain.back(), [&sink](int v) { sink += v; });
  auto controller = container.notifier(source);
  int value = 0;
  for (auto _ : state) controller.set(++value);
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_WriteChain)->Arg(10)->Arg(100);

// Reading a family member by a text argument (lookup plus a cached value).
static void BM_FamilyRead(benchmark::State& state) {
  ProviderFamily<int, QString> length{[](Ref&, const QString& key) { return static_cast<int>(key.size()); }};
  ProviderContainer container;
  const QString key = QStringLiteral("arm-left-0001");
  long long sink = 0;
  for (auto _ : state) sink += container.read(length(key));
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_FamilyRead);

constexpr int kWatchers = 50;

// The same work as plain calls for a write fanned out to 50 watchers: 50 compute functions,
// each result handed to its listener.
static void BM_Floor50Calls(benchmark::State& state) {
  std::vector<std::function<int(int)>> compute;
  std::vector<std::function<void(int)>> listeners;
  long long sink = 0;
  for (int i = 0; i < kWatchers; ++i) {
    compute.emplace_back([i](int v) { return v + i; });
    listeners.emplace_back([&sink](int v) { sink += v; });
  }
  int value = 0;
  for (auto _ : state) {
    ++value;
    for (int i = 0; i < kWatchers; ++i) listeners[i](compute[i](value));
  }
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_Floor50Calls);

// Two holders written together, watched by 50 providers that read both: batched, each provider
// recomputes and tells once; without a batch, twice.
template <bool Batched>
static void BM_TwoWritesTo50Watchers(benchmark::State& state) {
  StateProvider<int> a{0};
  StateProvider<int> b{0};
  std::vector<Provider<int>> computed;
  for (int i = 0; i < kWatchers; ++i) {
    computed.emplace_back([&a, &b, i](Ref& ref) { return ref.watch(a) + ref.watch(b) + i; });
  }
  ProviderContainer container;
  std::vector<Subscription> subscriptions;
  long long sink = 0;
  for (const auto& p : computed) subscriptions.push_back(container.listen(p, [&sink](int v) { sink += v; }));
  auto first = container.notifier(a);
  auto second = container.notifier(b);
  int value = 0;
  for (auto _ : state) {
    ++value;
    if constexpr (Batched) {
      ProviderBatch batch(container);
      first.set(value);
      second.set(value);
    } else {
      first.set(value);
      second.set(value);
    }
  }
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_TwoWritesTo50Watchers<true>)->Name("BM_BatchedTwoWritesTo50Watchers");
BENCHMARK(BM_TwoWritesTo50Watchers<false>)->Name("BM_UnbatchedTwoWritesTo50Watchers");

// Plain calls for one batched wave: 50 two-input computes and their listeners.
static void BM_Floor50TwoInputCalls(benchmark::State& state) {
  std::vector<std::function<int(int, int)>> compute;
  std::vector<std::function<void(int)>> listeners;
  long long sink = 0;
  for (int i = 0; i < kWatchers; ++i) {
    compute.emplace_back([i](int x, int y) { return x + y + i; });
    listeners.emplace_back([&sink](int v) { sink += v; });
  }
  int value = 0;
  for (auto _ : state) {
    ++value;
    for (int i = 0; i < kWatchers; ++i) listeners[i](compute[i](value, value));
  }
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_Floor50TwoInputCalls);

int main(int argc, char** argv) {
  return bench::runWithFloors(argc, argv,
                              {{"BM_WriteFanOut/50", "BM_Floor50Calls"},
                               {"BM_BatchedTwoWritesTo50Watchers", "BM_Floor50TwoInputCalls"},
                               {"BM_UnbatchedTwoWritesTo50Watchers", "BM_Floor50TwoInputCalls"}});
}
