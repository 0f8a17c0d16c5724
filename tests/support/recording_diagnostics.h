#pragma once

// A diagnostics recorder that keeps in memory every event it is given (or those of one kind)
// while it is the current recorder. Closing it makes the current recorder none; a site that
// still holds it may go on recording into it.
//
//   RecordingDiagnostics::Installed recorder;                        // current while it lives
//   RecordingDiagnostics::Installed shutdown(QStringLiteral("shutdown"));  // that kind only
//   recorder->of(QStringLiteral("target_dispatch"))

#include "core/utils/diagnostics/gui_diagnostics.h"
#include "platform/text/json.h"

#include <QString>

#include <memory>
#include <utility>
#include <vector>

namespace testing_support {

class RecordingDiagnostics final : public core::GuiDiagnostics {
 public:
  struct Event {
    QString kind;
    platform::ordered_json data;
  };
  std::vector<Event> events;

  // Keeps only the events of `onlyKind`, unless it is empty.
  explicit RecordingDiagnostics(QString onlyKind = {}) : onlyKind_(std::move(onlyKind)) {}

  void record(const QString& kind, platform::ordered_json data) noexcept override {
    if (onlyKind_.isEmpty() || kind == onlyKind_) events.push_back({kind, std::move(data)});
  }
  QCoro::Task<void> close() override {
    clearCurrent(this);
    co_return;
  }

  // The events of one kind, in order.
  std::vector<platform::ordered_json> of(const QString& kind) const {
    std::vector<platform::ordered_json> out;
    for (const Event& event : events) {
      if (event.kind == kind) out.push_back(event.data);
    }
    return out;
  }

  // The current recorder for as long as the handle lives.
  class Installed {
   public:
    explicit Installed(QString onlyKind = {}) : recorder_(std::make_shared<RecordingDiagnostics>(std::move(onlyKind))) {
      setCurrent(recorder_);
    }
    ~Installed() { clearCurrent(recorder_.get()); }
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;
    RecordingDiagnostics* operator->() const { return recorder_.get(); }
    RecordingDiagnostics& operator*() const { return *recorder_; }

   private:
    std::shared_ptr<RecordingDiagnostics> recorder_;
  };

 private:
  QString onlyKind_;
};

}  // namespace testing_support
