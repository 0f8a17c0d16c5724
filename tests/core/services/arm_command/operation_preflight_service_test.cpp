/*
 * Checks which blocker, if any, stops a feature from opening, given the camera mode, the arm's
 * connection and what the feature needs, and pins the texts of the actions.
 */
#include "core/services/arm_command/operation_preflight_service.h"

#include "platform/providers/providers.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(OperationPreflightServiceTest, FeatureEntryTable) {
  using M = CameraConnectionMode;
  // The title and message of both blockers contain this name, so a change here has to be made
  // there too.
  const QString feature = QStringLiteral("视觉抓取");
  const OperationPreflightBlocker connectionBlocker{
      QStringLiteral("视觉抓取暂时无法打开"), QStringLiteral("请先连接机械臂，再进入视觉抓取。"),
      QStringLiteral("建议先回到“连接”页完成设备连接。"), OperationPreflightAction::goConnectionPage};
  const OperationPreflightBlocker cameraBlocker{
      QStringLiteral("视觉抓取需要末端相机"), QStringLiteral("当前设备配置为未连接末端相机，暂时无法进入视觉抓取。"),
      QStringLiteral("建议先回到“连接”页，在设备配置中将末端相机改为“自动检测”或“已连接相机”。"),
      OperationPreflightAction::goConnectionPage};
  struct Case {
    M mode;
    bool connected, needsCamera, needsConnection;
    // Empty means that the feature may open.
    std::optional<OperationPreflightBlocker> expected;
  };
  // The connection is judged before the camera: the first row lacks both and expects the
  // connection blocker, the second is connected and gets the camera one. Automatic detection
  // satisfies a camera need.
  const Case cases[] = {
      {M::disconnected, false, true, true, connectionBlocker},
      {M::disconnected, true, true, true, cameraBlocker},
      {M::disconnected, false, true, false, cameraBlocker},
      {M::autoDetect, true, true, true, std::nullopt},
      {M::connected, true, true, true, std::nullopt},
      {M::autoDetect, false, false, true, connectionBlocker},
      {M::disconnected, false, false, false, std::nullopt},
  };
  platform::ProviderContainer container;
  const auto service = container.read(operationPreflightServiceProvider);
  for (const Case& c : cases) {
    // Rows have no name, so mode and flags identify a failing one; the first row's flags print as
    // falsetruetrue.
    SCOPED_TRACE(testing::Message() << name(c.mode).toStdString() << c.connected << c.needsCamera << c.needsConnection);
    EXPECT_EQ(service->checkFeatureEntry(c.mode, feature, c.connected, c.needsCamera, c.needsConnection), c.expected);
  }
  EXPECT_EQ(label(OperationPreflightAction::goConnectionPage), QStringLiteral("去连接页"));
  EXPECT_EQ(label(OperationPreflightAction::disconnectRobot), QStringLiteral("先断开"));
  EXPECT_EQ(debugName(OperationPreflightAction::disconnectRobot), QStringLiteral("OperationPreflightAction.disconnectRobot"));
}

}  // namespace
}  // namespace core
