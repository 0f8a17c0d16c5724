// Short replies of the controller: the bounded reply decoder of one-request exchanges, the
// contract check, the select acknowledgement, command results, the session hello checks, the
// provisioning summary of the arms list, and the reply matching of one-off requests.

#include "core/communication/robot_frames.h"
#include "core/communication/robot_requests.h"
#include "core/services/arm_command/arm_command_result.h"
#include "core/services/arm_command/arm_session_readiness.h"
#include "core/services/arm_command/cartesian_motion_limits.h"
#include "core/services/discovery/product_provisioning_status.h"
#include "fuzz/fuzz_target.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"
#include "platform/text/text_form.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>

PALOMET_FUZZ_TARGET(reply) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QString text = QString::fromUtf8(bytes);
  (void)core::_isDiscoveryRequest(text);

  // How a one-off request recognises its reply.
  if (const auto value = platform::tryDecodeJsonObject(std::string_view(bytes.constData(), size))) {
    const auto type = value->find("type");
    (void)platform::textForm(type == value->end() ? platform::ordered_json() : *type);
  }

  platform::ordered_json reply;
  try {
    reply = core::decodeBoundedJsonObjectMessage(text);
  } catch (const platform::FormatException&) {
    return 0;
  }
  FUZZ_CHECK(reply.is_object());
  try {
    core::validateControllerContract(reply);
  } catch (const core::ControllerContractException&) {
  }
  const int port = core::bridgePortFromSelectAck(reply);
  FUZZ_CHECK(port >= 1 && port <= 65535);
  try {
    (void)core::parseArmCommandResult(reply);
  } catch (const core::ArmCommandException&) {
  }
  (void)core::_sessionHelloRejectionReason(reply, QStringLiteral("left"), QStringLiteral("SN1"));
  (void)core::_sessionHelloRejectionReason(reply, std::nullopt, QStringLiteral("SN1"));
  const platform::ordered_json limits = core::parseCartesianMotionLimits(reply.value("tf_limits", platform::ordered_json()));
  FUZZ_CHECK(limits.is_object() && (limits.empty() || limits.size() == core::kTfLimitKeys.size()));
  (void)core::ProductProvisioningStatus::fromArmsList(reply);
  return 0;
}
