#pragma once

// The process-wide diagnostics hook. Outside a diagnostics run there is no current recorder and
// every recording site does nothing, without even building its event data.
//
// A recording site:
//   GuiDiagnostics::recordCurrent("target_dispatch", [&] { return ordered_json{{"seq", seq}}; });
// or, holding the recorder itself:
//   if (auto diagnostics = GuiDiagnostics::current()) diagnostics->record("window_close");

#include "platform/text/json.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <type_traits>
#include <utility>

namespace core {

class GuiDiagnostics {
 public:
  virtual ~GuiDiagnostics() = default;

  // The current recorder, or none outside a diagnostics run.
  static std::shared_ptr<GuiDiagnostics> current() { return slot(); }

  // Records one event (kind: lower-case words joined by "_"; data: a JSON-like map, or null for
  // none). Returns at once, waits for nothing, never fails; does nothing once closed.
  virtual void record(const QString& kind, platform::ordered_json data = nullptr) noexcept = 0;

  // Finishes the recorder's files; afterwards the current recorder is none. May fail;
  // concurrent calls share one close. Only the exit protocol calls it.
  virtual QCoro::Task<void> close() = 0;

  // Records on the current recorder when there is one; `buildData` (returning the data) is
  // called only then. Never fails: an error while building the data drops the event.
  template <typename BuildData>
  static void recordCurrent(const QString& kind, BuildData&& buildData) noexcept {
    const std::shared_ptr<GuiDiagnostics> recorder = current();
    if (!recorder) return;
    try {
      recorder->record(kind, platform::ordered_json(std::forward<BuildData>(buildData)()));
    } catch (...) {
      // A recording site never fails because of diagnostics.
    }
  }
  static void recordCurrent(const QString& kind) noexcept {
    if (const auto recorder = current()) recorder->record(kind);
  }

 protected:
  // Only a recorder writes the slot: when its run starts, and to none when its close succeeds.
  static void setCurrent(std::shared_ptr<GuiDiagnostics> recorder) { slot() = std::move(recorder); }
  // Clears the slot when it still holds `recorder`.
  static void clearCurrent(const GuiDiagnostics* recorder) {
    if (slot().get() == recorder) slot().reset();
  }

 private:
  static std::shared_ptr<GuiDiagnostics>& slot();
};

}  // namespace core
