/*
 * Checks reading and saving motor tuning on a controller, and the confirmation texts that a save
 * has to carry. Against the simulator, a document is fetched, edited as a copy, saved and fetched
 * again, with the saved overrides lying on top of base values. The confirmation texts are an
 * application setting looked up at the time of a save, so a scoped setting also changes services
 * that already exist. With an injected sender, the tests pin the request JSON, the decoding of
 * replies and the input refused before sending.
 */
#include "core/services/maintenance/motor_tuning_service.h"

#include "core/communication/controller_endpoints.h"
#include "core/communication/io_errors.h"
#include "core/services/maintenance/controller_write_confirmations.h"
#include "core/services/maintenance/initial_pose_service.h"
#include "platform/async/errors.h"
#include "platform/testing/test_support.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "tests/support/sim_arms.h"

#include <gtest/gtest.h>

#include <memory>

namespace core {
namespace {

using namespace std::chrono_literals;
using platform::ordered_json;
using testing_support::runTask;
using testing_support::waitUntil;

// Runs the task and turns its outcome into text. The caller names Error, and Task is deduced. A
// standard exception of another type gets the prefix "other error: ", so the comparison fails and
// shows what was thrown. The Error handler has to come first, or the std::exception one would
// catch it.
template <typename Error, typename Task>
QString tuningFailureText(Task task) {
  try {
    runTask(std::move(task));
  } catch (const Error& error) {
    return QString::fromUtf8(error.what());
  } catch (const std::exception& other) {
    return QStringLiteral("other error: ") + QString::fromUtf8(other.what());
  }
  return QStringLiteral("no error");
}

class MotorTuningSimTest : public ::testing::Test, public testing_support::SimArms {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(start({.steppedTime = true, .startRuntimes = false}, &error)) << error.toStdString();
    endpoints = std::make_unique<ScopedControllerEndpoints>(ControllerEndpoints{sim->controlPort(), 0, 0});
  }
  // Waits, since the simulator may notice a closed socket only after the event loop has run.
  bool allClosed() { return waitUntil([&] { return sim->controlConnectionCount() == 0; }); }

