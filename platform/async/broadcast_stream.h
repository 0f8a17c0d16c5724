#pragma once

// A typed broadcast stream with RAII subscriptions.
//
//   BroadcastStream<Event> events;                       // synchronous delivery
//   Subscription sub = events.listen([](const Event& e) { ... });
//   events.add(event);                                   // delivered to current listeners
//   events.close();                                      // onDone callbacks; later adds ignored
//
// - A listener sees only events added while it is subscribed (apart from the first-listener
//   buffer). Listeners added or cancelled during a delivery take effect for later events; a
//   listener cancelled during a delivery gets nothing more, not even the rest of that event.
// - Delivery::Queued delivers on a later turn of the event loop, in order, to the listeners
//   that were subscribed when the event was added and still are at delivery time.
// - bufferUntilFirstListener: events added (and a close) while nobody has listened yet are held
//   and delivered to the first listener (synchronously inside listen() for a synchronous stream,
//   on a later turn for a queued one); then buffering stops for good.
// - A listener that throws is reported to the uncaught-error sink; the others still get the event.
// - A Subscription may outlive the stream; destroying the stream calls no onDone.

#include "platform/async/detach.h"
#include "platform/async/next_turn.h"
#include "platform/async/subscription.h"

#include <QString>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace platform {

enum class Delivery { Synchronous, Queued };

struct BroadcastOptions {
  Delivery delivery = Delivery::Synchronous;
  bool bufferUntilFirstListener = false;
};

template <typename T>
class BroadcastStream {
 public:
  using DataCallback = std::function<void(const T&)>;
  using DoneCallback = std::function<void()>;

  explicit BroadcastStream(Delivery delivery = Delivery::Synchronous, bool bufferUntilFirstListener = false)
      : BroadcastStream(BroadcastOptions{delivery, bufferUntilFirstListener}) {}
  explicit BroadcastStream(BroadcastOptions options) : state_(std::make_shared<State>()) {
    state_->options = options;
    state_->buffering = options.bufferUntilFirstListener;
  }
  BroadcastStream(const BroadcastStream&) = delete;
  BroadcastStream& operator=(const BroadcastStream&) = delete;
  ~BroadcastStream() {
    // Pending queued deliveries are dropped; subscriptions only hold a weak link.
    state_->dead = true;
    state_->listeners.clear();
    state_->pending.clear();
  }

  [[nodiscard]] Subscription listen(DataCallback onData, DoneCallback onDone = {}) {
    auto state = state_;
    auto listener = std::make_shared<Listener>();
    listener->onData = std::move(onData);
    listener->onDone = std::move(onDone);
    std::weak_ptr<State> weak = state;
    Subscription subscription([weak, listener]() {
      listener->active = false;
      if (auto s = weak.lock()) s->remove(listener);
    });

    if (state->buffering) {
      state->buffering = false;
      auto buffered = std::exchange(state->buffer, {});
      const bool closedWhileBuffering = state->closed;
      if (!closedWhileBuffering) state->listeners.push_back(listener);
      std::vector<std::shared_ptr<Listener>> only{listener};
      for (auto& value : buffered) state->dispatch(Event{std::move(value), only, false});
      if (closedWhileBuffering) state->dispatch(Event{std::nullopt, only, true});
      return subscription;
    }
    if (state->closed) {
      state->dispatch(Event{std::nullopt, {listener}, true});
      return subscription;
    }
    state->listeners.push_back(listener);
    return subscription;
  }

  // Emits `value` to the current listeners (held in the buffer while it is active).
  // Ignored after close().
  void add(const T& value) {
    auto state = state_;
    if (state->closed) return;
    if (state->buffering) {
      state->buffer.push_back(value);
      return;
    }
    if (state->listeners.empty()) return;
    state->dispatch(Event{value, state->listeners, false});
  }

  // Ends the stream: each current listener's onDone runs (after the events already queued),
  // then the listeners are dropped. A later listen() gets onDone only. Closing twice is a no-op.
  void close() {
    auto state = state_;
    if (state->closed) return;
    state->closed = true;
    if (state->buffering) return;  // the first listener gets the buffer, then onDone
    auto listeners = std::exchange(state->listeners, {});
    if (!listeners.empty()) state->dispatch(Event{std::nullopt, std::move(listeners), true});
  }

  bool isClosed() const noexcept { return state_->closed; }
  bool hasListeners() const noexcept { return !state_->listeners.empty(); }

 private:
  struct Listener {
    DataCallback onData;
    DoneCallback onDone;
    bool active = true;
  };

  struct Event {
    std::optional<T> value;  // empty for the done event
    std::vector<std::shared_ptr<Listener>> targets;
    bool done;
  };

  struct State : std::enable_shared_from_this<State> {
    BroadcastOptions options;
    std::vector<std::shared_ptr<Listener>> listeners;
    std::vector<T> buffer;
    std::deque<Event> pending;  // queued delivery
    bool buffering = false;
    bool closed = false;
    bool dead = false;
    bool flushPosted = false;

    void remove(const std::shared_ptr<Listener>& listener) {
      std::erase(listeners, listener);
    }

    void dispatch(Event event) {
      if (options.delivery == Delivery::Synchronous) {
        deliver(event);
        return;
      }
      pending.push_back(std::move(event));
      if (flushPosted) return;
      flushPosted = true;
      std::weak_ptr<State> weak = this->shared_from_this();
      postToNextTurn([weak]() {
        if (auto state = weak.lock()) state->flush();
      });
    }

    void flush() {
      flushPosted = false;
      // Events added by listeners during this flush are delivered on a later turn.
      auto batch = std::exchange(pending, {});
      for (auto& event : batch) {
        if (dead) return;
        deliver(event);
      }
    }

    static void deliver(const Event& event) {
      for (const auto& listener : event.targets) {
        if (!listener->active) continue;
        try {
          if (event.done) {
            listener->active = false;
            if (listener->onDone) listener->onDone();
          } else if (listener->onData) {
            listener->onData(*event.value);
          }
        } catch (...) {
          reportUncaughtError(QStringLiteral("stream listener"), std::current_exception());
        }
      }
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace platform
