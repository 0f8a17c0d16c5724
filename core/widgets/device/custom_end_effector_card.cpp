/*
 * Drives a one-motor end effector from a card whose buttons start asynchronous commands through
 * the host's callbacks. The mutable data sits in a State shared by the card and its coroutines, so
 * a command or stop can finish after the card is gone. runSend, runStop and runZero change that
 * State and then ask it to refresh, which redraws the card only while it still exists. The pending
 * result keeps the order: a stop waits for the send in flight to settle before it calls the host.
 * The last function gathers a card's inputs and key for the active arm.
 */
#include "core/widgets/device/custom_end_effector_card.h"

#include "core/providers/arm_state_providers.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/arm_command/arm_command_result.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_combo_box.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_number_field.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_slider.h"
#include "core/widgets/lumaveril/lumaveril_status_pill.h"
#include "platform/async/detach.h"
#include "platform/async/shared_result.h"
#include "platform/providers/providers.h"
#include "platform/text/json.h"
#include "platform/text/numbers.h"
#include "platform/text/text_form.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

#include <cmath>
#include <utility>

using platform::ordered_json;

namespace {

// These strings are also the item data of the mode box, where refresh looks up the current mode,
// so both uses must stay the same.
const QString kPosition = QStringLiteral("position");
const QString kVelocity = QStringLiteral("velocity");
const QString kTorque = QStringLiteral("torque");
// The slider holds whole numbers, so one step is 0.1 % of the stroke and the value 500 stands for
// the fraction 0.5.
constexpr int kSliderSteps = 1000;

// The text after a prefix: an arm command's own sentence, else the error's text form.
QString failureText(std::exception_ptr error) {
  // Rethrowing is how a stored exception gets its type back; the command exception has to be
  // caught before the catch-all.
  try {
    std::rethrow_exception(error);
  } catch (const core::ArmCommandException& command) {
    return core::describeArmCommandException(command);
  } catch (...) {
    return platform::errorText(std::current_exception());
  }
}

// A member's value, none when absent or null.
const ordered_json* present(const ordered_json& object, const char* key) {
  // A value that is not an object has no members, so nested lookups can pass in whatever they
  // found.
  if (!object.is_object()) return nullptr;
  const ordered_json* value = platform::findKey(object, key);
  return value != nullptr && !value->is_null() ? value : nullptr;
}

// Two absent or null members do not count as equal: a match needs a real value on both sides.
bool sameMember(const ordered_json& a, const ordered_json& b, const char* key) {
  const ordered_json* left = present(a, key);
  const ordered_json* right = present(b, key);
  return left != nullptr && right != nullptr && platform::jsonEquals(*left, *right);
}

// A missing state, or one that is not a string, becomes an empty text, which equals none of the
// states the card compares with.
QString stateOf(const ordered_json& operation) {
  const ordered_json* state = present(operation, "state");
  return state != nullptr && state->is_string() ? QString::fromStdString(state->get<std::string>()) : QString();
}

}  // namespace

// Each running coroutine holds its own shared pointer to this, so it never has to reach its data
// through the card.
struct CustomEndEffectorCard::State {
  Inputs inputs;
  QString mode = kPosition;
  double strokeFraction = 0.5;
  QString targetText = QStringLiteral("0");
  // Completes when the command being sent has settled (accepted or failed).
  std::shared_ptr<platform::SharedResult<void>> pending;
  // The reply to the last send that succeeded. A failed send leaves it as it was; a confirmed stop
  // clears it.
  std::optional<ordered_json> lastResult;
  // True from the moment a send starts, not from its acceptance, and cleared only by a confirmed
  // stop. After a failed send it therefore stays true and the destructor still sends a stop.
  bool active = false;
  // The card pointer is still set while the card's own destructor body runs; this flag keeps a
  // refresh started from there off the card.
  bool disposed = false;
  bool stopping = false;
  bool zeroing = false;
  bool zeroSucceeded = false;
  std::optional<QString> errorText;
  // The mode of the last accepted command. It can differ from the mode chosen in the box, which
  // takes effect only with the next apply.
  std::optional<QString> appliedMode;
  QPointer<CustomEndEffectorCard> card;

