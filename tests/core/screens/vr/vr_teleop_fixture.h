#pragma once

// The VR page's arm side against the simulated controller (two arms, both connected as the
// connect step connects them) on one time line with the application (live_sim::LiveSim: the
// simulator in stepped time, the application on a manual clock). Hand maps are handed to the page
// state as the headset link hands them over; every bridge request the simulator receives is
// recorded with its method and parameters.

#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/providers/vr_providers.h"
#include "core/screens/vr/vr_teleoperation_screen.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/app/app_log_service.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "tests/core/screens/screen_test_support.h"
#include "tests/core/screens/vr/vr_link_fixture.h"
#include "tests/core/services/live_sim_fixture.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace vr_test {

using Json = platform::ordered_json;
using core::ArmSlot;
using namespace std::chrono_literals;

inline const QString kLeft = QStringLiteral("left");
inline const QString kRight = QStringLiteral("right");

// One bridge request as the simulator received it.
struct BridgeRequest {
  int arm = 0;
  std::string method;
  Json params;
};

// A normalised hand map as the headset link hands it over.
struct Hand {
  QString side = kLeft;
  double x = 0, y = 0, z = 0;
  double qw = 1, qx = 0, qy = 0, qz = 0;
  bool follow = false;  // "a_pressed"
  bool grip = false;    // "gripper_hold"
  double trigger = 0;

  Json map() const {
    return Json{{"side", side.toStdString()}, {"x", x},   {"y", y},           {"z", z},
                {"qw", qw},                   {"qx", qx}, {"qy", qy},         {"qz", qz},
                {"trigger_axis", trigger},    {"a_pressed", follow},          {"gripper_hold", grip}};
  }
};

class TempFolder {
 protected:
  QTemporaryDir folder;
};

class VrTeleopFixture : public ::testing::Test, public TempFolder, public live_sim::LiveSim {
 protected:
  VrTeleopFixture() : LiveSim({core::applicationSupportFolderProvider.overrideWithValue(folder.path())}) {
    network->list = {wifi("192.168.31.7")};
    sim->observeBridgeRequests([this](int arm, const Json& request, std::chrono::steady_clock::time_point) {
      if (request.value("type", "") != "api_request") return;
      requests.push_back(BridgeRequest{arm, request.value("method", ""), request.value("params", Json::object())});
    });
  }
  ~VrTeleopFixture() override {
    sim->observeBridgeRequests(nullptr);
    toasts.reset();
    pages.clear();
    step(50ms);
  }

  // The first `count` arms connected and operational, their poses known.
  void connectArms(int count = 2) {
    for (int arm = 0; arm < count; ++arm) ASSERT_NO_FATAL_FAILURE(connectOne(arm));
  }
  void connectOne(int arm) {
    connect(arm);
    ASSERT_TRUE(stepUntil([&] { return operational(arm) && eefPose(arm).has_value(); }, 5s)) << "arm " << arm;
  }
  template <typename P, typename V>
  void write(const P& provider, V value) {
    container.notifier(provider).set(std::move(value));
  }
  // The newest POSE target the arm received, or none.
  std::optional<Json> lastTarget(int arm) const {
    const auto moves = sent("move_once", arm);
    if (moves.empty()) return std::nullopt;
    return moves.back().params.value("target", Json());
  }
  // The arm has received a target at this position.
  bool targetReaches(int arm, double x, double y, double z, std::chrono::milliseconds limit = 5s) {
    return stepUntil(
        [&] {
          const auto target = lastTarget(arm);
          if (!target || !target->contains("position_m")) return false;
          const Json& p = (*target)["position_m"];
          return std::abs(p[0].get<double>() - x) < 1e-9 && std::abs(p[1].get<double>() - y) < 1e-9 &&
                 std::abs(p[2].get<double>() - z) < 1e-9;
        },
        limit);
  }
  std::optional<core::Pose> eefPose(int arm) {
    return container.read(core::endEffectorPoseBySlotProvider).value(arm == 0 ? ArmSlot::left : ArmSlot::right);
  }

  // The VR page, serving on a free loopback port with a recording network.
  VRTeleoperationScreen* openPage() {
    core::VrLinkOptions options;
    options.port = 0;
    options.bindAddress = QHostAddress::LocalHost;
    options.network = network;
    auto page = std::make_unique<VRTeleoperationScreen>(container, options);
    page->resize(800, 600);
    page->show();
    pages.push_back(std::move(page));
    toasts = std::make_unique<screen_test::ToastRecorder>(pages.back().get());
    return pages.back().get();
  }
  core::VRTeleoperationScreenState& state() { return pages.back()->state(); }

  void feed(const Hand& hand) { state()._handleIncomingData(hand.map()); }
  // The switch turned and its handler run to its end.
  void switchTo(bool on, std::chrono::milliseconds limit = 20s) {
    testing_support::Background<void> done(state()._onVrEnabledChanged(on));
    ASSERT_TRUE(stepUntil([&] { return done.done(); }, limit)) << "the switch handler still runs";
    ASSERT_FALSE(done.failed());
  }
  // Follow pressed and released, then the grip held: the hand follows from here.
  void engage(Hand& hand) {
    hand.follow = true;
    feed(hand);
    hand.follow = false;
    hand.grip = true;
    feed(hand);
  }

  std::vector<BridgeRequest> sent(const std::string& method, int arm = -1) const {
    std::vector<BridgeRequest> out;
    for (const BridgeRequest& request : requests) {
      if (request.method == method && (arm < 0 || request.arm == arm)) out.push_back(request);
    }
    return out;
  }
  std::vector<QString> toastTexts() const {
    std::vector<QString> out;
    if (toasts) {
      for (const auto& toast : toasts->toasts()) out.push_back(toast.message);
    }
    return out;
  }
  int toastCount(const QString& text) const {
    int count = 0;
    for (const QString& shown : toastTexts()) count += shown == text ? 1 : 0;
    return count;
  }
  std::vector<core::AppLogEntry> logged(const QString& message) {
    std::vector<core::AppLogEntry> out;
    for (const core::AppLogEntry& entry : container.read(core::appLogServiceProvider)->entries()) {
      if (entry.message == message) out.push_back(entry);
    }
    return out;
  }
  bool armEnabled(int arm) { return sim->arm(arm).jointEnabled(1); }
  bool armDisabled(int arm) {
    for (int joint = 1; joint <= 6; ++joint) {
      if (sim->arm(arm).jointEnabled(joint)) return false;
    }
    return true;
  }

  std::shared_ptr<RecordingNetwork> network = std::make_shared<RecordingNetwork>();
  std::vector<std::unique_ptr<VRTeleoperationScreen>> pages;
  std::unique_ptr<screen_test::ToastRecorder> toasts;
  std::vector<BridgeRequest> requests;
};

}  // namespace vr_test
