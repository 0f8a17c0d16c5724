/*
 * Buffers diagnostic events on the event loop and turns them into journal batches, UI snapshots
 * and a final health document. An event is redacted, numbered and queued by record, then
 * startBatches moves it into a writeBatch coroutine that encodes it, hands it to the writer and
 * books the outcome in shared counters. Snapshots take a separate path through publishUi and
 * writeSnapshots to an atomic file replacement on a pool thread. The coroutines hold a shared
 * pointer to the recorder, while the timer and the listeners hold weak ones. Closing depends on
 * its order: stop the sources, record the last event, drain batches and snapshots, close the
 * writer, then write the health file.
 */
#include "core/services/diagnostics/gui_diagnostics_recorder.h"

#include "core/communication/io_errors.h"
#include "core/communication/robot_transport_diagnostics.h"
#include "core/services/app/app_log_service.h"
#include "core/services/diagnostics/gui_diagnostic_source.h"
#include "core/services/diagnostics/gui_diagnostics_event_writer.h"
#include "core/utils/diagnostics/gui_diagnostics_redaction.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/async/next_turn.h"
#include "platform/async/run_in_background.h"
#include "platform/async/shared_result.h"
#include "platform/async/subscription.h"
#include "platform/async/timer.h"
#include "platform/text/iso_time.h"
#include "platform/text/text_form.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <utility>
#include <vector>

namespace core {

using platform::ordered_json;

namespace {

const char* const kEventSchema = "kestrix.gui.diagnostics.v1";
const char* const kUiSchema = "kestrix.gui.ui.v1";
const char* const kHealthSchema = "kestrix.gui.health.v1";

// The order is the precedence: fromEnvironment stops at the first name that is set.
const QStringList kRunIdVariables = {QStringLiteral("KESTRIX_GUI_RUN_ID"), QStringLiteral("KESTRIX_HIL_RUN_ID"),
                                     QStringLiteral("RUN_ID")};

std::string recorderUtcNow() { return platform::isoUtc(platform::clock().wallMicros()).toStdString(); }

std::string utf8(const QString& text) { return text.toStdString(); }

// A received state frame: a "transport" event whose direction is "received" and whose payload
// is a "state_frame" or "full_arm_state" message.
bool isReceivedStateFrame(const QString& kind, const ordered_json& data) {
  // Each level is checked for presence and kind before it is searched, so a malformed event simply
  // counts as no state frame. A JSON value of another type compares unequal to the text instead of
  // throwing.
  if (kind != QLatin1String("transport") || !data.is_object()) return false;
  const auto direction = data.find("direction");
  if (direction == data.end() || *direction != "received") return false;
  const auto payload = data.find("payload");
  if (payload == data.end() || !payload->is_object()) return false;
  const auto type = payload->find("type");
  return type != payload->end() && (*type == "state_frame" || *type == "full_arm_state");
}

// Carries a failure out of the pool thread as plain values; writeAtomic turns it into an exception
// once it has resumed.
struct RecorderFileFailure {
  QString message;
  QString path;
};

// Writes `bytes` as `<directory>/.<name>.tmp` and renames it over `<directory>/<name>`; runs on
// a pool thread. Returns the failure, or none.
std::optional<RecorderFileFailure> writeFileReplacing(const QString& directory, const QString& name, const QByteArray& bytes) {
  // The temporary file sits in the target's own directory, which keeps the later rename within one
  // file system.
  const QString temporary = directory + QStringLiteral("/.") + name + QStringLiteral(".tmp");
  const QString target = directory + QStringLiteral("/") + name;
  QFile file(temporary);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    return RecorderFileFailure{QStringLiteral("Cannot create file: ") + file.errorString(), temporary};
  }
  // A short write counts as a failure. The flush pushes Qt's buffer out here, so that an error
  // such as a full disk is noticed before the rename replaces the previous good file.
  if (file.write(bytes) != bytes.size() || !file.flush()) {
    return RecorderFileFailure{QStringLiteral("Cannot write file: ") + file.errorString(), temporary};
  }
  file.close();
  // rename(2) replaces the target in one step; QFile::rename refuses an existing target.
  if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(target).constData()) != 0) {
    return RecorderFileFailure{QStringLiteral("Cannot rename file: ") + QString::fromLocal8Bit(std::strerror(errno)), target};
  }
  return std::nullopt;
}

}  // namespace

