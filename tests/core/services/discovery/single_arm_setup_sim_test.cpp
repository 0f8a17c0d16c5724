/*
 * Checks the setup of a single arm: a prepare exchange, a model upload if the controller wants
 * one, and a commit that returns the stored profile. The fixture runs the service over a real
 * control link to an arm simulator, with a local HTTPS server handing out the arm's model. Each
 * request is copied into sent on its way out, so a test can check both the outcome and the
 * exchanges that led to it. start() has to run before setup(), since it creates the simulator, the
 * link and the serial that setup() uses. Replies the simulator cannot produce are tested
 * separately, with a send function that makes them up.
 */
#include "core/communication/ws_communicator.h"
#include "core/models/product_profile.h"
#include "core/services/arm_command/arm_replacement_protocol_exception.h"
#include "core/services/discovery/single_arm_setup_service.h"
#include "core/services/discovery/urdf_transfer_service.h"
#include "platform/async/errors.h"
#include "platform/async/first_of.h"
#include "platform/testing/test_support.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"
#include "tools/arm_sim/arm_simulator.h"
#include "tools/arm_sim/sim_arm.h"
#include "tools/update_server/test_certificates.h"
#include "tools/update_server/update_server.h"

#include <QDir>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace core;
using namespace std::chrono_literals;
using platform::ordered_json;
using testing_support::runTask;

namespace {

// Sends one request on the control link and waits for the frame with its "request_id", as the
// connect flow's setup send function does; a link that ends fails the wait.
QCoro::Task<ordered_json> sendOnLink(std::shared_ptr<RobotCommunicator> link, ordered_json request) {
  // Shared, because the stream callbacks and this coroutine both hold it, and any of them may be
  // the last to let go.
  auto reply = std::make_shared<platform::OneShot<ordered_json>>("single_arm_setup");
  const ordered_json id = request["request_id"];
  // Listening begins before the request is sent, so a reply that comes at once is not missed.
  reply->addSubscription(link->rawMessageStream().listen(
      [reply, id](const QString& frame) {
        const std::optional<ordered_json> message = platform::tryDecodeJsonObject(frame.toStdString());
        // The link also carries frames that are not this reply. A frame that is no JSON object, or
        // has no "request_id", gives null here and is passed over while the wait goes on.
        const ordered_json* got = message ? platform::findKey(*message, "request_id") : nullptr;
        if (got != nullptr && *got == id) reply->complete(*message);
      },
      [reply] { reply->fail(std::make_exception_ptr(std::runtime_error("control link closed"))); }));
  co_await link->sendRawText(QString::fromStdString(request.dump()));
  co_return co_await reply->wait();
}

// An unprovisioned one-arm simulator, its control link, and the model service that has the arm's
// model file.
class SingleArmSetupSimTest : public testing_support::TempDirTest {
 protected:
  // The certificates and the server are made once per test and outlive each call of start(), which
  // replaces the simulator and the link but keeps the server.
  void SetUp() override {
    QDir(tempDir.path()).mkpath(QStringLiteral("pki"));
    certificates = tools::TestCertificates::create(path(QStringLiteral("pki")));
    ASSERT_TRUE(server.listen(certificates.certificate, certificates.key));
  }

  // A fresh simulator and control link; the model service publishes the arm's model.
  void start(bool requireUpload) {
    // The old link is closed while its simulator still runs. The records are emptied too, so
    // counts in sent and progress belong to the current simulator alone.
    if (link) runTask(link->dispose());
    link.reset();
    sim.reset();
    sent.clear();
    progress.clear();
    arm_sim::SimOptions simOptions;
    // Port 0 lets the system pick a free port, so tests do not collide on a fixed one. The link
    // below asks the started simulator which control port it got.
    simOptions.controlPort = 0;
    simOptions.bridgeBasePort = 0;
    simOptions.secondBridgePort = 0;
    simOptions.steppedTime = true;
    simOptions.armCount = 1;
    simOptions.provisioned = false;
    // This decides the number of exchanges: without a required upload setup takes two requests,
    // with it three.
    simOptions.requireModelUpload = requireUpload;
    sim = std::make_unique<arm_sim::ArmSimulator>(simOptions);
    QString error;
    ASSERT_TRUE(sim->start(&error)) << error.toStdString();
    serial = QString::fromStdString(sim->arm(0).serial());
    controllerId = QString::fromStdString(simOptions.controllerId);
    link = runTask(createCommunicator(TextMap{{QStringLiteral("ip"), QStringLiteral("127.0.0.1")},
                                              {QStringLiteral("ws_port"), QString::number(sim->controlPort())},
                                              {QStringLiteral("serial"), serial}},
                                      false));
    // The server is kept across restarts, so a model published for an earlier row is dropped
    // before this one is set.
    server.clearUrdfModels();
    tools::UrdfModel model;
    model.file = tools::UrdfModel::document(QStringLiteral("sim_arm"));
    server.setUrdfModel(serial, model);
  }