  bool shown() const { return card && !disposed; }
  void refresh() const {
    if (shown()) card->refresh();
  }
  // Apply and zero both need this, which keeps them from overlapping a send, a stop or a
  // calibration. The stop button does not ask for it.
  bool controlsFree() const { return !pending && !stopping && !zeroing; }
  // The reported operation is the last accepted command's.
  bool operationMatches() const {
    return inputs.endEffectorOperation && lastResult &&
           CustomEndEffectorCard::operationMatches(*inputs.endEffectorOperation, *lastResult);
  }
};

// The limit holds in both directions because apply compares it with the absolute target: on a
// DM4340, -3.7 passes and 3.8 is refused.
double CustomEndEffectorCard::velocityLimit(const QString& motorModel) {
  return motorModel == QLatin1String("DM4340") ? 3.769911 : 12.56637;
}

// The models rank the other way round here than for velocity: the DM4340 has the higher torque
// limit and the lower velocity limit.
double CustomEndEffectorCard::torqueLimit(const QString& motorModel) {
  return motorModel == QLatin1String("DM4340") ? 28.0 : 10.0;
}

// The runtime id and sequence are read inside "operation_id", the request id beside it. All three
// must be present and equal, so sequence 7 against 8 is no match even with the same request id.
bool CustomEndEffectorCard::operationMatches(const ordered_json& operation, const ordered_json& lastResult) {
  const ordered_json* mine = present(operation, "operation_id");
  const ordered_json* theirs = present(lastResult, "operation_id");
  if (mine == nullptr || theirs == nullptr || !mine->is_object() || !theirs->is_object()) return false;
  return sameMember(*mine, *theirs, "runtime_id") && sameMember(*mine, *theirs, "sequence") &&
         sameMember(operation, lastResult, "request_id");
}