// Holds the recorder's data and its coroutines. Those are static and take Self by value: the copy
// in the coroutine frame keeps the recorder, and with it this State, alive across each wait.
struct GuiDiagnosticsRecorder::State {
  struct QueuedEvent {
    qint64 sequence;
    qint64 monotonicUs;
    // Already redacted when it is queued, so writeBatch can encode it as it stands.
    ordered_json record;
  };
  using Self = std::shared_ptr<GuiDiagnosticsRecorder>;
  using Done = std::shared_ptr<platform::SharedResult<void>>;

  QString directory;
  QString runId;  // redacted
  // Taken when the State is built; nowUs subtracts it, so recorded monotonic times count from zero
  // at that moment.
  qint64 origin = platform::clock().monotonicMicros();

  std::deque<QueuedEvent> queue;
  // Events that left the queue but whose batch has not ended. They still count towards
  // kMaxQueuedEvents, so a slow writer cannot make memory grow without bound.
  qint64 inFlight = 0;
  // One entry per unfinished batch, keyed by nextWrite. It is added by startBatches, completed and
  // erased by writeBatch, and waited on by flush.
  std::map<quint64, Done> pendingWrites;
  quint64 nextWrite = 1;

  platform::Timer flushTimer;
  std::shared_ptr<GuiDiagnosticsEventWriter> writer;
  platform::Subscription transport;
  platform::Subscription appLog;

  std::optional<ordered_json> pendingSnapshot;
  Done snapshotWriter;  // while one runs
  // A vector of pairs rather than a map, because the order of first publication has to survive.
  std::vector<std::pair<QString, ordered_json>> customControls;
  Done closing;  // the close in progress, or the one that completed

  // Doubles as the source of event sequence numbers, so it must rise by exactly one for each event
  // that record accepts for counting.
  qint64 attempted = 0;
  qint64 enqueued = 0;
  qint64 written = 0;
  // Counts two kinds of loss: events refused because the queue was full, and events of a batch
  // whose write failed. The latter were also counted as enqueued.
  qint64 dropped = 0;
  qint64 writeErrors = 0;
  qint64 snapshotsWritten = 0;
  qint64 coalescedSnapshots = 0;
  qint64 snapshotSequence = 0;
  qint64 previousTickUs = 0;
  // Set when a batch is submitted, not when it is acknowledged; record compares against it to
  // decide whether to send at once.
  qint64 lastSubmitUs = 0;
  std::optional<qint64> lastStateFrameUs;
  bool closed = false;
  bool finished = false;  // a close ran to its end: later closes complete at once
  std::optional<QString> lastError;
  std::optional<ordered_json> lastFlush;
  std::deque<ordered_json> slowFlushes;

  qint64 nowUs() const { return platform::clock().monotonicMicros() - origin; }

  // Counts failed operations, not lost events: one failed batch of 256 adds one here and 256 to
  // the dropped count. The error text is redacted because it ends up in the health output.
  void recordWriteFailure(const std::exception_ptr& error) {
    ++writeErrors;
    lastError = GuiDiagnosticsRedaction::text(platform::errorText(error));
  }

  ordered_json health() const {
    ordered_json health = ordered_json::object();
    health["events_attempted"] = attempted;
    health["events_enqueued"] = enqueued;
    health["events_written"] = written;
    health["queued_events"] = static_cast<qint64>(queue.size()) + inFlight;
    health["dropped_events"] = dropped;
    health["write_errors"] = writeErrors;
    health["snapshots_written"] = snapshotsWritten;
    health["coalesced_snapshots"] = coalescedSnapshots;
    health["closed"] = closed;
    // This field and "last_flush" are left out until there is something to report, so readers must
    // accept their absence.
    if (lastError) health["last_error"] = utf8(*lastError);
    if (lastFlush) health["last_flush"] = *lastFlush;
    ordered_json slow = ordered_json::array();
    for (const ordered_json& batch : slowFlushes) slow.push_back(batch);
    health["slow_flushes"] = std::move(slow);
    return health;
  }