  void TearDown() override {
    // The link is null if start() failed before creating it. Disposing here, ahead of the members'
    // destruction, means the simulator is still there while the link closes.
    if (link) runTask(link->dispose());
  }

  std::shared_ptr<UrdfTransferService> transfer() {
    UrdfTransferServiceOptions options;
    // The server's address is known only once it listens, so the options are filled in here and
    // not in a constant.
    options.origin = server.url(QStringLiteral("/"));
    options.trustedAuthorities = {certificates.authority};
    return std::make_shared<UrdfTransferService>(options);
  }

  // An empty controller stands for the simulator's own id. Passing another id makes the
  // simulator's truthful replies look as if they came from the wrong controller.
  QCoro::Task<ProductProfile> setup(const ArmSetupConfiguration& config, QString controller = {}) {
    SingleArmSetupSend send = [this](ordered_json request) -> QCoro::Task<ordered_json> {
      // Recorded before the send, so a request that is never answered still counts. The copy has
      // to come before the move in the next statement.
      sent.push_back(request);
      return sendOnLink(link, std::move(request));
    };
    return SingleArmSetupService::setup(controller.isEmpty() ? controllerId : controller, config.model, config.mount,
                                        [this](const QString& text) { progress.push_back(text); }, send, serial,
                                        config.side, transfer());
  }

  // The failure's reason, or "ok".
  QString outcome(const ArmSetupConfiguration& config, QString controller = {}) {
    // Only protocol failures are turned into a reason. A timeout or a format error passes through
    // and fails the test that did not expect it.
    try {
      runTask(setup(config, controller));
      return QStringLiteral("ok");
    } catch (const ArmReplacementProtocolException& e) {
      // The exception ends with the catch block, so a copy is kept for later checks of its message
      // and details. An "ok" outcome leaves the former value in place, which is why the caller
      // resets it first.
      lastError = std::make_unique<ArmReplacementProtocolException>(e);
      return e.reason();
    }
  }

