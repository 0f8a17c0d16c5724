/*
 * Runs a coordinator in process against scripted replies. A request sent on the link reaches
 * FakeController::answer through the onSend hook; a handler set by the test wins, otherwise a
 * built-in reply is made from the request, and it returns through injectLater. CoordinatorTest
 * ties these together: link, controller and coordinator are built in that order, and the
 * coordinator's callbacks read and fill the fixture's own members, so a test can flip
 * `operational` or read the reports while it runs.
 */
#pragma once

// A coordinator on an in-memory link with a scripted controller behind it.

#include "core/services/arm_command/arm_command_coordinator.h"
#include "failure_of.h"
#include "platform/testing/test_support.h"
#include "support/fake_robot_link.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace coordinator_test {

using Json = platform::ordered_json;
using core::ArmCommandCoordinator;
using core::ArmCommandException;
using core::ArmCommandResult;
using core::ArmCommandResultType;
using testing_support::FakeRobotLink;
using testing_support::runTask;

inline const std::string kRuntime = "0123456789abcdef0123456789abcdef";
inline const std::string kOtherRuntime = "fedcba9876543210fedcba9876543210";

inline core::ArmConnection testConnection() {
  core::ArmConnection c;
  c.slot = core::ArmSlot::left;
  c.serial = QStringLiteral("SIMARM0001");
  c.resource = QStringLiteral("left_arm");
  c.armId = QStringLiteral("left_arm");
  c.connectionId = QStringLiteral("bridge-1");
  c.stateEpoch = QStringLiteral("epoch-1");
  c.runtimeId = QString::fromStdString(kRuntime);
  c.anchorId = QStringLiteral("anchor-1");
  c.validForNs = 3'000'000'000;
  c.discreteTargetTtlNs = 1'000'000'000;
  c.streamTargetTtlNs = 250'000'000;
  c.tfLimitsContract = QStringLiteral("kestrix.tf_limits.v1");
  return c;
}

// testConnection() as the arm `armId` in `slot` (its resource the arm id).
inline core::ArmConnection armConnection(core::ArmSlot slot, const QString& armId) {
  core::ArmConnection c = testConnection();
  c.slot = slot;
  c.armId = armId;
  c.resource = armId;
  // The left slot keeps the serial of testConnection() and any other gets a second one. Runtime,
  // epoch, connection and anchor ids stay the same for both, so a test that needs them apart must
  // set them.
  c.serial = slot == core::ArmSlot::left ? QStringLiteral("SIMARM0001") : QStringLiteral("SIMARM0002");
  return c;
}

// Only the first joint varies: jointMove(0.2) asks for [0.2, 0, 0, 0, 0, 0], so commands with
// different `q` can be told apart.
inline Json jointMove(double q = 0.1) {
  return Json{{"type", "move_once"},
              {"target", {{"type", "JOINT"}, {"q_rad", {q, 0.0, 0.0, 0.0, 0.0, 0.0}}}},
              {"requirements", {{"speed_scale", 0.5}}}};
}

// The sequence is a decimal string, not a number: operationId(3) carries "3", which is also the
// form of the keys in `snapshots`.
inline Json operationId(int sequence, const std::string& runtime = kRuntime) {
  return Json{{"runtime_id", runtime}, {"sequence", std::to_string(sequence)}};
}

// Plays the controller on the fake link: answers on a later turn, as a socket would.
class FakeController {
 public:
  // Returns the reply, or null for no reply at all.
  using Handler = std::function<Json(const Json& request)>;

  explicit FakeController(std::shared_ptr<FakeRobotLink> link) : link_(std::move(link)) {
    // The hook holds a bare `this`, so the controller must stay in place for as long as the link
    // may send.
    link_->onSend = [this](const Json& request) {
      const Json reply = answer(request);
      if (!reply.is_null()) link_->injectLater(reply);
    };
  }

  std::map<std::string, Handler> handlers;  // by "session_open", "resume" or method
  std::map<std::string, Json> snapshots;    // by operation sequence; default SUCCEEDED, stop confirmed
  std::string sessionId = "session-1";
  std::string resumeSecret = "secret-1";
  int nextSequence = 1;

