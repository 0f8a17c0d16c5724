// The diagnostics recorder on real temporary folders with a stepped clock (time moves only when
// the test says so; a stall moves it without running timers, as a busy event loop does): batches
// and their sizes, the queue bound, early flushes of state frames, late ticks, slow batches, UI
// snapshots, the application log, closing (shared, and after a failure), and the start's refusals.

#include "core/communication/io_errors.h"
#include "core/communication/private_fixture_trust.h"
#include "core/services/app/app_log_service.h"
#include "core/services/diagnostics/gui_diagnostics_event_writer.h"
#include "core/services/diagnostics/gui_diagnostics_recorder.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/testing/test_support.h"
#include "tests/support/json_files.h"
#include "platform/text/json.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

using core::GuiDiagnostics;
using core::GuiDiagnosticsRecorder;
using platform::ordered_json;
using testing_support::jsonKeys;
using testing_support::readFileBytes;
using testing_support::readJsonLines;
using testing_support::runTask;
using namespace std::chrono_literals;

// A clock that moves only when told to: advance() runs each timer when it comes due, stall()
// moves on without running any, runDue() then runs what is overdue.
class SteppedClock final : public platform::Clock {
 public:
  // The default wall time is 2026-01-01T00:00:00Z in microseconds. Expected UTC texts and the
  // fallback run id are built on it, so changing it breaks those expectations.
  explicit SteppedClock(qint64 wallMicros = 1767225600000000) : wall_(wallMicros) {}
  qint64 wallMicros() const override { return wall_; }
  qint64 monotonicMicros() const override { return monotonic_; }

  // Both clocks move by the same step, so a wall time in the journal is the start value plus the
  // time stepped so far. No timer runs here, even one that comes due on the way; it stays overdue
  // until runDue() or advance() is called.
  void stall(std::chrono::microseconds step) {
    monotonic_ += step.count();
    wall_ += step.count();
  }
  // Repeats until no timer is due, since a timer may arm another that is due already. The time
  // itself does not move, so every callback run here sees the same late moment.
  void runDue() {
    while (timers()->runOneDueBy(monotonic_)) {
    }
  }
  // The target is fixed before any timer runs, and the next deadline is read afresh on each pass,
  // so a timer that arms itself again inside the step runs again. With a 50 ms periodic timer,
  // advance(120ms) from 0 stops at 50 and at 100 to run it and ends at 120.
  void advance(std::chrono::microseconds step) {
    const qint64 target = monotonic_ + step.count();
    while (timers()->size() > 0 && timers()->nextDeadline() <= target) {
      // After a stall() a deadline may lie in the past. The max() then makes the step zero instead
      // of negative, so an overdue timer runs at the current time and the clock never goes back.
      stall(std::chrono::microseconds(std::max(monotonic_, timers()->nextDeadline()) - monotonic_));
      timers()->runOneDueBy(monotonic_);
    }
    stall(std::chrono::microseconds(target - monotonic_));
  }

 protected:
  // Requests for a wake-up are ignored. Timers therefore do not fire from the real event loop,
  // however long a test spins it, but only through runDue() and advance().
  void wakeAt(qint64) override {}

 private:
  qint64 wall_;
  // Starts at 0, so in a test with one recorder the expected microsecond values are simply the sum
  // of the steps made.
  qint64 monotonic_ = 0;
};

// Parses the whole file as one document and keeps the key order, which the jsonKeys() comparisons
// depend on. A file that is missing or half written fails to parse and so fails the test.
ordered_json readJson(const QString& path) { return ordered_json::parse(readFileBytes(path).toStdString()); }

// The smallest transport event with the two fields that the early flush is tested on: the
// direction and the payload's type. The defaults give a frame that counts; each argument changes
// one field to make one that may not.
ordered_json receivedFrame(const char* type = "state_frame", const char* direction = "received") {
  return ordered_json{{"direction", direction}, {"payload", {{"type", type}}}};
}

class GuiDiagnosticsRecorderTest : public testing_support::TempDirTest {
 protected:
  // A test that stops at a failed ASSERT leaves its recorder current for the whole process, where
  // the next test would find it. It is closed here while the clock member still exists. A close
  // that fails is swallowed, since some tests break the writer on purpose and the result was
  // already checked.
  void TearDown() override {
    if (const auto current = GuiDiagnostics::current()) {
      try {
        runTask(current->close());
      } catch (...) {
      }
    }
  }

