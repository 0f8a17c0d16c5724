/*
 * Runs one command-and-acknowledgement exchange with the arm controller over a link that serves
 * that exchange alone. A listener on the link's raw text hands the first matching frame to a
 * one-shot slot, and the coroutine waits on that slot once the command is out. A failed send, a
 * time-out or an "error" reply is held back until the link has been disposed, and only then
 * reaches the caller.
 */
#include "core/services/vision/vision_control_command.h"

#include "core/communication/controller_endpoints.h"
#include "core/communication/robot_communicator.h"
#include "core/communication/robot_requests.h"
#include "core/communication/ws_communicator.h"
#include "platform/async/errors.h"
#include "platform/async/first_of.h"
#include "platform/text/json.h"
#include "platform/text/text_form.h"

namespace core {

using platform::ordered_json;

// The base is initialised before message_, so toStdString() reads the text before it is moved
// from.
VisionRuntimeException::VisionRuntimeException(QString message)
    : std::runtime_error(message.toStdString()), message_(std::move(message)) {}

QCoro::Task<std::shared_ptr<RobotCommunicator>> _defaultControlCommunicatorFactory(QString ip, QString serial) {
  TextMap robot{{QStringLiteral("ip"), ip},
                {QStringLiteral("ws_port"), QString::number(controllerEndpoints().controlPort)},
                {QStringLiteral("serial"), serial}};
  co_return co_await createCommunicator(std::move(robot), /*autoSendSerial=*/false);
}

QCoro::Task<ordered_json> _sendControlCommand(ControlCommunicatorFactory factory, QString ip, QString serial,
                                              ordered_json command, ControlCommandTexts texts) {
  // 1. The link; a failure to open it is the link's own.
  std::shared_ptr<RobotCommunicator> link = co_await factory(ip, serial);
  // Carries a failure out of the catch block, because C++ forbids co_await inside a handler and
  // the disposal below must be awaited.
  std::exception_ptr failure;
  ordered_json reply;
  {
    // 2. Listen before anything is sent.
    auto slot = std::make_shared<platform::OneShot<ordered_json>>("vision control acknowledgement");
    // The listener holds the slot weakly, so a callback that runs after this block finds no slot
    // and returns.
    std::weak_ptr<platform::OneShot<ordered_json>> weak = slot;
    const QStringList awaited{texts.ackType, QStringLiteral("error")};
    platform::Subscription subscription = link->rawMessageStream().listen([weak, awaited](const QString& text) {
      auto shot = weak.lock();
      // The first match wins: if an acknowledgement and then an "error" arrive, the second is
      // dropped here.
      if (!shot || shot->isDone()) return;
      if (std::optional<ordered_json> frame = decodeFrameOfType(text, awaited)) shot->complete(std::move(*frame));
    });
    try {
      // 3. The command as one text frame.
      co_await link->sendRawText(QString::fromStdString(command.dump()));
      // 4. The time counts from the end of the send.
      try {
        reply = co_await slot->wait(kVisionControlAckTimeout.get());
      } catch (const platform::TimeoutError&) {
        throw VisionRuntimeException(texts.timeoutMessage);
      }
      // 5. A refusal of the controller.
      if (platform::textForm(reply.value("type", ordered_json())) == QLatin1String("error")) {
        const auto reason = reply.find("reason");
        // A missing reason and a JSON null both become nullopt, so the reason table sees one case
        // for "no reason".
        const std::optional<QString> reasonText =
            reason == reply.end() || reason->is_null() ? std::nullopt : std::optional<QString>(platform::textForm(*reason));
        // Lands in the catch (...) below like the other failures, so a refusal also passes through
        // the clean-up.
        std::rethrow_exception(texts.failure(texts.reasonText(reasonText)));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    subscription.cancel();
    slot->cancel();
  }
  // 6. The link goes on every path.
  try {
    co_await link->dispose();
  } catch (...) {
  }
  // Checked before the return, since reply holds an acknowledgement only when no failure was
  // stored.
  if (failure) std::rethrow_exception(failure);
  co_return reply;
}

}  // namespace core