  // Moves the queue into batches of at most 256 and hands each to the writer, without waiting.
  static void startBatches(const Self& self) {
    // Six hundred queued events become batches of 256, 256 and 88, each with its own id and
    // pending entry. An empty queue starts nothing.
    State& s = *self->state_;
    while (!s.queue.empty()) {
      std::vector<QueuedEvent> batch;
      const std::size_t size = std::min<std::size_t>(s.queue.size(), kMaxBatchEvents);
      batch.reserve(size);
      for (std::size_t i = 0; i < size; ++i) {
        batch.push_back(std::move(s.queue.front()));
        s.queue.pop_front();
      }
      // The in-flight count and the pending entry must be in place before writeBatch is called,
      // since it runs at once up to its first wait. If it ended there without an entry to erase,
      // one added afterwards would never complete and flush would wait forever.
      s.inFlight += static_cast<qint64>(size);
      const quint64 id = s.nextWrite++;
      s.pendingWrites.emplace(id, std::make_shared<platform::SharedResult<void>>());
      platform::detach(writeBatch(self, std::move(batch), id), QStringLiteral("diagnostics batch"));
    }
  }

  // Encodes and submits one batch (before its first wait), then books its outcome.
  static QCoro::Task<void> writeBatch(Self self, std::vector<QueuedEvent> batch, quint64 id) {
    State& s = *self->state_;
    const auto size = static_cast<qint64>(batch.size());
    // Copied, like the size, because the batch is cleared before the wait and both values are
    // needed after it.
    const qint64 oldest = batch.front().monotonicUs;
    ordered_json record = ordered_json::object();
    record["first_sequence"] = batch.front().sequence;
    record["last_sequence"] = batch.back().sequence;
    record["events"] = size;
    record["oldest_event_us"] = oldest;
    record["encode_started_us"] = s.nowUs();
    try {
      std::string text;
      for (const QueuedEvent& event : batch) {
        text += event.record.dump();
        text += '\n';
      }
      record["encode_completed_us"] = s.nowUs();
      // Updated before the wait so that events recorded while this write is running see a recent
      // submission. Otherwise each of them could find the gap exceeded and start a batch of its
      // own.
      s.lastSubmitUs = s.nowUs();
      record["submitted_us"] = s.lastSubmitUs;
      record["submitted_utc"] = recorderUtcNow();
      // Frees the decoded records while the write is pending; their text is all that is still
      // needed.
      batch.clear();
      // The metadata is passed as a copy, so if the request throws, the local record still has its
      // sequence range and submission times for the failure entry.
      ordered_json reply = co_await s.writer->request(QByteArray::fromStdString(text), record);
      record = std::move(reply);
      record["ack_received_us"] = s.nowUs();
      s.written += size;
    } catch (...) {
      record["write_failed_us"] = s.nowUs();
      s.dropped += size;
      s.recordWriteFailure(std::current_exception());
    }
    s.lastFlush = record;
    // The delay is measured from the recording of the oldest event, so time in the queue counts
    // too. An event recorded at 1000000 whose batch is booked at 1120000 gives 120000, above the
    // limit of 100000, and the batch is kept; exactly 100000 is not.
    if (s.nowUs() - oldest > kSlowBatchUs) {
      s.slowFlushes.push_back(record);
      if (s.slowFlushes.size() > static_cast<std::size_t>(kSlowBatchesKept)) s.slowFlushes.pop_front();
    }
    // Room in the queue limit is given back on success and failure alike.
    s.inFlight -= size;
    const auto found = s.pendingWrites.find(id);
    if (found != s.pendingWrites.end()) {
      // A local reference keeps the result alive after its map entry is erased. Completion comes
      // last, so a flush that wakes up finds the counters and the last batch record already
      // updated.
      const Done done = found->second;
      s.pendingWrites.erase(found);
      done->complete();
    }
  }

  static void onFlushTimer(const Self& self) {
    State& s = *self->state_;
    const qint64 now = s.nowUs();
    const qint64 previous = s.previousTickUs;
    // How far the tick overran its interval. With a previous tick at 0 and this one at 180000, the
    // lateness is 180000 - 0 - 50000 = 130000, which reaches the 100000 limit and is recorded; a
    // tick at 120000 is 70000 late and is not.
    const qint64 lateness = now - previous - kFlushIntervalMs * 1000;
    s.previousTickUs = now;
    if (lateness >= kLateTickUs) {
      // Recorded before the batches are started, so the delay event can leave with this tick
      // instead of waiting for the next.
      self->record(QStringLiteral("event_loop_delay"),
                   ordered_json{{"previous_tick_us", previous}, {"current_tick_us", now}, {"late_by_us", lateness}});
    }
    startBatches(self);
  }

