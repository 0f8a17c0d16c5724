/*
 * Builds a valid profile in JSON, changes one field at a time and checks what ProductProfile makes
 * of it. The arm, camera and profile helpers supply the valid starting point, so a failing case
 * differs from it in the field under test. Successful reads are followed by lookups by serial and
 * by arm, which join cameras to arms through attached_to. Bad fields are told apart from list
 * elements of the wrong JSON type by the exception thrown.
 */
#include "core/models/product_profile.h"
#include "model_test_util.h"

#include "platform/testing/nested_json.h"
#include "platform/text/json.h"

#include <gtest/gtest.h>

namespace {

using namespace core;
using platform::ordered_json;

// The padded sdk_slot makes a successful read prove that the text is trimmed.
ordered_json arm(const char* id, const char* sn) {
  return {{"arm_id", id}, {"role", "primary"}, {"sn", sn}, {"model", "v4"}, {"mount", "upright"},
          {"runtime_index", 0}, {"bridge_port", 8889}, {"sdk_slot", " left "}, {"detected", true}};
}

// The capabilities come in as plain JSON, not as a list of strings, so that a case can pass a bare
// string where an array is required.
ordered_json camera(const char* id, const char* attachedTo, ordered_json capabilities, const char* kind = "camera") {
  return {{"peripheral_id", id}, {"kind", kind}, {"provider", "uvc"}, {"attached_to", attachedTo},
          {"capabilities", std::move(capabilities)}, {"available", true}};
}

// Changes reach top-level fields alone; to alter a field inside an arm or a camera, a test edits
// that object first and passes it in a new list.
ordered_json profile(std::initializer_list<std::pair<const char*, ordered_json>> changes = {}) {
  return edited(ordered_json{{"product_kind", "halvorn"},
                    {"schema_version", 1},
                    {"profile_id", "p1"},
                    {"controller_id", " ctrl-9 "},
                    {"arms", {arm("a1", "SN1"), arm("a2", "SN2")}},
                    {"peripherals",
                     {camera("depth", "a1", {"depth"}), camera("rgb", "a1", {"rgb_preview", "jpeg"}),
                      camera("mic", "a1", {"rgb_preview"}, "audio"), camera("rgb2", "a2", {"jpeg"})}}}, changes);
}

TEST(ProductProfile, ReadsAndAnswersQueries) {
  const ProductProfile p = ProductProfile::fromJson(profile({{"product_kind", " humanoid "}}));
  EXPECT_EQ(p.productKind, ProductKind::humanoid);
  EXPECT_EQ(p.controllerId, QStringLiteral("ctrl-9"));
  ASSERT_EQ(p.arms.size(), 2u);
  // Compares the whole arm at once. The runtime index is not among these values, although reading
  // fails without it.
  EXPECT_EQ(p.arms[0], (ProductArm{"a1", "primary", "SN1", "v4", "upright", 8889, QStringLiteral("left")}));
  ASSERT_EQ(p.peripherals.size(), 4u);

  EXPECT_EQ(p.armBySerial(QStringLiteral("SN2"))->armId, QStringLiteral("a2"));
  EXPECT_FALSE(p.armBySerial(QStringLiteral("SN3")).has_value());
  // Of the three peripherals on a1, depth lacks rgb_preview and mic has it but is of kind audio,
  // which leaves rgb.
  EXPECT_EQ(p.rgbCameraForArm(QStringLiteral("a1"))->peripheralId, QStringLiteral("rgb"));
  // The camera on a2 offers jpeg without rgb_preview, so it does not count.
  EXPECT_FALSE(p.rgbCameraForArm(QStringLiteral("a2")).has_value());
  // The union over the arm's cameras: depth from one, rgb_preview and jpeg from the other.
  EXPECT_EQ(p.cameraCapabilitiesForArm(QStringLiteral("a1")), (std::set<QString>{"depth", "rgb_preview", "jpeg"}));
  EXPECT_TRUE(p.cameraCapabilitiesForArm(QStringLiteral("a9")).empty());
}

TEST(ProductProfile, Failures) {
  ordered_json armWithoutPort = arm("a1", "SN1");
  armWithoutPort.erase("bridge_port");
  ordered_json armWithBlankRole = arm("a1", "SN1");
  armWithBlankRole["role"] = "  ";
  ordered_json armWithRealIndex = arm("a1", "SN1");
  // Equal to 0 in value but stored as a floating-point number, which the reader reports as
  // missing.
  armWithRealIndex["runtime_index"] = 0.0;
  ordered_json cameraWithoutProvider = camera("c", "a1", {"x"});
  cameraWithoutProvider.erase("provider");
  struct Case {
    ordered_json json;
    const char* message;
  };
  // One-element lists are made with ordered_json::array because braces around a single JSON value
  // may be taken as a copy of that value instead of a list.
  const Case cases[] = {
      {profile({{"product_kind", "robot"}}), "unsupported product_kind: robot"},
      {profile({{"product_kind", "  "}}), "missing product_kind"},
      {profile({{"product_kind", kRemove}}), "missing product_kind"},
      {profile({{"arms", ordered_json::object()}}), "invalid Product Profile resources"},
      {profile({{"peripherals", kRemove}}), "invalid Product Profile resources"},
      {profile({{"schema_version", "1"}}), "missing schema_version"},
      {profile({{"profile_id", ""}}), "missing profile_id"},
      {profile({{"controller_id", kRemove}}), "missing controller_id"},
      {profile({{"arms", ordered_json::array({armWithoutPort})}}), "missing bridge_port"},
      {profile({{"arms", ordered_json::array({armWithBlankRole})}}), "missing role"},
      {profile({{"arms", ordered_json::array({armWithRealIndex})}}), "missing runtime_index"},
      {profile({{"peripherals", ordered_json::array({camera("c", "a1", "rgb_preview")})}}), "peripheral capabilities must be an array"},
      {profile({{"peripherals", ordered_json::array({cameraWithoutProvider})}}), "missing provider"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(thrownMessage<platform::FormatException>([&] { ProductProfile::fromJson(c.json); }), c.message)
        << c.json.dump();
  }
  // A peripheral list holding a number fails the whole profile with a type error.
  const ordered_json withNumber = profile({{"peripherals", {camera("c", "a1", {"x"}), 5}}});
  EXPECT_THROW(ProductProfile::fromJson(withNumber), platform::TypeError);
  // The braces make an array holding one string, so the check for a list passes and the element
  // itself fails.
  EXPECT_THROW(ProductProfile::fromJson(profile({{"arms", {"arm"}}})), platform::TypeError);
}

TEST(ProductProfile, DeeplyNestedValuesNeverExhaustTheStack) {
  // Deep enough that code calling itself once per level would run out of stack.
  const int levels = testing_support::kStackBreakingDepth;
  ordered_json json = profile();
  json["arms"][0]["sdk_slot"] = testing_support::nestedJsonValue(levels);
  json["peripherals"][0]["capabilities"].push_back(testing_support::nestedJsonValue(levels));
  const ProductProfile p = ProductProfile::fromJson(json);
  // A slot that is not a string is kept as its JSON text: a bracket pair per level and one
  // character inside, so 3 levels would give 2 * 3 + 1 = 7.
  EXPECT_EQ(p.arms[0].sdkSlot->size(), 2 * levels + 1);
  // The nested value is kept as a second entry beside "depth".
  EXPECT_EQ(p.peripherals[0].capabilities.size(), 2u);
  // Comes last because it makes the profile unreadable, which would hide the two checks above.
  json["product_kind"] = testing_support::nestedJsonValue(levels);
  EXPECT_EQ(thrownMessage<platform::FormatException>([&] { ProductProfile::fromJson(json); }), "missing product_kind");
}

TEST(ProductProfile, SdkSlotAndAppSpec) {
  ordered_json a = arm("a1", "SN1");
  a["sdk_slot"] = "   ";
  EXPECT_FALSE(ProductArm::fromJson(a).sdkSlot.has_value());
  // A number becomes its text, while a blank or absent slot leaves no value.
  a["sdk_slot"] = 2;
  EXPECT_EQ(ProductArm::fromJson(a).sdkSlot, QStringLiteral("2"));
  a.erase("sdk_slot");
  EXPECT_FALSE(ProductArm::fromJson(a).sdkSlot.has_value());

  const ProductAppSpec spec = ProductAppSpec::halvorn(QStringLiteral("https://updates.example.test"));
  EXPECT_EQ(spec.productKind, ProductKind::halvorn);
  EXPECT_EQ(spec.productName, QStringLiteral("Lumaveril Halvorn"));
  EXPECT_EQ(spec.productId, QStringLiteral("Lumaveril-Halvorn"));
  EXPECT_EQ(spec.guiUpdateChannel, QStringLiteral("gui-halvorn"));
  EXPECT_EQ(spec.firmwareManifestUrl, QStringLiteral("https://updates.example.test/hardware-halvorn/current/manifest.json"));
}

}  // namespace
