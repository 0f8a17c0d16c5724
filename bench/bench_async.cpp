// Async helpers on hot paths, each beside plain calls doing the same work: a broadcast stream
// event delivered to 10 listeners, and a withTimeout whose task ends in time.

#include "bench/bench_pairs.h"
#include "platform/async/broadcast_stream.h"
#include "platform/async/shared_result.h"
#include "platform/async/with_timeout.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kListeners = 10;

void BM_StreamEventTo10Listeners(benchmark::State& state) {
  platform::BroadcastStream<int> stream;
  std::vector<platform::Subscription> subscriptions;
  long long sink = 0;
  for (int i = 0; i < kListeners; ++i) subscriptions.push_back(stream.listen([&sink](const int& v) { sink += v; }));
  int value = 0;
  for (auto _ : state) stream.add(++value);
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_StreamEventTo10Listeners);

void BM_Floor10Callbacks(benchmark::State& state) {
  std::vector<std::function<void(const int&)>> callbacks;
  long long sink = 0;
  for (int i = 0; i < kListeners; ++i) callbacks.emplace_back([&sink](const int& v) { sink += v; });
  int value = 0;
  for (auto _ : state) {
    ++value;
    for (const auto& callback : callbacks) callback(value);
  }
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_Floor10Callbacks);

// A task that ends when its reply arrives (the gate completes), as a request does.
QCoro::Task<int> reply(std::shared_ptr<platform::SharedResult<int>> gate) { co_return co_await gate->wait(); }

// The reply is awaited with a 2 s limit, or (the floor) without one.
template <bool Limited>
QCoro::Task<void> awaitReply(std::shared_ptr<platform::SharedResult<int>> gate, long long& sink) {
  if constexpr (Limited) {
    sink += co_await platform::withTimeout(reply(gate), 2s);
  } else {
    sink += co_await reply(gate);
  }
}

// Start the wait, then the reply arrives well within the limit (the timer is stopped).
template <bool Limited>
void BM_AwaitReply(benchmark::State& state) {
  long long sink = 0;
  for (auto _ : state) {
    auto gate = std::make_shared<platform::SharedResult<int>>();
    awaitReply<Limited>(gate, sink);
    gate->complete(1);
  }
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_AwaitReply<true>)->Name("BM_WithTimeoutInTime");
BENCHMARK(BM_AwaitReply<false>)->Name("BM_FloorAwaitWithoutLimit");

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);  // timers need an event loop object
  return bench::runWithFloors(argc, argv,
                              {{"BM_StreamEventTo10Listeners", "BM_Floor10Callbacks"},
                               {"BM_WithTimeoutInTime", "BM_FloorAwaitWithoutLimit"}});
}
