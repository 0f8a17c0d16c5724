// Incoming link frames: acceptance of text and binary frames, the state-stream mapping (the
// one-pass scanner must agree with decoding the whole frame), the pong test, and the readers of
// the session-readiness wait.

#include "core/communication/robot_frames.h"
#include "core/communication/robot_state_frame.h"
#include "core/services/arm_command/arm_session_readiness.h"
#include "fuzz/fuzz_target.h"
#include "platform/text/json.h"
#include "platform/text/text_form.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>

PALOMET_FUZZ_TARGET(state_frame) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const std::optional<QString> binary = core::decodeRobotTransportFrame(bytes);
  const QString text = binary ? *binary : QString::fromUtf8(bytes);
  if (binary) FUZZ_CHECK(binary->toUtf8() == bytes);
  const bool accepted = core::decodeRobotTransportFrame(text).has_value();
  FUZZ_CHECK(accepted || size > 8'388'608 / 3);

  // The scanner and the full decode give the same map for every byte sequence.
  const core::RobotStateMap fast = core::mapRobotStateFrameUtf8(bytes);
  const core::RobotStateMap reference = core::detail::mapRobotStateFrameReference(bytes.constData(), bytes.constData() + bytes.size());
  FUZZ_CHECK(fast == reference);
  FUZZ_CHECK(fast.is_object());
  // The decoded frame's members read in place are the full map's.
  const core::RobotStateFramePtr decoded = core::RobotStateFrame::decodeUtf8(bytes);
  FUZZ_CHECK(decoded->isEmpty() == reference.empty());
  if (decoded->isState()) {
    for (const auto& [key, value] : reference.items()) FUZZ_CHECK(decoded->member(key).toJson() == value);
  }

  // The pong test agrees with the mapping of the same text.
  const core::RobotStateMap mapped = core::mapRobotStateFrame(text);
  const std::optional<qint64> pong = core::robotPongTimestamp(text);
  const auto isPong = mapped.find("_is_pong");
  FUZZ_CHECK(pong.has_value() == (isPong != mapped.end()));
  if (pong) FUZZ_CHECK(mapped["timestamp"].get<qint64>() == *pong);
  (void)platform::textForm(mapped);

  // The readiness wait's own reading of state messages.
  if (const std::optional<platform::ordered_json> state = core::decodeArmStateMessage(text)) {
    (void)core::invalidFeedbackJointIds(*state);
  }
  (void)core::invalidFeedbackJointIds(mapped);
  return 0;
}