  // Writes the pending snapshots one after another until none waits.
  static QCoro::Task<void> writeSnapshots(Self self) {
    State& s = *self->state_;
    while (s.pendingSnapshot) {
      const ordered_json document = std::move(*s.pendingSnapshot);
      // Emptied before the wait: a snapshot published during the write can then settle here and is
      // picked up by the next round. Resetting afterwards would discard it.
      s.pendingSnapshot.reset();
      try {
        co_await writeAtomic(self, QStringLiteral("ui.json"), document);
        ++s.snapshotsWritten;
      } catch (...) {
        // A failed snapshot is not retried; the loop goes on with a newer one if it is waiting.
        s.recordWriteFailure(std::current_exception());
      }
    }
    // No wait lies between the loop's last test and this line, so no snapshot can slip in unseen.
    // With the field cleared, the next publishUi starts a new writer.
    const Done done = std::exchange(s.snapshotWriter, nullptr);
    if (done) done->complete();
  }

  // The whole-file write: "<directory>/.<name>.tmp", then renamed over "<directory>/<name>";
  // done on a pool thread. A failed rename can leave the temporary file behind.
  static QCoro::Task<void> writeAtomic(Self self, QString name, ordered_json document) {
    // The directory is copied and the document encoded here, so the pool thread works on its own
    // values and never touches the State.
    const QString directory = self->state_->directory;
    const QByteArray bytes = QByteArray::fromStdString(document.dump());
    // A write always spans a turn, even when it is done at once: snapshots published in one turn
    // coalesce.
    const std::optional<RecorderFileFailure> failure = co_await platform::runInBackground(
        [directory, name, bytes] { return writeFileReplacing(directory, name, bytes); });
    if (failure) throw FileSystemException(failure->message, failure->path);
  }

  static QCoro::Task<void> closeSteps(Self self) {
    State& s = *self->state_;
    if (s.finished) co_return;
    s.flushTimer.stop();
    // The subscriptions are still active and the recorder still open during this turn, so events
    // delivered in it are recorded.
    co_await platform::nextTurn();
    s.transport.cancel();
    s.appLog.cancel();
    // Must come before closed is set, because record ignores events after that. The health is
    // taken before the call, so it shows "closed" as false and does not count this event.
    self->record(QStringLiteral("diagnostics_closed"), s.health());
    s.closed = true;
    // With closed set, nothing new can enter the queue, so this flush covers the last of the
    // events, including the closing one.
    co_await self->flush();
    // Copied because writeSnapshots clears the field when it ends. It also writes a snapshot that
    // is still waiting, so this wait covers that one too.
    if (const Done snapshots = s.snapshotWriter) {
      try {
        co_await snapshots->wait();
      } catch (...) {
        // An abandoned wait: the snapshot writer ended with its owner.
      }
    }
    std::exception_ptr failure;
    try {
      // Comes after the flush, when the batches have been answered. A failure is kept rather than
      // thrown, and is booked so that the health document below shows it.
      co_await s.writer->close();
    } catch (...) {
      failure = std::current_exception();
      s.recordWriteFailure(failure);
    }
    // Written also after a failed writer, so that the run's health is on disk.
    try {
      ordered_json document = ordered_json::object();
      document["schema"] = kHealthSchema;
      document["run_id"] = utf8(s.runId);
      document["utc"] = recorderUtcNow();
      // Kept in a named variable because items() refers to the object it was called on; it must
      // outlive the loop.
      const ordered_json health = s.health();
      for (const auto& item : health.items()) document[item.key()] = item.value();
      co_await writeAtomic(self, QStringLiteral("health.json"), std::move(document));
    } catch (...) {
      s.recordWriteFailure(std::current_exception());
      // The first failure wins: an error from the health file does not replace one from the
      // writer.
      if (!failure) failure = std::current_exception();
    }
    // Set on the failing path as well, before the rethrow, so that a repeated close does not run
    // these steps a second time.
    s.finished = true;
    clearCurrent(self.get());
    if (failure) std::rethrow_exception(failure);
  }
};

GuiDiagnosticsRecorder::GuiDiagnosticsRecorder(QString directory, QString runId) : state_(std::make_unique<State>()) {
  state_->directory = std::move(directory);
  state_->runId = std::move(runId);
}

// Defined here, where State is complete, as the unique_ptr needs that to delete it.
GuiDiagnosticsRecorder::~GuiDiagnosticsRecorder() = default;