CustomEndEffectorCard::CustomEndEffectorCard(Inputs inputs, QString key, QWidget* parent)
    : LumaverilGlassSurface(nullptr,
                            [] {
                              LumaverilGlassSurfaceOptions options;
                              options.tier = LumaverilSurfaceTier::cleanCard;
                              options.padding = QMargins(16, 14, 16, 14);
                              return options;
                            }(),
                            parent),
      key_(std::move(key)),
      state_(std::make_shared<State>()) {
  setObjectName(key_);
  state_->inputs = std::move(inputs);
  // The coroutines find the card through this guarded pointer, which turns null when the card is
  // destroyed.
  state_->card = this;

  auto* body = new QWidget();
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);

  // 1. Header and status.
  auto* headerRow = new QHBoxLayout();
  header_ = new LumaverilLabel(QString(), lumaverilFont(14, lumaverilEmphasisWeight()), LumaverilLabel::primary());
  header_->setObjectName(QStringLiteral("custom-eef.title"));
  headerRow->addWidget(header_, 1);
  status_ = new LumaverilStatusPill(QString(), LumaverilStatusPillOptions{LumaverilTone::neutral, true, false});
  status_->setObjectName(QStringLiteral("custom-eef.state"));
  headerRow->addWidget(status_);
  column->addLayout(headerRow);

  // 2. Abort line.
  abort_ = new LumaverilParagraph(QString(), lumaverilFont(12.5), [](const LumaverilThemeTokens& t) { return t.warning; },
                                  1.45);
  abort_->setObjectName(QStringLiteral("custom-eef.abort"));
  column->addWidget(abort_);

  // 3. Mode.
  mode_ = new LumaverilComboBox();
  mode_->setObjectName(QStringLiteral("custom-eef.mode"));
  mode_->addItem(QStringLiteral("位置"), kPosition);
  mode_->addItem(QStringLiteral("速度"), kVelocity);
  mode_->addItem(QStringLiteral("力矩"), kTorque);
  // The activated signal comes only from a user's choice. With currentIndexChanged, the
  // setCurrentIndex call in refresh would run onModeChosen too and reset the target.
  connect(mode_, &QComboBox::activated, this, &CustomEndEffectorCard::onModeChosen);
  column->addWidget(mode_);

  // 4. Target: stroke slider or number field.
  positionRow_ = new QWidget();
  auto* positionColumn = new QVBoxLayout(positionRow_);
  positionColumn->setContentsMargins(0, 0, 0, 0);
  positionColumn->setSpacing(4);
  positionLabel_ = new LumaverilLabel(QString(), lumaverilMonoStyle(QColor(), 12.5).font, LumaverilLabel::secondary());
  positionLabel_->setObjectName(QStringLiteral("custom-eef.position.label"));
  positionColumn->addWidget(positionLabel_);
  slider_ = new LumaverilSlider();
  slider_->setObjectName(QStringLiteral("custom-eef.position"));
  slider_->setRange(0, kSliderSteps);
  // This signal also fires on setValue from code, which is why refresh blocks it there. A value of
  // 250 is stored as the fraction 0.25.
  connect(slider_, &QSlider::valueChanged, this, [this](int value) {
    state_->strokeFraction = static_cast<double>(value) / kSliderSteps;
    refresh();
  });
  positionColumn->addWidget(slider_);
  column->addWidget(positionRow_);

  targetRow_ = new QWidget();
  auto* targetColumn = new QVBoxLayout(targetRow_);
  targetColumn->setContentsMargins(0, 0, 0, 0);
  targetColumn->setSpacing(4);
  targetLabel_ = new LumaverilLabel(QString(), lumaverilFont(12.5), LumaverilLabel::secondary());
  targetLabel_->setObjectName(QStringLiteral("custom-eef.target.label"));
  targetColumn->addWidget(targetLabel_);
  // Named by the caption above it, which follows the mode.
  target_ = new LumaverilNumberField(QString());
  target_->setObjectName(QStringLiteral("custom-eef.target"));
  target_->setFont(lumaverilMonoStyle(QColor(), 13).font);
  // The text is kept as typed and parsed only in apply, so half-typed input such as "-" raises no
  // error.
  connect(target_, &QLineEdit::textEdited, this, [this](const QString& text) { state_->targetText = text; });
  targetColumn->addWidget(target_);
  column->addWidget(targetRow_);

  // 5. Buttons.
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  LumaverilDialogButton::PrimaryOptions applyOptions;
  applyOptions.key = QStringLiteral("custom-eef.apply");
  // The buttons start without handlers; refresh attaches and removes them as the state changes.
  apply_ = LumaverilDialogButton::primary(QStringLiteral("使能并执行"), {}, applyOptions);
  LumaverilDialogButton::IconOptions stopOptions;
  stopOptions.key = QStringLiteral("custom-eef.stop");
  stop_ = LumaverilDialogButton::outlined(QStringLiteral("停止并失能"), {}, stopOptions);
  LumaverilDialogButton::IconOptions zeroOptions;
  zeroOptions.key = QStringLiteral("custom-eef.zero");
  zero_ = LumaverilDialogButton::outlined(QStringLiteral("零位校准"), {}, zeroOptions);
  zero_->setToolTip(QStringLiteral("将当前位置设为零位"));
  buttons->addWidget(apply_);
  buttons->addWidget(stop_);
  buttons->addWidget(zero_);
  buttons->addStretch(1);
  column->addLayout(buttons);

  // 6. Zero calibration success.
  zeroSuccess_ = new LumaverilLabel(QStringLiteral("零位校准成功，末端已失能"), lumaverilFont(12.5),
                                    [](const LumaverilThemeTokens& t) { return t.success; });
  zeroSuccess_->setObjectName(QStringLiteral("custom-eef.zero-success"));
  column->addWidget(zeroSuccess_);

  // 7. Feedback.
  feedback_ = new QWidget();
  auto* feedbackColumn = new QVBoxLayout(feedback_);
  feedbackColumn->setContentsMargins(0, 0, 0, 0);
  feedbackColumn->setSpacing(2);
  const QFont figures = lumaverilMonoStyle(QColor(), 12.5).font;
  position_ = new LumaverilLabel(QString(), figures, LumaverilLabel::secondary());
  position_->setObjectName(QStringLiteral("custom-eef.feedback.position"));
  velocity_ = new LumaverilLabel(QString(), figures, LumaverilLabel::secondary());
  velocity_->setObjectName(QStringLiteral("custom-eef.feedback.velocity"));
  torque_ = new LumaverilLabel(QString(), figures, LumaverilLabel::secondary());
  torque_->setObjectName(QStringLiteral("custom-eef.feedback.torque"));
  feedbackColumn->addWidget(position_);
  feedbackColumn->addWidget(velocity_);
  feedbackColumn->addWidget(torque_);
  column->addWidget(feedback_);

  // 8. Error.
  error_ = new LumaverilParagraph(QString(), lumaverilFont(12.5), [](const LumaverilThemeTokens& t) { return t.danger; },
                                  1.45);
  error_->setObjectName(QStringLiteral("custom-eef.error"));
  column->addWidget(error_);
  column->addStretch(1);  // extra height stays below the content

  setChild(body);
  // Must come last, since it touches the widgets made above. It also moves the slider from 0 to
  // 500 to match the default fraction of 0.5.
  refresh();
}