  // The folder is only named here, not made. A successful start creates it, and the tests of a
  // refused start put their own content there first.
  QString dir() const { return path(QStringLiteral("run")); }
  QString file(const QString& name) const { return dir() + u'/' + name; }
  std::vector<ordered_json> journal() const { return readJsonLines(file(QStringLiteral("events.jsonl"))); }
  // A second file next to the journal with one line for each batch written, which makes batch
  // limits visible that the journal's lines alone do not show.
  std::vector<ordered_json> acknowledgements() const { return readJsonLines(file(QStringLiteral("events.jsonl.writes.jsonl"))); }
  // Reads the journal again on each call and returns whole lines, envelope included. Events still
  // in the queue are not there, so a test flushes before it calls this.
  std::vector<ordered_json> journalOf(const char* kind) const {
    std::vector<ordered_json> out;
    for (const ordered_json& line : journal()) {
      if (line["kind"] == kind) out.push_back(line);
    }
    return out;
  }
  // (first sequence, events) of every batch acknowledged so far.
  std::vector<std::pair<int, int>> batches() const {
    std::vector<std::pair<int, int>> out;
    for (const ordered_json& ack : acknowledgements()) out.emplace_back(ack["first_sequence"], ack["events"]);
    return out;
  }

  std::shared_ptr<GuiDiagnosticsRecorder> start() { return runTask(GuiDiagnosticsRecorder::start(dir(), "run-7")); }
  std::shared_ptr<GuiDiagnosticsRecorder> startFromEnvironment(const QProcessEnvironment& environment) {
    return runTask(GuiDiagnosticsRecorder::fromEnvironment({}, environment));
  }

  // Declared before the override that refers to it. Members are destroyed in reverse order, so the
  // override is lifted before the clock goes away.
  SteppedClock clock;
  platform::ScopedClockOverride useClock{clock};
};

// ---- batches ----

TEST_F(GuiDiagnosticsRecorderTest, ThreeHundredEventsInOneTurnGoOutAsOneThen256And43) {
  // The start itself queues "diagnostics_started" as sequence 1, so every count in these tests is
  // one higher than the number of events the test records.
  const auto recorder = start();
  EXPECT_EQ(GuiDiagnostics::current(), recorder);
  clock.advance(50ms);  // the first tick sends "diagnostics_started"
  runTask(recorder->flush());
  clock.advance(50ms);  // a tick with nothing queued: 50 ms pass without a batch
  // All 300 are recorded at 100 ms with no tick between them. The last batch went out at 50 ms, so
  // the first event finds a gap of 50 ms and is sent alone at once; the other 299 wait for the
  // tick at 150 ms.
  for (int i = 0; i < 300; ++i) recorder->record(QStringLiteral("burst"), ordered_json{{"i", i}});
  // An event counts as queued until its write is acknowledged, so the one already sent is still
  // among the 300.
  EXPECT_EQ(recorder->health()["queued_events"], 300);
  clock.advance(50ms);
  runTask(recorder->flush());

  // Each pair is the first sequence and the size. The start event is 1 and the lone burst event 2;
  // the remaining 299 split at the limit of 256 into 3 to 258 and 259 to 301, which is 43 events.
  EXPECT_EQ(batches(), (std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {3, 256}, {259, 43}}));
  const std::vector<ordered_json> lines = journal();
  ASSERT_EQ(lines.size(), 301u);
  for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i]["sequence"], i + 1);
  EXPECT_EQ(jsonKeys(lines[1]),
            (std::vector<std::string>{"schema", "run_id", "sequence", "utc", "monotonic_us", "kind", "data"}));
  EXPECT_EQ(lines[1]["schema"], "kestrix.gui.diagnostics.v1");
  EXPECT_EQ(lines[1]["run_id"], "run-7");
  // Two steps of 50 ms had passed when the burst was recorded. The time is taken when the event is
  // recorded, not when its batch goes out at 150000.
  EXPECT_EQ(lines[1]["monotonic_us"], 100000);
  EXPECT_EQ(lines[1]["utc"], "2026-01-01T00:00:00.100Z");
  EXPECT_EQ(lines[300]["data"], (ordered_json{{"i", 299}}));
  EXPECT_EQ(lines[0]["kind"], "diagnostics_started");
  EXPECT_EQ(lines[0]["data"]["max_queued_events"], 4096);
  EXPECT_EQ(lines[0]["data"]["flush_interval_ms"], 50);

  // The third batch, the full one: it starts at 3 and holds 256 events, so its last sequence is 3
  // + 256 - 1 = 258.
  const ordered_json ack = acknowledgements()[2];
  EXPECT_EQ(jsonKeys(ack), (std::vector<std::string>{"first_sequence", "last_sequence", "events", "oldest_event_us",
                                                 "encode_started_us", "encode_completed_us", "submitted_us",
                                                 "submitted_utc", "batch_id", "worker_received_utc",
                                                 "write_started_utc", "write_completed_utc"}));
  EXPECT_EQ(ack["last_sequence"], 258);
  EXPECT_EQ(ack["batch_id"], 3);
  EXPECT_EQ(ack["submitted_us"], 150000);
  const ordered_json health = recorder->health();
  EXPECT_EQ(health["events_written"], 301);
  EXPECT_EQ(health["queued_events"], 0);
  EXPECT_EQ(health["last_flush"]["first_sequence"], 259);
  // This time is added by the recorder once the acknowledgement is back. It is therefore in the
  // health but not among the keys of the acknowledgement file checked above.
  EXPECT_TRUE(health["last_flush"].contains("ack_received_us"));
}