bool GuiDiagnosticsRecorder::isClosed() const { return state_->closed; }
const QString& GuiDiagnosticsRecorder::directory() const { return state_->directory; }
const QString& GuiDiagnosticsRecorder::runId() const { return state_->runId; }
// The writer is set by start before it hands out the recorder; the pointer is null until then.
GuiDiagnosticsEventWriter& GuiDiagnosticsRecorder::eventWriterForTesting() const { return *state_->writer; }

// ---- switching on ----

QCoro::Task<std::shared_ptr<GuiDiagnosticsRecorder>> GuiDiagnosticsRecorder::fromEnvironment(
    QList<QUrl> sources, QProcessEnvironment environment) {
  const QString directory = environment.value(kDiagnosticsDirVariable).trimmed();
  if (directory.isEmpty()) co_return std::shared_ptr<GuiDiagnosticsRecorder>();
  std::optional<QString> runId;
  for (const QString& name : kRunIdVariables) {
    // Tests for presence, not for content: with KESTRIX_HIL_RUN_ID set to an empty text and RUN_ID
    // set to "7", the run id is empty.
    if (environment.contains(name)) {
      runId = environment.value(name);
      break;
    }
  }
  if (!runId) runId = QStringLiteral("gui-") + QString::number(platform::clock().wallMicros());
  // Done before the recorder starts, so a failure here ends the call before start creates the
  // directory or the journal. The result is held back and recorded once there is a recorder.
  const std::optional<ordered_json> tls = co_await configureGuiDiagnosticTls(environment, sources);
  std::shared_ptr<GuiDiagnosticsRecorder> recorder = co_await start(directory, *runId);
  if (tls) recorder->record(QStringLiteral("private_fixture_tls"), *tls);
  co_return recorder;
}

QCoro::Task<std::shared_ptr<GuiDiagnosticsRecorder>> GuiDiagnosticsRecorder::start(QString directory, QString runId) {
  if (!QDir().mkpath(directory)) throw FileSystemException(QStringLiteral("Cannot create folder"), directory);
  const QString journalPath = directory + QStringLiteral("/events.jsonl");
  if (QFileInfo::exists(journalPath)) {
    throw StateError(QStringLiteral("Diagnostics directory already contains events.jsonl"));
  }
  {
    // NewOnly makes creation fail if the file has appeared since the check above. The inner scope
    // closes the handle before the writer is started on the same path.
    QFile journal(journalPath);
    if (!journal.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
      throw FileSystemException(QStringLiteral("Cannot create file: ") + journal.errorString(), journalPath);
    }
  }
  // The monotonic clock starts here, before the writer does: a slow start shows in the first tick.
  std::shared_ptr<GuiDiagnosticsRecorder> recorder(
      new GuiDiagnosticsRecorder(directory, GuiDiagnosticsRedaction::text(runId)));
  // The timer and the subscriptions come after this, because the batches they trigger use the
  // writer without checking it for null.
  recorder->state_->writer = co_await GuiDiagnosticsEventWriter::start(journalPath);

  // The timer and subscriptions belong to the State, so a shared pointer in their callbacks would
  // form a cycle and the recorder would never be destroyed.
  std::weak_ptr<GuiDiagnosticsRecorder> weak = recorder;
  recorder->state_->flushTimer.startPeriodic(std::chrono::milliseconds(kFlushIntervalMs), [weak] {
    if (const auto self = weak.lock()) State::onFlushTimer(self);
  });
  recorder->state_->transport = RobotTransportDiagnostics::events().listen(
      [weak](const ordered_json& event) {
        if (const auto self = weak.lock()) self->record(QStringLiteral("transport"), event);
      },
      {},
      [weak](std::exception_ptr error) {
        // C++ exceptions carry no stack trace: "stack" stays empty.
        if (const auto self = weak.lock()) {
          self->record(QStringLiteral("transport_observer_error"),
                       ordered_json{{"error", utf8(platform::errorText(error))}, {"stack", ""}});
        }
      });
  setCurrent(recorder);
  recorder->record(QStringLiteral("diagnostics_started"),
                   ordered_json{{"pid", static_cast<qint64>(QCoreApplication::applicationPid())},
                                {"max_queued_events", kMaxQueuedEvents},
                                {"flush_interval_ms", kFlushIntervalMs}});
  co_return recorder;
}

// ---- recording ----