CustomEndEffectorCard::~CustomEndEffectorCard() {
  const std::shared_ptr<State> state = state_;
  // Set before the stop starts, because runStop runs at once up to its first wait and asks for a
  // refresh on the way. A stop already under way keeps its own State and goes on alone.
  state->disposed = true;
  // A command may still be in force on the end effector: stop it; nobody waits for the result.
  if (state->active && !state->stopping) platform::detach(runStop(state), QStringLiteral("custom end effector stop"));
}

void CustomEndEffectorCard::setInputs(Inputs inputs) {
  // The old inputs are replaced as a whole: new ones without a motor state hide the feedback
  // rather than keep the last figures.
  state_->inputs = std::move(inputs);
  refresh();
}

bool CustomEndEffectorCard::isActive() const { return state_->active; }

QString CustomEndEffectorCard::errorText() const { return state_->errorText.value_or(QString()); }

QString CustomEndEffectorCard::statusText() const {
  const State& s = *state_;
  // Calibration is tested before stopping because runZero runs a stop with both flags set. Both
  // come before the feedback test, so they show without a motor state as well.
  if (s.zeroing) return QStringLiteral("零位校准中");
  if (s.stopping) return QStringLiteral("停止中");
  if (!s.inputs.motorState) return QStringLiteral("反馈不可用");
  if (s.inputs.motorState->enable) {
    // Only a position command can be reported as held; an enabled motor in velocity or torque mode
    // stays "执行中". The match also guarantees that the operation read after it exists.
    const bool held = s.appliedMode == kPosition && s.operationMatches() &&
                      stateOf(*s.inputs.endEffectorOperation) == QLatin1String("SUCCEEDED");
    return held ? QStringLiteral("位置到位，保持中") : QStringLiteral("执行中");
  }
  return QStringLiteral("已失能");
}

QString CustomEndEffectorCard::abortText() const {
  const State& s = *state_;
  // A report that does not belong to the last accepted command says nothing about this card's
  // target and is ignored.
  if (!s.operationMatches()) return QString();
  const ordered_json& operation = *s.inputs.endEffectorOperation;
  const QString state = stateOf(operation);
  if (state != QLatin1String("FAILED") && state != QLatin1String("INTERRUPTED")) return QString();
  // The reason is looked for in the operation first and then in its "result". With neither, the
  // state itself is shown, as in "执行中止：INTERRUPTED".
  const ordered_json* reason = present(operation, "reason");
  if (reason == nullptr) {
    if (const ordered_json* result = present(operation, "result")) reason = present(*result, "reason");
  }
  if (reason != nullptr && reason->is_string() && reason->get<std::string>() == "custom_end_effector_limit") {
    return QStringLiteral("执行中止：达到行程或速度限制，请调整目标后重试");
  }
  return QStringLiteral("执行中止：") + (reason != nullptr ? platform::textForm(*reason) : state);
}

