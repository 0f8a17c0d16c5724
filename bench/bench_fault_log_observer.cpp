// The fault log observer sees every received frame of every link. Per state frame it decodes the
// inner frame text and builds a short signature; this compares that with the floor of decoding
// the inner text alone, for a steady clean arm, a steady faulted arm and a worst case in which
// every frame changes the fault (each one logged, to a sink that drops it). The command observer
// on the same frames is shown beside them. After the runs a table gives each measurement next
// to its floor with the ratio.
//
// The observers take the events as records: a recorded state frame of the simulated controller's
// still arm, already decoded by the link for its own state subscribers, through both observers as
// they follow the stream (a steady frame passes by on its fault fields), beside the same frame
// through both observers in its JSON form, which is what every frame cost before: the frame
// decoded again and scrubbed, then the inner text decoded again by the fault observer.
//
// Through the transport itself: a recorded still frame as the link records it, with both
// observers subscribed, up to its delivery on a later turn. Queued is what every frame cost
// before the observers said what they pass by: the record queued, a posted event, delivered to
// both; passed by is the frame both observers pass by when it is recorded, never queued.

#include "bench/bench_pairs.h"
#include "bench/recorded_state_frame.h"
#include "core/communication/robot_transport_diagnostics.h"
#include "core/services/app/app_command_log_observer.h"
#include "core/services/app/app_fault_log_observer.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"

#include <QCoreApplication>
#include <QFile>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using platform::ordered_json;

ordered_json armState(std::int64_t seq, int faultFlags, const char* stopState) {
  ordered_json s = ordered_json::object();
  s["type"] = "full_arm_state";
  s["serial_number"] = "SIMARM0001";
  s["bridge_connection_id"] = "14faa4fc75fa4b86ac87287d7e02ff13";
  s["runtime_id"] = "ad127709d039702b87c35e7e625564e6";
  s["state_epoch"] = "ef111034740733a1";
  s["state_seq"] = seq;
  s["published_at_ns"] = 1765699200123456789LL + seq * 20000000;
  s["anchor_id"] = "ca45905e3a0bc273";
  s["device_t_anchor"] = 0;
  s["valid_for_ns"] = 3000000000LL;
  s["operational"] = faultFlags == 0;
  if (faultFlags != 0) s["state_reason"] = "driver_reported_fault";
  s["operational_detail"] = {{"feedback_fresh", true}, {"all_feedback_valid", true}, {"fault_flags", faultFlags},
                             {"driver_fault_flags", faultFlags}, {"driver_active_fault_flags", faultFlags}};
  s["feedback_age_ms"] = 1.0;
  ordered_json joints = ordered_json::array();
  for (int i = 1; i <= 6; ++i) {
    joints.push_back({{"can_id", i}, {"position", 0.1234567 * i}, {"velocity", -0.0123456789}, {"torque", 0.4567891234},
                      {"enable", true}, {"enabled", true}, {"mode", 1}, {"valid", true}});
  }
  s["joints"] = joints;
  s["end_effector"] = {{"can_id", 7}, {"type", "gripper"}, {"model", "standardParallel"}, {"valid", true},
                       {"enable", true}, {"position", 0.75}, {"velocity", 0.0}, {"torque", 0.1}, {"mode", 1}};
  s["eef_pose"] = {{"x", 0.312345}, {"y", -0.123456}, {"z", 0.456789}, {"qw", 0.9238795}, {"qx", 0.0}, {"qy", 0.3826834}, {"qz", 0.0}};
  s["execution"] = {{"stop_state", stopState}, {"enabled_state", "ENABLED"}, {"control_mode", 1}};
  s["operation"] = {{"active", false}, {"active_operation", false}, {"operation_id", nullptr}, {"state", "IDLE"}, {"method", nullptr}};
  s["driver"] = {{"fault_flags", faultFlags}, {"active_fault_flags", faultFlags}};
  if (faultFlags != 0) {
    s["fault_diagnostic"] = {{"reason", "driver_reported_fault"}, {"runtime_id", "ad127709d039702b87c35e7e625564e6"},
                             {"captured_monotonic_ns", 123456789}, {"driver_fault_flags", faultFlags},
                             {"driver_active_fault_flags", faultFlags}};
  }
  s["diagnostics"] = ordered_json::array();
  s["controller_diagnostics"] = ordered_json::array();
  return s;
}

