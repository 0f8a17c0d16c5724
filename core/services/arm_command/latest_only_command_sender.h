#pragma once

// A send queue of depth one for streaming inputs: one command in flight, and only the newest of
// the commands that arrive meanwhile waits for its turn.
//
//   auto sender = LatestOnlyCommandSender::create(
//       [coordinator, owner](ordered_json command) -> QCoro::Task<void> {
//         co_await coordinator->send(std::move(command), owner);
//       },
//       [](std::exception_ptr error) { /* show it */ });
//   sender->submit(command);          // at the input rate
//   sender->close();                  // on stopping
//   co_await sender->idle();
//
// With a replace function, a command that arrives while one is in flight is first offered to the
// send in flight: when that send has not dispatched its command yet and takes the newer one in
// its place, nothing waits in the sender (the send's result is then the newer command's). So a
// command the send cannot dispatch at once never goes out behind a newer one.
//
// Refused targets (candidate rejections and cancellations): the refused command is not sent
// again until some command succeeds, and a refusal is reported once per distinct reason in a
// row; cancellations other than "candidate_expired" are not reported. Any other failure is
// reported once and closes the sender for good (its owner makes a new one).
//
// Everything runs on the UI event loop. A running pump keeps the sender alive.

#include "platform/async/shared_result.h"
#include "platform/text/json.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace core {

class LatestOnlyCommandSender : public std::enable_shared_from_this<LatestOnlyCommandSender> {
 public:
  using Send = std::function<QCoro::Task<void>(platform::ordered_json command)>;
  using OnError = std::function<void(std::exception_ptr error)>;
  // Offers a newer command to the send in flight; true when that send took it in place of the
  // command it has not dispatched yet.
  using Replace = std::function<bool(const platform::ordered_json& command)>;

  static std::shared_ptr<LatestOnlyCommandSender> create(Send send, OnError onError, Replace replace = {});
  LatestOnlyCommandSender(const LatestOnlyCommandSender&) = delete;
  LatestOnlyCommandSender& operator=(const LatestOnlyCommandSender&) = delete;

  // True when the command was queued, replacing one still pending, or taken by the send in
  // flight. False once closed, and for the command the arm has just refused.
  bool submit(platform::ordered_json command);
  // Drops the pending command (one in flight is not recalled); the sender keeps taking commands.
  void clearPending() { pending_.reset(); }
  // Takes no more commands and drops the pending one; a command in flight is not recalled.
  void close();
  // Done when no pump runs (at once when none runs). A pump that ends because the error
  // callback failed passes that failure on.
  QCoro::Task<void> idle();

  bool active() const { return active_; }

  // The command's top-level keys in ascending order with their values as they are, as JSON
  // text; none when the command cannot be encoded.
  static std::optional<std::string> _signature(const platform::ordered_json& command);

 private:
  LatestOnlyCommandSender(Send send, OnError onError, Replace replace);
  QCoro::Task<void> _pump(std::shared_ptr<platform::SharedResult<void>> drain);

  Send send_;
  OnError onError_;
  Replace replace_;
  std::optional<platform::ordered_json> pending_;
  // The command of the send in flight (the newest one it took), while one is in flight.
  std::optional<platform::ordered_json> inFlight_;
  std::shared_ptr<platform::SharedResult<void>> drain_;
  bool active_ = true;
  std::optional<std::string> lastRejectedSignature_;
  std::optional<QString> lastReportedReason_;
};

}  // namespace core