TEST_F(GuiDiagnosticsRecorderTest, TheQueueHolds4096EventsQueuedOrInFlight) {
  const auto recorder = start();
  // Together with "diagnostics_started" these 4095 events fill the queue to exactly 4096, so the
  // very next one is refused.
  for (int i = 0; i < 4095; ++i) recorder->record(QStringLiteral("fill"));
  recorder->record(QStringLiteral("refused while queued"));
  // The task is started but not awaited, so the batches have left the queue while no
  // acknowledgement has been handled. An event refused now shows that the bound covers events in
  // flight too; otherwise a slow disk would let them pile up without limit.
  QCoro::Task<void> writing = recorder->flush();  // all 4096 now in flight
  recorder->record(QStringLiteral("refused while in flight"));
  EXPECT_EQ(recorder->health()["queued_events"], 4096);
  runTask(std::move(writing));
  recorder->record(QStringLiteral("accepted"));
  runTask(recorder->flush());

  const ordered_json health = recorder->health();
  // Attempted counts every call: 1 start event, 4095 fills, 2 refused and 1 accepted make 4099.
  // Without the 2 refused ones, 4097 were enqueued, and all of those were written.
  EXPECT_EQ(health["events_attempted"], 4099);
  EXPECT_EQ(health["events_enqueued"], 4097);
  EXPECT_EQ(health["dropped_events"], 2);
  EXPECT_EQ(health["events_written"], 4097);
  const std::vector<ordered_json> lines = journal();
  ASSERT_EQ(lines.size(), 4097u);
  // A refused event still uses up its number. Sequences 4097 and 4098 went to the two refused
  // events, so the accepted one is 4099 and a reader of the journal can tell how many were lost
  // and where.
  EXPECT_EQ(lines[4095]["sequence"], 4096);
  EXPECT_EQ(lines[4096]["sequence"], 4099);  // the gap shows the two lost events
  EXPECT_EQ(lines[4096]["kind"], "accepted");
  // 4096 events make 16 full batches of 256, and the accepted event goes out in a 17th.
  EXPECT_EQ(batches().size(), 17u);
}

// A received state frame goes out at once after a 50 ms gap since the previous one (or as the
// first); closer frames, sent frames and other events wait. Time moves without ticks here.
TEST_F(GuiDiagnosticsRecorderTest, ReceivedStateFramesAfterAGapAreFlushedAtOnce) {
  // The time is absolute, counted from the start, and the loop turns it into steps. The kind
  // "flush" is an instruction to the loop and not an event; any other kind is recorded with the
  // row's data.
  struct Step {
    qint64 atUs;
    const char* kind;
    ordered_json data;
  };
  const std::vector<Step> steps = {
      {0, "transport", receivedFrame()},                              // 2: the first frame: out with 1
      {30000, "transport", receivedFrame("full_arm_state")},          // 3: 30 ms after: waits
      {40000, "transport", receivedFrame("state_frame", "sent")},     // 4: sent: waits
      {45000, "transport", receivedFrame()},                          // 5: 15 ms after: waits
      {49999, "other", nullptr},                                      // 6: 49.999 ms since the batch
      {90000, "flush", nullptr},                                      //    a flush: 3-6, submitted at 90 ms
      {95000, "transport", receivedFrame()},                          // 7: 50 ms after 5: at once
      {96000, "transport", receivedFrame("full_arm_state")},          // 8: 1 ms after: waits
      {96500, "transport", ordered_json{{"direction", "received"}, {"payload", "state_frame"}}},  // 9: no map
  };
  const auto recorder = start();
  qint64 now = 0;
  for (const Step& step : steps) {
    clock.stall(std::chrono::microseconds(step.atUs - now));
    now = step.atUs;
    if (std::string(step.kind) == "flush") {
      // The flush is left running and not awaited, so the steps that follow happen while its batch
      // may still be in flight. What matters for the expected batches is that it was submitted at
      // 90 ms.
      platform::detach(recorder->flush());
    } else {
      recorder->record(QString::fromUtf8(step.kind), step.data);
    }
  }
  runTask(recorder->flush());
  // Frame 5 waits because it comes 15 ms after frame 3 (45 - 30); the sent frame 4 at 40 ms does
  // not count as a previous frame. Frame 7 comes 95 - 45 = 50 ms after frame 5 and goes out alone,
  // although a batch left only 5 ms earlier. The last flush takes 8 and 9.
  EXPECT_EQ(batches(), (std::vector<std::pair<int, int>>{{1, 2}, {3, 4}, {7, 1}, {8, 2}}));
}