  // Echoes the request's ids so the reply can be tied to it; without a runtime id it answers as
  // kRuntime, and without a request_seq with 0.
  static Json replyTo(const Json& request, const char* kind, const char* result) {
    return Json{{"type", kind},
                {"kind", kind},
                {"request_id", request.value("request_id", Json())},
                {"runtime_id", request.value("runtime_id", Json(kRuntime))},
                {"result", result},
                {"epoch", 1},
                {"seq", request.value("request_seq", Json(0))}};
  }
  static Json rejection(const Json& request, const std::string& reason, const char* result = "rejected") {
    Json reply = replyTo(request, "request_result", result);
    reply["reason"] = reason;
    return reply;
  }
  // Two moves and then a cancel of the first answer with sequences 1, 2 and 1: the cancel echoes
  // its target and uses up no number. The three methods excluded below get no operation id, and
  // any other takes the next number.
  Json accepted(const Json& request) {
    Json reply = replyTo(request, "request_result", "accepted");
    const std::string method = request.value("method", std::string());
    if (method == "cancel_operation") {
      reply["operation_id"] = request["params"]["operation_id"];
    } else if (method != "recover_fault" && method != "disable" && method != "get_status") {
      reply["operation_id"] = operationId(nextSequence++, request.value("runtime_id", kRuntime));
    }
    return reply;
  }

  Json answer(const Json& request) {
    const std::string type = request.value("type", std::string());
    const std::string key = type == "api_request" ? request.value("method", std::string()) : type;
    // Looked up before the built-in replies, so a handler replaces the whole answer; with one for
    // "get_operation", `snapshots` is not consulted.
    if (const auto handler = handlers.find(key); handler != handlers.end()) return handler->second(request);
    if (type == "session_open") {
      Json reply = replyTo(request, "session_result", "accepted");
      reply["fence_confirmed"] = true;
      reply["session_id"] = sessionId;
      reply["resume_secret"] = resumeSecret;
      return reply;
    }
    if (type == "resume") {
      Json reply = replyTo(request, "session_result", "accepted");
      reply["fence_confirmed"] = true;
      // Keeps the session the request names and, unlike session_open, sends no resume secret.
      reply["session_id"] = request["session_id"];
      return reply;
    }
    if (key == "get_operation") {
      Json reply = replyTo(request, "operation_result", "accepted");
      const std::string sequence = request["params"]["operation_id"].value("sequence", std::string());
      const auto snapshot = snapshots.find(sequence);
      reply["snapshot"] = snapshot != snapshots.end()
                              ? snapshot->second
                              : Json{{"knowledge", "KNOWN"}, {"state", "SUCCEEDED"}, {"execution", {{"stop_state", "CONFIRMED"}}}};
      return reply;
    }
    return accepted(request);
  }

 private:
  std::shared_ptr<FakeRobotLink> link_;
};

// Without a reason the "result" key is left out altogether rather than set to null.
inline Json snapshot(const char* state, const char* stopState = "CONFIRMED", const char* reason = nullptr) {
  Json s{{"knowledge", "KNOWN"}, {"state", state}, {"execution", {{"stop_state", stopState}}}};
  if (reason != nullptr) s["result"] = Json{{"reason", reason}};
  return s;
}

class CoordinatorTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeRobotLink> link = std::make_shared<FakeRobotLink>();
  FakeController controller{link};
  core::ArmConnection connection = testConnection();
  bool operational = true;
  std::vector<ArmCommandException> failures;
  std::vector<ArmCommandResult> acceptances;
  // Must stay below the members it uses, since they are initialized in declaration order;
  // destruction runs in reverse, so this handle goes first.
  std::shared_ptr<ArmCommandCoordinator> coordinator = makeCoordinator(link);

  // Further coordinators report into the same two vectors. TearDown disposes only the one held in
  // `coordinator`, so a test that makes others has to dispose of them itself.
  std::shared_ptr<ArmCommandCoordinator> makeCoordinator(std::shared_ptr<FakeRobotLink> on) {
    return ArmCommandCoordinator::create(
        on, connection, [this]() { return operational; },
        [this](const ArmCommandException& e) { failures.push_back(e); },
        [this](const ArmCommandResult& r) { acceptances.push_back(r); });
  }

  // Runs before the members are destroyed, while the `this` captured by the callbacks is still
  // valid.
  void TearDown() override { runTask(coordinator->dispose()); }

  std::vector<QString> failureReasons() const {
    std::vector<QString> out;
    for (const auto& f : failures) out.push_back(f.reason());
    return out;
  }
};

}  // namespace coordinator_test
