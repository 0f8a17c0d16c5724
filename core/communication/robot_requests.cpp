#include "core/communication/robot_requests.h"

#include "core/communication/controller_endpoints.h"
#include "core/communication/io_errors.h"
#include "core/communication/io_failures.h"
#include "core/communication/robot_communicator.h"
#include "core/communication/robot_frames.h"
#include "platform/async/first_of.h"
#include "platform/async/next_turn.h"
#include "platform/async/when_all.h"
#include "platform/async/with_timeout.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"
#include "platform/text/numbers.h"
#include "platform/text/text_form.h"

#include <QUrl>

namespace core {
namespace {

using platform::ordered_json;

constexpr qint64 kMaxReplySize = 1'048'576;

// Holds only the wait, not the completer: the request cancels the completer when it ends, so
// this never outlives the request.
QCoro::Task<void> replyArrived(QCoro::Task<ordered_json> wait) { co_await std::move(wait); }

}  // namespace

ControllerContractException::ControllerContractException(QString code, QString message)
    : std::runtime_error(message.toStdString()), code_(std::move(code)), message_(std::move(message)) {}

std::optional<ordered_json> decodeFrameOfType(const QString& frame, const QStringList& types) {
  const QByteArray utf8 = frame.toUtf8();
  std::optional<ordered_json> decoded =
      platform::tryDecodeJsonObject(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
  if (!decoded) return std::nullopt;
  const auto type = decoded->find("type");
  if (!types.contains(platform::textForm(type == decoded->end() ? ordered_json() : *type))) return std::nullopt;
  return decoded;
}

QCoro::Task<ordered_json> requestRobotResponse(std::shared_ptr<RobotCommunicator> link, ordered_json request,
                                               QStringList expectedTypes) {
  auto reply = std::make_shared<platform::OneShot<ordered_json>>("robot response");
  std::weak_ptr<platform::OneShot<ordered_json>> weak = reply;
  // The link outlives the subscription: this request holds it until the subscription ends.
  RobotStateStream* states = &link->stateStream();
  const bool statesExpected = expectedTypes.contains(QStringLiteral("state_frame"));
  const bool pongsExpected = expectedTypes.contains(QStringLiteral("pong"));
  // Listen before sending, so that no reply can arrive unseen.
  platform::Subscription subscription = link->rawMessageStream().listen(
      [weak, expectedTypes, states, statesExpected, pongsExpected](const QString& text) {
        auto shot = weak.lock();
        if (!shot || shot->isDone()) return;
        // State frames stream in while the reply is awaited: their type is known from the link's
        // shared decode of the frame, without reading the frame as a whole once more.
        const RobotStateFramePtr frame = states->frame(text);
        if ((frame->isState() && !statesExpected) || (frame->isPong() && !pongsExpected)) return;
        std::optional<ordered_json> reply = decodeFrameOfType(text, expectedTypes);
        if (reply) shot->complete(std::move(*reply));
      },
      [weak] {
        // On the next turn, so that a send that fails as the link goes down (a link disposed
        // while it was still opening) reports its own error rather than the end of the stream.
        platform::postToNextTurn([weak] {
          if (auto shot = weak.lock()) {
            shot->fail(
                std::make_exception_ptr(StateError(QStringLiteral("Robot connection closed before its response"))));
          }
        });
      },
      [weak](std::exception_ptr error) {
        // A failure of the link ends the wait for the reply with that failure.
        if (auto shot = weak.lock()) shot->fail(std::move(error));
      });
  // The send and the reply run side by side; the first failure of either ends the request,
  // and both together have 6 s.
  std::vector<QCoro::Task<void>> both;
  both.push_back(link->sendRawText(QString::fromStdString(request.dump())));
  both.push_back(replyArrived(reply->wait()));
  QCoro::Task<void> exchange = platform::whenAll(std::move(both), platform::Failure::AtOnce);
  QCoro::Task<void> inTime = platform::withTimeout(std::move(exchange), kRobotRequestTimeout.get(), "robot response");
  std::exception_ptr failure;
  try {
    co_await std::move(inTime);
  } catch (...) {
    failure = std::current_exception();
  }
  subscription.cancel();
  // Nobody waits for a reply any more: a wait still pending ends now instead of lingering.
  reply->cancel();
  if (failure) std::rethrow_exception(failure);
  QCoro::Task<ordered_json> answer = reply->wait();
  co_return co_await std::move(answer);
}

ordered_json decodeBoundedJsonObjectMessage(const QByteArray&) {
  throw platform::FormatException(QStringLiteral("Expected a text WebSocket message"));
}

ordered_json decodeBoundedJsonObjectMessage(const QString& textMessage) {
  if (textMessage.size() > kMaxReplySize || utf8Length(textMessage) > kMaxReplySize) {
    throw platform::FormatException(QStringLiteral("WebSocket response is too large"));
  }
  const QByteArray utf8 = textMessage.toUtf8();
  // The decoder's own format error for text that is no JSON (or nested too deeply).
  ordered_json value = platform::decodeJson(utf8);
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
    port = platform::tryParseInt(platform::fromJsonString(*it));
  }
  if (!port || *port < 1 || *port > 65535) return fallback;
  return static_cast<int>(*port);
}

QString buildHttpServiceOrigin(const QString& host) {
  const QString trimmed = host.trimmed();
  if (trimmed.isEmpty()) throw InvalidAddressException(QStringLiteral("Service host must not be empty"));
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(trimmed);
  url.setPort(controllerEndpoints().captureServicePort);
  // QUrl drops a host it cannot use; an origin without its host would point nowhere.
  if (url.host().isEmpty()) {
    throw InvalidAddressException(QStringLiteral("Invalid service host: ") + trimmed);
  }
  return url.toString(QUrl::RemovePath);
}

}  // namespace core
