#pragma once

// A typed broadcast stream with RAII subscriptions.
//
//   BroadcastStream<Event> events;                       // synchronous delivery
//   Subscription sub = events.listen([](const Event& e) { ... },
//                                    [] { /* done */ },
//                                    [](std::exception_ptr error) { ... });
//   events.add(event);                                   // delivered to current listeners
//   events.addError(std::make_exception_ptr(SomeError())); // to their error callbacks
//   events.close();                                      // onDone callbacks; later adds ignored
//
// - A listener sees only events (and errors) added while it is subscribed, apart from the
//   first-listener buffer. Listeners added or cancelled during a delivery take effect for later
//   events; a listener cancelled during a delivery gets nothing more, not even the rest of that
//   event.
// - Errors do not end the stream. A listener without an error callback has its errors reported
//   to the uncaught-error sink.
// - Delivery::Queued delivers on a later turn of the event loop, in order, to the listeners
//   that were subscribed when the event was added and still are at delivery time.
// - bufferUntilFirstListener: events, errors and a close added while nobody has listened yet are
//   held and delivered to the first listener, on a later turn (never inside listen()); events
//   added meanwhile follow them in order. Then buffering stops for good.
// - Listening to a closed stream calls onDone on a later turn, never inside listen().
// - A listener that throws is reported to the uncaught-error sink; the others still get the event.
// - A Subscription may outlive the stream; destroying the stream calls no onDone.

#include "platform/async/next_turn.h"
#include "platform/async/subscription.h"
#include "platform/async/uncaught_error.h"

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
  using ErrorCallback = std::function<void(std::exception_ptr)>;

  explicit BroadcastStream(Delivery delivery = Delivery::Synchronous, bool bufferUntilFirstListener = false)
      : BroadcastStream(BroadcastOptions{delivery, bufferUntilFirstListener}) {}
  explicit BroadcastStream(BroadcastOptions options) : state_(std::make_shared<State>()) {
    state_->options = options;
    state_->buffering = options.bufferUntilFirstListener;
  }
  BroadcastStream(const BroadcastStream&) = delete;
  BroadcastStream& operator=(const BroadcastStream&) = delete;
  ~BroadcastStream() {
    // Pending deliveries are dropped; subscriptions only hold a weak link.
    state_->dead = true;
    state_->listeners.clear();
    state_->pending.clear();
  }

  [[nodiscard]] Subscription listen(DataCallback onData, DoneCallback onDone = {}, ErrorCallback onError = {}) {
    auto state = state_;
    auto listener = std::make_shared<Listener>();
    listener->onData = std::move(onData);
    listener->onDone = std::move(onDone);
    listener->onError = std::move(onError);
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
      for (auto& item : buffered) state->defer(Event{std::move(item.value), std::move(item.error), only, false});
      if (closedWhileBuffering) state->defer(Event{std::nullopt, nullptr, only, true});
      return subscription;
    }
    if (state->closed) {
      state->defer(Event{std::nullopt, nullptr, {listener}, true});
      return subscription;
    }
    state->listeners.push_back(listener);
    return subscription;
  }

  // Emits `value` to the current listeners (held in the buffer while it is active).
  // Ignored after close().
  void add(const T& value) { push(Item{value, nullptr}); }

  // Emits an error to the current listeners' error callbacks (held like an event while the
  // buffer is active). A null error is ignored; so is an error after close().
  void addError(std::exception_ptr error) {
    if (error) push(Item{std::nullopt, std::move(error)});
  }

  // Ends the stream: each current listener's onDone runs (after the events already queued),
  // then the listeners are dropped. A later listen() gets onDone only. Closing twice is a no-op.
  void close() {
    auto state = state_;
    if (state->closed) return;
    state->closed = true;
    if (state->buffering) return;  // the first listener gets the buffer, then onDone
    auto listeners = std::exchange(state->listeners, {});
    if (!listeners.empty()) state->dispatch(Event{std::nullopt, nullptr, std::move(listeners), true});
  }

  bool isClosed() const noexcept { return state_->closed; }
  bool hasListeners() const noexcept { return !state_->listeners.empty(); }

 private:
  struct Listener {
    DataCallback onData;
    DoneCallback onDone;
    ErrorCallback onError;
    bool active = true;
  };

  struct Item {
    std::optional<T> value;
    std::exception_ptr error;
  };

  struct Event {
    std::optional<T> value;  // empty for an error or the done event
    std::exception_ptr error;
    std::vector<std::shared_ptr<Listener>> targets;
    bool done;
  };

  struct State : std::enable_shared_from_this<State> {
    BroadcastOptions options;
    std::vector<std::shared_ptr<Listener>> listeners;
    std::vector<Item> buffer;
    std::deque<Event> pending;  // queued delivery, or a synchronous stream's deferred events
    bool buffering = false;
    bool closed = false;
    bool dead = false;
    bool flushPosted = false;
    bool deferring = false;  // a synchronous stream has deferred events: later ones queue behind

    void remove(const std::shared_ptr<Listener>& listener) { std::erase(listeners, listener); }

    void dispatch(Event event) {
      if (options.delivery == Delivery::Synchronous && !deferring) {
        deliver(event);
        return;
      }
      queue(std::move(event));
    }

    // Delivers on a later turn, also on a synchronous stream (which then queues every event
    // behind it until the deferred ones are out, so that order is kept).
    void defer(Event event) {
      if (options.delivery == Delivery::Synchronous) deferring = true;
      queue(std::move(event));
    }

    void queue(Event event) {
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
      if (options.delivery == Delivery::Synchronous) {
        // Back to synchronous delivery once everything deferred (and whatever listeners add
        // meanwhile) is out.
        auto keep = this->shared_from_this();
        while (!pending.empty() && !dead) {
          Event event = std::move(pending.front());
          pending.pop_front();
          deliver(event);
        }
        deferring = false;
        return;
      }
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
          } else if (event.error) {
            if (listener->onError) {
              listener->onError(event.error);
            } else {
              reportUncaughtError(QStringLiteral("stream error without a listener for errors"), event.error);
            }
          } else if (listener->onData) {
            listener->onData(*event.value);
          }
        } catch (...) {
          reportUncaughtError(QStringLiteral("stream listener"), std::current_exception());
        }
      }
    }
  };

  void push(Item item) {
    auto state = state_;
    if (state->closed) return;
    if (state->buffering) {
      state->buffer.push_back(std::move(item));
      return;
    }
    if (state->listeners.empty()) return;
    state->dispatch(Event{std::move(item.value), std::move(item.error), state->listeners, false});
  }

  std::shared_ptr<State> state_;
};

}  // namespace platform