void GuiDiagnosticsRecorder::record(const QString& kind, ordered_json data) noexcept {
  try {
    State& s = *state_;
    // Returns before counting, so events that arrive after closing change no counter.
    if (s.closed) return;
    // The number is given out before the limit is checked, so a dropped event leaves a gap that
    // readers of the journal can see: if 5000 is dropped, 4999 is followed by 5001.
    const qint64 sequence = ++s.attempted;
    // With 4000 events queued and 96 in flight the sum is 4096, so the new event is refused; the
    // older ones keep their places.
    if (static_cast<qint64>(s.queue.size()) + s.inFlight >= kMaxQueuedEvents) {
      ++s.dropped;
      return;
    }
    const qint64 recordedUs = s.nowUs();
    ordered_json record = ordered_json::object();
    record["schema"] = kEventSchema;
    record["run_id"] = utf8(s.runId);
    record["sequence"] = sequence;
    record["utc"] = recorderUtcNow();
    record["monotonic_us"] = recordedUs;
    record["kind"] = utf8(GuiDiagnosticsRedaction::text(kind));
    record["data"] = data.is_null() ? ordered_json(nullptr) : GuiDiagnosticsRedaction::redact(data);
    s.queue.push_back(State::QueuedEvent{sequence, recordedUs, std::move(record)});
    ++s.enqueued;

    const qint64 now = s.nowUs();
    bool stateFrameDue = false;
    // Looks at the original data rather than the redacted copy, so redaction cannot affect the
    // outcome.
    if (isReceivedStateFrame(kind, data)) {
      // The first frame is due, and so is one that follows a pause. For frames at 0, 20000, 40000
      // and 95000, the first and the last (gap 55000) are due; the others leave it to the
      // submission gap or the tick.
      stateFrameDue = !s.lastStateFrameUs || now - *s.lastStateFrameUs >= kImmediateFlushGapUs;
      // Moved on by every received frame, due or not, so the gap is measured between neighbouring
      // frames and not from the last flush.
      s.lastStateFrameUs = now;
    }
    // Sends the whole queue, not just this event, and the encoding happens inside this call, up to
    // the hand-over to the writer.
    if (stateFrameDue || now - s.lastSubmitUs >= kImmediateFlushGapUs) State::startBatches(shared_from_this());
  } catch (...) {
    // Recording never fails its caller; an event that could not be queued is lost.
  }
}

QCoro::Task<void> GuiDiagnosticsRecorder::flush() {
  const std::shared_ptr<GuiDiagnosticsRecorder> self = shared_from_this();
  State::startBatches(self);
  std::vector<State::Done> waits;
  // The results are copied out because batches erase their entries while this coroutine waits.
  // Batches started after this point are not waited for.
  for (const auto& [id, done] : state_->pendingWrites) waits.push_back(done);
  for (const State::Done& done : waits) {
    try {
      co_await done->wait();
    } catch (...) {
      // A write that ended with its owner has ended all the same.
    }
  }
}

ordered_json GuiDiagnosticsRecorder::health() const { return state_->health(); }

// ---- UI snapshots and custom controls ----

void GuiDiagnosticsRecorder::publishUi(const ordered_json& snapshot) {
  State& s = *state_;
  if (s.closed) return;
  // Counts a waiting snapshot that is about to be replaced. Of three published in one turn, the
  // first is taken by the writer at once, the second waits and the third replaces it: the count
  // rises by one, and numbers 1 and 3 are written.
  if (s.pendingSnapshot) ++s.coalescedSnapshots;
  ordered_json document = GuiDiagnosticsRedaction::redact(snapshot);
  // Input that is not an object is replaced by an empty one, so the fields below can still be set
  // and a document is still written.
  if (!document.is_object()) document = ordered_json::object();
  ordered_json controls = ordered_json::array();
  // The snapshot's own controls come first, followed by the custom ones; a "controls" value that
  // is not an array is discarded.
  if (const auto own = document.find("controls"); own != document.end() && own->is_array()) controls = *own;
  for (const auto& [source, list] : s.customControls) {
    // Redacted here because setCustomControls stores the controls as they were given.
    for (const ordered_json& control : list) controls.push_back(GuiDiagnosticsRedaction::redact(control));
  }
  document["controls"] = std::move(controls);
  // Set after redaction, these fields replace any of the same name in the snapshot.
  document["schema"] = kUiSchema;
  document["run_id"] = utf8(s.runId);
  document["snapshot_sequence"] = ++s.snapshotSequence;
  document["utc"] = recorderUtcNow();
  document["monotonic_us"] = s.nowUs();
  document["health"] = s.health();
  s.pendingSnapshot = std::move(document);
  if (!s.snapshotWriter) {
    // Set before the writer is started, since writeSnapshots clears it when it ends and its
    // presence is what prevents a second writer.
    s.snapshotWriter = std::make_shared<platform::SharedResult<void>>();
    platform::detach(State::writeSnapshots(shared_from_this()), QStringLiteral("diagnostics snapshot"));
  }
}

