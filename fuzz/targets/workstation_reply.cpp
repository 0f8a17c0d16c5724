// The replies of the local workstation service's assembly and print-bed pickup endpoints, as the
// clients read them: the body decoded as the request layer does, then the model of one endpoint,
// picked by the first byte. A reply fails only with its format or type error (or the client's
// own failure for a body that is no JSON object). Of a plan it reads, every pose the arm would be
// sent to holds finite numbers where the move is built from and a proper rotation, and the move
// built from it is either a finite pose target or refused with a format error, never anything
// else; an alternative is either usable so or unusable with one of its pose keys named; the
// selected candidate is usable, and the check before a run passes it or refuses it naming one of
// its keys. Of an estimate it reads, the object pose is such a pose with a translation of three
// finite numbers (it chooses the cluster a review estimates in).

#include "core/services/workstation/assembly_service_models.h"
#include "core/services/workstation/print_bed_pickup_models.h"
#include "core/services/workstation/workstation_http.h"
#include "core/services/workstation_jobs/workstation_motion.h"
#include "core/utils/arm_geometry.h"
#include "fuzz/fuzz_target.h"
#include "platform/text/errors.h"

#include <nlohmann/json.hpp>

#include <QByteArray>

#include <cmath>
#include <exception>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <vector>

namespace {

using platform::ordered_json;

// The client's failure, as a type the target can tell apart.
struct ClientFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

core::WorkstationMotionSettings motionSettings() {
  core::WorkstationMotionSettings settings;
  settings.speedMode = QStringLiteral("normal");
  settings.toolId = QStringLiteral("gripper");
  settings.speedParamsEntry = core::SpeedParams{30.0, 50.0, 10.0};
  return settings;
}

void checkMotionPose(const core::AssemblyPoseInfo& pose) {
  FUZZ_CHECK(pose.matrix.size() == 4);
  Eigen::Matrix3d rotation;
  for (std::size_t row = 0; row < 3; ++row) {
    FUZZ_CHECK(pose.matrix[row].size() >= 4);
    for (std::size_t column = 0; column < 4; ++column) FUZZ_CHECK(std::isfinite(pose.matrix[row][column]));
    for (std::size_t column = 0; column < 3; ++column) {
      rotation(static_cast<int>(row), static_cast<int>(column)) = pose.matrix[row][column];
    }
  }
  FUZZ_CHECK(arm_geometry::isProperRotation(rotation));
  // What was let through is moved to the rotation it stands for.
  FUZZ_CHECK((rotation.transpose() * rotation - Eigen::Matrix3d::Identity()).norm() <= 1e-9);
  const core::WorkstationMotionSettings settings = motionSettings();
  try {
    const core::WorkstationMoveCommand move = core::_buildMoveOncePoseCommandFromMatrix(pose.matrix, settings);
    FUZZ_CHECK(move.poseCommand.x == pose.matrix[0][3] && move.poseCommand.y == pose.matrix[1][3] &&
               move.poseCommand.z == pose.matrix[2][3]);
    for (const double q : {move.poseCommand.qw, move.poseCommand.qx, move.poseCommand.qy, move.poseCommand.qz}) {
      FUZZ_CHECK(std::isfinite(q));
    }
  } catch (const platform::FormatException&) {
    // A rotation part no quaternion comes from: refused before anything is sent.
  }
}

// The pose an estimate found: a motion pose with a translation of three finite numbers, each the
// number its entry in the reply holds (none stands in for an entry that is no number).
void checkEstimatedPose(const ordered_json& reply, const core::AssemblyPoseInfo& pose) {
  checkMotionPose(pose);
  FUZZ_CHECK(pose.translationXyz.size() == 3);
  const ordered_json& entries = core::memberOf(core::memberOf(reply, "objectPose"), "translationXyz");
  FUZZ_CHECK(entries.is_array() && entries.size() == 3);
  for (std::size_t i = 0; i < 3; ++i) {
    FUZZ_CHECK(std::isfinite(pose.translationXyz[i]));
    bool readable = true;
    try {
      FUZZ_CHECK(core::_requireDouble(entries[i], QStringLiteral("translationXyz")) == pose.translationXyz[i]);
    } catch (const platform::FormatException&) {
      readable = false;
    }
    FUZZ_CHECK(readable);
  }
}

bool oneOf(const QString& key, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (key == QLatin1String(k)) return true;
  }
  return false;
}

// The check before a run (`check`) either passes the candidate or refuses it naming one of `keys`
// (a pose, or a short move that would leave its line), or its width with the gripper's limit.
void checkBeforeRun(const std::function<void()>& check, std::initializer_list<const char*> keys) {
  try {
    check();
  } catch (const platform::FormatException& error) {
    const QString text = QString::fromUtf8(error.what());
    const QString prefix = QStringLiteral("缺少或非法字段: ");
    if (text.startsWith(QStringLiteral("夹爪宽度超出夹爪能力: gripperWidthMm 为 "))) {
      FUZZ_CHECK(text.endsWith(QStringLiteral(" 毫米，须大于 0 且不超过夹爪最大张开 80 毫米")));
      return;
    }
    if (text.startsWith(QStringLiteral("规划路径不安全: "))) {
      const qsizetype open = text.indexOf(QStringLiteral("（"));
      const qsizetype close = text.indexOf(QStringLiteral("）按关节插补运动时末端"));
      FUZZ_CHECK(open > 0 && close > open);
      FUZZ_CHECK(oneOf(text.mid(open + 1, close - open - 1), keys));
      FUZZ_CHECK(text.endsWith(QStringLiteral(" 厘米，超过 2 厘米")) ||
                 text.contains(QStringLiteral("低于两端中较低的一端 ")));
      return;
    }
    FUZZ_CHECK(text.startsWith(prefix));
    FUZZ_CHECK(oneOf(text.mid(prefix.size()), keys));
  }
}

