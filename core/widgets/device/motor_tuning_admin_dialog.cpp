/*
 * Runs the administrator's motor tuning dialog: it reads a tuning document from the controller,
 * shows it for editing, saves it and can record the arm's initial pose. One shared state object
 * links the steps. Edits and progress flags are written to it, and rebuild then hands fresh inputs
 * to the section. Saving and recording are detached coroutines that may outlive the dialog, so
 * they hold the state themselves and test dialogOpen() after waiting, before they touch the
 * section or route.
 */
#include "core/widgets/device/motor_tuning_admin_dialog.h"

#include "core/providers/arm_state_providers.h"
#include "core/services/maintenance/initial_pose_positions.h"
#include "core/services/maintenance/initial_pose_service.h"
#include "core/services/maintenance/motor_tuning_service.h"
#include "core/services/operator_error_text.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_feedback.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_status_pill.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "core/widgets/device/motor_tuning_admin_section.h"
#include "core/theme/lumaveril_theme.h"
#include "platform/async/detach.h"
#include "platform/text/text_form.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <utility>

namespace {

// The dialog's state, from the successful read until the dialog closes.
struct TuningDialogState {
  explicit TuningDialogState(platform::ProviderReader reader) : reader(std::move(reader)) {}

  QString armModel;
  QString address;
  QString mountMode;
  QString serial;
  QString armSlot;
  platform::ProviderReader reader;
  // Empty when the caller has no positions; sectionInputs then offers no way to record a pose.
  std::optional<std::array<double, 6>> initialPositions;
  core::MotorTuningService tuning;
  core::InitialPoseService initialPose;
  core::MotorTuningDocument document;
  // Set while a save is under way. It stops a second save and is passed to the section;
  // initialPoseSaving does the same for recording.
  bool saving = false;
  bool initialPoseSaving = false;
  // QPointer becomes null when the widget is destroyed, which can happen during any wait in the
  // coroutines.
  QPointer<QWidget> page;
  // The toast host of the calling page, captured when the dialog opened.
  QPointer<LumaverilToastHost> messenger;
  // The open dialog: its section (alive as long as the dialog's layer, route included) and route.
  QPointer<MotorTuningAdminSection> section;
  LumaverilDialogRoute* route = nullptr;

