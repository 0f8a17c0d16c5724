// The diagnostics recorder with a received state frame (six joints, about 2 KB of JSON) as the
// event, 256 events a round:
// - BM_RecordCallerTurn: what record() costs its caller (redaction, the event record, the
//   queue), beside BM_FloorRedactAndBuild, the redaction and the same record built plainly;
// - BM_RecordAndWrite: recording and then waiting until the worker has appended the batch to the
//   journal with its acknowledgement line, beside BM_FloorRedactEncodeWrite, the same events
//   redacted, encoded and appended to a file in the calling thread.

#include "bench/bench_pairs.h"
#include "core/services/diagnostics/gui_diagnostics_recorder.h"
#include "core/utils/diagnostics/gui_diagnostics_redaction.h"
#include "platform/async/detach.h"
#include "platform/text/iso_time.h"
#include "platform/text/json.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace {

using platform::ordered_json;

// Both sides of each pair handle this many events per iteration, so their times compare directly.
// Changing it keeps the pairs matched, but a larger batch puts more in the recorder's queue before
// each flush.
constexpr int kEvents = 256;

// Built on the first call and returned by reference afterwards, so later events cost the
// benchmarks no JSON construction.
const ordered_json& stateFrameEvent() {
  static const ordered_json event = [] {
    ordered_json joints = ordered_json::object();
    for (int j = 1; j <= 6; ++j) {
      // Values scale with the joint number, so the joints encode differently: joint 2 gets
      // position 0.2469134, velocity -0.02 and torque 3.5.
      joints[std::to_string(j)] = {{"position", 0.1234567 * j}, {"velocity", -0.01 * j}, {"torque", 1.5 + j},
                                   {"enabled", true}, {"mode", 4}, {"temperature", 31.5}, {"error_code", 0}};
    }
    ordered_json payload = {{"type", "state_frame"},
                            {"bridge_id", "bridge-1"},
                            {"state_seq", 123456},
                            {"state", {{"type", "full_arm_state"},
                                       {"arm_id", "SIMARM0001"},
                                       {"runtime_id", "runtime-0f3c"},
                                       {"joints", joints},
                                       {"pose", {{"x", 0.21}, {"y", -0.05}, {"z", 0.33}, {"qw", 1.0}, {"qx", 0.0},
                                                 {"qy", 0.0}, {"qz", 0.0}}},
                                       {"gripper", {{"position", 0.5}, {"torque", 0.2}}},
                                       {"faults", ordered_json::array()}}}};
    return ordered_json{{"sequence", 1},
                        {"utc", "2026-01-01T00:00:00.000Z"},
                        {"monotonic_us", 1000},
                        {"direction", "received"},
                        {"endpoint", "ws://192.168.1.20:8889"},
                        {"payload", payload}};
  }();
  return event;
}

// Runs the event loop until `task` has ended.
void waitFor(QCoro::Task<void> task) {
  QEventLoop loop;
  bool done = false;
  // The wrapper captures this function's locals by reference, which holds because the function
  // does not return until `done` is set.
  platform::detach([&]() -> QCoro::Task<void> {
    co_await std::move(task);
    done = true;
    loop.quit();
  });
  // A task that ends without suspending has already called quit(), which does nothing to a loop
  // not yet running; entering exec() then would block forever.
  if (!done) loop.exec();
}

std::shared_ptr<core::GuiDiagnosticsRecorder> startRecorder(const QTemporaryDir& dir) {
  std::shared_ptr<core::GuiDiagnosticsRecorder> recorder;
  // The closure is a temporary that lives until waitFor returns, so the coroutine can still reach
  // `recorder` and `dir` after it suspends.
  waitFor([&]() -> QCoro::Task<void> {
    recorder = co_await core::GuiDiagnosticsRecorder::start(dir.filePath(QStringLiteral("run")), "bench");
  }());
  return recorder;
}