  std::unique_ptr<ScopedControllerEndpoints> endpoints;
  MotorTuningService service;
};

TEST_F(MotorTuningSimTest, FetchEditSaveAndReadBack) {
  const MotorTuningDocument fetched = runTask(service.fetch("v4", " 127.0.0.1 ", serial(0)));
  EXPECT_TRUE(allClosed());
  ASSERT_EQ(fetched.tuning().size(), 6u);
  EXPECT_EQ(fetched.axis("0x02").valueForField("ff_kp"), 20.0);
  // The effective values equal the base at first, so there is nothing to override.
  EXPECT_EQ(fetched.toOverrideJson(), ordered_json::object());

  // The edit is made on a copy. Setting nullopt clears pos_kp, which removes it from the overrides
  // instead of storing a zero.
  const MotorTuningDocument edited =
      fetched.copyWithAxis("0x02", fetched.axis("0x02").withField("ff_kp", 120.0).withField("pos_kp", std::nullopt));
  const MotorTuningSaveResult saved = runTask(service.save(edited, "127.0.0.1", serial(0)));
  EXPECT_TRUE(saved.requiresRestart);
  EXPECT_TRUE(allClosed());

  // What was shown is what the controller now reports; the cleared value keeps its base.
  const MotorTuningDocument again = runTask(service.fetch("v4", "127.0.0.1", serial(0)));
  // The new value is reported straight after the save, although a restart is still required. ff_kp
  // went from 20 to 120 and is the single override, while pos_kp falls back to its base of 30.
  EXPECT_EQ(again.axis("0x02").valueForField("ff_kp"), 120.0);
  EXPECT_EQ(again.axis("0x02").valueForField("pos_kp"), 30.0);
  EXPECT_EQ(again.toOverrideJson().dump(), R"({"0x02":{"ff_kp":120.0}})");
}

TEST_F(MotorTuningSimTest, ControllerRefusalsAreUnexpectedResponses) {
  const MotorTuningDocument fetched = runTask(service.fetch("v4", "127.0.0.1", serial(0)));
  // A confirmation text the controller does not expect.
  {
    // Lives for this block, so the fetch below runs under the former setting again. The document
    // is unchanged, which leaves the confirmation as the cause of the refusal.
    ScopedControllerWriteConfirmations wrong({QStringLiteral("not-this"), QStringLiteral("save_initial_pose")});
    EXPECT_EQ(tuningFailureText<StateError>(service.save(fetched, "127.0.0.1", serial(0))),
              "Unexpected motor tuning response: error");
  }
  // An "error" reply to a read.
  EXPECT_EQ(tuningFailureText<StateError>(service.fetch("v4", "127.0.0.1", "NO-SUCH-ARM")),
            "Unexpected motor tuning response: error");
  EXPECT_TRUE(allClosed());
}

TEST_F(MotorTuningSimTest, SilentControllerTimesOutNamingTheAddress) {
  platform::ScopedDurationOverride shortReply(kMotorTuningReplyTimeout, 150ms);
  sim->dropReplies("get_motor_tuning");
  try {
    runTask(service.fetch("v4", "127.0.0.1 ", serial(0)));
    ADD_FAILURE() << "no error";
  } catch (const MessageTimeoutError& error) {
    // The address is quoted untrimmed, here with its trailing space.
    EXPECT_EQ(error.message(), QStringLiteral("读取调参配置超时：请确认控制器在线、GUI 连接的是当前设备 IP（127.0.0.1 ），"
                                              "并且 8888 端口可访问"));
    EXPECT_EQ(error.after(), 150ms);
  }
  sim->dropReplies("save_motor_tuning");
  // Two null values count as absent maps. The resulting document passes the checks made before
  // sending, so the save gets as far as waiting for a reply.
  const MotorTuningDocument document = MotorTuningDocument::fromJson(ordered_json(), ordered_json());
  try {
    runTask(service.save(document, "127.0.0.1", serial(0)));
    ADD_FAILURE() << "no error";
  } catch (const MessageTimeoutError& error) {
    EXPECT_TRUE(error.message().startsWith(QStringLiteral("保存调参配置超时：")));
  }
  EXPECT_TRUE(allClosed());
}

// The confirmation texts are a setting: a controller that demands other texts is reached once the
// application's setting names them.
TEST(ControllerWriteConfirmationTest, SettingAndSimulatorOptionAgree) {
  arm_sim::SimOptions options;
  // Port 0 asks for a free port; the chosen one is read from the started simulator and set for the
  // services below.
  options.controlPort = 0;
  options.bridgeBasePort = 0;
  options.steppedTime = true;
  options.motorTuningConfirm = "site-tuning";
  options.initialPoseConfirm = "site-pose";
  arm_sim::ArmSimulator sim(options);
  ASSERT_TRUE(sim.start());
  ScopedControllerEndpoints endpoints(ControllerEndpoints{sim.controlPort(), 0, 0});
  const QString serial = QString::fromStdString(sim.arm(0).serial());
  // Both services are built before the site setting exists, and the same objects are used under it
  // later.
  const MotorTuningService tuning;
  const InitialPoseService pose;
  const std::vector<double> positions{0.0, 0.1, -0.2, 0.0, 0.3, 0.0};
  // Reading carries no confirmation, so it works while the texts still differ.
  const MotorTuningDocument document = runTask(tuning.fetch("v4", "127.0.0.1", serial));

  // The defaults are refused by this controller.
  EXPECT_EQ(tuningFailureText<StateError>(tuning.save(document, "127.0.0.1", serial)), "Unexpected motor tuning response: error");
  EXPECT_EQ(tuningFailureText<StateError>(pose.saveCurrentPose("v4", "127.0.0.1", "upright", positions, "left", serial)),
            "Unexpected initial pose response: error");

  // Starts empty, so variables of the real process play no part.
  QProcessEnvironment environment;
  environment.insert(kWriteConfirmationsVariable,
                     R"({"save_motor_tuning": "site-tuning", "save_initial_pose": "site-pose"})");
  ScopedControllerWriteConfirmations site(readControllerWriteConfirmations(environment));
  EXPECT_TRUE(runTask(tuning.save(document, "127.0.0.1", serial)).requiresRestart);
  EXPECT_TRUE(runTask(pose.saveCurrentPose("v4", "127.0.0.1", "upright", positions, "left", serial)).requiresRestart);
}

TEST(ControllerWriteConfirmationTest, ReadingTheSetting) {
  // The application's defaults and the simulator's must be the same texts, or a save without any
  // setting would be refused.
  const ControllerWriteConfirmations defaults = ControllerWriteConfirmations::defaults();
  EXPECT_EQ(defaults.saveMotorTuning, "save_motor_tuning");
  EXPECT_EQ(defaults.saveInitialPose, "save_initial_pose");
  EXPECT_EQ(arm_sim::SimOptions().motorTuningConfirm, "save_motor_tuning");
  EXPECT_EQ(arm_sim::SimOptions().initialPoseConfirm, "save_initial_pose");
  // Unset and blank both mean the defaults, and a key left out keeps its default. Text that is not
  // JSON gives the same error as JSON that is not an object. An unknown key is refused, so a
  // misspelt one does not pass unnoticed.
  struct Case {
    const char* value;  // nullptr: unset
    QString motorTuning;
    QString initialPose;
    const char* error;
  } cases[] = {
      {nullptr, "save_motor_tuning", "save_initial_pose", nullptr},
      {"  ", "save_motor_tuning", "save_initial_pose", nullptr},
      {R"({"save_motor_tuning":"a"})", "a", "save_initial_pose", nullptr},
      {R"({"save_initial_pose":"b","save_motor_tuning":"a"})", "a", "b", nullptr},
      {"save_motor_tuning", "", "", "KESTRIX_GUI_WRITE_CONFIRMATIONS: expected a JSON object"},
      {"[]", "", "", "KESTRIX_GUI_WRITE_CONFIRMATIONS: expected a JSON object"},
      {R"({"save_motor_tuning":""})", "", "", "KESTRIX_GUI_WRITE_CONFIRMATIONS: save_motor_tuning must be a non-empty text"},
      {R"({"save_initial_pose":1})", "", "", "KESTRIX_GUI_WRITE_CONFIRMATIONS: save_initial_pose must be a non-empty text"},
      {R"({"other":"x"})", "", "", "KESTRIX_GUI_WRITE_CONFIRMATIONS: unknown key other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    QProcessEnvironment environment;
    if (c.value != nullptr) environment.insert(kWriteConfirmationsVariable, c.value);
    try {
      const ControllerWriteConfirmations read = readControllerWriteConfirmations(environment);
      EXPECT_EQ(c.error, nullptr);
      EXPECT_EQ(read.saveMotorTuning, c.motorTuning);
      EXPECT_EQ(read.saveInitialPose, c.initialPose);
    } catch (const platform::FormatException& error) {
      ASSERT_NE(c.error, nullptr) << error.what();
      EXPECT_STREQ(error.what(), c.error);
    }
  }
}

TEST(MotorTuningServiceTest, RequestsAndReplyShapes) {
  QUrl target;
  ordered_json sent;
  ordered_json answer;
  int calls = 0;
  // The sender returns what answer holds at the time of the call, so each step sets answer first
  // and looks at target and sent afterwards.
  const MotorTuningService service(
      [&](QUrl address, ordered_json request) -> QCoro::Task<ordered_json> {
        ++calls;
        target = address;
        sent = request;
        co_return answer;
      },
      quint16(8888));

  answer = ordered_json::parse(R"({"type":"motor_tuning","tuning":{"0x01":{"pos_kp":20,"ff_kp":"5"}}})");
  const MotorTuningDocument document = runTask(service.fetch("v3", " 10.0.0.2 ", "SN9"));
  EXPECT_EQ(target.toString(), "ws://10.0.0.2:8888");
  EXPECT_EQ(sent.dump(), R"({"type":"get_motor_tuning","sn":"SN9","arm_model":"v3"})");
  // Without "base_tuning" every present value is an override; a number in quotes is absent.
  EXPECT_EQ(document.baseTuning().size(), 6u);

  answer = ordered_json::parse(R"({"type":"motor_tuning_saved","requires_restart":"yes"})");
  // "yes" is not a boolean, and it counts as false rather than as an error.
  EXPECT_FALSE(runTask(service.save(document, "10.0.0.2", "SN9")).requiresRestart);
  // pos_kp arrived as 20 and goes back as 20.0; the quoted ff_kp was dropped on reading and so is
  // not sent. Unlike the fetch, this request names no arm_model.
  EXPECT_EQ(sent.dump(),
            R"({"type":"save_motor_tuning","sn":"SN9","confirm":"save_motor_tuning","tuning":{"0x01":{"pos_kp":20.0}}})");

  // A reply without a type is reported as "null". A value of the wrong kind is an error that names
  // its place, down to the axis as in "tuning 0x04", rather than being skipped.
  struct Bad {
    const char* reply;
    QString error;
  } bad[] = {
      {R"({"type":"error","reason":"busy"})", "Unexpected motor tuning response: error"},
      {R"({"reason":"busy"})", "Unexpected motor tuning response: null"},
      {R"({"type":"motor_tuning","tuning":[]})", "Expected a map for tuning, got array"},
      {R"({"type":"motor_tuning","base_tuning":"x"})", "Expected a map for base_tuning, got string"},
      {R"({"type":"motor_tuning","tuning":{"0x04":5}})", "Expected a map for tuning 0x04, got number"},
  };
  for (const Bad& b : bad) {
    answer = ordered_json::parse(b.reply);
    try {
      runTask(service.fetch("v4", "10.0.0.2", "SN9"));
      ADD_FAILURE() << b.reply;
    } catch (const std::exception& error) {
      EXPECT_EQ(QString::fromUtf8(error.what()), b.error) << b.reply;
    }
  }

  // Nothing is sent for an invalid document or an empty address.
  calls = 0;
  // Equal limits already break the rule, as 1 < 1 is false, and 501 is one above the maximum of
  // 500. The two faults are reported together, one per line.
  const MotorTuningDocument invalid =
      document.copyWithAxis("0x03", MotorAxisTuning().withField("joint_min", 1).withField("joint_max", 1).withField("ff_kp", 501));
  EXPECT_EQ(tuningFailureText<StateError>(service.save(invalid, "10.0.0.2", "SN9")),
            "0x03 joint_min must be less than joint_max\n0x03 ff_kp must be at most 500");
  // Spaces alone are trimmed away, so they give the same error as an empty address.
  EXPECT_EQ(tuningFailureText<platform::FormatException>(service.fetch("v4", "  ", "SN9")), "Robot host must not be empty");
  EXPECT_EQ(tuningFailureText<platform::FormatException>(service.save(document, "", "SN9")), "Robot host must not be empty");
  // Counted from the reset above, so the earlier requests do not blur the result.
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace core
