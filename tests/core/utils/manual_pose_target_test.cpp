// The pose page's request resolved into one absolute target: each refusal's message, which
// refusal wins, and a relative request composed in the tool's axes with its offset in the base's.

#include "core/utils/manual_pose_target.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace core;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Request {
  bool relative = false;
  std::array<double, 4> requestedQ{1, 0, 0, 0};
  std::array<double, 4> currentQ{1, 0, 0, 0};
  std::array<double, 3> currentP{0.2, 0.1, 0.3};
  std::array<double, 3> requestedP{0.25, 0, 0.3};
};

ResolvedManualPoseTarget resolve(const Request& r) {
  return resolveManualPoseTarget(r.relative, r.requestedQ[0], r.requestedQ[1], r.requestedQ[2], r.requestedQ[3],
                                 r.currentQ[0], r.currentQ[1], r.currentQ[2], r.currentQ[3], r.currentP[0],
                                 r.currentP[1], r.currentP[2], r.requestedP[0], r.requestedP[1], r.requestedP[2]);
}

TEST(ManualPoseTargetTest, EachRefusalCarriesItsLabel) {
  const QString quaternion = QStringLiteral("四元数必须是有限的非零向量");
  struct Case {
    const char* what;
    Request request;
    QString message;
  } cases[] = {
      {"absolute zero quaternion", {.requestedQ = {0, 0, 0, 0}}, "目标姿态" + quaternion},
      {"relative zero rotation", {.relative = true, .requestedQ = {0, 0, 0, 0}}, "相对旋转" + quaternion},
      {"relative zero current pose", {.relative = true, .currentQ = {0, 0, 0, 0}}, "当前姿态" + quaternion},
      {"norm of exactly 1e-9", {.requestedQ = {1e-9, 0, 0, 0}}, "目标姿态" + quaternion},
      {"infinite component", {.relative = true, .requestedQ = {1, kInf, 0, 0}}, "相对旋转" + quaternion},
      {"NaN current component", {.relative = true, .currentQ = {kNaN, 0, 0, 1}}, "当前姿态" + quaternion},
      {"position Y", {.requestedP = {0.25, kNaN, 0.3}}, "Y 位置必须是有限数值"},
      {"position X before Z", {.requestedP = {kInf, 0, kNaN}}, "X 位置必须是有限数值"},
      {"relative position Z", {.relative = true, .currentP = {0, 0, 1e308}, .requestedP = {0, 0, 1e308}},
       "Z 位置必须是有限数值"},
      {"quaternion before position", {.requestedQ = {0, 0, 0, 0}, .requestedP = {kNaN, kNaN, kNaN}},
       "目标姿态" + quaternion},
  };
  for (const Case& c : cases) {
    try {
      resolve(c.request);
      ADD_FAILURE() << c.what << ": not refused";
    } catch (const platform::FormatException& e) {
      EXPECT_EQ(QString::fromUtf8(e.what()), c.message) << c.what;
    }
  }
  // An absolute request never reads the current pose.
  const ResolvedManualPoseTarget absolute = resolve({.requestedQ = {2, 0, 0, 0}, .currentQ = {0, 0, 0, 0},
                                                     .currentP = {kNaN, kNaN, kNaN}});
  EXPECT_EQ(absolute, (ResolvedManualPoseTarget{0.25, 0, 0.3, 1, 0, 0, 0}));
}

TEST(ManualPoseTargetTest, RelativeRequestTurnsAboutTheToolAndMovesInTheBase) {
  const double h = std::sqrt(0.5);
  // The tool turned 90° about Z; a further 90° about its own X axis.
  const ResolvedManualPoseTarget turned = resolve(
      {.relative = true, .requestedQ = {h, h, 0, 0}, .currentQ = {2 * h, 0, 0, 2 * h}, .requestedP = {0.01, 0, 0}});
  // The offset is along the base's X, not the tool's (which points along the base's Y).
  EXPECT_NEAR(turned.x, 0.21, 1e-15);
  EXPECT_NEAR(turned.y, 0.1, 1e-15);
  EXPECT_NEAR(turned.z, 0.3, 1e-15);
  // current × requested = (0.5, 0.5, 0.5, 0.5): the tool's X is the base's Y, so the turn is
  // about the base's Y (requested × current would be (0.5, 0.5, -0.5, 0.5)).
  EXPECT_NEAR(turned.qw, 0.5, 1e-12);
  EXPECT_NEAR(turned.qx, 0.5, 1e-12);
  EXPECT_NEAR(turned.qy, 0.5, 1e-12);
  EXPECT_NEAR(turned.qz, 0.5, 1e-12);

  // The identity rotation and no offset give the current pose, its quaternion normalised.
  const ResolvedManualPoseTarget same =
      resolve({.relative = true, .currentQ = {0, 0, 0, 3}, .requestedP = {0, 0, 0}});
  EXPECT_EQ(same, (ResolvedManualPoseTarget{0.2, 0.1, 0.3, 0, 0, 0, 1}));

  const platform::ordered_json wire = turned.toWireFields();
  std::vector<std::string> keys;
  for (const auto& item : wire.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "x", "y", "z", "qw", "qx", "qy", "qz"}));
  EXPECT_EQ(wire["mode"], "absolute");
  EXPECT_EQ(wire["x"].get<double>(), turned.x);
  EXPECT_EQ(wire["qz"].get<double>(), turned.qz);
}

}  // namespace