void CustomEndEffectorCard::onModeChosen(int index) {
  state_->mode = mode_->itemData(index).toString();
  // The number field serves two units, so a typed 8 rad/s must not carry over as 8 N·m. The stroke
  // fraction is kept, and nothing is sent until apply.
  state_->targetText = QStringLiteral("0");
  state_->errorText.reset();
  refresh();
}

void CustomEndEffectorCard::apply() {
  State& s = *state_;
  // The handler is attached only while this holds, but the state is checked again at the moment of
  // the press.
  if (!s.inputs.operational || !s.controlsFree()) return;
  s.zeroSucceeded = false;
  ordered_json command;
  if (s.mode == kPosition) {
    // No range check is needed here, because the slider keeps the fraction between 0 and 1.
    command = ordered_json{{"type", "set_gripper"}, {"target_pos", s.inputs.config.positionForPercent(s.strokeFraction)}};
  } else {
    const bool velocity = s.mode == kVelocity;
    const double limit = velocity ? velocityLimit(s.inputs.motorModel) : torqueLimit(s.inputs.motorModel);
    const std::optional<double> target = platform::tryParseDouble(s.targetText.trimmed());
    // The finite test is needed for NaN, which would pass the comparison with the limit. With a
    // torque limit of 10, "-10" is accepted, while "10.5", an empty field and "abc" are refused.
    if (!target || !std::isfinite(*target) || std::abs(*target) > limit) {
      s.errorText = QStringLiteral("请输入有效目标，范围 ±") + platform::toFixed(limit, velocity ? 2 : 1);
      refresh();
      // Nothing has been marked as sent yet, so a command already in force stays as it is.
      return;
    }
    command = velocity ? ordered_json{{"type", "set_screwdriver"}, {"target_vel", *target}, {"enable", true}}
                       : ordered_json{{"type", "set_gripper_torque"}, {"target_tau", *target}, {"enable", true}};
  }
  s.active = true;
  s.errorText.reset();
  // Must exist before runSend starts, since that takes it from the State at once. From here until
  // the send settles, apply, zero and the target fields are locked.
  s.pending = std::make_shared<platform::SharedResult<void>>();
  refresh();
  platform::detach(runSend(state_, std::move(command), s.mode), QStringLiteral("custom end effector command"));
}

// The arguments are taken by value because the coroutine outlives the call in apply, and possibly
// the card.
QCoro::Task<void> CustomEndEffectorCard::runSend(std::shared_ptr<State> state, ordered_json command, QString mode) {
  const std::shared_ptr<platform::SharedResult<void>> pending = state->pending;
  try {
    // Turns an absent callback into a command exception, so it is shown through the same text path
    // as a refused command.
    if (!state->inputs.callbacks.send) throw core::ArmCommandException(QStringLiteral("coordinator_disposed"));
    const ordered_json reply = co_await state->inputs.callbacks.send(std::move(command));
    // Reached only with a reply. From now on the controller's reports are matched against this
    // command instead of the one before.
    state->lastResult = reply;
    state->appliedMode = mode;
  } catch (...) {
    // A failure does not prove that the command had no effect, so the active flag is left set.
    state->errorText = QStringLiteral("执行未确认：") + failureText(std::current_exception());
  }
  // Cleared before completing, so a stop woken by the completion finds no send pending. The
  // comparison keeps it from clearing a result that is not its own.
  if (state->pending == pending) state->pending.reset();
  // Runs after success and failure alike; without it a waiting stop would never go on.
  pending->complete();
  state->refresh();
}