void GuiDiagnosticsRecorder::setCustomControls(const QString& source, const ordered_json& controls) {
  State& s = *state_;
  if (s.closed) return;
  ordered_json list = ordered_json::array();
  if (controls.is_array()) {
    for (const ordered_json& control : controls) {
      if (!control.is_object()) continue;
      ordered_json copy = control;
      // Replaces a "source" that the control already carried; the caller's object is left
      // unchanged.
      copy["source"] = utf8(source);
      list.push_back(std::move(copy));
    }
  }
  for (auto& [name, existing] : s.customControls) {
    if (name == source) {
      // Replaces the list in place, so the source keeps its position, even with an empty list.
      // After removeCustomControls a source loses its position and is added at the end when
      // published again.
      existing = std::move(list);
      return;
    }
  }
  s.customControls.emplace_back(source, std::move(list));
}

void GuiDiagnosticsRecorder::removeCustomControls(const QString& source) {
  std::erase_if(state_->customControls, [&](const auto& entry) { return entry.first == source; });
}

// ---- the application log ----

void GuiDiagnosticsRecorder::attachAppLogService(const std::shared_ptr<AppLogService>& service) {
  State& s = *state_;
  if (s.closed || !service) return;
  // One log is followed at a time; attaching another ends the previous subscription.
  s.appLog.cancel();
  const std::vector<AppLogEntry> entries = service->entries();
  auto lastSeen = std::make_shared<std::optional<QString>>();
  // Entries already in the log set the starting point and are not recorded. If the log is empty
  // this stays unset, and the first snapshot is recorded in full.
  if (!entries.empty()) *lastSeen = entries.back().id;
  std::weak_ptr<GuiDiagnosticsRecorder> weak = shared_from_this();
  s.appLog = service->stream().listen([weak, lastSeen](const std::vector<AppLogEntry>& snapshot) {
    const auto self = weak.lock();
    if (!self || snapshot.empty()) return;
    // The entries after the last one seen; all of them when it is gone (cleared or trimmed).
    std::size_t next = 0;
    if (*lastSeen) {
      // Searches from the newest entry backwards. If "c" was seen last and the snapshot is a, b,
      // c, d, e, then next becomes 3 and d and e are recorded. Testing before the decrement lets
      // the unsigned index reach 0 without wrapping inside the loop.
      for (std::size_t i = snapshot.size(); i-- > 0;) {
        if (snapshot[i].id == **lastSeen) {
          next = i + 1;
          break;
        }
      }
    }
    for (std::size_t i = next; i < snapshot.size(); ++i) self->record(QStringLiteral("app_log"), snapshot[i].toJson());
    *lastSeen = snapshot.back().id;
  });
}

// ---- closing ----

QCoro::Task<void> GuiDiagnosticsRecorder::close() {
  const std::shared_ptr<GuiDiagnosticsRecorder> self = shared_from_this();
  State& s = *state_;
  State::Done closing = s.closing;
  if (!closing) {
    closing = std::make_shared<platform::SharedResult<void>>();
    // Stored before the steps begin, so a call that arrives while they run joins this close. After
    // a success it stays set, and later calls return from its finished result.
    s.closing = closing;
    platform::detach(
        [self, closing]() -> QCoro::Task<void> {
          try {
            co_await State::closeSteps(self);
            closing->complete();
          } catch (...) {
            // A failed close is forgotten: a later call starts again (and, the writer and the
            // health file having had their turn, completes at once).
            if (self->state_->closing == closing) self->state_->closing.reset();
            // Callers already waiting hold their own reference to this result, so they receive the
            // failure although the State no longer refers to it.
            closing->fail(std::current_exception());
          }
        },
        QStringLiteral("diagnostics close"));
  }
  co_await closing->wait();
}

}  // namespace core