// Each tick's lateness is measured from the previous tick, the first one's from the recorder's
// construction, which comes before the writer starts.
TEST_F(GuiDiagnosticsRecorderTest, ALateTickRecordsTheEventLoopDelay) {
  // The name serves as the run's folder as well as the failure text, so each row writes to a
  // directory of its own and names must differ.
  struct Row {
    const char* name;
    qint64 startStallUs;   // time the writer's start took
    qint64 secondTickUs;   // after the first tick; 0: on time
    std::optional<ordered_json> delay;
  };
  // Lateness is the time between two ticks less the interval of 50 ms, and 100 ms is the first
  // value recorded. Ticks at 50000 and 200000 give 200000 - 50000 - 50000 = 100000, which is
  // reported; ticks 149.9 ms apart give 99900, which is not.
  const std::vector<Row> rows = {
      {"on time", 0, 0, std::nullopt},
      {"first tick after a 100 ms start", 100000, 0,
       ordered_json{{"previous_tick_us", 0}, {"current_tick_us", 150000}, {"late_by_us", 100000}}},
      {"first tick after a 99.9 ms start", 99900, 0, std::nullopt},
      {"ticks 150 ms apart", 0, 150000,
       ordered_json{{"previous_tick_us", 50000}, {"current_tick_us", 200000}, {"late_by_us", 100000}}},
      {"ticks 149.9 ms apart", 0, 149900, std::nullopt},
  };
  // The clock is not reset between rows, yet the expected times begin at 0 in each. The times a
  // recorder writes count from its own construction, not from the clock's zero.
  for (const Row& row : rows) {
    const QString runDir = path(QString::fromUtf8(row.name));
    // The task runs as far as its first wait before this line returns, so the recorder is
    // constructed already and its time base set. Moving the clock next looks like a writer that
    // was slow to start; awaiting the task here at once would leave no room for that.
    QCoro::Task<std::shared_ptr<GuiDiagnosticsRecorder>> starting = GuiDiagnosticsRecorder::start(runDir, "run");
    clock.stall(std::chrono::microseconds(row.startStallUs));  // while the writer starts
    const auto recorder = runTask(std::move(starting));
    clock.advance(50ms);  // the first tick
    if (row.secondTickUs == 0) {
      clock.advance(50ms);
    } else {
      // Moving on without timers and then running the overdue one gives a single late tick. With
      // advance() the tick would run on time at each deadline and no delay could be seen.
      clock.stall(std::chrono::microseconds(row.secondTickUs));
      clock.runDue();
    }
    runTask(recorder->flush());
    std::vector<ordered_json> delays;
    for (const ordered_json& line : readJsonLines(runDir + QStringLiteral("/events.jsonl"))) {
      if (line["kind"] == "event_loop_delay") delays.push_back(line["data"]);
    }
    if (row.delay) {
      EXPECT_EQ(delays, std::vector<ordered_json>{*row.delay}) << row.name;
    } else {
      EXPECT_TRUE(delays.empty()) << row.name;
    }
    // Closing takes this recorder out of GuiDiagnostics::current() before the next row starts its
    // own.
    runTask(recorder->close());
  }
}

TEST_F(GuiDiagnosticsRecorderTest, SlowBatchesKeepTheLatest32) {
  const auto recorder = start();
  // One more slow batch than the list holds. The first batch carries sequences 1 and 2, the start
  // event and the first "slow"; the following 32 carry one event each, 3 to 34, and these are the
  // ones kept.
  for (int i = 0; i < 33; ++i) {
    recorder->record(QStringLiteral("slow"), ordered_json{{"i", i}});
    // The batch is under way but its acknowledgement is not yet handled, so the stall that follows
    // counts as part of the batch's duration.
    QCoro::Task<void> writing = recorder->flush();
    clock.stall(100001us);  // the batch ends 100.001 ms after its first event
    runTask(std::move(writing));
  }
  ordered_json health = recorder->health();
  ASSERT_EQ(health["slow_flushes"].size(), 32u);
  EXPECT_EQ(health["slow_flushes"][0]["first_sequence"], 3);  // the first batch (1, 2) was pushed out
  EXPECT_EQ(health["slow_flushes"][31]["first_sequence"], 34);
  EXPECT_TRUE(health["slow_flushes"][31].contains("ack_received_us"));

  // Exactly 100 ms is not slow.
  recorder->record(QStringLiteral("not slow"));
  QCoro::Task<void> writing = recorder->flush();
  clock.stall(100000us);
  runTask(std::move(writing));
  health = recorder->health();
  // Still 32 entries with 34 at the end, so the batch that took exactly 100 ms pushed nothing out.
  // It does appear as the last flush, which is kept whether slow or not.
  EXPECT_EQ(health["slow_flushes"].size(), 32u);
  EXPECT_EQ(health["slow_flushes"][31]["first_sequence"], 34);
  EXPECT_EQ(health["last_flush"]["first_sequence"], 35);
}

