#include "core/communication/robot_requests.h"

#include "core/communication/controller_endpoints.h"
#include "core/communication/io_errors.h"
#include "core/communication/robot_communicator.h"
#include "core/communication/robot_frames.h"
#include "platform/async/detach.h"
#include "platform/async/first_of.h"
#include "platform/async/next_turn.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "platform/text/numbers.h"
#include "platform/text/text_form.h"

#include <QElapsedTimer>
#include <QUrl>

namespace core {
namespace {

using platform::ordered_json;

constexpr qint64 kMaxReplySize = 1'048'576;

// The reply and the send both have to finish; the first failure of either ends the request.
struct RequestState {
  platform::OneShot<ordered_json> done{"robot response"};
  std::optional<ordered_json> reply;
  bool sent = false;

  void settleIfComplete() {
    if (reply && sent) done.complete(*reply);
  }
};

QCoro::Task<void> sendRequest(std::shared_ptr<RobotCommunicator> link, QString text,
                              std::shared_ptr<RequestState> state) {
  try {
    co_await link->sendRawText(std::move(text));
    state->sent = true;
    state->settleIfComplete();
  } catch (...) {
    state->done.fail(std::current_exception());
  }
}

}  // namespace

ControllerContractException::ControllerContractException(QString code, QString message)
    : std::runtime_error(message.toStdString()), code_(std::move(code)), message_(std::move(message)) {}

QCoro::Task<ordered_json> requestRobotResponse(std::shared_ptr<RobotCommunicator> link, ordered_json request,
                                               QStringList expectedTypes) {
  auto state = std::make_shared<RequestState>();
  std::weak_ptr<RequestState> weak = state;
  // Listen before sending, so that no reply can arrive unseen.
  platform::Subscription subscription = link->rawMessageStream().listen(
      [weak, expectedTypes](const QString& text) {
        auto s = weak.lock();
        if (!s || s->reply) return;
        const QByteArray utf8 = text.toUtf8();
        ordered_json value = ordered_json::parse(utf8.constData(), utf8.constData() + utf8.size(), nullptr, false);
        if (value.is_discarded() || !value.is_object()) return;
        const auto type = value.find("type");
        const QString typeText = platform::textForm(type == value.end() ? ordered_json() : *type);
        if (!expectedTypes.contains(typeText)) return;
        s->reply = std::move(value);
        s->settleIfComplete();
      },
      [weak] {
        // On the next turn, so that a send that fails at once (a link disposed already) reports
        // its own error rather than the end of the stream.
        platform::postToNextTurn([weak] {
          if (auto s = weak.lock()) {
            s->done.fail(
                std::make_exception_ptr(StateError(QStringLiteral("Robot connection closed before its response"))));
          }
        });
      },
      [weak](std::exception_ptr error) {
        // A failure of the link ends the wait for the reply with that failure.
        if (auto s = weak.lock()) s->done.fail(std::move(error));
      });
  platform::detach(sendRequest(link, QString::fromStdString(request.dump()), state),
                   QStringLiteral("robot request"));
  ordered_json reply = co_await state->done.wait(kRobotRequestTimeout.get());
  subscription.cancel();
  co_return reply;
}

ordered_json decodeBoundedJsonObjectMessage(const QByteArray&) {
  throw platform::FormatException(QStringLiteral("Expected a text WebSocket message"));
}

ordered_json decodeBoundedJsonObjectMessage(const QString& textMessage) {
  if (textMessage.size() > kMaxReplySize || utf8Length(textMessage) > kMaxReplySize) {
    throw platform::FormatException(QStringLiteral("WebSocket response is too large"));
  }
  const QByteArray utf8 = textMessage.toUtf8();
  ordered_json value;
  try {
    value = ordered_json::parse(utf8.constData(), utf8.constData() + utf8.size());
  } catch (const ordered_json::parse_error& e) {
    throw platform::FormatException(QString::fromUtf8(e.what()));
  }
  if (!value.is_object()) throw platform::FormatException(QStringLiteral("Expected a JSON object response"));
  return value;
}

void validateControllerContract(const ordered_json& reply) {
  const auto versionIs = [&](const char* key, int expected) {
    const auto it = reply.find(key);
    return it != reply.end() && platform::isNumber(*it) && it->get<double>() == expected;
  };
  if (!versionIs("gui_protocol_version", 1)) {
    throw ControllerContractException(QStringLiteral("gui_protocol_version_mismatch"),
                                      QStringLiteral("控制器 GUI 协议版本不匹配，请升级控制器和 GUI。"));
  }
  if (!versionIs("sdk_protocol_version", 3)) {
    throw ControllerContractException(QStringLiteral("protocol_version_mismatch"),
                                      QStringLiteral("控制器 Cmd/Motion 协议版本不匹配，当前 GUI 需要 protocol-v3。"));
  }
}

int bridgePortFromSelectAck(const ordered_json& selectAck) {
  const int fallback = controllerEndpoints().fallbackBridgePort;
  const auto it = selectAck.is_object() ? selectAck.find("bridge_port") : selectAck.end();
  if (!selectAck.is_object() || it == selectAck.end()) return fallback;
  std::optional<std::int64_t> port;
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() <= 65535) port = static_cast<std::int64_t>(it->get<std::uint64_t>());
  } else if (platform::isInteger(*it)) {
    port = platform::toInt64(*it);
  } else if (it->is_string()) {
    port = platform::tryParseInt(QString::fromStdString(it->get<std::string>()));
  }
  if (!port || *port < 1 || *port > 65535) return fallback;
  return static_cast<int>(*port);
}

QString buildHttpServiceOrigin(const QString& host) {
  const QString trimmed = host.trimmed();
  if (trimmed.isEmpty()) throw platform::FormatException(QStringLiteral("Service host must not be empty"));
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(trimmed);
  url.setPort(controllerEndpoints().captureServicePort);
  // QUrl drops a host it cannot use; an origin without its host would point nowhere.
  if (url.host().isEmpty()) {
    throw platform::FormatException(QStringLiteral("Invalid service host: ") + trimmed);
  }
  return url.toString(QUrl::RemovePath);
}

}  // namespace core
