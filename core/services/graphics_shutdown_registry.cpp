/*
 * Passes the GL work of several producers through one SerialChain and lets each producer shut down
 * without cutting off a running piece. GraphicsProducer::run counts a piece in inFlight_ from
 * queueing to its end; close sets stopped_, waits until that count is zero, and then queues the
 * cleanup. The registry owns its producers through producers_, while they refer back weakly, so
 * the two do not keep each other alive.
 */
#include "core/services/graphics_shutdown_registry.h"

#include "platform/async/errors.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace core {

namespace {

QCoro::Task<void> completedTask() { co_return; }

// One piece of the chain: make the context current, then run the work.
QCoro::Task<void> inContext(std::function<void()> makeCurrent, GraphicsShutdownRegistry::Work work) {
  if (makeCurrent) makeCurrent();
  co_await work();
}

}  // namespace

std::shared_ptr<GraphicsShutdownRegistry> GraphicsShutdownRegistry::create(std::function<void()> makeCurrent) {
  // The constructor is private, which rules out make_shared; shared ownership is needed because
  // createProducer calls weak_from_this.
  return std::shared_ptr<GraphicsShutdownRegistry>(new GraphicsShutdownRegistry(std::move(makeCurrent)));
}

GraphicsShutdownRegistry::GraphicsShutdownRegistry(std::function<void()> makeCurrent)
    : makeCurrent_(std::move(makeCurrent)) {}

QCoro::Task<void> GraphicsShutdownRegistry::withContext(Work work) {
  // The chain calls the factory when the piece's turn comes and keeps it alive while it runs.
  return chain_.run<void>([makeCurrent = makeCurrent_, work = std::move(work)]() {
    return inContext(makeCurrent, work);
  });
}

std::shared_ptr<GraphicsProducer> GraphicsShutdownRegistry::createProducer(std::function<void()> onStop,
                                                                           Work cleanup) {
  std::shared_ptr<GraphicsProducer> producer(
      new GraphicsProducer(weak_from_this(), std::move(onStop), std::move(cleanup)));
  producers_.push_back(producer);
  return producer;
}

bool GraphicsShutdownRegistry::holds(const GraphicsProducer* producer) const noexcept {
  return std::any_of(producers_.begin(), producers_.end(), [&](const auto& p) { return p.get() == producer; });
}

void GraphicsShutdownRegistry::release(const GraphicsProducer* producer) {
  std::erase_if(producers_, [&](const auto& p) { return p.get() == producer; });
}

GraphicsProducer::GraphicsProducer(std::weak_ptr<GraphicsShutdownRegistry> registry, std::function<void()> onStop,
                                   Work cleanup)
    : registry_(std::move(registry)), onStop_(std::move(onStop)), cleanup_(std::move(cleanup)) {}

std::shared_ptr<GraphicsShutdownRegistry> GraphicsProducer::lockRegistry() const {
  auto registry = registry_.lock();
  if (!registry) throw platform::AbandonedError("graphics registry released before its producer");
  return registry;
}

void GraphicsProducer::stop() {
  // Set before onStop_, so that a run called from inside it is already refused. The first close
  // gets here twice, directly and through quiesce, so onStop_ has to bear repeated calls.
  stopped_ = true;
  if (onStop_) onStop_();
}

QCoro::Task<void> GraphicsProducer::run(Work work) {
  if (stopped_) return completedTask();
  return runPiece(shared_from_this(), std::move(work));
}

QCoro::Task<void> GraphicsProducer::runPiece(std::shared_ptr<GraphicsProducer> self, Work work) {
  // Taken before the count rises: if the registry is gone, the throw leaves inFlight_ untouched.
  auto registry = self->lockRegistry();
  ++self->inFlight_;
  std::exception_ptr error;
  try {
    // Pieces queued before a stop are skipped when their turn comes.
    co_await registry->withContext([self, work]() -> QCoro::Task<void> {
      return self->stopped_ ? completedTask() : work();
    });
  } catch (...) {
    // Held back so that the count and the waiters are updated after a failure too.
    error = std::current_exception();
  }
  --self->inFlight_;
  // Work that ends while stopped (a set-up that starts a ticker at its end) is undone again.
  if (self->stopped_ && self->onStop_) self->onStop_();
  // With two pieces in flight, the first to end leaves the count at 1 and wakes nobody; the second
  // brings it to 0. quiesced_ is emptied before complete, so a quiesce called by a resumed waiter
  // does not meet the finished result.
  if (self->inFlight_ == 0 && self->quiesced_) {
    auto quiesced = std::exchange(self->quiesced_, nullptr);
    quiesced->complete();
  }
  if (error) std::rethrow_exception(error);
}

QCoro::Task<void> GraphicsProducer::quiesce() {
  stop();
  if (inFlight_ == 0) return completedTask();
  if (!quiesced_) quiesced_ = std::make_shared<platform::SharedResult<void>>();
  return quiesced_->wait();
}

QCoro::Task<void> GraphicsProducer::close() {
  stop();
  return closing_.run([self = shared_from_this()]() { return closeOnce(self); });
}

QCoro::Task<void> GraphicsProducer::closeOnce(std::shared_ptr<GraphicsProducer> self) {
  std::exception_ptr error;
  try {
    co_await self->quiesce();
    if (!self->closed_) {
      auto registry = self->lockRegistry();
      // Goes to the registry directly, because run refuses work once stopped. If cleanup_ throws,
      // closed_ stays false and the producer stays registered, so a later close can try again.
      co_await registry->withContext(self->cleanup_);
      self->closed_ = true;
      registry->release(self.get());
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // A later close starts over.
    self->closing_.clear();
    std::rethrow_exception(error);
  }
}

}  // namespace core
