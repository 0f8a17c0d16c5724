/*
 * Checks the providers that hold the product spec and the controllers' profiles, and the camera
 * capabilities derived from them for the selected arm. The tests write the profiles, the arm
 * connections and the selected robot into a container, then read the derived set back. The profile
 * has to be the one of the arm's own controller, and its peripherals are then filtered by kind and
 * arm id. Each test has its own containers, so no state passes from one to another.
 */
#include "core/services/discovery/product_providers.h"

#include "core/communication/io_errors.h"
#include "core/providers/arm_state_providers.h"
#include "platform/providers/providers.h"

#include <gtest/gtest.h>

namespace core {
namespace {

// The spec has no default: reading it in a container without an override throws, and the exact
// message is part of the check. With the override the same read returns the host's value.
TEST(ProductProvidersTest, AppSpecFailsWithoutTheHostOverride) {
  platform::ProviderContainer bare;
  try {
    bare.read(productAppSpecProvider);
    // Reached only when the read returns normally; without it the test would pass although nothing
    // was thrown.
    ADD_FAILURE() << "no error";
  } catch (const StateError& error) {
    EXPECT_STREQ(error.what(), "The product host must provide ProductAppSpec");
  }
  const ProductAppSpec spec = ProductAppSpec::halvorn(QStringLiteral("http://127.0.0.1:9"));
  platform::ProviderContainer hosted({productAppSpecProvider.overrideWithValue(spec)});
  EXPECT_EQ(hosted.read(productAppSpecProvider), spec);
}

// The result is the union over the cameras of the selected arm: cam-a gives rgb_preview and depth,
// cam-a2 adds point_cloud. The light's strobe is left out for its kind, and cam-b for its arm.
TEST(ProductProvidersTest, CameraCapabilitiesOfTheSelectedArm) {
  ProductProfile profile;
  profile.peripherals = {
      ProductPeripheral{"cam-a", "camera", "arm-a", {"rgb_preview", "depth"}},
      ProductPeripheral{"cam-a2", "camera", "arm-a", {"point_cloud"}},
      ProductPeripheral{"light-a", "light", "arm-a", {"strobe"}},
      ProductPeripheral{"cam-b", "camera", "arm-b", {"rgb_preview"}},
  };
  platform::ProviderContainer container;
  // The inputs are filled in one at a time on a single container, so the derived value also has to
  // be worked out anew after each write. Until both a profile and an arm id are there it is an
  // empty set, not an error.
  EXPECT_TRUE(container.read(activeCameraCapabilitiesProvider).empty());
  container.notifier(connectedProductProfileProvider).set(profile);
  EXPECT_TRUE(container.read(activeCameraCapabilitiesProvider).empty());  // no selected robot
  container.notifier(selectedRobotProvider).set(TextMap{{"serial", "S1"}});
  EXPECT_TRUE(container.read(activeCameraCapabilitiesProvider).empty());  // no "arm_id"
  container.notifier(selectedRobotProvider).set(TextMap{{"serial", "S1"}, {"arm_id", "arm-a"}});
  EXPECT_EQ(container.read(activeCameraCapabilitiesProvider), (std::set<QString>{"depth", "point_cloud", "rgb_preview"}));
  // The arm stays selected here; taking away the profile alone must empty the set, so no
  // capability outlives its controller.
  container.notifier(connectedProductProfileProvider).set(std::nullopt);
  EXPECT_TRUE(container.read(activeCameraCapabilitiesProvider).empty());
  EXPECT_FALSE(container.read(connectedControllerIpProvider).has_value());
}

// The connected profile holds just the last controller, so the profile kept per arm id has to come
// first. Read from Y's profile, arm-x would match no camera and the set would be empty.
TEST(ProductProvidersTest, CameraCapabilitiesComeFromTheSelectedArmsOwnController) {
  // Two controllers, each with one arm and its camera; Y was connected last.
  ProductProfile x;
  x.controllerId = QStringLiteral("rdk-000000000000000a");
  x.peripherals = {ProductPeripheral{"cam-x", "camera", "arm-x", {"depth"}}};
  ProductProfile y;
  y.controllerId = QStringLiteral("rdk-000000000000000b");
  y.peripherals = {ProductPeripheral{"cam-y", "camera", "arm-y", {"rgb_preview"}}};
  platform::ProviderContainer container;
  container.notifier(connectedProductProfileProvider).set(y);
  container.notifier(productProfileByArmIdProvider).set(OrderedMap<QString, ProductProfile>().with("arm-x", x).with("arm-y", y));
  container.notifier(selectedRobotProvider).set(TextMap{{"serial", "X1"}, {"arm_id", "arm-x"}});
  EXPECT_EQ(container.read(activeCameraCapabilitiesProvider), std::set<QString>{"depth"});
  // The controller id shows which of the two profiles was returned.
  EXPECT_EQ(productProfileForArm(container, QStringLiteral("arm-x"))->controllerId, x.controllerId);
  container.notifier(selectedRobotProvider).set(TextMap{{"serial", "Y1"}, {"arm_id", "arm-y"}});
  EXPECT_EQ(container.read(activeCameraCapabilitiesProvider), std::set<QString>{"rgb_preview"});
  // An arm without an entry of its own falls back to the connected controller's profile.
  EXPECT_EQ(productProfileForArm(container, QStringLiteral("arm-z"))->controllerId, y.controllerId);
}

TEST(ProductProvidersTest, CameraCapabilitiesOfOneOfTwoArmsThatShareAnArmId) {
  // Two single-arm controllers, both arms "left_arm": Y's arm is held under its own key, and the
  // selection names it as its controller does, beside its serial.
  ProductProfile x;
  x.controllerId = QStringLiteral("rdk-000000000000000a");
  x.peripherals = {ProductPeripheral{"cam-x", "camera", "left_arm", {"depth"}}};
  ProductProfile y;
  y.controllerId = QStringLiteral("rdk-000000000000000b");
  y.peripherals = {ProductPeripheral{"cam-y", "camera", "left_arm", {"rgb_preview"}}};
  ArmConnection xArm;
  xArm.serial = QStringLiteral("X1");
  xArm.armId = QStringLiteral("left_arm");
  ArmConnection yArm;
  yArm.serial = QStringLiteral("Y1");
  yArm.slot = ArmSlot::right;
  // The two ids differ on purpose: armId is the key within this program and must be unique, while
  // controllerArmId is the name that Y's own peripherals carry. The profile is found by the first
  // and its cameras are matched by the second.
  yArm.armId = QStringLiteral("left_arm@Y1");
  yArm.controllerArmId = QStringLiteral("left_arm");
  platform::ProviderContainer container;
  // X is the connected controller, so a lookup that used the arm id "left_arm" alone would answer
  // "depth" for Y's arm as well.
  container.notifier(connectedProductProfileProvider).set(x);
  // These connections tie the serial Y1 to the key left_arm@Y1; the selection itself does not
  // carry that key.
  container.notifier(connectedArmInstancesProvider)
      .set(ByArmId<ArmConnection>().with(xArm.armId, xArm).with(yArm.armId, yArm));
  container.notifier(productProfileByArmIdProvider)
      .set(OrderedMap<QString, ProductProfile>().with(xArm.armId, x).with(yArm.armId, y));
  // Pins down that the selection holds the controller's id and not the key, so the reads below
  // really depend on the serial.
  EXPECT_EQ(textMapValue(yArm.toSelectedRobotMap(), QStringLiteral("arm_id")), std::optional<QString>(QStringLiteral("left_arm")));
  container.notifier(selectedRobotProvider).set(yArm.toSelectedRobotMap());
  EXPECT_EQ(container.read(activeCameraCapabilitiesProvider), std::set<QString>{"rgb_preview"});
  container.notifier(selectedRobotProvider).set(xArm.toSelectedRobotMap());
  EXPECT_EQ(container.read(activeCameraCapabilitiesProvider), std::set<QString>{"depth"});
}

}  // namespace
}  // namespace core