// ---- UI snapshots ----

TEST_F(GuiDiagnosticsRecorderTest, SnapshotsWrittenWhileOneRunsAreCoalesced) {
  // Custom controls are kept by source. The second list for "arm3d:1" replaces the first, so
  // "3d.viewport.pinch" must not appear in the file, and the source "arm3d:2" is taken out again
  // before the last snapshot is published.
  const auto recorder = start();
  recorder->setCustomControls(QStringLiteral("arm3d:1"), ordered_json::array({{{"id", "3d.viewport.pinch"}}}));
  recorder->setCustomControls(QStringLiteral("arm3d:2"), ordered_json::array({{{"id", "3d.second"}}}));
  recorder->setCustomControls(QStringLiteral("arm3d:1"), ordered_json::array({{{"id", "3d.viewport.orbit"}}}));
  recorder->publishUi(ordered_json{{"window", {{"width", 1200}}}, {"controls", ordered_json::array()}});
  // A write runs: the next snapshot waits and the one after replaces it.
  recorder->publishUi(ordered_json{{"window", {{"width", 1}}}});
  recorder->removeCustomControls(QStringLiteral("arm3d:2"));
  recorder->publishUi(ordered_json{{"window", {{"width", 2}}},
                                   {"controls", ordered_json::array({{{"id", "login"}, {"label", "password=hunter2"}}})},
                                   {"texts", ordered_json::array({"Bearer abc.def"})}});
  // Three snapshots are published but only two are written: the first, whose write was running,
  // and the third, which took the place of the waiting second.
  ASSERT_TRUE(testing_support::waitUntil([&] { return recorder->health()["snapshots_written"] == 2; }));

  const ordered_json ui = readJson(file(QStringLiteral("ui.json")));
  // The published keys come first in their own order, and the envelope is added after them.
  EXPECT_EQ(jsonKeys(ui), (std::vector<std::string>{"window", "controls", "texts", "schema", "run_id", "snapshot_sequence",
                                                "utc", "monotonic_us", "health"}));
  EXPECT_EQ(ui["window"]["width"], 2);
  // The snapshot that was replaced had used number 2, so the gap between 1 and 3 shows that one
  // was skipped.
  EXPECT_EQ(ui["snapshot_sequence"], 3);
  EXPECT_EQ(ui["schema"], "kestrix.gui.ui.v1");
  // The snapshot's own controls come first, then the custom ones, each marked with its source.
  // Secrets are redacted inside a label and in a text, not only under keys with a telling name.
  EXPECT_EQ(ui["controls"], (ordered_json::array({{{"id", "login"}, {"label", "password=[REDACTED]"}},
                                                  {{"id", "3d.viewport.orbit"}, {"source", "arm3d:1"}}})));
  EXPECT_EQ(ui["texts"][0], "Bearer [REDACTED]");
  EXPECT_EQ(ui["health"]["coalesced_snapshots"], 1);
  EXPECT_EQ(recorder->health()["coalesced_snapshots"], 1);
  // The text is written to a temporary file and renamed over "ui.json", so a reader does not meet
  // half a snapshot. After a successful write nothing of the temporary file may remain.
  EXPECT_FALSE(QFile::exists(file(QStringLiteral(".ui.json.tmp"))));
}

TEST_F(GuiDiagnosticsRecorderTest, ASnapshotThatCannotBeWrittenCountsAsAWriteError) {
  const auto recorder = start();
  // A folder with content where the file should be: the rename fails.
  ASSERT_TRUE(QDir().mkpath(file(QStringLiteral("ui.json/inside"))));
  recorder->publishUi(ordered_json{{"window", 1}});
  ASSERT_TRUE(testing_support::waitUntil([&] { return recorder->health()["write_errors"] == 1; }));
  const ordered_json health = recorder->health();
  EXPECT_EQ(health["snapshots_written"], 0);
  EXPECT_TRUE(health["last_error"].get<std::string>().starts_with("Cannot rename file")) << health.dump();
  // Without a controls list the snapshot gets one (empty) before the envelope.
  QDir(file(QStringLiteral("ui.json"))).removeRecursively();
  // One failed write does not stop the snapshots: once the obstacle is gone, the next one is
  // written by the same recorder.
  recorder->publishUi(ordered_json{{"window", 2}});
  ASSERT_TRUE(testing_support::waitUntil([&] { return recorder->health()["snapshots_written"] == 1; }));
  EXPECT_EQ(jsonKeys(readJson(file(QStringLiteral("ui.json"))))[1], "controls");
}

