// The replies of the local workstation service's assembly and print-bed pickup endpoints, as the
// clients read them: the body decoded as the request layer does, then the model of one endpoint,
// picked by the first byte. A reply fails only with its format or type error (or the client's
// own failure for a body that is no JSON object). Of a plan it reads, every pose the arm would be
// sent to holds finite numbers where the move is built from, and the move built from it is
// either a finite pose target or refused with a format error, never anything else.

#include "core/services/workstation/assembly_service_models.h"
#include "core/services/workstation/print_bed_pickup_models.h"
#include "core/services/workstation/workstation_http.h"
#include "core/services/workstation_jobs/workstation_motion.h"
#include "fuzz/fuzz_target.h"
#include "platform/text/errors.h"

#include <nlohmann/json.hpp>

#include <QByteArray>

#include <cmath>
#include <exception>
#include <functional>
#include <stdexcept>
#include <vector>

namespace {

using platform::ordered_json;

// The client's failure, as a type the target can tell apart.
struct ClientFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void checkMotionPose(const core::AssemblyPoseInfo& pose) {
  FUZZ_CHECK(pose.matrix.size() == 4);
  for (std::size_t row = 0; row < 3; ++row) {
    FUZZ_CHECK(pose.matrix[row].size() >= 4);
    for (std::size_t column = 0; column < 4; ++column) FUZZ_CHECK(std::isfinite(pose.matrix[row][column]));
  }
  core::WorkstationMotionSettings settings;
  settings.speedMode = QStringLiteral("normal");
  settings.toolId = QStringLiteral("gripper");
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

void checkAssemblyCandidate(const core::AssemblyPlanCandidate& candidate) {
  for (const core::AssemblyPoseInfo* pose : {&candidate.pregraspPose, &candidate.graspPose, &candidate.liftPose,
                                             &candidate.preplacePose, &candidate.placePose, &candidate.retreatPose}) {
    checkMotionPose(*pose);
  }
  if (candidate.insertionPose) checkMotionPose(*candidate.insertionPose);
}

void checkPickupCandidate(const core::PrintBedPickupPlanCandidate& candidate) {
  for (const core::AssemblyPoseInfo* pose :
       {&candidate.pregraspPose, &candidate.graspPose, &candidate.initialLiftPose, &candidate.clearPrinterPose,
        &candidate.outfeedPreplacePose, &candidate.outfeedPlacePose, &candidate.retreatPose}) {
    checkMotionPose(*pose);
  }
}

const std::vector<std::function<void(const ordered_json&)>>& readers() {
  static const std::vector<std::function<void(const ordered_json&)>> all{
      [](const ordered_json& j) { (void)core::AssemblyServiceHealth::fromJson(j); },
      [](const ordered_json& j) { (void)core::AssemblyPartsCatalog::fromJson(j); },
      [](const ordered_json& j) { (void)core::AssemblyProcessesCatalog::fromJson(j); },
      [](const ordered_json& j) { (void)core::AssemblyPoseEstimateResult::fromJson(j); },
      [](const ordered_json& j) {
        const core::AssemblyProcessPlanResult plan = core::AssemblyProcessPlanResult::fromJson(j);
        for (const auto& candidate : plan.alternativePlans) checkAssemblyCandidate(candidate);
        if (plan.selectedPlan) checkAssemblyCandidate(*plan.selectedPlan);
      },
      [](const ordered_json& j) { (void)core::PrintBedPickupHealth::fromJson(j); },
      [](const ordered_json& j) { (void)core::PrintBedPickupPrintersCatalog::fromJson(j); },
      [](const ordered_json& j) { (void)core::PrintBedPickupRecipesCatalog::fromJson(j); },
      [](const ordered_json& j) { (void)core::PrintBedPickupReadyCheck::fromJson(j); },
      [](const ordered_json& j) { (void)core::PrintBedPickupPoseEstimateResult::fromJson(j); },
      [](const ordered_json& j) {
        const core::PrintBedPickupPlanResult plan = core::PrintBedPickupPlanResult::fromJson(j);
        for (const auto& candidate : plan.alternativePlans) checkPickupCandidate(candidate);
        if (plan.selectedPlan) checkPickupCandidate(*plan.selectedPlan);
      },
      // The execute reply: its selected plan.
      [](const ordered_json& j) {
        checkPickupCandidate(core::PrintBedPickupPlanCandidate::fromJson(core::nestedObject(j, "selectedPlan")));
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
