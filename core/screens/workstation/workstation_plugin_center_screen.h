#pragma once

// The capability center ("能力中心"): the top bar (back, title, count, refresh), the header
// with the trust note and the last catalog or load failure, and one card per capability package
// with its status and the seven actions. A full page of the shell's route stack; it shows
// workstationPluginManagerProvider and runs its actions (install and update after a confirmation
// that names the rights the package runs with). Component keys: "capabilities.refresh",
// "capabilities.item.<id>", "capabilities.install.<id>" and the other action prefixes,
// "capabilities.confirm" / "capabilities.cancel" in the confirmation.

#include "core/models/workstation/workstation_plugin.h"
#include "core/widgets/shell/shell_page.h"

#include <QCoro/QCoroTask>
#include <QPointer>

#include <optional>

class LumaverilLabel;
class LumaverilSpinner;
class LumaverilStatusPill;
class QScrollArea;
class QVBoxLayout;

namespace core {
struct WorkstationPluginManagerState;
}

namespace platform {
class ProviderContainer;
class ProviderListener;
}  // namespace platform

class WorkstationPluginCenterScreen : public ShellPage {
  Q_OBJECT

 public:
  explicit WorkstationPluginCenterScreen(QWidget* parent = nullptr);
  explicit WorkstationPluginCenterScreen(platform::ProviderContainer& container, QWidget* parent = nullptr);

  // Asks whether to run the action on an executable package: true only for "确认…".
  static QCoro::Task<bool> _confirmExecutablePackageAction(QWidget* context, core::WorkstationPluginManifest manifest,
                                                           QString actionLabel);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void render(const core::WorkstationPluginManagerState& state);
  // Scrolls the list made anew back to `value`.
  void restoreScroll(int value);
  void updateMargins();

  platform::ProviderContainer& container_;
  platform::ProviderListener* listener_ = nullptr;
  QVBoxLayout* root_ = nullptr;
  QWidget* back_ = nullptr;
  LumaverilStatusPill* count_ = nullptr;
  LumaverilSpinner* topSpinner_ = nullptr;
  LumaverilLabel* headerError_ = nullptr;
  LumaverilLabel* registryProblem_ = nullptr;  // members of the registry left out, and where
  QScrollArea* scroll_ = nullptr;
  QWidget* centredSpinner_ = nullptr;
};