// ---- the application log ----

TEST_F(GuiDiagnosticsRecorderTest, TheLogIsFollowedAlsoAfterAClear) {
  const auto recorder = start();
  const auto log = std::make_shared<core::AppLogService>();
  // Logged before the recorder is attached, so it must not turn up in the journal: the log is
  // followed from the moment of attaching and earlier entries are not copied.
  log->info(QStringLiteral("test"), QStringLiteral("before"));
  recorder->attachAppLogService(log);
  // Counts the log entries that have reached the recorder; the 1 taken off is
  // "diagnostics_started".
  const auto logged = [&] { return recorder->health()["events_enqueued"].get<int>() - 1; };
  log->info(QStringLiteral("test"), QStringLiteral("a"));
  log->warning(QStringLiteral("test"), QStringLiteral("b"), {{QStringLiteral("token"), "\"s3cret\""}});
  // Waits for both entries before clearing, because an entry need not have reached the recorder by
  // the time the log call returns. Clearing earlier could remove them first and make the result
  // depend on timing.
  ASSERT_TRUE(testing_support::waitUntil([&] { return logged() == 2; }));
  runTask(log->clear());
  // Logged into an emptied log. A follower that only remembered how many entries it had seen would
  // miss this one, or report old ones twice.
  log->info(QStringLiteral("test"), QStringLiteral("c"));
  ASSERT_TRUE(testing_support::waitUntil([&] { return logged() == 3; }));
  runTask(recorder->flush());

  std::vector<std::string> messages;
  for (const ordered_json& line : journalOf("app_log")) messages.push_back(line["data"]["message"]);
  EXPECT_EQ(messages, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(journalOf("app_log")[1]["data"]["level"], "warning");
  EXPECT_EQ(journalOf("app_log")[1]["data"]["details"]["token"], "[REDACTED]");
  runTask(log->dispose());
}

// ---- closing ----

TEST_F(GuiDiagnosticsRecorderTest, TwoClosesShareOneAndLeaveTheHealthFile) {
  const auto recorder = start();
  recorder->record(QStringLiteral("work"), ordered_json{{"api_key", "k"}});
  recorder->publishUi(ordered_json{{"window", 1}});
  // Both closes are started before either is awaited. The second is awaited first, to show that it
  // waits for the shared close itself and does not return early.
  QCoro::Task<void> first = recorder->close();
  QCoro::Task<void> second = recorder->close();
  runTask(std::move(second));
  runTask(std::move(first));
  EXPECT_EQ(GuiDiagnostics::current(), nullptr);
  EXPECT_TRUE(recorder->isClosed());
  // Record and publish after the close are ignored without an error. The journal still has three
  // lines, events_attempted stays at 3 and "ui.json" keeps window 1.
  recorder->record(QStringLiteral("after"));
  recorder->publishUi(ordered_json{{"window", 2}});
  runTask(recorder->close());  // completes at once

  const std::vector<ordered_json> lines = journal();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]["data"]["api_key"], "[REDACTED]");
  EXPECT_EQ(lines[2]["kind"], "diagnostics_closed");
  // The closing event carries the health as it stood before the event was recorded, so it says
  // "closed": false with 2 events. The health file is written later and has true and 3.
  EXPECT_EQ(lines[2]["data"]["closed"], false);
  EXPECT_EQ(lines[2]["data"]["events_attempted"], 2);  // the health from just before the event
  const ordered_json health = readJson(file(QStringLiteral("health.json")));
  // There is no "last_error" key here, since nothing failed; the key appears only after an error.
  EXPECT_EQ(jsonKeys(health), (std::vector<std::string>{"schema", "run_id", "utc", "events_attempted", "events_enqueued",
                                                    "events_written", "queued_events", "dropped_events", "write_errors",
                                                    "snapshots_written", "coalesced_snapshots", "closed", "last_flush",
                                                    "slow_flushes"}));
  EXPECT_EQ(health["schema"], "kestrix.gui.health.v1");
  EXPECT_EQ(health["run_id"], "run-7");
  EXPECT_EQ(health["closed"], true);
  EXPECT_EQ(health["events_attempted"], 3);
  EXPECT_EQ(health["events_written"], 3);
  EXPECT_EQ(health["snapshots_written"], 1);
  // The snapshot published just before the close was still written: closing waits for it and does
  // not drop it.
  EXPECT_EQ(readJson(file(QStringLiteral("ui.json")))["window"], 1);
  EXPECT_FALSE(QFile::exists(file(QStringLiteral(".health.json.tmp"))));
}