  std::unique_ptr<arm_sim::ArmSimulator> sim;
  std::shared_ptr<RobotCommunicator> link;
  tools::TestCertificates certificates;
  tools::UpdateServer server;
  QString serial;
  QString controllerId;
  std::vector<ordered_json> sent;
  std::vector<QString> progress;
  std::unique_ptr<ArmReplacementProtocolException> lastError;
};

const ArmSetupConfiguration kUpright{QStringLiteral("v4"), QStringLiteral("upright"), QStringLiteral("left")};
const ArmSetupConfiguration kRightSide{QStringLiteral("v3"), QStringLiteral("side"), QStringLiteral("right")};

TEST_F(SingleArmSetupSimTest, ReadyAtOnceCommitsInTheSecondExchange) {
  start(false);
  const ProductProfile profile = runTask(setup(kUpright));
  ASSERT_EQ(profile.arms.size(), 1u);
  EXPECT_EQ(profile.controllerId, controllerId);
  EXPECT_EQ(profile.arms[0].sn, serial);
  EXPECT_EQ(profile.arms[0].model, "v4");
  EXPECT_EQ(profile.arms[0].mount, "upright");

  ASSERT_EQ(sent.size(), 2u);
  // The id ends in the number of the exchange, so "123-2" captures "2". \z is used because $ would
  // also accept a line break after the digit.
  const QRegularExpression requestId(QStringLiteral("^\\d+-(\\d)\\z"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : sent[0].items()) keys.push_back(key);
  // ordered_json keeps keys in the order they were added, so this fixes the order on the wire as
  // well as the set of names.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "request_id", "controller_id", "sn", "model", "mount", "side", "stage"}));
  EXPECT_EQ(requestId.match(QString::fromStdString(sent[0]["request_id"].get<std::string>())).captured(1), "1");
  EXPECT_EQ(requestId.match(QString::fromStdString(sent[1]["request_id"].get<std::string>())).captured(1), "2");
  EXPECT_EQ(sent[1]["stage"], "commit");
  EXPECT_EQ(sent[1]["expected_profile_sha256"], "absent");  // the unprovisioned controller's hash
  EXPECT_FALSE(sent[1].contains("upload"));
  EXPECT_TRUE(server.requests().isEmpty());  // nothing downloaded
  EXPECT_EQ(progress, (std::vector<QString>{QStringLiteral("正在准备当前机械臂的配置与模型..."),
                                           QStringLiteral("模型已就绪，正在保存当前机械臂配置...")}));
}

TEST_F(SingleArmSetupSimTest, UploadsTheModelThenCommits) {
  start(true);
  const ProductProfile profile = runTask(setup(kRightSide));
  ASSERT_EQ(profile.arms.size(), 1u);
  EXPECT_EQ(profile.arms[0].mount, "side");
  EXPECT_EQ(profile.arms[0].role, "right");
  EXPECT_TRUE(sim->modelUploaded());
  // The three requests are a prepare that learns an upload is needed, a prepare that carries the
  // model, and the commit. The profile hash from the first reply already goes back with the second
  // request.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["stage"], "prepare");
  EXPECT_EQ(sent[1]["expected_profile_sha256"], "absent");
  EXPECT_EQ(sent[1]["upload"]["metadata"]["full_sn"], serial.toStdString());
  EXPECT_EQ(sent[2]["stage"], "commit");
  EXPECT_FALSE(sent[2].contains("upload"));
  // One request for the model's metadata and one for its file.
  EXPECT_EQ(server.requests().size(), 2);
  EXPECT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[1], QStringLiteral("正在下载当前机械臂模型并上传控制器..."));
}

TEST_F(SingleArmSetupSimTest, ControllerRefusalsAndMismatchesEndInTheirReasons) {
  // The arrange functions capture by reference, so they look up sim when they run and reach the
  // simulator start() has just created, not the one of the row before.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    ArmSetupConfiguration config;
    QString controller;
    QString reason;
    QString details;
  } cases[] = {
      {"hash changed after the upload", [&] { sim->changeProfileHashOnUpload(); }, kUpright, {},
       "arm_setup_not_ready", {}},
      {"committed profile of the other side", [&] { sim->commitSetupWithRole("left"); }, kRightSide, {},
       "arm_setup_profile_mismatch", {}},
      {"error reply on prepare", [&] { sim->failSetup("prepare", "ota_in_progress", "upgrade 3/5"); }, kUpright, {},
       "ota_in_progress", "upgrade 3/5"},
      {"error reply on commit", [&] { sim->failSetup("commit", "arm_replacement_commit_failed"); }, kUpright, {},
       "arm_replacement_commit_failed", {}},
      {"model file not published", [&] { server.clearUrdfModels(); }, kUpright, {}, "urdf_not_published", {}},
      {"reply of another controller", [] {}, kUpright, QStringLiteral("rdk-0000000000000000"),
       "arm_setup_response_mismatch", {}},
      // The role of an upright arm is not compared.
      {"upright arm with another role", [&] { sim->commitSetupWithRole("right"); }, kUpright, {}, "ok", {}},
  };
  for (const Case& c : cases) {
    lastError.reset();
    start(true);
    c.arrange();
    EXPECT_EQ(outcome(c.config, c.controller), c.reason) << c.name;
    // lastError is null if a refusal did not happen. The check above has then already reported it,
    // and this condition keeps the lines below from using a null pointer.
    if (c.reason != QLatin1String("ok") && lastError) {
      // For a reason the controller supplies, such as "ota_in_progress", the message has to be the
      // common description of that reason. Rows with other reasons have their details checked but
      // not their message.
      if (!c.reason.startsWith(QLatin1String("arm_setup_")) && c.reason != QLatin1String("urdf_not_published")) {
        EXPECT_EQ(lastError->message(), describeArmReplacementError(c.reason)) << c.name;
      }
      EXPECT_EQ(lastError->details(), c.details) << c.name;
    }
  }
}

TEST_F(SingleArmSetupSimTest, AnUnansweredExchangeRunsIntoItsLimit) {
  start(false);
  sim->dropReplies("setup_single_arm");
  // Shortens the limit to 100 ms until the end of the test, so the lost reply does not cost the
  // full wait.
  platform::ScopedDurationOverride fast(kSingleArmSetupExchangeTimeout, 100ms);
  EXPECT_THROW(runTask(setup(kUpright)), platform::TimeoutError);
  // A single request was recorded: the timeout ends the setup, with no second try and no commit.
  EXPECT_EQ(sent.size(), 1u);
}

