/*
 * Builds session statuses by hand and compares the label of each with a table, so that phase,
 * reason, motion readiness and fault flags are tried in combination.
 */
#include "core/providers/arm_session_status_label.h"

#include <gtest/gtest.h>

namespace core {
namespace {

// Leaving faultFlags out gives no value, a different input from a known 0; an operational arm that
// is ready reads as connected with either.
ArmSessionStatus status(ArmConnectionPhase phase, const char* reason, bool motionReady,
                        std::optional<std::int64_t> faultFlags = std::nullopt) {
  ArmSessionStatus s;
  s.phase = phase;
  s.reason = QString::fromUtf8(reason);
  s.motionReady = motionReady;
  s.faultFlags = faultFlags;
  return s;
}

TEST(ArmSessionStatusLabelTest, Table) {
  using P = ArmConnectionPhase;
  struct Case {
    std::optional<ArmSessionStatus> status;
    const char* label;
  };
  // The flags come before the reason: feedback_unavailable with motion ready is an uncleared fault
  // when the flags are 8, but 故障：feedback_unavailable when there are none. In the stale row the
  // phase wins and the 8 does not show.
  const Case cases[] = {
      {status(P::operational, "operational", true, 0), "已连接"},
      {status(P::operational, "operational", true), "已连接"},
      {status(P::operational, "operational", true, 8), "已连接 · 故障未清除"},
      {status(P::operational, "feedback_unavailable", true, 8), "已连接 · 故障未清除"},
      {status(P::operational, "feedback_unavailable", false), "已连接 · 等待电机反馈"},
      {status(P::operational, "device_not_ready", false), "设备未就绪：device_not_ready"},
      {status(P::operational, "estop", false), "故障：estop"},
      {status(P::operational, "feedback_unavailable", true), "故障：feedback_unavailable"},
      {status(P::operational, "", false), "设备未就绪：等待状态确认"},
      {status(P::operational, "operational", false), "设备未就绪：等待状态确认"},
      {status(P::operational, "", true), "已连接"},
      {status(P::stale, "state_timeout", false, 8), "状态超时"},
      {status(P::quiescing, "", false), "正在断开"},
      {status(P::connecting, "connecting", false), "连接中"},
      {status(P::disconnected, "", false), "未连接"},
      {status(P::stateSyncing, "waiting_for_fresh_complete_state", false), "状态同步中"},
      {std::nullopt, "状态同步中"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(armSessionStatusLabel(c.status), QString::fromUtf8(c.label));
  }
}

}  // namespace
}  // namespace core
