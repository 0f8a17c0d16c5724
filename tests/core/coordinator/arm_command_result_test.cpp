/*
 * Feeds controller replies as JSON text to parseArmCommandResult and checks the fields it returns
 * or the ArmCommandException it throws. A second table goes the other way: it builds exceptions by
 * hand from a reason, a result type and a retained flag, then checks how they sort into
 * cancellations, candidate rejections and neither. The tables share no state, so rows can be added
 * or reordered freely. Each row's name or reason is attached to its checks, which tells a failing
 * row apart from its neighbours.
 */
#include "core/services/arm_command/arm_command_result.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using core::ArmCommandException;
using core::ArmCommandResultType;
using Json = platform::ordered_json;

const char* const kRuntime = "0123456789abcdef0123456789abcdef";

// One reply and what must come of it. A row with no type must be refused, and its reason column is
// then never compared; a row with a type and no reason demands that the parsed result has no
// reason either.
struct ParseRow {
  const char* name;
  std::string reply;
  std::optional<ArmCommandResultType> type;  // none: "invalid_command_result"
  std::optional<QString> reason = std::nullopt;
};

TEST(ArmCommandResultTest, ReadsRepliesOrRefusesThem) {
  // Holds the two ids without outer braces or commas at the ends, so a row can put its result key
  // in front and further keys behind. Rows about a missing runtime id or a badly typed request id
  // write out the whole object instead.
  const std::string base = std::string(R"("request_id": "r1", "runtime_id": ")") + kRuntime + "\"";
  const ParseRow rows[] = {
      {"accepted", "{\"result\": \"accepted\", " + base + "}", ArmCommandResultType::accepted},
      {"no result, no disposition", "{" + base + "}", std::nullopt},
      {"result in upper case", "{\"result\": \"ACCEPTED\", " + base + "}", std::nullopt},
      {"disposition REJECTED", "{\"disposition\": \"REJECTED\", " + base + "}", ArmCommandResultType::rejected},
      {"disposition ACCEPTED", "{\"disposition\": \"ACCEPTED\", " + base + "}", ArmCommandResultType::accepted},
      {"other disposition", "{\"disposition\": \"DEFERRED\", " + base + "}", std::nullopt},
      {"request id a number", std::string("{\"result\": \"failed\", \"request_id\": 4, \"runtime_id\": \"") + kRuntime + "\"}",
       std::nullopt},
      {"session result without runtime id",
       R"({"kind": "session_result", "result": "accepted", "request_id": "r1"})", ArmCommandResultType::accepted},
      {"request result without runtime id", R"({"kind": "request_result", "result": "accepted", "request_id": "r1"})",
       std::nullopt},
      {"operation id sequence a number",
       "{\"result\": \"accepted\", " + base + R"(, "operation_id": {"runtime_id": "x", "sequence": 3}})", std::nullopt},
      {"operation id not a map is carried", "{\"result\": \"accepted\", " + base + R"(, "operation_id": 17})",
       ArmCommandResultType::accepted},
      {"error code as reason", "{\"result\": \"failed\", " + base + R"(, "error": {"code": 7}})",
       ArmCommandResultType::failed, QStringLiteral("7")},
      {"reason before error code", "{\"result\": \"rejected\", " + base + R"(, "reason": "ik_unreachable", "error": {"code": 7}})",
       ArmCommandResultType::rejected, QStringLiteral("ik_unreachable")},
  };
  for (const ParseRow& row : rows) {
    const Json reply = Json::parse(row.reply);
    if (!row.type) {
      try {
        core::parseArmCommandResult(reply);
        // Reached only when the parser returned normally. ADD_FAILURE records the miss without
        // leaving the test, so the remaining rows still run.
        ADD_FAILURE() << row.name << ": read";
      } catch (const ArmCommandException& e) {
        EXPECT_EQ(e.reason(), QStringLiteral("invalid_command_result")) << row.name;
        // An unreadable reply says nothing about the command's outcome, so the exception must not
        // carry a result type that a caller could take for rejected or failed.
        EXPECT_FALSE(e.resultType()) << row.name;
      }
      // The checks below dereference row.type, which is empty here.
      continue;
    }
    const core::ArmCommandResult result = core::parseArmCommandResult(reply);
    EXPECT_EQ(result.type, *row.type) << row.name;
    EXPECT_EQ(result.requestId, QStringLiteral("r1")) << row.name;
    EXPECT_EQ(result.reason, row.reason) << row.name;
  }
}

