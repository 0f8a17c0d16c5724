#pragma once

// A plugin manager task left running while a test drives time by hand.

#include "core/services/workstation/workstation_plugin_manager_service.h"
#include "platform/text/text_form.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace plugin_test {

// A task left running while the test drives time: its outcome once done, as "manager: message",
// "other: text" or "no failure".
struct RunningTask {
  std::shared_ptr<std::optional<QString>> outcome;
  QCoro::Task<void> runner;
  bool done() const { return outcome->has_value(); }
};

template <typename T>
RunningTask startTask(QCoro::Task<T> task) {
  auto outcome = std::make_shared<std::optional<QString>>();
  auto runner = [](QCoro::Task<T> running, std::shared_ptr<std::optional<QString>> out) -> QCoro::Task<void> {
    try {
      co_await std::move(running);
      *out = QStringLiteral("no failure");
    } catch (const core::WorkstationPluginManagerException& e) {
      *out = QStringLiteral("manager: ") + e.message();
    } catch (const std::exception& e) {
      *out = QStringLiteral("other: ") + platform::errorText(e);
    }
  }(std::move(task), outcome);
  return RunningTask{outcome, std::move(runner)};
}

}  // namespace plugin_test