  // The order matters: route is a plain pointer that does not clear itself, so the section, which
  // lives as long as the dialog's layer, is tested before route is followed.
  bool dialogOpen() const { return section && route != nullptr && !route->isClosed(); }
  bool pageShown() const { return page && page->isVisible(); }
  void toast(const QString& message, LumaverilTone tone) const {
    // A result that arrives after the page was hidden or destroyed is dropped without a message.
    if (!pageShown()) return;
    LumaverilShowToastOptions options;
    options.messenger = messenger;
    showLumaverilToast(page, message, tone, options);
  }
};

// Declared ahead because the calls form a ring: saveTuning calls rebuild, rebuild calls
// sectionInputs, and that creates the callback which starts saveTuning.
void rebuild(const std::shared_ptr<TuningDialogState>& state);

// The lead-in and the controller's failure in the operator's words (called in a catch block); the
// failure's own text goes to the log.
QString controllerFailure(const QString& leadIn) {
  return core::reportOperatorError(QStringLiteral("device"), leadIn, std::current_exception(),
                                   core::ErrorSubject::service(QStringLiteral("控制器")));
}

// The state is taken by value so that the coroutine's frame owns a share of it across each wait; a
// reference could dangle once the caller has returned.
QCoro::Task<void> saveTuning(std::shared_ptr<TuningDialogState> state) {
  if (!state->dialogOpen()) co_return;
  const std::optional<bool> confirmed = co_await showLumaverilConfirmDialog(
      state->section, QStringLiteral("确认保存"), QStringLiteral("保存后需要重启控制服务生效"), QStringLiteral("确认保存"),
      QStringLiteral("admin.save.cancel"), QStringLiteral("admin.save.confirm"));
  // Both an explicit no and an empty answer end here. The dialog and the flag are tested again
  // because the dialog may have closed, or another save begun, while the question was open.
  if (confirmed != true || !state->dialogOpen() || state->saving) co_return;
  // What the fields show must read as numbers and pass the rules before anything is sent.
  const QStringList messages = state->section->validationMessages();
  if (!messages.isEmpty()) {
    state->toast(messages.join(QLatin1Char('\n')), LumaverilTone::warning);
    co_return;
  }
  // Raised before the next wait, so another confirmed save stops at the test above.
  state->saving = true;
  rebuild(state);
  try {
    // Sends the document as it stands in the state, which onChanged keeps up to date with the
    // fields.
    const core::MotorTuningSaveResult result = co_await state->tuning.save(state->document, state->address, state->serial);
    if (state->dialogOpen()) state->route->close(true);
    state->toast(result.requiresRestart ? QStringLiteral("调参已保存，重启控制服务后生效") : QStringLiteral("调参已保存"),
                 LumaverilTone::success);
  } catch (...) {
    state->toast(controllerFailure(QStringLiteral("保存调参配置失败：")), LumaverilTone::danger);
  }
  // A dialog that is still open, as it can be after a failure, becomes usable again with its edits
  // kept, so the user can retry.
  if (state->dialogOpen()) {
    state->saving = false;
    rebuild(state);
  }
}

QCoro::Task<void> recordInitialPose(std::shared_ptr<TuningDialogState> state, std::array<double, 6> shown) {
  if (!state->dialogOpen()) co_return;
  const std::optional<bool> confirmed = co_await showLumaverilConfirmDialog(
      state->section, QStringLiteral("确认记录初始姿态"),
      QStringLiteral("将当前 J1-J6 反馈记录为当前 SN 的初始姿态覆盖，保存后需要重启控制服务或重新选择机械臂生效。"),
      QStringLiteral("确认记录"), QStringLiteral("admin.initial.cancel"), QStringLiteral("admin.initial.confirm"));
  // The same tests as for saving, made after the wait, with the recording's own flag.
  if (confirmed != true || !state->dialogOpen() || state->initialPoseSaving) co_return;
  state->initialPoseSaving = true;
  rebuild(state);
  // The live joint states now, else the positions shown since the dialog opened.
  std::optional<std::array<double, 6>> live;
  try {
    // Read after the confirmation, so the pose recorded is the one the arm reports then and not
    // the one from before the question.
    live = core::currentInitialPosePositions(state->reader(core::activeJointStatesProvider));
  } catch (...) {
    live.reset();  // the providers are gone with their scope: use what the box shows
  }
  // Live positions win; the displayed ones are used when the reading was empty or threw.
  const std::array<double, 6> positions = live.value_or(shown);
  try {
    const core::InitialPoseSaveResult result = co_await state->initialPose.saveCurrentPose(
        state->armModel, state->address, state->mountMode, std::vector<double>(positions.begin(), positions.end()),
        state->armSlot, state->serial);
    // Unlike a save, a successful recording leaves the dialog open, so the flag is cleared below
    // in either case.
    state->toast(result.requiresRestart ? QStringLiteral("初始姿态已记录，重启控制服务或重新选择机械臂后生效")
                                        : QStringLiteral("初始姿态已记录"),
                 LumaverilTone::success);
  } catch (...) {
    state->toast(controllerFailure(QStringLiteral("记录初始姿态失败：")), LumaverilTone::danger);
  }
  if (state->dialogOpen()) {
    state->initialPoseSaving = false;
    rebuild(state);
  }
}

MotorTuningAdminSectionInputs sectionInputs(const std::shared_ptr<TuningDialogState>& state) {
  MotorTuningAdminSectionInputs inputs;
  inputs.serial = state->serial;
  inputs.document = state->document;
  // The section stores these callbacks. A weak reference keeps them from prolonging the state's
  // life, and a call that comes after the state is gone does nothing.
  const std::weak_ptr<TuningDialogState> weak = state;
  inputs.onChanged = [weak](core::MotorTuningDocument document) {
    if (const auto s = weak.lock()) {
      s->document = std::move(document);
      rebuild(s);
    }
  };
  inputs.onSave = [weak] {
    // A button's callback cannot wait for a coroutine, so the task is detached; it receives a
    // strong reference of its own.
    if (const auto s = weak.lock()) platform::detach(saveTuning(s), QStringLiteral("motor tuning save"));
  };
  inputs.saving = state->saving;
  inputs.initialPositions = state->initialPositions;
  // Without positions the callback stays unset, so there is nothing to call for recording.
  if (state->initialPositions) {
    inputs.onRecordInitialPose = [weak](std::array<double, 6> shown) {
      if (const auto s = weak.lock()) platform::detach(recordInitialPose(s, shown), QStringLiteral("initial pose record"));
    };
  }
  inputs.initialPoseSaving = state->initialPoseSaving;
  return inputs;
}

void rebuild(const std::shared_ptr<TuningDialogState>& state) {
  // Does nothing before the section exists or after it has been destroyed.
  if (state->section) state->section->setInputs(sectionInputs(state));
}

}  // namespace