TEST(ArmCommandResultTest, KeepsNumbersAndOperationIdAsReceived) {
  const Json reply = Json::parse(std::string(R"({"result": "completed", "request_id": "r", "runtime_id": ")") + kRuntime +
                                 R"(", "epoch": 4, "seq": 9.5, "operation_id": {"runtime_id": "a", "sequence": "12", "x": 1}})");
  const core::ArmCommandResult result = core::parseArmCommandResult(reply);
  EXPECT_EQ(result.epoch, 4);
  EXPECT_EQ(result.seq, 0);  // not an integer
  // Compares the whole map, so the extra key "x" has to survive parsing. The sequence is the
  // string "12" here; a numeric sequence is refused in the table above.
  EXPECT_EQ(*result.operationId, reply["operation_id"]);
  EXPECT_EQ(core::debugName(ArmCommandResultType::completed), QStringLiteral("ArmCommandResultType.completed"));
}

// Exception inputs first (reason, resultType, retained), then the two expected classifications.
struct ClassRow {
  const char* reason;
  std::optional<ArmCommandResultType> resultType;
  bool retained;
  bool cancellation;
  bool candidateRejection;
};

TEST(ArmCommandResultTest, ClassifiesReasons) {
  const auto rejected = ArmCommandResultType::rejected;
  const auto failed = ArmCommandResultType::failed;
  // The same reason can change class with its other inputs: the step budget reason is a candidate
  // rejection when rejected but not when failed, and NOT_ENABLED needs both rejected and the
  // retained flag. The joint derivative text must match to its end: axis 3 counts, while axis 7,
  // axis 30 and axis 3 followed by a newline do not. Case matters too, as IK_UNREACHABLE shows.
  const ClassRow rows[] = {
      {"ik_unreachable", std::nullopt, false, false, true},
      {"invalid_command_payload", std::nullopt, false, false, true},
      {"max_beta_out_of_bounds", failed, false, false, true},
      {"command_revoked", std::nullopt, false, true, false},
      {"candidate_expired", rejected, false, true, false},
      {"cartesian_preflight_step_budget_exceeded", failed, false, false, false},
      {"cartesian_preflight_step_budget_exceeded", rejected, false, false, true},
      {"cartesian_joint_derivatives_infeasible:discrete joint q/v/a transition inconsistent at axis 3", rejected, false,
       false, true},
      {"cartesian_joint_derivatives_infeasible:discrete joint q/v/a transition inconsistent at axis 7", rejected, false,
       false, false},
      {"cartesian_joint_derivatives_infeasible:discrete joint q/v/a transition inconsistent at axis 3\n", rejected,
       false, false, false},
      {"cartesian_joint_derivatives_infeasible:discrete joint q/v/a transition inconsistent at axis 30", rejected,
       false, false, false},
      {"NOT_ENABLED", rejected, true, false, true},
      {"NOT_ENABLED", rejected, false, false, false},
      {"NOT_ENABLED", std::nullopt, true, false, false},
      {"MODE_CHANGE_REQUIRES_STOP", rejected, true, false, true},
      {"motion_busy", rejected, true, false, false},
      {"IK_UNREACHABLE", rejected, false, false, false},
  };
  for (const ClassRow& row : rows) {
    const ArmCommandException e(QString::fromUtf8(row.reason), row.resultType, std::nullopt, std::nullopt,
                                row.retained);
    EXPECT_EQ(e.isCancellation(), row.cancellation) << row.reason;
    EXPECT_EQ(e.isCandidateRejection(), row.candidateRejection) << row.reason;
    // Control is kept for either class, so no separate column is needed: ik_unreachable gives
    // true, motion_busy gives false even with the retained flag set.
    EXPECT_EQ(e.preservesControl(), row.cancellation || row.candidateRejection) << row.reason;
    EXPECT_STREQ(e.what(), row.reason);
  }
  // With no value to classify, both helpers must answer false rather than fail.
  EXPECT_FALSE(core::_isCartesianPreflightRejection(std::nullopt));
  EXPECT_FALSE(core::isOrdinaryArmTargetRejection(std::nullopt));
}

}  // namespace
