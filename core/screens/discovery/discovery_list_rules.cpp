/*
 * Ranks the controllers and arms of the connection page's list and words the short texts on their
 * cards. The functions keep no state and work from their arguments, so the same records and
 * preferences give the same result. Controllers are scored and then sorted; the arms inside one
 * are ordered by the same weights for last connection and favourite. The button labels and the
 * permission to connect read one ArmConnectState, but the two labels rank its conditions
 * differently.
 */
#include "core/screens/discovery/discovery_list_rules.h"

#include "core/communication/controller_endpoint_policy.h"
#include "core/models/device_config.h"

#include <algorithm>

using core::MdnsServiceRecord;

namespace {

bool isFavorite(const DiscoveryListPreferences& preferences, const QString& serial) {
  return preferences.favoriteSerials.count(serial) > 0;
}

// A value that is present but empty counts as missing.
bool hasText(const std::optional<QString>& value) { return value.has_value() && !value->isEmpty(); }

}  // namespace

// Adds 10 for each favourite arm, 100 for the remembered connection and 50 for the newly
// provisioned service. A remembered controller with two favourites scores 120 and a new one with
// one favourite 60. Favourites add up without a cap, so six of them (60) outrank a new controller
// that has none (50).
int discoveryServiceScore(const MdnsServiceRecord& service, const DiscoveryListPreferences& preferences) {
  const QStringList serials = core::_getAvailableSerials(service);
  int score = 0;
  for (const QString& serial : serials) {
    if (isFavorite(preferences, serial)) score += 10;
  }
  // Serial and controller id must both fit, so an arm now reported by another controller doesn't
  // lift that controller.
  if (preferences.lastConnectedSerial && serials.contains(*preferences.lastConnectedSerial) &&
      core::ControllerEndpointPolicy::controllerId(service.attributes) == preferences.lastConnectedControllerId) {
    score += 100;
  }
  if (preferences.newlyProvisionedServiceKey && core::_getServiceKey(service) == *preferences.newlyProvisionedServiceKey) {
    score += 50;
  }
  return score;
}

std::vector<MdnsServiceRecord> sortServicesForDisplay(std::vector<MdnsServiceRecord> services,
                                                      const DiscoveryListPreferences& preferences) {
  std::vector<std::pair<int, MdnsServiceRecord>> scored;
  scored.reserve(services.size());
  for (MdnsServiceRecord& service : services) {
    // The score has to be taken before the record is moved into the pair, as it reads the record's
    // attributes.
    const int score = discoveryServiceScore(service, preferences);
    scored.emplace_back(score, std::move(service));
  }
  // Stability keeps equal scores in their incoming order: scores 0, 110, 0 come out as second,
  // first, third.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<MdnsServiceRecord> out;
  out.reserve(scored.size());
  for (auto& [score, service] : scored) out.push_back(std::move(service));
  return out;
}

// Puts the last connected arm first, then favourites, then the rest. With B last connected and C a
// favourite, C, A, B becomes B (100), C (10), A (0). The controller id plays no part here, unlike
// in discoveryServiceScore.
QStringList sortSerialsForDisplay(QStringList serials, const DiscoveryListPreferences& preferences) {
  const auto score = [&](const QString& serial) {
    return (preferences.lastConnectedSerial == serial ? 100 : 0) + (isFavorite(preferences, serial) ? 10 : 0);
  };
  std::stable_sort(serials.begin(), serials.end(), [&](const QString& a, const QString& b) {
    const int sa = score(a);
    const int sb = score(b);
    if (sa != sb) return sa > sb;
    // Ties are ordered by plain text comparison, not by number, so "A10" comes before "A2".
    return a < b;
  });
  return serials;
}

// Returns a copy of the first service, in the given order, that has the remembered controller id
// and still offers the remembered serial.
std::optional<LastConnectedMatch> findLastConnectedMatch(const std::vector<MdnsServiceRecord>& services,
                                                         const DiscoveryListPreferences& preferences) {
  // Both values are required. Without this test an absent id would equal that of a service without
  // one, and the dereference of the serial below could hit an empty optional.
  if (!hasText(preferences.lastConnectedSerial) || !hasText(preferences.lastConnectedControllerId)) return std::nullopt;
  for (const MdnsServiceRecord& service : services) {
    if (core::ControllerEndpointPolicy::controllerId(service.attributes) != preferences.lastConnectedControllerId) continue;
    if (core::_getAvailableSerials(service).contains(*preferences.lastConnectedSerial)) {
      return LastConnectedMatch{service, *preferences.lastConnectedSerial};
    }
  }
  return std::nullopt;
}

QString discoveryIpLabel(const QStringList& ips) {
  return ips.isEmpty() ? QStringLiteral("无可用 IP") : ips.join(QStringLiteral(" / "));
}

QString discoveryIpSummary(const QStringList& ips) {
  if (ips.isEmpty()) return QStringLiteral("IP: 网络未就绪");
  if (ips.size() == 1) return QStringLiteral("IP: ") + ips.front();
  return QStringLiteral("可用 IP: ") + discoveryIpLabel(ips);
}

