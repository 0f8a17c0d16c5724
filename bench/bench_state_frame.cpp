// Decoding and mapping of link frames: a typical state frame (a "state_frame" wrapper around a
// full arm state of about 3 KB) through the link's state mapping, against the floor of two bare
// JSON parses of the same bytes; and the pong test on a state frame.

#include "core/communication/robot_frames.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"

#include <QString>

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

namespace {

using platform::ordered_json;

ordered_json motor(int id, double position) {
  ordered_json m = ordered_json::object();
  m["can_id"] = id;
  m["position"] = position;
  m["velocity"] = -0.0123456789;
  m["torque"] = 0.4567891234;
  m["enable"] = true;
  m["temperature_c"] = 38.5;
  m["error_code"] = 0;
  return m;
}

ordered_json fullArmState() {
  ordered_json s = ordered_json::object();
  s["type"] = "full_arm_state";
  s["serial_number"] = "KX-ARM-000123";
  s["bridge_connection_id"] = "bc-7f3a9e21";
  s["runtime_id"] = "0123456789abcdef0123456789abcdef";
  s["state_epoch"] = "epoch-2026-12-14T08:00:00Z";
  s["state_seq"] = 123456;
  s["device_time_ns"] = 1765699200123456789LL;
  s["anchor_id"] = "anchor-42";
  s["operational"] = true;
  s["state_reason"] = "operational";
  s["operational_detail"] = {{"fault_flags", 0}, {"estop", false}, {"power_ok", true}, {"bus_ok", true}};
  s["execution"] = {{"stop_state", "RUNNING"}, {"active_request_id", "req-000000001234"}, {"queue_depth", 0}};
  ordered_json joints = ordered_json::array();
  for (int j = 1; j <= 6; ++j) joints.push_back(motor(j, 0.1234567 * j));
  s["joints"] = joints;
  s["gripper"] = motor(7, 0.75);
  s["end_effector"] = {{"type", "gripper"}, {"position", 0.75}, {"velocity", 0.0}, {"torque", 0.1}, {"enable", true}};
  s["eef_pose"] = {{"x", 0.312345}, {"y", -0.123456}, {"z", 0.456789}, {"qw", 0.9238795}, {"qx", 0.0},
                   {"qy", 0.3826834}, {"qz", 0.0}, {"frame", "base"}};
  s["controller_diagnostics"] = ordered_json::array();
  for (int i = 0; i < 4; ++i) {
    s["controller_diagnostics"].push_back({{"layer", "motor"},
                                           {"severity", "info"},
                                           {"code", "MOTOR_TEMP_OK"},
                                           {"can_id", i + 1},
                                           {"timestamp", 1765699200123LL + i},
                                           {"sequence", 1000 + i},
                                           {"message", "motor temperature within the normal range"}});
  }
  s["diagnostics"] = ordered_json::array();
  s["fault_diagnostic"] = ordered_json::object();
  s["invalid_feedback_joints"] = ordered_json::array();
  s["limits"] = {{"joint_min", {-3.14159, -2.18166, -2.18166, -3.14159, -1.570796, -1.570796}},
                 {"joint_max", {3.14159, 2.18166, 2.18166, 3.14159, 1.570796, 1.570796}},
                 {"max_velocity", {3.0, 3.0, 3.0, 3.0, 3.0, 3.0}}};
  s["tcp_offset"] = {{"x", 0.0}, {"y", 0.0}, {"z", 0.145}};
  s["payload_kg"] = 0.35;
  return s;
}

QString stateFrameText() {
  ordered_json outer = ordered_json::object();
  outer["type"] = "state_frame";
  outer["frame"] = fullArmState().dump();
  outer["bridge_connection_id"] = "bc-7f3a9e21";
  outer["bridge_session_id"] = "bs-0042";
  return QString::fromStdString(outer.dump());
}

const QString& frame() {
  static const QString text = stateFrameText();
  return text;
}

// The link's path for one incoming text frame: acceptance, then the state mapping.
void BM_DecodeAndMapStateFrame(benchmark::State& state) {
  const QString& text = frame();
  for (auto _ : state) {
    std::optional<QString> accepted = core::decodeRobotTransportFrame(text);
    core::RobotStateMap map = core::mapRobotStateFrame(*accepted);
    benchmark::DoNotOptimize(map);
  }
  state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["frame_bytes"] = double(text.toUtf8().size());
}
BENCHMARK(BM_DecodeAndMapStateFrame);

// The floor: the outer frame parsed twice, from bytes already in UTF-8.
void BM_BareParseTwice(benchmark::State& state) {
  const std::string bytes = frame().toStdString();
  for (auto _ : state) {
    ordered_json a = ordered_json::parse(bytes);
    ordered_json b = ordered_json::parse(bytes);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
  state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareParseTwice);

// The pong test of the heartbeat on an ordinary state frame: no JSON decode at all.
void BM_PongTestOnStateFrame(benchmark::State& state) {
  const QString& text = frame();
  for (auto _ : state) {
    std::optional<qint64> pong = core::robotPongTimestamp(text);
    benchmark::DoNotOptimize(pong);
  }
  state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PongTestOnStateFrame);

// A real pong through the full mapping (one decode).
void BM_MapPongFrame(benchmark::State& state) {
  const QString pong = QStringLiteral(R"({"type":"pong","timestamp":1765699200123})");
  for (auto _ : state) {
    core::RobotStateMap map = core::mapRobotStateFrame(pong);
    benchmark::DoNotOptimize(map);
  }
}
BENCHMARK(BM_MapPongFrame);

void BM_ParseOuterOnce(benchmark::State& state) {
  const std::string bytes = frame().toStdString();
  for (auto _ : state) benchmark::DoNotOptimize(ordered_json::parse(bytes));
}
BENCHMARK(BM_ParseOuterOnce);

void BM_ParseInnerOnce(benchmark::State& state) {
  const std::string bytes = fullArmState().dump();
  for (auto _ : state) benchmark::DoNotOptimize(ordered_json::parse(bytes));
}
BENCHMARK(BM_ParseInnerOnce);

// The same through the bounded decoder that every reader of outside input uses (depth limit,
// NUL and number checks, hash index for large objects), beside the library's parse above.
void BM_DecodeInnerBounded(benchmark::State& state) {
  const std::string bytes = fullArmState().dump();
  for (auto _ : state) benchmark::DoNotOptimize(platform::decodeJson(bytes));
}
BENCHMARK(BM_DecodeInnerBounded);

void BM_OuterThenInner(benchmark::State& state) {
  const std::string bytes = frame().toStdString();
  for (auto _ : state) {
    ordered_json outer = ordered_json::parse(bytes);
    ordered_json inner = ordered_json::parse(outer["frame"].get_ref<const std::string&>());
    benchmark::DoNotOptimize(inner);
  }
}
BENCHMARK(BM_OuterThenInner);

void BM_MapUtf8(benchmark::State& state) {
  const QByteArray bytes = frame().toUtf8();
  for (auto _ : state) benchmark::DoNotOptimize(core::mapRobotStateFrameUtf8(bytes));
}
BENCHMARK(BM_MapUtf8);

void BM_ToUtf8(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(frame().toUtf8());
}
BENCHMARK(BM_ToUtf8);

}  // namespace

BENCHMARK_MAIN();