// Replies the simulator never sends: each shape through a send function that answers with it.
TEST(SingleArmSetupRepliesTest, MalformedRepliesAreRefused) {
  const QString controller = QStringLiteral("rdk-5a3c9e0f12b4d678");
  const QString serial = QStringLiteral("SIMARM0001");
  // A well-formed hash is 64 lower-case hex digits; two rows below break that by case and by
  // length.
  const std::string hash(64, 'a');
  const ordered_json goodProfile = {
      {"schema_version", 1},
      {"profile_id", "p"},
      {"product_kind", "halvorn"},
      {"controller_id", controller.toStdString()},
      {"arms", {{{"arm_id", "left"}, {"role", "left"}, {"sn", "SIMARM0001"}, {"model", "v4"}, {"mount", "upright"}, {"runtime_index", 0}, {"bridge_port", 8889}}}},
      {"peripherals", ordered_json::array()}};
  // Differs from the good profile only by a second arm with its own serial. The first arm still
  // matches, so finding the right serial in the list is not enough.
  ordered_json twoArms = goodProfile;
  twoArms["arms"].push_back(twoArms["arms"][0]);
  twoArms["arms"][1]["sn"] = "SIMARM0002";
  struct Case {
    const char* name;
    ordered_json prepare;  // merged into a matching reply
    // Left empty in rows that end during prepare, where no commit is sent.
    ordered_json commit;
    QString outcome;  // reason, "format", or "ok"
  } cases[] = {
      {"upper-case hash", {{"status", "ready"}, {"profile_sha256", std::string(64, 'A')}}, {}, "arm_setup_response_invalid"},
      {"short hash", {{"status", "ready"}, {"profile_sha256", "abc"}}, {}, "arm_setup_response_invalid"},
      {"hash missing", {{"status", "ready"}}, {}, "arm_setup_response_invalid"},
      {"error without reason", {{"status", "error"}}, {}, "arm_setup_failed"},
      {"unknown status", {{"status", "pending"}, {"profile_sha256", hash}}, {}, "arm_setup_not_ready"},
      {"wrong type", {{"type", "single_arm_setup_ack"}, {"status", "ready"}, {"profile_sha256", hash}}, {},
       "arm_setup_response_mismatch"},
      {"other serial", {{"sn", "SIMARM0009"}, {"status", "ready"}, {"profile_sha256", hash}}, {},
       "arm_setup_response_mismatch"},
      {"commit without profile", {{"status", "ready"}, {"profile_sha256", hash}}, {{"status", "configured"}},
       "arm_setup_not_committed"},
      {"commit not configured", {{"status", "ready"}, {"profile_sha256", hash}},
       {{"status", "ready"}, {"profile", goodProfile}}, "arm_setup_not_committed"},
      {"malformed profile", {{"status", "ready"}, {"profile_sha256", hash}},
       {{"status", "configured"}, {"profile", {{"product_kind", "halvorn"}}}}, "format"},
      {"two arms", {{"status", "ready"}, {"profile_sha256", hash}}, {{"status", "configured"}, {"profile", twoArms}},
       "arm_setup_profile_mismatch"},
      {"good", {{"status", "ready"}, {"profile_sha256", hash}}, {{"status", "configured"}, {"profile", goodProfile}}, "ok"},
  };
  for (const Case& c : cases) {
    // Captures by reference are enough here, since runTask finishes the setup within the same turn
    // of the loop.
    SingleArmSetupSend send = [&c, &controller, &serial](ordered_json request) -> QCoro::Task<ordered_json> {
      ordered_json reply = {{"type", "single_arm_setup"},
                            {"request_id", request["request_id"]},
                            {"controller_id", controller.toStdString()},
                            {"sn", serial.toStdString()}};
      // The reply starts out matching the request in type, id, controller and serial. The row's
      // fields are then laid over it, so a row can add a status or replace a matching field:
      // "wrong type" overwrites "type" and leaves the rest correct.
      const ordered_json& shape = request["stage"] == "commit" ? c.commit : c.prepare;
      // An empty row value is JSON null, which has no fields to merge.
      if (shape.is_object()) {
        for (const auto& [key, value] : shape.items()) reply[key] = value;
      }
      co_return reply;
    };
    QString got;
    try {
      // No row's reply leads to an upload, so the transfer service is null. The progress callback
      // is empty too, which setup() has to accept.
      runTask(SingleArmSetupService::setup(controller, "v4", "upright", {}, send, serial, "left", nullptr));
      got = QStringLiteral("ok");
    } catch (const ArmReplacementProtocolException& e) {
      got = e.reason();
    } catch (const platform::FormatException&) {
      // A profile that cannot be parsed surfaces as a format error, apart from the protocol
      // reasons, so it gets its own outcome word.
      got = QStringLiteral("format");
    }
    EXPECT_EQ(got, c.outcome) << c.name;
  }
}

}  // namespace
