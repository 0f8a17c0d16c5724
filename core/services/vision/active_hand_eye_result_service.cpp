#include "core/services/vision/active_hand_eye_result_service.h"

#include "core/communication/robot_communicator.h"
#include "core/communication/robot_requests.h"
#include "core/models/text_map.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/arm_view_inputs_providers.h"
#include "platform/providers/future_provider.h"
#include "platform/text/json.h"
#include "platform/text/text_form.h"

namespace core {

using platform::ordered_json;

ActiveHandEyeResultService::ActiveHandEyeResultService(ControlCommunicatorFactory communicatorFactory)
    : communicatorFactory_(std::move(communicatorFactory)) {}

QCoro::Task<std::optional<CalibrationResult>> ActiveHandEyeResultService::fetchActiveResult(QString ip,
                                                                                          QString serial) const {
  // 1. The link; the factory is copied first, the service may go while the fetch waits.
  const ControlCommunicatorFactory factory = communicatorFactory_;
  std::shared_ptr<RobotCommunicator> link;
  try {
    link = co_await factory(ip, serial);
  } catch (...) {
    co_return std::nullopt;
  }
  if (!link) co_return std::nullopt;
  std::optional<CalibrationResult> result;
  try {
    // 2. One request, its reply within the request limit (6 s).
    const ordered_json reply = co_await requestRobotResponse(
        link, ordered_json{{"type", "active_hand_eye_result"}, {"sn", serial.toStdString()}},
        {QStringLiteral("active_hand_eye_result_ack"), QStringLiteral("error")});
    // 3. Only an "ok" acknowledgement with a result object counts.
    const auto type = reply.find("type");
    const auto status = reply.find("status");
    const auto body = reply.find("result");
    if (type != reply.end() && platform::textForm(*type) == QLatin1String("active_hand_eye_result_ack") &&
        status != reply.end() && platform::textForm(*status) == QLatin1String("ok") && body != reply.end() &&
        body->is_object()) {
      result = CalibrationResult::fromJson(*body);
    }
  } catch (...) {
    // 4. Every other outcome is the absence of an applied result.
    result.reset();
  }
  // 5. The link goes on every path.
  try {
    co_await link->dispose();
  } catch (...) {
  }
  co_return result;
}

const platform::Provider<std::shared_ptr<ActiveHandEyeResultService>> activeHandEyeResultServiceProvider{
    [](platform::Ref&) { return std::make_shared<ActiveHandEyeResultService>(); }};

const platform::FutureProvider<std::optional<CalibrationResult>> activeHandEyeResultProvider{
    [](platform::Ref ref) -> QCoro::Task<std::optional<CalibrationResult>> {
      const std::optional<TextMap> robot = ref.watch(selectedRobotProvider);
      if (!robot) co_return std::nullopt;
      const QString ip = textMapValue(*robot, QStringLiteral("ip")).value_or(QString()).trimmed();
      const QString serial = textMapValue(*robot, QStringLiteral("serial")).value_or(QString()).trimmed();
      if (ip.isEmpty() || serial.isEmpty()) co_return std::nullopt;
      const std::shared_ptr<ActiveHandEyeResultService> service = ref.watch(activeHandEyeResultServiceProvider);
      // A run that a newer one replaced publishes nothing (the provider drops its result).
      co_return co_await service->fetchActiveResult(ip, serial);
    }};

}  // namespace core
