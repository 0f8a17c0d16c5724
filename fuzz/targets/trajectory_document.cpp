// A joint trajectory document as the teaching page imports it (decoded, then read with its
// units). It fails only with a format error; what it reads is at most the frame cap of six
// finite joint values each, within the joints' limits, and reads the same once written back.

#include "core/trajectory/joint_limits.h"
#include "core/trajectory/joint_trajectory_document.h"
#include "fuzz/fuzz_target.h"
#include "platform/text/errors.h"
#include "platform/text/json_decode.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <string_view>

PALOMET_FUZZ_TARGET(trajectory_document) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  core::JointFramesPtr frames;
  try {
    frames = core::parseJointTrajectoryDocument(platform::decodeJson(text));
  } catch (const platform::FormatException&) {
    return 0;
  }
  FUZZ_CHECK(frames && !frames->empty() && frames->size() <= std::size_t(core::kJointTrajectoryMaxFrames));
  for (const auto& frame : *frames) {
    FUZZ_CHECK(frame.size() == 6);
    for (std::size_t j = 0; j < frame.size(); ++j) {
      FUZZ_CHECK(std::isfinite(frame[j]) && core::withinJointLimit(int(j), frame[j]));
    }
  }
  const platform::ordered_json written = core::jointTrajectoryDocumentJson(QStringLiteral("x"), *frames, 0);
  FUZZ_CHECK(*core::parseJointTrajectoryDocument(written) == *frames);
  return 0;
}