QCoro::Task<bool> CustomEndEffectorCard::runStop(std::shared_ptr<State> state) {
  // A second caller gets false at once instead of waiting for the stop under way, so false means
  // only that this call confirmed nothing.
  if (state->stopping) co_return false;
  // Set before the wait below, so no new command can be started between the pending send and the
  // stop.
  state->stopping = true;
  state->errorText.reset();
  state->refresh();
  // The local pointer keeps the result alive while runSend drops the one in the State.
  if (const std::shared_ptr<platform::SharedResult<void>> pending = state->pending) {
    co_await pending->wait();  // never fails: the send settles it either way
  }
  try {
    // A copy: the inputs may change while the stop runs.
    const std::function<QCoro::Task<void>()> stop = state->inputs.callbacks.stop;
    if (!stop) throw core::ArmCommandException(QStringLiteral("coordinator_disposed"));
    co_await stop();
  } catch (...) {
    state->errorText = QStringLiteral("停止尚未确认：") + failureText(std::current_exception());
    // Frees the stop button for another try. The active flag stays true, so deleting the card also
    // tries again.
    state->stopping = false;
    state->refresh();
    co_return false;
  }
  // Clearing the last reply turns the apply button back to "使能并执行" and makes older operation
  // reports stop matching, which removes an abort line.
  state->active = false;
  state->appliedMode.reset();
  state->lastResult.reset();
  state->stopping = false;
  state->refresh();
  co_return true;
}

void CustomEndEffectorCard::zero() {
  const State& s = *state_;
  if (!s.inputs.operational || !s.controlsFree()) return;
  platform::detach(runZero(state_), QStringLiteral("custom end effector zero"));
}

QCoro::Task<void> CustomEndEffectorCard::runZero(std::shared_ptr<State> state) {
  // Stays set across the stop and the zero call, so the controls do not become free in the gap
  // between them.
  state->zeroing = true;
  state->zeroSucceeded = false;
  state->errorText.reset();
  // The zero callback the card has now.
  const std::function<QCoro::Task<void>()> zero = state->inputs.callbacks.zero;
  state->refresh();
  const bool stopped = co_await runStop(state);
  // Calibration needs a confirmed stop and a card still on screen. If the stop failed, its error
  // text stays and no zero command is sent.
  if (stopped && state->shown()) {
    try {
      if (!zero) throw core::ArmCommandException(QStringLiteral("coordinator_disposed"));
      co_await zero();
      // Checked again because the card may have been deleted while the zero call ran.
      if (state->shown()) {
        state->targetText = QStringLiteral("0");
        state->zeroSucceeded = true;
      }
    } catch (...) {
      state->errorText = QStringLiteral("零位校准未确认：") + failureText(std::current_exception());
    }
  }
  // Every path ends here, including a failed stop; otherwise the controls would stay locked.
  state->zeroing = false;
  state->refresh();
}

