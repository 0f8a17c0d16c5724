// Provider container: cost of a write that recomputes listened providers, and of family lookups.

#include "platform/providers/providers.h"

#include <benchmark/benchmark.h>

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
BENCHMARK(BM_WriteFanOut)->Arg(1)->Arg(10)->Arg(100);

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

BENCHMARK_MAIN();
