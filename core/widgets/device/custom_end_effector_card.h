#pragma once

// The control card of a custom end effector driven by one motor ("DM4310" or "DM4340") in MIT
// mode: drive it in position (a fraction of the configured stroke), velocity or torque mode,
// stop and disable it, set its present position as zero; shows the motor's feedback and the
// outcome of the controller's end-effector operation.
//
// The card never talks to the controller: it hands its commands to the host's callbacks
// (customEndEffectorCallbacks binds them to the arm's coordinator). At most one command is in
// flight; a stop first lets the pending command settle. Failures end as the card's error text.
// When the card is deleted after a command was sent and no stop confirmed, it starts the stop
// detached on copies of its state (the coordinator outlives the card).

#include "core/models/device_config.h"
#include "core/models/motor_state.h"
#include "core/services/maintenance/custom_end_effector_commands.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "platform/text/json_fwd.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace platform {
class ProviderContainer;
}

class LumaverilDialogButton;
class LumaverilLabel;
class LumaverilParagraph;
class LumaverilSlider;
class LumaverilStatusPill;
class QComboBox;
class QLineEdit;

struct CustomEndEffectorCardInputs {
  core::CustomEndEffectorConfig config;
  QString motorModel;                                      // "DM4340", else the DM4310 limits apply
  std::optional<core::MotorState> motorState;              // none when not available
  bool operational = false;                                // commands may be sent now
  std::optional<platform::ordered_json> endEffectorOperation;  // the controller's latest report
  core::CustomEndEffectorCallbacks callbacks;
};

class CustomEndEffectorCard : public LumaverilGlassSurface {
  Q_OBJECT

 public:
  using Inputs = CustomEndEffectorCardInputs;

  // `key` names this card's state: a host gives a new card (fresh state) for a new key.
  CustomEndEffectorCard(Inputs inputs, QString key, QWidget* parent = nullptr);
  ~CustomEndEffectorCard() override;

  const QString& key() const { return key_; }
  // New inputs (the card's own state stays).
  void setInputs(Inputs inputs);

  // Target limits of a motor model: velocity in rad/s, torque in N·m.
  static double velocityLimit(const QString& motorModel);
  static double torqueLimit(const QString& motorModel);
  // Whether the reported operation is the one of the last accepted command.
  static bool operationMatches(const platform::ordered_json& operation, const platform::ordered_json& lastResult);

  // What the card shows (for the host and tests).
  QString statusText() const;
  QString errorText() const;
  QString abortText() const;
  bool isActive() const;

 private:
  struct State;
  void refresh();
  void apply();
  void zero();
  static QCoro::Task<void> runSend(std::shared_ptr<State> state, platform::ordered_json command, QString mode);
  // Stop as the stop button, zero calibration and disposal run it; true when confirmed.
  static QCoro::Task<bool> runStop(std::shared_ptr<State> state);
  static QCoro::Task<void> runZero(std::shared_ptr<State> state);
  void onModeChosen(int index);

  QString key_;
  std::shared_ptr<State> state_;
  LumaverilStatusPill* status_ = nullptr;
  LumaverilLabel* header_ = nullptr;
  LumaverilParagraph* abort_ = nullptr;
  QComboBox* mode_ = nullptr;
  QWidget* positionRow_ = nullptr;
  LumaverilLabel* positionLabel_ = nullptr;
  LumaverilSlider* slider_ = nullptr;
  QWidget* targetRow_ = nullptr;
  LumaverilLabel* targetLabel_ = nullptr;
  QLineEdit* target_ = nullptr;
  LumaverilDialogButton* apply_ = nullptr;
  LumaverilDialogButton* stop_ = nullptr;
  LumaverilDialogButton* zero_ = nullptr;
  LumaverilLabel* zeroSuccess_ = nullptr;
  QWidget* feedback_ = nullptr;
  LumaverilLabel* position_ = nullptr;
  LumaverilLabel* velocity_ = nullptr;
  LumaverilLabel* torque_ = nullptr;
  LumaverilParagraph* error_ = nullptr;
};

// The card's inputs and key for the active arm as a host page gives them: the stored custom
// configuration of the arm's DeviceConfig; "DM4340" for custom4340, else "DM4310"; the active
// end-effector state while operational; operational = not `sendingPaused` and the active arm
// operational; the "end_effector_operation" of the coordinator's latest state; the callbacks of
// the active arm's coordinator; the key "custom-eef-" + serial + "-" + runtime id. None when the
// active arm has no custom end effector or no connection.
struct CustomEndEffectorCardBinding {
  CustomEndEffectorCardInputs inputs;
  QString key;
};
std::optional<CustomEndEffectorCardBinding> customEndEffectorCardForActiveArm(platform::ProviderContainer& container,
                                                                              bool sendingPaused);