// Redraws everything from the State and the inputs and changes neither, so it can be called after
// any change and more than once.
void CustomEndEffectorCard::refresh() {
  const State& s = *state_;
  header_->setText(QStringLiteral("自定义末端 · ") + s.inputs.motorModel + QStringLiteral(" · MIT · 0x07"));

  const QString status = statusText();
  status_->setLabel(status);
  // The tone is chosen by comparing the shown text, so a wording changed in statusText must be
  // changed here too or the pill falls back to neutral.
  status_->setTone(s.zeroing || s.stopping                  ? LumaverilTone::warning
                   : status == QLatin1String("位置到位，保持中") ? LumaverilTone::success
                   : status == QLatin1String("执行中")          ? LumaverilTone::info
                                                                : LumaverilTone::neutral);
  const QString aborted = abortText();
  abort_->setText(aborted);
  abort_->setVisible(!aborted.isEmpty());

  const bool free = s.controlsFree();
  const int modeIndex = mode_->findData(s.mode);
  if (mode_->currentIndex() != modeIndex) mode_->setCurrentIndex(modeIndex);
  mode_->setEnabled(free);

  const bool position = s.mode == kPosition;
  positionRow_->setVisible(position);
  targetRow_->setVisible(!position);
  positionLabel_->setText(QStringLiteral("目标行程 ") + platform::toFixed(s.strokeFraction * 100.0, 0) +
                          QStringLiteral("%"));
  // A fraction such as 0.29 is not exact in binary. Rounding brings back the step it came from,
  // where cutting off could land one step lower.
  const int sliderValue = static_cast<int>(std::lround(s.strokeFraction * kSliderSteps));
  if (slider_->value() != sliderValue) {
    // Without the blocker, setValue would run the slider's handler, which writes the fraction and
    // calls refresh again from inside this one.
    const QSignalBlocker quiet(slider_);
    slider_->setValue(sliderValue);
  }
  slider_->setEnabled(free);
  targetLabel_->setText(s.mode == kVelocity ? QStringLiteral("目标速度（rad/s）") : QStringLiteral("目标力矩（N·m）"));
  target_->setAccessibleName(targetLabel_->text());
  // The comparison leaves the field alone while the user types; setText would move the cursor to
  // the end.
  if (target_->text() != s.targetText) target_->setText(s.targetText);
  target_->setEnabled(free);

  const bool canCommand = free && s.inputs.operational;
  apply_->setText(s.lastResult ? QStringLiteral("更新目标") : QStringLiteral("使能并执行"));
  apply_->setOnPressed(canCommand ? std::function<void()>([this] { apply(); }) : std::function<void()>());
  // Offered whenever no stop is running, even with a send pending, during calibration or when the
  // arm is not operational.
  stop_->setOnPressed(!s.stopping ? std::function<void()>([this] {
    platform::detach(runStop(state_), QStringLiteral("custom end effector stop"));
  })
                                  : std::function<void()>());
  zero_->setOnPressed(canCommand ? std::function<void()>([this] { zero(); }) : std::function<void()>());

  zeroSuccess_->setVisible(s.zeroSucceeded);

  feedback_->setVisible(s.inputs.motorState.has_value());
  if (s.inputs.motorState) {
    position_->setText(QStringLiteral("实际位置 ") + platform::toFixed(s.inputs.motorState->position, 3) +
                       QStringLiteral(" rad"));
    velocity_->setText(QStringLiteral("实际速度 ") + platform::toFixed(s.inputs.motorState->velocity, 3) +
                       QStringLiteral(" rad/s"));
    torque_->setText(QStringLiteral("实际力矩 ") + platform::toFixed(s.inputs.motorState->torque, 3) +
                     QStringLiteral(" N·m"));
  }
  error_->setText(errorText());
  error_->setVisible(s.errorText.has_value());
}

std::optional<CustomEndEffectorCardBinding> customEndEffectorCardForActiveArm(platform::ProviderContainer& container,
                                                                              bool sendingPaused) {
  const std::optional<core::ArmConnection> connection = container.read(core::activeArmConnectionProvider);
  if (!connection) return std::nullopt;
  const core::DeviceConfig config =
      container.notifier(core::robotDeviceConfigsProvider)->configForSerial(connection->serial);
  if (config.endEffectorType != core::EndEffectorType::custom4310 &&
      config.endEffectorType != core::EndEffectorType::custom4340) {
    return std::nullopt;
  }
  CustomEndEffectorCardBinding binding;
  CustomEndEffectorCardInputs& inputs = binding.inputs;
  inputs.config = config.customEndEffector;
  inputs.motorModel = config.endEffectorType == core::EndEffectorType::custom4340 ? QStringLiteral("DM4340")
                                                                                  : QStringLiteral("DM4310");
  const bool armOperational = container.read(core::activeArmOperationalProvider);
  inputs.operational = !sendingPaused && armOperational;
  // Depends on the arm alone: with sending paused the card takes no commands but still shows the
  // motor's feedback.
  if (armOperational) inputs.motorState = container.read(core::activeEndEffectorStateProvider);
  const core::ArmCommandCoordinatorPtr coordinator = container.read(core::activeArmCommandCoordinatorProvider);
  // Without a coordinator the callbacks stay empty, and a stop then ends as the
  // "coordinator_disposed" error on the card.
  if (coordinator) {
    inputs.endEffectorOperation = core::endEffectorOperationOf(coordinator->lastStateFrame());
    inputs.callbacks = core::customEndEffectorCallbacks(coordinator);
  }
  // With the runtime id in the key, a new runtime on the same serial gives a new key, so the host
  // starts a card with fresh state.
  binding.key = QStringLiteral("custom-eef-") + connection->serial + QLatin1Char('-') + connection->runtimeId;
  return binding;
}
