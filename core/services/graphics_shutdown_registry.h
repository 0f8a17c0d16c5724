#pragma once

// Serialised GL work of one GL context, and the orderly close of each viewer that uses it.
//
//   auto registry = GraphicsShutdownRegistry::create(makeCurrent);   // one per GL context
//   auto producer = registry->createProducer(onStop, cleanup);       // one per viewer
//   co_await producer->run(render);      // runs inside the registry's chain, or not at all once stopped
//   co_await producer->close();          // stop, wait for its work, run cleanup once inside the chain
//
// - Pieces of work of every producer of one registry run one at a time, in call order; a piece
//   that awaits (the texture channel) keeps the turn until it ends. A failing piece fails only
//   its own caller: the chain goes on with the next piece.
// - The registry keeps each producer alive from its creation until its close has completed.
// - Everything runs on the UI event loop.

#include "platform/async/serial_chain.h"
#include "platform/async/shared_attempt.h"
#include "platform/async/shared_result.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace core {

class GraphicsProducer;

class GraphicsShutdownRegistry : public std::enable_shared_from_this<GraphicsShutdownRegistry> {
 public:
  using Work = std::function<QCoro::Task<void>()>;

  // `makeCurrent` (may be empty) makes the registry's GL context current; it runs right before
  // each piece of work starts.
  static std::shared_ptr<GraphicsShutdownRegistry> create(std::function<void()> makeCurrent = {});

  GraphicsShutdownRegistry(const GraphicsShutdownRegistry&) = delete;
  GraphicsShutdownRegistry& operator=(const GraphicsShutdownRegistry&) = delete;

  // Appends one piece of work to the chain; completes with the work's result or failure.
  QCoro::Task<void> withContext(Work work);

  // A new producer of this registry, kept alive by it until its close has completed.
  // `onStop` runs on stop and after any of its work that ends while stopped; `cleanup` releases
  // the producer's GL resources and runs once inside the chain on close.
  std::shared_ptr<GraphicsProducer> createProducer(std::function<void()> onStop, Work cleanup);

  // The live producers (created and not yet closed).
  int producerCount() const noexcept { return static_cast<int>(producers_.size()); }
  bool holds(const GraphicsProducer* producer) const noexcept;
  // Pieces waiting in or holding the chain.
  int pendingWork() const noexcept { return chain_.pending(); }

 private:
  friend class GraphicsProducer;
  explicit GraphicsShutdownRegistry(std::function<void()> makeCurrent);
  void release(const GraphicsProducer* producer);

  std::function<void()> makeCurrent_;
  platform::SerialChain chain_;
  std::vector<std::shared_ptr<GraphicsProducer>> producers_;
};

class GraphicsProducer : public std::enable_shared_from_this<GraphicsProducer> {
 public:
  using Work = GraphicsShutdownRegistry::Work;

  GraphicsProducer(const GraphicsProducer&) = delete;
  GraphicsProducer& operator=(const GraphicsProducer&) = delete;

  // Runs `work` inside the registry's chain unless stopped. Completes when the work has ended
  // (with its failure), and at once, without running anything, once stopped. Work queued before
  // a stop is skipped when its turn comes.
  QCoro::Task<void> run(Work work);

  // Accepts no more work from now on and calls onStop.
  void stop();

  // Stops, then completes when no work of this producer is in flight (queued pieces included).
  // Callers of one wait share one completion.
  QCoro::Task<void> quiesce();

  // Stops and closes once: waits for quiesce, runs cleanup inside the chain, leaves the registry.
  // Every call while a close runs or after it succeeded shares that close; after a failed close
  // the next call starts over.
  QCoro::Task<void> close();

  bool isStopped() const noexcept { return stopped_; }
  bool isClosed() const noexcept { return closed_; }
  std::int64_t inFlight() const noexcept { return inFlight_; }

 private:
  friend class GraphicsShutdownRegistry;
  GraphicsProducer(std::weak_ptr<GraphicsShutdownRegistry> registry, std::function<void()> onStop, Work cleanup);

  static QCoro::Task<void> runPiece(std::shared_ptr<GraphicsProducer> self, Work work);
  static QCoro::Task<void> closeOnce(std::shared_ptr<GraphicsProducer> self);
  std::shared_ptr<GraphicsShutdownRegistry> lockRegistry() const;

  std::weak_ptr<GraphicsShutdownRegistry> registry_;
  std::function<void()> onStop_;
  Work cleanup_;
  bool stopped_ = false;
  bool closed_ = false;
  std::int64_t inFlight_ = 0;
  std::shared_ptr<platform::SharedResult<void>> quiesced_;
  platform::SharedAttempt<void> closing_{platform::SharedAttempt<void>::Keep::UntilCleared};
};

}  // namespace core