// Fetches first and opens the dialog only on success; the returned task ends when the dialog has
// closed. The strings are taken by value because they are used after a wait.
QCoro::Task<void> showMotorTuningAdminDialog(QString armModel, QWidget* context,
                                             std::optional<std::array<double, 6>> initialPositions,
                                             QString controllerAddress, QString mountMode,
                                             platform::ProviderReader reader, QString serial, QString armSlot) {
  auto state = std::make_shared<TuningDialogState>(std::move(reader));
  state->armModel = armModel;
  state->address = controllerAddress;
  state->mountMode = mountMode;
  state->serial = serial;
  state->armSlot = armSlot;
  state->initialPositions = initialPositions;
  state->page = context;
  // Looked up before the first wait, since from then on the page is reached only through its
  // QPointer. With a null context the page counts as not shown and no dialog opens.
  if (context != nullptr) state->messenger = LumaverilToastHost::of(context);

  try {
    state->document = co_await state->tuning.fetch(armModel, controllerAddress, serial);
  } catch (...) {
    state->toast(controllerFailure(QStringLiteral("读取调参配置失败：")), LumaverilTone::danger);
    // A failed read ends here, so the dialog never shows a document that did not come from the
    // controller.
    co_return;
  }
  // The page may have been hidden or destroyed during the read. This test also makes the use of
  // state->page below valid.
  if (!state->pageShown()) co_return;

  QString subtitle = QStringLiteral("SN: ") + serial;
  if (!mountMode.trimmed().isEmpty()) subtitle += QStringLiteral(" · ") + mountMode;
  const int windowHeight = state->page->window() != nullptr ? state->page->window()->height() : 800;

  co_await showLumaverilDialog<bool>(state->page, [state, subtitle, windowHeight](LumaverilDialogRoute& route) -> QWidget* {
    // Stored so that saveTuning can close the dialog from outside this builder.
    state->route = &route;
    auto* section = new MotorTuningAdminSection(sectionInputs(state));
    state->section = section;

    LumaverilDialogFrameOptions frame;
    frame.title = QStringLiteral("管理员调参");
    frame.tone = LumaverilTone::neutral;
    LumaverilStatusPillOptions pill;
    pill.mono = true;
    auto* subtitlePill = new LumaverilStatusPill(subtitle, pill);
    subtitlePill->setObjectName(QStringLiteral("admin.subtitle"));
    frame.trailing = subtitlePill;
    frame.maxWidth = 760;
    // The frame may take up to 78 percent of the window's height as measured before opening: a
    // window 1000 high allows 780, and the fallback of 800 allows 624.
    frame.maxHeight = windowHeight * 0.78;
    frame.body = section;
    auto* note = new LumaverilLabel(QStringLiteral("部分参数保存后需重启控制服务生效"), lumaverilFont(12),
                                    LumaverilLabel::muted());
    note->setObjectName(QStringLiteral("admin.note"));
    frame.footerLeading = note;
    LumaverilDialogButton::IconOptions close;
    close.key = QStringLiteral("admin.close");
    frame.actions.append(LumaverilDialogButton::outlined(QStringLiteral("关闭"), [&route] { route.dismiss(); }, close));
    frame.key = QStringLiteral("admin.dialog");
    return new LumaverilDialogFrame(frame);
  });
  // Closing discards unsaved edits; a late save or record finds the dialog gone.
  state->route = nullptr;
}