// The OTA part appears only for a capable service whose state is neither "idle" nor "success",
// which keeps the line short when there is nothing to report.
QString discoveryFirmwareSummary(const QString& version, const QString& otaState, bool otaCapable) {
  QString text = QStringLiteral("固件: ") + version;
  if (otaCapable && otaState != QLatin1String("idle") && otaState != QLatin1String("success")) {
    text += QStringLiteral(" | OTA: ") + core::_formatOtaStateLabel(otaState, otaCapable);
  }
  return text;
}

QString quickConnectHistoryLine(const QStringList& ips, const QString& hostName, const std::optional<QString>& version) {
  QString where;
  // A host name equal to the first address is not repeated, and in that case further addresses are
  // left out too.
  if (ips.isEmpty()) {
    where = QStringLiteral("网络未就绪");
  } else if (hostName == ips.front()) {
    where = ips.front();
  } else {
    where = hostName + QStringLiteral(" · ") + discoveryIpLabel(ips);
  }
  // A version that is absent or only blanks is shown as unknown.
  const QString firmware = version && !version->trimmed().isEmpty() ? version->trimmed() : QStringLiteral("未知");
  return QStringLiteral("上次连接 · ") + where + QStringLiteral(" · 固件 ") + firmware;
}

QString armSlotLabel(core::ArmSlot slot) {
  return slot == core::ArmSlot::left ? QStringLiteral("左臂") : QStringLiteral("右臂");
}

// Joins the parts in a fixed order, leaving out what doesn't apply. Model, slot and mount are
// two-way choices: whatever is not v4, left or upright gets the other label.
QString describeDeviceConfig(const core::DeviceConfig& config) {
  using core::EndEffectorType;
  QStringList parts;
  parts << (config.armModel == core::ArmModel::v4 ? QStringLiteral("V4") : QStringLiteral("V3"));
  parts << armSlotLabel(config.armSlot);
  parts << (config.mountMode == core::MountMode::upright ? QStringLiteral("正装") : QStringLiteral("侧装"));
  switch (config.endEffectorType) {
    case EndEffectorType::none: parts << QStringLiteral("末端：无"); break;
    case EndEffectorType::gripper: {
      // This text stays when neither known gripper model is set.
      QString model = QStringLiteral("未选择型号");
      if (config.gripperModel == core::GripperModel::standardParallel) model = QStringLiteral("K5");
      if (config.gripperModel == core::GripperModel::compactParallel) model = QStringLiteral("K5L");
      parts << QStringLiteral("夹爪：") + model;
      break;
    }
    case EndEffectorType::screwdriver:
      parts << QStringLiteral("螺丝刀：") + config.screwdriverConfig.defaultVelocityString() + QStringLiteral(" rad/s");
      break;
    case EndEffectorType::custom4310:
      parts << QStringLiteral("自定义末端（4310） · 力度 ") + QString::number(config.customEndEffector.strength);
      break;
    case EndEffectorType::custom4340:
      parts << QStringLiteral("自定义末端（4340） · 力度 ") + QString::number(config.customEndEffector.strength);
      break;
  }
  // The gripper's force is a part of its own after the model, while the custom end effectors carry
  // theirs within the same part.
  if (config.endEffectorType == EndEffectorType::gripper) {
    parts << QStringLiteral("力度：") + QString::number(config.gripperFeedforwardKp);
  }
  switch (config.cameraConnectionMode) {
    case core::CameraConnectionMode::autoDetect: parts << QStringLiteral("相机自动检测"); break;
    case core::CameraConnectionMode::connected: parts << QStringLiteral("相机已连接"); break;
    case core::CameraConnectionMode::disconnected: parts << QStringLiteral("无相机"); break;
  }
  if (config.developerMode) parts << QStringLiteral("开发者模式");
  return parts.join(QStringLiteral(" · "));
}

// The provisioning block is tested first and hides even an existing connection: a connected left
// arm on a blocked controller reads "待配置产品档案" here, but "已连接左臂" in armRowConnectLabel.
QString singleArmConnectLabel(const ArmConnectState& state) {
  if (state.provisioningBlocks) return QStringLiteral("待配置产品档案");
  if (!state.connectedSlot && state.occupiedSlot) return armSlotLabel(*state.occupiedSlot) + QStringLiteral("已占用");
  if (!state.connectedSlot) return QStringLiteral("连接机械臂");
  return QStringLiteral("已连接") + armSlotLabel(*state.connectedSlot);
}

// Connection comes first, then occupancy, then the provisioning block, so a row shows the block
// only when its slot is free.
QString armRowConnectLabel(const ArmConnectState& state) {
  if (state.connectedSlot) return QStringLiteral("已连接") + armSlotLabel(*state.connectedSlot);
  if (state.occupiedSlot) return armSlotLabel(*state.occupiedSlot) + QStringLiteral("已占用");
  if (state.provisioningBlocks) return QStringLiteral("待配置产品档案");
  return QStringLiteral("连接");
}

// An arm that is already connected is refused as well. The labels don't know about addresses, so a
// button can read "连接" while this returns false.
bool canConnectArm(const ArmConnectState& state, bool hasAddress) {
  return hasAddress && !state.provisioningBlocks && !state.connectedSlot && !state.occupiedSlot;
}