// A transport event as the stream hands it over: the wrapper decoded, the frame still text.
ordered_json transportEvent(std::int64_t seq, int faultFlags, const char* stopState = "CONFIRMED") {
  return ordered_json{{"sequence", seq},
                      {"utc", "2026-12-14T08:00:00.000Z"},
                      {"monotonic_us", seq * 20000},
                      {"direction", "received"},
                      {"endpoint", "ws://127.0.0.1:8889"},
                      {"payload",
                       {{"type", "state_frame"},
                        {"bridge_connection_id", "14faa4fc75fa4b86ac87287d7e02ff13"},
                        {"frame", armState(seq, faultFlags, stopState).dump()}}}};
}

core::AppLogSink droppingSink(long long& calls) {
  return [&calls](core::AppLogLevel, const QString&, const core::AppLogDetails&) { ++calls; };
}

void frameCounters(benchmark::State& state) {
  state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The floor: decoding the inner frame text, which any look at the frame needs.
void BM_Floor_DecodeInnerFrame(benchmark::State& state) {
  const ordered_json event = transportEvent(1, 0);
  const std::string& text = event["payload"]["frame"].get_ref<const std::string&>();
  for (auto _ : state) benchmark::DoNotOptimize(platform::tryDecodeJson(text));
  frameCounters(state);
  state.counters["frame_bytes"] = double(text.size());
}
BENCHMARK(BM_Floor_DecodeInnerFrame);

// Hands the events to a new observer in turn; `expectedCalls` (if not negative) is what the sink
// must have received in the end, given the number of iterations.
template <class Observer>
void runObserver(benchmark::State& state, const std::vector<ordered_json>& events,
                 long long (*expectedCalls)(benchmark::IterationCount)) {
  long long calls = 0;
  Observer observer(droppingSink(calls));
  std::size_t i = 0;
  for (auto _ : state) observer.handleEvent(events[i++ % events.size()]);
  if (expectedCalls != nullptr && calls != expectedCalls(state.iterations())) state.SkipWithError("wrong entries logged");
  frameCounters(state);
}

void BM_FaultObserver_CleanFrames(benchmark::State& state) {
  runObserver<core::AppFaultLogObserver>(state, {transportEvent(1, 0)}, [](auto) { return 0LL; });
}
BENCHMARK(BM_FaultObserver_CleanFrames);

// A steady fault is logged once.
void BM_FaultObserver_SteadyFault(benchmark::State& state) {
  runObserver<core::AppFaultLogObserver>(state, {transportEvent(1, 4)}, [](auto) { return 1LL; });
}
BENCHMARK(BM_FaultObserver_SteadyFault);

// Worst case: the stop state flips on every frame, so every frame is a changed fault.
void BM_FaultObserver_EveryFrameChanges(benchmark::State& state) {
  runObserver<core::AppFaultLogObserver>(state, {transportEvent(1, 4, "CONFIRMED"), transportEvent(2, 4, "UNKNOWN")},
                                         [](benchmark::IterationCount n) { return static_cast<long long>(n); });
}
BENCHMARK(BM_FaultObserver_EveryFrameChanges);

void BM_CommandObserver_StateFrames(benchmark::State& state) {
  runObserver<core::AppCommandLogObserver>(state, {transportEvent(1, 4)}, [](auto) { return 0LL; });
}
BENCHMARK(BM_CommandObserver_StateFrames);

const QString& recordedFrame() { return bench_support::recordedStillArmFrame(); }

// Each iteration is a new event of the same frame (a record keeps its JSON form once made).
core::RobotTransportEventPtr newRecord(const core::RobotStateFramePtr& decoded) {
  return std::make_shared<const core::RobotTransportEvent>(1, 0, 0, QStringLiteral("received"),
                                                           QStringLiteral("ws://127.0.0.1:8889"), recordedFrame(), decoded);
}

void BM_BothObservers_StillArmFrame_AsJson(benchmark::State& state) {
  long long calls = 0;
  core::AppFaultLogObserver faults(droppingSink(calls));
  core::AppCommandLogObserver commands(droppingSink(calls));
  const core::RobotStateFramePtr decoded = core::RobotStateFrame::decode(recordedFrame());
  for (auto _ : state) {
    const core::RobotTransportEventPtr record = newRecord(decoded);
    faults.handleEvent(record->json());
    commands.handleEvent(record->json());
  }
  if (calls != 0) state.SkipWithError("a still arm's frame was logged");
  frameCounters(state);
}
BENCHMARK(BM_BothObservers_StillArmFrame_AsJson);

void BM_BothObservers_StillArmFrame_AsRecord(benchmark::State& state) {
  long long calls = 0;
  core::AppFaultLogObserver faults(droppingSink(calls));
  core::AppCommandLogObserver commands(droppingSink(calls));
  const core::RobotStateFramePtr decoded = core::RobotStateFrame::decode(recordedFrame());
  int decodedAgain = 0;
  for (auto _ : state) {
    const core::RobotTransportEventPtr record = newRecord(decoded);
    faults.handleRecord(*record);
    commands.handleRecord(*record);
    decodedAgain += record->hasJson() ? 1 : 0;
  }
  if (calls != 0 || decodedAgain > 1) state.SkipWithError("a still arm's frame was logged or decoded again");
  frameCounters(state);
}
BENCHMARK(BM_BothObservers_StillArmFrame_AsRecord);

// `queued`: the observers also follow records() as they did before (every record queued for them).
void stillFrameThroughTheTransport(benchmark::State& state, bool queued) {
  long long calls = 0;
  core::AppFaultLogObserver faults(droppingSink(calls));
  core::AppCommandLogObserver commands(droppingSink(calls));
  platform::Subscription asBefore;
  long long delivered = 0;
  if (queued) {
    asBefore = core::RobotTransportDiagnostics::records().listen([&](const core::RobotTransportEventPtr& record) {
      ++delivered;
      faults.handleRecord(*record);
      commands.handleRecord(*record);
    });
  }
  const core::RobotStateFramePtr decoded = core::RobotStateFrame::decode(recordedFrame());
  const QString received = QStringLiteral("received");
  const QString endpoint = QStringLiteral("ws://127.0.0.1:8889");
  // The first frame is filed; the ones after it are the still arm's.
  core::RobotTransportDiagnostics::record(received, endpoint, recordedFrame(), decoded);
  QCoreApplication::sendPostedEvents();
  const qint64 before = core::RobotTransportDiagnostics::queuedForPassingBy();
  delivered = 0;
  for (auto _ : state) {
    core::RobotTransportDiagnostics::record(received, endpoint, recordedFrame(), decoded);
    QCoreApplication::sendPostedEvents();
  }
  if (calls != 0) state.SkipWithError("a still arm's frame was logged");
  // Records handed to the observers on a later turn, per frame.
  delivered += core::RobotTransportDiagnostics::queuedForPassingBy() - before;
  state.counters["queued_per_frame"] = static_cast<double>(delivered) / static_cast<double>(state.iterations());
  frameCounters(state);
}

void BM_StillFrameThroughTheTransport_Queued(benchmark::State& state) { stillFrameThroughTheTransport(state, true); }
BENCHMARK(BM_StillFrameThroughTheTransport_Queued);

void BM_StillFrameThroughTheTransport_PassedBy(benchmark::State& state) { stillFrameThroughTheTransport(state, false); }
BENCHMARK(BM_StillFrameThroughTheTransport_PassedBy);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  return bench::runWithFloors(argc, argv,
                              {{"BM_FaultObserver_CleanFrames", "BM_Floor_DecodeInnerFrame"},
                               {"BM_FaultObserver_SteadyFault", "BM_Floor_DecodeInnerFrame"},
                               {"BM_FaultObserver_EveryFrameChanges", "BM_Floor_DecodeInnerFrame"},
                               {"BM_CommandObserver_StateFrames", "BM_Floor_DecodeInnerFrame"},
                               {"BM_BothObservers_StillArmFrame_AsRecord", "BM_BothObservers_StillArmFrame_AsJson"},
                               {"BM_StillFrameThroughTheTransport_PassedBy", "BM_StillFrameThroughTheTransport_Queued"}});
}
