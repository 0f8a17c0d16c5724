// The reader of the VR headset's hand frames: whatever a frame declares, reading it neither
// fails nor allocates beyond what its bytes hold; what it takes is a "seq" above the last one and
// hand maps of sixteen entries with finite numbers and a unit quaternion.

#include "core/services/vr/vr_hand_frame.h"
#include "fuzz/fuzz_target.h"

#include <nlohmann/json.hpp>

#include <QByteArrayView>

#include <cmath>

PALOMET_FUZZ_TARGET(vr_hand_frame) {
  const QByteArrayView bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const bool within = core::vrFrameWithinBounds(bytes);
  const core::VrHandFrame frame = core::readVrHandFrame(bytes, 3);
  FUZZ_CHECK(within || !frame.seq);
  FUZZ_CHECK(!frame.seq || *frame.seq > 3);
  FUZZ_CHECK(frame.seq || frame.hands.empty());
  FUZZ_CHECK(frame.hands.size() <= 2);
  for (const auto& hand : frame.hands) {
    FUZZ_CHECK(hand.size() == 16);
    double norm = 0.0;
    for (const char* key : {"qw", "qx", "qy", "qz"}) norm += hand[key].get<double>() * hand[key].get<double>();
    FUZZ_CHECK(std::fabs(norm - 1.0) < 1e-9);
    for (const char* key : {"x", "y", "z", "grip_axis", "trigger_axis", "joystick_x", "joystick_y"}) {
      FUZZ_CHECK(std::isfinite(hand[key].get<double>()));
    }
  }
  return 0;
}