// A failed writer (or a health file that cannot be written) does not hold the exit: the close
// fails once with it, and the recorder is closed and no longer current all the same.
TEST_F(GuiDiagnosticsRecorderTest, AFailedCloseFailsOnceAndLeavesTheRecorderClosed) {
  // breakIt runs on a recorder that has started well. The prefix must match both the exception
  // from close() and the health's last error. healthWritten is false only where the health file
  // itself is what fails.
  struct Row {
    const char* name;
    std::function<void(GuiDiagnosticsRecorder&, const QString& dir)> breakIt;
    QString failurePrefix;
    bool healthWritten;
  };
  const std::vector<Row> rows = {
      {"writer ended", [](GuiDiagnosticsRecorder& r, const QString&) { r.eventWriterForTesting().endWorkerForTesting(false); },
       QStringLiteral("Diagnostic event writer exited: worker exited"), true},
      {"writer failed", [](GuiDiagnosticsRecorder& r, const QString&) { r.eventWriterForTesting().endWorkerForTesting(true); },
       QStringLiteral("Diagnostic event writer exited: diagnostic event writer failed on request"), true},
      {"health file blocked", [](GuiDiagnosticsRecorder&, const QString& d) { QDir().mkpath(d + "/health.json/inside"); },
       QStringLiteral("Cannot rename file"), false},
  };
  for (const Row& row : rows) {
    const QString runDir = path(QString::fromUtf8(row.name));
    const auto recorder = runTask(GuiDiagnosticsRecorder::start(runDir, "run"));
    row.breakIt(*recorder, runDir);
    recorder->record(QStringLiteral("work"));
    // Not inside a try block: a flush whose batch is lost must not throw. The loss is counted in
    // the health, and only close() reports the failure to its caller.
    runTask(recorder->flush());
    QString failure;
    try {
      runTask(recorder->close());
    } catch (const std::exception& error) {
      failure = QString::fromUtf8(error.what());
    }
    EXPECT_TRUE(failure.startsWith(row.failurePrefix)) << row.name << ": " << failure.toStdString();
    EXPECT_EQ(GuiDiagnostics::current(), nullptr) << row.name;
    EXPECT_TRUE(recorder->isClosed()) << row.name;
    EXPECT_NO_THROW(runTask(recorder->close())) << row.name;  // a later close completes at once

    const QString healthPath = runDir + QStringLiteral("/health.json");
    // In the blocked row the path exists but is a folder, so the check asks for a plain file and
    // not merely for existence.
    EXPECT_EQ(QFileInfo(healthPath).isFile(), row.healthWritten) << row.name;
    const ordered_json health = recorder->health();
    EXPECT_EQ(health["closed"], true) << row.name;
    EXPECT_TRUE(health["last_error"].get<std::string>().starts_with(row.failurePrefix.toStdString())) << row.name;
    if (row.healthWritten) {
      const ordered_json written = readJson(healthPath);
      EXPECT_EQ(written["closed"], true) << row.name;
      // The lost batches ("work" and "diagnostics_closed", with "diagnostics_started" when it
      // had not gone out) and the failed close count.
      EXPECT_EQ(written["last_error"], row.failurePrefix.toStdString()) << row.name;
      EXPECT_GE(written["write_errors"].get<int>(), 2) << row.name;
      EXPECT_EQ(written["events_written"], 0) << row.name;
      // "diagnostics_started", "work" and "diagnostics_closed". The closing event is still
      // recorded when the writer is gone and is lost like the others.
      EXPECT_EQ(written["dropped_events"], 3) << row.name;
    }
  }
}

// ---- starting ----

TEST_F(GuiDiagnosticsRecorderTest, StartRefusesAUsedOrUnwritableDirectory) {
  // A directory that already holds a journal: refused, the file untouched.
  ASSERT_TRUE(QDir().mkpath(dir()));
  // The content differs from what a recorder would write, so the later comparison shows an
  // overwrite as well as an append.
  QFile earlier(file(QStringLiteral("events.jsonl")));
  ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
  earlier.write("earlier run\n");
  earlier.close();
  try {
    start();
    ADD_FAILURE() << "started in a used directory";
  } catch (const core::StateError& error) {
    EXPECT_EQ(error.message(), QStringLiteral("Diagnostics directory already contains events.jsonl"));
  }
  EXPECT_EQ(readFileBytes(file(QStringLiteral("events.jsonl"))), QByteArray("earlier run\n"));
  // A refused start must not leave a half-built recorder behind as the current one.
  EXPECT_EQ(GuiDiagnostics::current(), nullptr);

  // A directory below a plain file cannot be made.
  const QString below = file(QStringLiteral("events.jsonl")) + QStringLiteral("/run");
  // The parent in this path is the plain journal file made above, so creating the folder fails
  // with a file system error and not with the StateError of a used directory.
  EXPECT_THROW(runTask(GuiDiagnosticsRecorder::start(below, "run")), core::FileSystemException);
  EXPECT_EQ(GuiDiagnostics::current(), nullptr);
}