void checkAssemblyCandidate(const core::AssemblyPlanCandidate& candidate, bool selected) {
  const std::initializer_list<const char*> keys{"graspPose", "graspPointPose", "pregraspPose", "liftPose",
                                                "preplacePose", "placePose", "insertionPose", "retreatPose"};
  if (candidate.unusablePose) {
    FUZZ_CHECK(!selected);
    FUZZ_CHECK(oneOf(*candidate.unusablePose, keys));
    return;
  }
  for (const core::AssemblyPoseInfo* pose : {&candidate.pregraspPose, &candidate.graspPose, &candidate.liftPose,
                                             &candidate.preplacePose, &candidate.placePose, &candidate.retreatPose}) {
    checkMotionPose(*pose);
  }
  if (candidate.insertionPose) checkMotionPose(*candidate.insertionPose);
  if (!selected) return;
  checkBeforeRun([&] { core::checkAssemblyCandidate(candidate, false, motionSettings(), std::nullopt); }, keys);
}

void checkPickupCandidate(const core::PrintBedPickupPlanCandidate& candidate, bool selected) {
  const std::initializer_list<const char*> keys{"pregraspPose",        "graspPose",           "graspPointPose",
                                                "initialLiftPose",     "clearPrinterPose",    "outfeedPreplacePose",
                                                "outfeedPlacePose",    "retreatPose"};
  if (candidate.unusablePose) {
    FUZZ_CHECK(!selected);
    FUZZ_CHECK(oneOf(*candidate.unusablePose, keys));
    return;
  }
  for (const core::AssemblyPoseInfo* pose :
       {&candidate.pregraspPose, &candidate.graspPose, &candidate.initialLiftPose, &candidate.clearPrinterPose,
        &candidate.outfeedPreplacePose, &candidate.outfeedPlacePose, &candidate.retreatPose}) {
    checkMotionPose(*pose);
  }
  if (!selected) return;
  checkBeforeRun([&] { core::checkPickupCandidate(candidate, motionSettings(), std::nullopt); }, keys);
}

const std::vector<std::function<void(const ordered_json&)>>& readers() {
  static const std::vector<std::function<void(const ordered_json&)>> all{
      [](const ordered_json& j) { (void)core::AssemblyServiceHealth::fromJson(j); },
      [](const ordered_json& j) { (void)core::AssemblyPartsCatalog::fromJson(j); },
      [](const ordered_json& j) { (void)core::AssemblyProcessesCatalog::fromJson(j); },
      [](const ordered_json& j) { checkEstimatedPose(j, core::AssemblyPoseEstimateResult::fromJson(j).objectPose); },
      [](const ordered_json& j) {
        const core::AssemblyProcessPlanResult plan = core::AssemblyProcessPlanResult::fromJson(j);
        for (const auto& candidate : plan.alternativePlans) checkAssemblyCandidate(candidate, false);
        if (plan.selectedPlan) checkAssemblyCandidate(*plan.selectedPlan, true);
      },
      [](const ordered_json& j) { (void)core::PrintBedPickupHealth::fromJson(j); },
      [](const ordered_json& j) { (void)core::PrintBedPickupPrintersCatalog::fromJson(j); },
      [](const ordered_json& j) { (void)core::PrintBedPickupRecipesCatalog::fromJson(j); },
      [](const ordered_json& j) { (void)core::PrintBedPickupReadyCheck::fromJson(j); },
      [](const ordered_json& j) {
        checkEstimatedPose(j, core::PrintBedPickupPoseEstimateResult::fromJson(j).objectPose);
      },
      [](const ordered_json& j) {
        const core::PrintBedPickupPlanResult plan = core::PrintBedPickupPlanResult::fromJson(j);
        for (const auto& candidate : plan.alternativePlans) checkPickupCandidate(candidate, false);
        if (plan.selectedPlan) checkPickupCandidate(*plan.selectedPlan, true);
      },
      // The execute reply: its selected plan.
      [](const ordered_json& j) {
        checkPickupCandidate(core::PrintBedPickupPlanCandidate::fromJson(core::nestedObject(j, "selectedPlan")), true);
      },
  };
  return all;
}

}  // namespace

PALOMET_FUZZ_TARGET(workstation_reply) {
  if (size == 0) return 0;
  const auto& all = readers();
  const auto& read = all[data[0] % all.size()];
  core::HttpResponse response;
  response.statusCode = 200;
  response.body = QByteArray(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  core::WorkstationClientTexts texts;
  texts.invalidAddress = QStringLiteral("地址无效");
  texts.invalidReply = QStringLiteral("非法响应");
  texts.requestFailedPrefix = QStringLiteral("请求失败: HTTP ");
  texts.failure = [](const QString& message) { return std::make_exception_ptr(ClientFailure(message.toStdString())); };
  ordered_json reply;
  try {
    reply = core::_decodeObject(response, texts);
  } catch (const ClientFailure&) {
    return 0;
  }
  FUZZ_CHECK(reply.is_object());
  try {
    read(reply);
  } catch (const platform::FormatException&) {
  } catch (const platform::TypeError&) {
  }
  return 0;
}