// Redacts `data` anew on every call, as the floors must pay for that work each time. The sequence
// also shifts both time fields, so no two records of a run are the same text.
ordered_json plainRecord(qint64 sequence, const ordered_json& data) {
  return ordered_json{{"schema", "kestrix.gui.diagnostics.v1"},
                      {"run_id", "bench"},
                      {"sequence", sequence},
                      {"utc", platform::isoUtc(1767225600000000 + sequence).toStdString()},
                      {"monotonic_us", sequence},
                      {"kind", "transport"},
                      {"data", core::GuiDiagnosticsRedaction::redact(data)}};
}

void BM_RecordCallerTurn(benchmark::State& state) {
  QTemporaryDir dir;
  const auto recorder = startRecorder(dir);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; ++i) recorder->record(QStringLiteral("transport"), stateFrameEvent());
    // Only the record() calls lie between the two clock readings; the value is in seconds for the
    // whole batch of 256, not per event.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    waitFor(recorder->flush());  // not timed: keeps the queue below its bound
  }
  // A dropped event would skip work and make record() look cheaper than it is, so any drop voids
  // the result.
  if (recorder->health()["dropped_events"] != 0) state.SkipWithError("events were dropped");
  // Closed while `dir` still exists, since the journal lies inside that temporary folder.
  waitFor(recorder->close());
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_RecordCallerTurn)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_FloorRedactAndBuild(benchmark::State& state) {
  qint64 sequence = 0;
  for (auto _ : state) {
    std::vector<ordered_json> queue;
    // Reserved up front so that growing the vector does not move records within the timed loop.
    queue.reserve(kEvents);
    for (int i = 0; i < kEvents; ++i) queue.push_back(plainRecord(++sequence, stateFrameEvent()));
    benchmark::DoNotOptimize(queue);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_FloorRedactAndBuild)->Unit(benchmark::kMicrosecond);

void BM_RecordAndWrite(benchmark::State& state) {
  QTemporaryDir dir;
  const auto recorder = startRecorder(dir);
  for (auto _ : state) {
    for (int i = 0; i < kEvents; ++i) recorder->record(QStringLiteral("transport"), stateFrameEvent());
    waitFor(recorder->flush());
  }
  // Checked after the last flush, and as a lower bound: 10 iterations need at least 2560 events
  // written.
  if (recorder->health()["events_written"].get<qint64>() < state.iterations() * kEvents) {
    state.SkipWithError("events were not written");
  }
  waitFor(recorder->close());
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_RecordAndWrite)->Unit(benchmark::kMicrosecond);

void BM_FloorRedactEncodeWrite(benchmark::State& state) {
  QTemporaryDir dir;
  QFile journal(dir.filePath(QStringLiteral("events.jsonl")));
  // After this error the loop below runs no iterations, so nothing is written to an unopened file.
  if (!journal.open(QIODevice::WriteOnly | QIODevice::Append)) state.SkipWithError("cannot open the journal");
  qint64 sequence = 0;
  for (auto _ : state) {
    // The batch is gathered into one string and written in a single call, one JSON record per
    // line.
    std::string text;
    for (int i = 0; i < kEvents; ++i) {
      text += plainRecord(++sequence, stateFrameEvent()).dump();
      text += '\n';
    }
    journal.write(text.data(), static_cast<qint64>(text.size()));
    // Hands QFile's buffer to the system within the iteration that filled it; it does not force
    // the data to disk.
    journal.flush();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_FloorRedactEncodeWrite)->Unit(benchmark::kMicrosecond);

}  // namespace

// The application object must exist before any benchmark runs, because waitFor drives an event
// loop.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Each pair is a benchmark and its floor, matched by reported name; only the first carries
  // "/manual_time", because it is registered with UseManualTime().
  return bench::runWithFloors(argc, argv,
                              {{"BM_RecordCallerTurn/manual_time", "BM_FloorRedactAndBuild"},
                               {"BM_RecordAndWrite", "BM_FloorRedactEncodeWrite"}});
}