TEST_F(GuiDiagnosticsRecorderTest, AJournalThatBecomesUnwritableLosesOnlyItsBatches) {
  const auto recorder = start();
  // Nothing is open yet: the journal is replaced by a folder before the first batch.
  ASSERT_TRUE(QFile::remove(file(QStringLiteral("events.jsonl"))));
  ASSERT_TRUE(QDir().mkpath(file(QStringLiteral("events.jsonl"))));
  recorder->record(QStringLiteral("lost"));
  runTask(recorder->flush());
  ordered_json health = recorder->health();
  // The start event and "lost" were in one batch. The counters differ in unit: 2 events were
  // dropped, but only 1 write failed.
  EXPECT_EQ(health["dropped_events"], 2);
  EXPECT_EQ(health["write_errors"], 1);
  EXPECT_TRUE(health["last_error"].get<std::string>().starts_with("Cannot open file: ")) << health.dump();
  EXPECT_TRUE(health["last_flush"].contains("write_failed_us"));

  // With the folder gone the writer can open the path again and creates the journal anew, so a
  // failed batch does not end the writer.
  ASSERT_TRUE(QDir().rmdir(file(QStringLiteral("events.jsonl"))));
  recorder->record(QStringLiteral("kept"));
  runTask(recorder->flush());
  const std::vector<ordered_json> lines = journal();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], "kept");
  // Numbers 1 and 2 belonged to the lost batch and are not given out again.
  EXPECT_EQ(lines[0]["sequence"], 3);
  EXPECT_EQ(recorder->health()["events_written"], 1);
  runTask(recorder->close());
}

TEST_F(GuiDiagnosticsRecorderTest, TheEnvironmentSwitchesDiagnosticsOnAndNamesTheRun) {
  struct Row {
    const char* name;
    std::vector<std::pair<QString, QString>> variables;  // besides the directory
    std::optional<std::string> runId;                    // none: "gui-" and the wall clock
  };
  // The names are tried in the order KESTRIX_GUI_RUN_ID, KESTRIX_HIL_RUN_ID, RUN_ID, and the first
  // that is set wins, even when it is empty. The value is taken as it stands: " spaced " keeps its
  // blanks.
  const std::vector<Row> rows = {
      {"empty gui run id wins", {{"KESTRIX_GUI_RUN_ID", ""}, {"RUN_ID", "plain"}}, ""},
      {"hil run id before run id", {{"KESTRIX_HIL_RUN_ID", "hil-3"}, {"RUN_ID", "plain"}}, "hil-3"},
      {"run id kept as it is", {{"RUN_ID", " spaced "}}, " spaced "},
      {"no run id", {}, std::nullopt},
  };
  for (const Row& row : rows) {
    QProcessEnvironment environment;
    const QString runDir = path(QString::fromUtf8(row.name));
    // The blanks around the directory are trimmed, unlike those of a run id. The journal is read
    // back below from the path without them.
    environment.insert(QStringLiteral("KESTRIX_GUI_DIAGNOSTICS_DIR"), QStringLiteral("  ") + runDir + QStringLiteral(" "));
    for (const auto& [name, value] : row.variables) environment.insert(name, value);
    const auto recorder = startFromEnvironment(environment);
    ASSERT_NE(recorder, nullptr) << row.name;
    runTask(recorder->close());
    const std::vector<ordered_json> lines = readJsonLines(runDir + QStringLiteral("/events.jsonl"));
    ASSERT_FALSE(lines.empty()) << row.name;
    // The fallback uses the wall clock in microseconds. No step is made in this test, so it is
    // still the clock's start value.
    EXPECT_EQ(lines[0]["run_id"], row.runId.value_or("gui-1767225600000000")) << row.name;
    EXPECT_EQ(lines[0]["kind"], "diagnostics_started") << row.name;
  }

  // No directory, or only blanks: no recorder, no files.
  for (const QString& value : {QString(), QStringLiteral(" \t ")}) {
    QProcessEnvironment environment;
    // A null string stands for a variable that is not set, and " \t " for one that is set but
    // blank. Both must switch diagnostics off.
    if (!value.isNull()) environment.insert(QStringLiteral("KESTRIX_GUI_DIAGNOSTICS_DIR"), value);
    // The certificate file does not exist, but without a directory that is no error: the start
    // returns no recorder, and no trust is set up for the local address.
    environment.insert(QStringLiteral("KESTRIX_HIL_CA_CERT"), QStringLiteral("/nonexistent/ca.pem"));
    EXPECT_EQ(startFromEnvironment(environment), nullptr);
    EXPECT_EQ(GuiDiagnostics::current(), nullptr);
    EXPECT_FALSE(core::PrivateFixtureTrust::covers(QUrl(QStringLiteral("https://127.0.0.1/"))));
  }
}

}  // namespace
