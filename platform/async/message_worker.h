#pragma once

// A background worker that exchanges copied messages with the event loop: a thread of its own
// runs `body`, which takes messages from its inbox one after another and sends replies back.
// Nothing is shared: every message is a copy. Besides the worker's own messages the loop side
// is told, on the same port and in order, about the worker's uncaught error and its end.
//
//   auto worker = MessageWorker<Request, Reply>::start(
//       [](MessageWorker<Request, Reply>::Channel& channel) {
//         while (std::optional<Request> request = channel.receive()) channel.send(answer(*request));
//       },
//       [](MessageWorker<Request, Reply>::Incoming message) { ... on the loop ... });
//   worker->post(Request{...});
//
// - Incoming messages reach the callback on the thread that called start() (it must run a Qt
//   event loop), on a later turn, in the order the worker sent them, until closePort().
// - When `body` throws, the loop side gets WorkerNotice{uncaughtError, the error's text form};
//   when `body` returns or throws, then WorkerNotice{exited, ...}.
// - post() after the worker's inbox was closed, or after the worker ended, returns false.
// - Destroying the MessageWorker closes the port and the inbox: a worker waiting in receive()
//   gets none and should return. The thread is not joined (it owns only its own copies).

#include "platform/text/text_form.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QString>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

namespace platform {

// What the platform reports about a worker besides its messages.
struct WorkerNotice {
  enum class Kind { uncaughtError, exited };
  Kind kind = Kind::exited;
  // The uncaught error's text form, or "worker exited" for the end.
  QString text;
};

template <typename ToWorker, typename FromWorker>
class MessageWorker {
 public:
  using Incoming = std::variant<FromWorker, WorkerNotice>;

 private:
  struct Inbox {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<ToWorker> messages;
    bool closed = false;
  };

  // The loop side's receive port. `receiver` lives on the loop's thread; the worker posts to it
  // under the lock, and closing lets go of it under the same lock, so no post reaches a dead
  // object. Closing may happen inside a delivery to the receiver: it is deleted later, and what
  // is still queued for it finds the port closed.
  struct Port {
    std::mutex mutex;
    QObject* receiver = nullptr;
    std::function<void(Incoming)> onMessage;  // touched on the loop's thread only
    bool open = true;                         // the loop's thread only

    void post(Incoming message, const std::shared_ptr<Port>& self) {
      std::lock_guard lock(mutex);
      if (receiver == nullptr) return;
      QMetaObject::invokeMethod(
          receiver, [self, message = std::move(message)]() mutable { self->deliver(std::move(message)); },
          Qt::QueuedConnection);
    }

    void deliver(Incoming message) {
      if (!open || !onMessage) return;
      // A copy: the callback may close the port or destroy the worker's owner.
      std::function<void(Incoming)> callback = onMessage;
      callback(std::move(message));
    }

    void close() {
      open = false;
      onMessage = nullptr;
      std::lock_guard lock(mutex);
      if (receiver != nullptr) receiver->deleteLater();
      receiver = nullptr;
    }
  };

 public:
  // The worker's side of the exchange.
  class Channel {
   public:
    // Waits for the next message; none once the loop side has closed the inbox.
    std::optional<ToWorker> receive() {
      std::unique_lock lock(inbox_->mutex);
      inbox_->ready.wait(lock, [this] { return !inbox_->messages.empty() || inbox_->closed; });
      if (inbox_->messages.empty()) return std::nullopt;
      ToWorker message = std::move(inbox_->messages.front());
      inbox_->messages.pop_front();
      return message;
    }
    // Sends a copy to the loop side; dropped once its port is closed.
    void send(FromWorker message) { port_->post(Incoming(std::move(message)), port_); }

   private:
    friend class MessageWorker;
    Channel(std::shared_ptr<Inbox> inbox, std::shared_ptr<Port> port)
        : inbox_(std::move(inbox)), port_(std::move(port)) {}
    std::shared_ptr<Inbox> inbox_;
    std::shared_ptr<Port> port_;
  };

  using Body = std::function<void(Channel&)>;

  // Starts the thread. Throws what creating the thread throws (std::system_error).
  static std::unique_ptr<MessageWorker> start(Body body, std::function<void(Incoming)> onMessage) {
    std::unique_ptr<MessageWorker> worker(new MessageWorker());
    worker->port_->receiver = new QObject();
    worker->port_->onMessage = std::move(onMessage);
    std::thread thread([inbox = worker->inbox_, port = worker->port_, body = std::move(body)]() mutable {
      Channel channel(inbox, port);
      try {
        body(channel);
      } catch (...) {
        port->post(Incoming(WorkerNotice{WorkerNotice::Kind::uncaughtError, errorText(std::current_exception())}),
                   port);
      }
      {
        std::lock_guard lock(inbox->mutex);
        inbox->closed = true;
        inbox->messages.clear();
      }
      port->post(Incoming(WorkerNotice{WorkerNotice::Kind::exited, QStringLiteral("worker exited")}), port);
    });
    thread.detach();
    return worker;
  }

  ~MessageWorker() {
    closePort();
    closeInbox();
  }
  MessageWorker(const MessageWorker&) = delete;
  MessageWorker& operator=(const MessageWorker&) = delete;

  // Hands a copy to the worker; false when its inbox is closed (the worker ended or was told to).
  bool post(ToWorker message) {
    {
      std::lock_guard lock(inbox_->mutex);
      if (inbox_->closed) return false;
      inbox_->messages.push_back(std::move(message));
    }
    inbox_->ready.notify_one();
    return true;
  }

  // No more messages reach the loop side; safe to call from inside its callback.
  void closePort() {
    if (port_->open) port_->close();
  }
  bool isPortOpen() const { return port_->open; }

  // The worker's receive() gives none once the messages already posted are taken.
  void closeInbox() {
    {
      std::lock_guard lock(inbox_->mutex);
      inbox_->closed = true;
    }
    inbox_->ready.notify_all();
  }

 private:
  MessageWorker() : inbox_(std::make_shared<Inbox>()), port_(std::make_shared<Port>()) {}

  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<Port> port_;
};

}  // namespace platform
