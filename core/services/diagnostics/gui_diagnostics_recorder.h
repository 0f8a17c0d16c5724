#pragma once

// The diagnostics recorder of automated test runs. When the environment names a diagnostics
// directory ("KESTRIX_GUI_DIAGNOSTICS_DIR") the application writes into it:
//   "events.jsonl"               one event record per line (the journal), appended in batches
//   "events.jsonl.writes.jsonl"  one acknowledgement line per batch
//   "ui.json"                    the latest UI snapshot, replaced on each publishUi
//   "health.json"                the recorder's health, once at close
// Everything that enters a file passes GuiDiagnosticsRedaction first. The recorder lives on the
// UI event loop and never blocks or fails its callers: events wait in a queue of at most 4096
// (queued plus in flight) and the journal writer, a background worker, appends them in batches
// of at most 256, every 50 ms or sooner (a received state frame after a 50 ms gap, or 50 ms
// since the last batch). Times ending in "_us" are microseconds on the current clock's
// monotonic time since the recorder was made; "utc" fields are ISO 8601 UTC texts.
//
// Started, it is the current recorder (GuiDiagnostics::current()) until it is closed. A close
// that fails (the journal writer failed, or "health.json" could not be written) still leaves
// the recorder closed and no longer current, with "health.json" written when it can be: it
// fails once with that failure, and a later close completes at once.

#include "core/utils/diagnostics/gui_diagnostics.h"
#include "platform/text/json.h"

#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace core {

class AppLogService;
class GuiDiagnosticsEventWriter;

class GuiDiagnosticsRecorder final : public GuiDiagnostics,
                                     public std::enable_shared_from_this<GuiDiagnosticsRecorder> {
 public:
  static constexpr int kMaxQueuedEvents = 4096;
  static constexpr int kFlushIntervalMs = 50;
  static constexpr int kMaxBatchEvents = 256;
  static constexpr qint64 kImmediateFlushGapUs = 50000;
  static constexpr qint64 kLateTickUs = 100000;
  static constexpr qint64 kSlowBatchUs = 100000;
  static constexpr int kSlowBatchesKept = 32;

  // None when "KESTRIX_GUI_DIAGNOSTICS_DIR" is unset or blank. Otherwise the run id is the first
  // of "KESTRIX_GUI_RUN_ID", "KESTRIX_HIL_RUN_ID", "RUN_ID" that is set (as it is, even empty),
  // else "gui-" and the wall-clock time in microseconds; the private authority is configured
  // (configureGuiDiagnosticTls with `sources`: the desktop update manifest, the firmware manifest
  // and the plugin catalog) and the recorder started; each failure fails this call. Records
  // "private_fixture_tls" with the authority's result when there was one.
  static QCoro::Task<std::shared_ptr<GuiDiagnosticsRecorder>> fromEnvironment(
      QList<QUrl> sources, QProcessEnvironment environment = QProcessEnvironment::systemEnvironment());

  // Creates `directory` (with its parents), creates an empty "events.jsonl" there (failing with
  // the StateError "Diagnostics directory already contains events.jsonl" when one exists),
  // starts the journal writer and the 50 ms flush tick, follows the link's transport events and
  // becomes the current recorder; records "diagnostics_started".
  static QCoro::Task<std::shared_ptr<GuiDiagnosticsRecorder>> start(QString directory, QString runId);

  ~GuiDiagnosticsRecorder() override;

  // Queues one event; never waits, never fails; nothing once closed.
  void record(const QString& kind, platform::ordered_json data = nullptr) noexcept override;

  // Sends everything queued to the writer in batches and completes when every batch write
  // started so far has ended. Never fails.
  QCoro::Task<void> flush();

  // The health record, built afresh: counters, "closed", and "last_error", "last_flush" and
  // "slow_flushes" as they stand.
  platform::ordered_json health() const;

  // Hands over a UI snapshot (a JSON object) for "ui.json"; at most one write runs and at most
  // one snapshot waits (a newer one replaces it). Nothing once closed.
  void publishUi(const platform::ordered_json& snapshot);

  // Control records appended to every later snapshot under `source` (each with "source" set);
  // sources keep the order in which they were first published.
  void setCustomControls(const QString& source, const platform::ordered_json& controls);
  void removeCustomControls(const QString& source);

  // Records "app_log" for every entry the log gains from now on (also after it was cleared).
  void attachAppLogService(const std::shared_ptr<AppLogService>& service);

  // Stops the tick and the subscriptions, records "diagnostics_closed", writes out the queue
  // and the pending snapshot, closes the writer and writes "health.json"; then the recorder is
  // no longer current. Concurrent calls share one close; see the class comment for failures.
  QCoro::Task<void> close() override;

  bool isClosed() const;
  const QString& directory() const;
  const QString& runId() const;

  // For tests: the journal writer.
  GuiDiagnosticsEventWriter& eventWriterForTesting() const;

  struct State;

 private:
  explicit GuiDiagnosticsRecorder(QString directory, QString runId);
  std::unique_ptr<State> state_;
};

}  // namespace core
