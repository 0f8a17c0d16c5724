#pragma once

// A diagnostics recorder that keeps every event in memory while it is the current one.

#include "core/utils/gui_diagnostics.h"
#include "platform/text/json.h"

#include <QString>

#include <memory>
#include <utility>
#include <vector>

namespace coordinator_test {

class RecordingDiagnostics final : public core::GuiDiagnostics {
 public:
  std::vector<std::pair<QString, platform::ordered_json>> events;

  void record(const QString& kind, platform::ordered_json data) noexcept override {
    events.emplace_back(kind, std::move(data));
  }
  QCoro::Task<void> close() override { co_return; }

  // The events of one kind, in order.
  std::vector<platform::ordered_json> of(const QString& kind) const {
    std::vector<platform::ordered_json> out;
    for (const auto& [k, data] : events) {
      if (k == kind) out.push_back(data);
    }
    return out;
  }

  // The current recorder for as long as the returned handle lives.
  class Installed {
   public:
    Installed() : recorder_(std::make_shared<RecordingDiagnostics>()) { setCurrent(recorder_); }
    ~Installed() { clearCurrent(recorder_.get()); }
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;
    RecordingDiagnostics* operator->() const { return recorder_.get(); }
    RecordingDiagnostics& operator*() const { return *recorder_; }

   private:
    std::shared_ptr<RecordingDiagnostics> recorder_;
  };
};

}  // namespace coordinator_test
