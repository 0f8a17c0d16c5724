#pragma once

// The strip the shell lays over the top of every page while an arm is connected: the active arm's
// last refused command, a stop-and-disable of it that went unconfirmed and waits for its
// confirmation, its joints
// without feedback and a fault that is still latched. For a
// latched fault it offers the fault details, a copy of them for a support report, and the
// clear-fault request ("recover_fault") with its confirmation handshake: the request is confirmed
// only by an operational status of the same arm without fault bits, within 5 s.

#include "core/models/arm_connection.h"
#include "core/models/arm_session_status.h"
#include "core/services/arm_command/arm_command_result.h"
#include "core/theme/lumaveril_theme_tokens.h"
#include "platform/async/durations.h"
#include "platform/async/timer.h"
#include "platform/providers/provider_listener.h"
#include "platform/text/json.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

class LumaverilLabel;

namespace platform {
class ProviderContainer;
}

// How long a clear-fault request waits for the device's confirmation.
inline constexpr platform::NamedDuration kFaultRecoveryConfirmTimeout{"fault_recovery.confirm",
                                                                      std::chrono::milliseconds(5000)};
// The owner tag of the clear-fault request.
extern const QString kFaultRecoveryOwner;  // "tessel_gui:fault_recovery"

// A small labelled value: label (muted, 11.5) above the value in figures (12.5, one line, cut
// with an ellipsis) on a neutral inset box.
class SummaryMetricTile : public QWidget {
  Q_OBJECT

 public:
  SummaryMetricTile(const QString& label, const QString& value, QWidget* parent = nullptr);
  QString label() const { return label_; }
  QString value() const { return value_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString label_;
  QString value_;
};

// "0x001A (26)"; "-- (0)" without flags.
QString formatFaultFlagsTile(std::optional<std::int64_t> flags);

// The fault details for a support report, in this order: "serial", "controller",
// "firmware_version", "current_runtime_id" (none without a connection), "current_reason",
// "current_fault_flags", "current_stop_state", "first_fault", "controller_diagnostics".
platform::ordered_json armFaultDetails(const std::optional<core::ArmConnection>& connection,
                                       const core::ArmSessionStatus& status);

// The panel of the active arm (`_ArmFeedbackPanel`); made by the banner while an arm connection
// is active. Its state (whether a clear-fault request runs, the last notice) lives as long as it.
class ArmFeedbackPanel : public QWidget {
  Q_OBJECT

 public:
  explicit ArmFeedbackPanel(platform::ProviderContainer& container, QWidget* parent = nullptr);
  ~ArmFeedbackPanel() override;

  bool isRecovering() const { return recovering_; }
  std::optional<QString> notice() const { return notice_; }
  // Whether the panel shows anything (a command error, missing feedback, a fault or a notice).
  bool hasContent() const { return content_ != nullptr; }
  // The tone of the banner shown: danger while faulted, else warning.
  std::optional<LumaverilTone> shownTone() const;
  // How many times the panel has worked out what to show (for tests of the work per state frame).
  int buildPasses() const { return buildPasses_; }
  // How many statuses were checked against what is shown by reading every input again (tests).
  int viewChecks() const { return viewChecks_; }

  // The clear-fault request; nothing while one runs or without a coordinator.
  QCoro::Task<void> recover();
  // Ends a clear-fault request without a notice (the panel is going away).
  void stopRecovery();
  // Closes the message shown (a refused command, a notice) until another one comes; a fault or
  // missing feedback cannot be closed.
  void dismiss();
  QCoro::Task<void> copyFaultDetails(core::ArmSessionStatus status);
  QCoro::Task<void> showFaultDetails(core::ArmSessionStatus status);

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 signals:
  void contentChanged();

 private:
  struct Inputs;
  struct View;
  struct RecoveryTarget {
    core::ArmSlot slot;
    QString serial;
    QString armId;
  };
  View viewFor(const Inputs& inputs) const;
  Inputs readInputs() const;
  void markNeedsBuild();
  void build();
  void statusArrived(const std::optional<core::ArmSessionStatus>& status);
  bool isRecoveryTarget(const std::optional<core::ArmConnection>& connection) const;
  void endRecovery(const QString& notice);

  platform::ProviderContainer& container_;
  bool recovering_ = false;
  std::optional<QString> notice_;
  std::optional<RecoveryTarget> target_;
  // The command failure the operator closed.
  std::optional<QString> dismissedError_;
  std::uint64_t request_ = 0;
  // The wait for the confirmation, on the application clock.
  platform::Timer timer_;
  QWidget* content_ = nullptr;
  std::unique_ptr<View> shown_;
  // The status the shown view was worked out from (or found to show alike).
  std::optional<core::ArmSessionStatus> shownStatus_;
  bool buildScheduled_ = false;
  int buildPasses_ = 0;
  int viewChecks_ = 0;
  // Every state frame's status while a recovery waits for its confirmation.
  platform::ProviderListener recoveryStatusWatch_{this};
  // Last: destroyed first, so no callback reaches the panel once its members start to go.
  platform::ProviderListener providers_{this};
};

// `ArmCommandFeedbackBanner`: nothing without an active arm connection, else the panel.
class ArmCommandFeedbackBanner : public QWidget {
  Q_OBJECT

 public:
  explicit ArmCommandFeedbackBanner(platform::ProviderContainer& container, QWidget* parent = nullptr);

  ArmFeedbackPanel* panel() const { return panel_; }
  // Whether something is shown.
  bool hasContent() const { return panel_ && panel_->hasContent(); }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 signals:
  // The shown content (and so the banner's height) changed.
  void contentChanged();

 private:
  void sync(bool connected);

  platform::ProviderContainer& container_;
  QPointer<ArmFeedbackPanel> panel_;
  // Last: destroyed first.
  platform::ProviderListener providers_{this};
};
