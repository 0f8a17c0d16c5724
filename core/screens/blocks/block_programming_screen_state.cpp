/*
 * Holds the working state of the block programming page: the program being edited, the selected
 * block, and the page's tie to the active arm. Provider changes lead to a fresh capture of the
 * control session; when it differs, a generation counter goes up and whatever run or zero gravity
 * session the page had is handed to a detached cleanup. Runs, zero gravity, dialogs and file work
 * are coroutines, so they copy the generation and session before waiting and compare them
 * afterwards, and hold the state through a QPointer because it may be destroyed meanwhile. Edits
 * replace the program value, mark it unsaved, and tell the widgets through signals. start() must
 * run once to follow the arm, and dispose() ends everything.
 */
#include "core/screens/blocks/block_programming_screen_state.h"

#include "core/communication/bounded_file_io.h"
#include "core/models/block_pose_command.h"
#include "core/providers/app_shell_providers.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/unsaved_work_providers.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/screens/blocks/block_programming_widgets.h"
#include "core/screens/teaching/trajectory_teaching_screen.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/app/app_log_service.h"
#include "core/services/app/desktop_service_providers.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/operator_error_text.h"
#include "core/services/programs/app_store_service.h"
#include "core/trajectory/saved_trajectories.h"
#include "core/widgets/lumaveril/lumaveril_confirm_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/shell/operation_preflight_dialog.h"
#include "core/widgets/shell/page_navigator.h"
#include "core/theme/lumaveril_theme.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/async/run_in_background.h"
#include "platform/async/shared_result.h"
#include "platform/desktop/open_file_dialog.h"
#include "platform/desktop/save_file_dialog.h"
#include "platform/providers/provider_reader.h"
#include "platform/providers/providers.h"
#include "platform/text/errors.h"
#include "platform/text/text_form.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <set>
#include <utility>

namespace core {

using platform::ordered_json;

// Counts the states created in this process. Each constructor takes the current value for its
// ownerTag_ and adds one, so the first state's tag ends in 0 and the second's in 1, and two pages
// don't share an owner on the coordinator.
std::int64_t _BlockProgrammingScreenState::ownerSequence_ = 0;

// Starts from the clock and steps upwards past ids already in the list, so two blocks added within
// one millisecond still differ. With ids "1000" and "1001" taken and nowMillis 1000, the loop
// tries 1000, 1001, then returns "1002". Uniqueness holds within the given list, not across
// programs.
QString nextBlockId(const std::vector<Block>& blocks, qint64 nowMillis) {
  std::set<QString> taken;
  for (const Block& block : blocks) taken.insert(block.id());
  qint64 candidate = nowMillis;
  while (taken.count(QString::number(candidate)) != 0) ++candidate;
  return QString::number(candidate);
}

// The id is the wall clock in milliseconds, read at the time of the call, so a program made by
// _resetProgram gets a fresh one.
Program newBlockProgram() {
  return Program(QString::number(platform::clock().wallMillis()), QStringLiteral("新程序"), QStringLiteral("Anonymous"));
}

namespace {

// The labelled field of the information dialog.
QWidget* infoField(const QString& label, QWidget* field) {
  // Created without a parent: the caller has to put it in a layout, which then gives it an owner.
  // The layout here takes over both the label and the field.
  auto* box = new QWidget();
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  column->addWidget(new LumaverilLabel(label, lumaverilFont(13, QFont::Medium), LumaverilLabel::secondary()));
  column->addWidget(field);
  return box;
}

}  // namespace

// ---- Life ------------------------------------------------------------------------------------------

_BlockProgrammingScreenState::_BlockProgrammingScreenState(platform::ProviderContainer& container,
                                                           std::optional<Program> initialProgram, QObject* parent)
    : QObject(parent),
      container_(container),
      unsavedWorkOwner_(nextUnsavedWorkOwner()),
      ownerTag_(QString::fromLatin1(kBlockProgramOwnerPrefix) + QString::number(ownerSequence_++)),
      program_(initialProgram ? *initialProgram : newBlockProgram()) {
  // Fills the three text copies from the program chosen above. The signal it emits reaches nobody
  // yet, so widgets must read the texts once when they are built.
  _resetTexts();
}

// dispose() returns at once when it has run before, so calling it earlier by hand and then
// destroying the object does the cleanup once.
_BlockProgrammingScreenState::~_BlockProgrammingScreenState() { dispose(); }

platform::ProviderReader _BlockProgrammingScreenState::reader() const {
  return platform::ProviderReader::reading(container_);
}

// Kept apart from the constructor so that the state can exist without following an arm. A second
// call, or one after dispose(), does nothing; otherwise the subscriptions would be doubled or
// outlive the cleanup.
void _BlockProgrammingScreenState::start() {
  if (started_ || disposed_) return;
  started_ = true;
  // The value delivered is ignored: _synchronizeControlSession captures the whole session from the
  // container itself, so either provider may fire first, and a second call that finds the same
  // session changes nothing.
  const auto follow = [this](const auto&) { _synchronizeControlSession(); };
  subscriptions_.push_back(container_.listen(activeArmConnectionProvider, follow));
  subscriptions_.push_back(container_.listen(activeArmCommandCoordinatorProvider, follow));
  // The coordinator's runtime may change under the same two values (a restarted runtime).
  for (platform::Subscription& subscription : followActiveArmSession(
           container_, [this] { return controlSession_ && controlSession_->holdsCoordinator(); },
           [this] { _synchronizeControlSession(); })) {
    subscriptions_.push_back(std::move(subscription));
  }
  // A changed trajectory library doesn't touch the program; it asks the widgets to redraw what
  // they show from the library.
  subscriptions_.push_back(container_.listen(savedTrajectoriesProvider, [this](const auto&) { emit changed(); }));
  // Binds to the arm that is active already. It comes after the subscriptions, so a change between
  // the two steps can't be missed.
  _synchronizeControlSession();
}

void _BlockProgrammingScreenState::setAttached(bool attached) { attached_ = attached; }

// The gate for notices and for most results that arrive after a wait. A state without a page, or a
// page outside a navigator, counts as shown while attached; on a navigator the page must be the
// active one, so being covered by another page also makes this false.
bool _BlockProgrammingScreenState::isShown() const {
  if (!attached_ || disposed_ || left_) return false;
  if (page == nullptr) return true;
  PageNavigator* navigator = PageNavigator::of(page);
  return navigator == nullptr || navigator->isActive(page);
}

// The order matters: subscriptions are cancelled first so no provider change can bind a new
// session, and the generation goes up so that waiting coroutines fail _stillCurrent. The executor,
// coordinator and gravity session are then moved out of the members into a detached coroutine,
// whose parameters keep them alive after this object is gone.
void _BlockProgrammingScreenState::dispose() {
  if (disposed_) return;
  disposed_ = true;
  // The page and its program go: nothing of it is left to lose.
  setUnsavedWork(container_, unsavedWorkOwner_, QString());
  for (platform::Subscription& s : subscriptions_) s.cancel();
  subscriptions_.clear();
  ++controlGeneration_;
  const std::shared_ptr<ProgramExecutor> executor = std::exchange(executor_, nullptr);
  const std::shared_ptr<ArmCommandCoordinator> coordinator = std::exchange(coordinator_, nullptr);
  const std::shared_ptr<_GravityCompensationSession> gravity = std::exchange(gravitySession_, nullptr);
  controlSession_.reset();
  if (executor || coordinator || gravity) {
    platform::detach(_disposeControl(executor, coordinator, gravity, ownerTag_), QStringLiteral("block page disposal"));
  }
}

// Asked again after a wait, before its result is applied. A rebinding raises the generation: a
// coroutine that started with 4 and finds 5 belongs to the earlier arm session and must not write
// flags or notices for the new one. A null session is not current.
bool _BlockProgrammingScreenState::_stillCurrent(std::int64_t generation, const Session& session) const {
  return isShown() && generation == controlGeneration_ && session && session->isCurrent(reader());
}

// A notice raised while the page is covered, left or disposed is dropped, not kept for later.
// Those that pass are also recorded in notices_, whether or not onNotice is set.
void _BlockProgrammingScreenState::_showSnackBar(const QString& message) {
  if (!isShown()) return;
  notices_.push_back(Notice{message});
  if (onNotice) onNotice(message);
}

// Logged before it is shown, because _showSnackBar drops the text when the page is not shown, and
// the reason a run ended should still be found in the log.
void _BlockProgrammingScreenState::_reportRunFailure(const QString& message) {
  container_.read(appLogServiceProvider)->error(QStringLiteral("blocks"), message);
  _showSnackBar(message);
}

// The dialog needs a page to stand on; without one the blocker is passed over. It is detached
// because the caller has already given up the operation and needs no answer.
void _BlockProgrammingScreenState::_preflight(const OperationPreflightBlocker& blocker) {
  if (page == nullptr) return;
  platform::detach(showOperationPreflightDialog(page, appShellCommandWriter(container_), blocker),
                   QStringLiteral("block page preflight"));
}

// ---- Arm binding ---------------------------------------------------------------------------------

void _BlockProgrammingScreenState::_synchronizeControlSession() {
  if (disposed_) return;
  // Compared with the session held so far. With none before and none now, or the same session as
  // before, nothing below happens, so this may be called freely at the start of each operation to
  // bring the binding up to date.
  const std::optional<ActiveControlSession> captured = ActiveControlSession::capture(reader());
  if (!controlSession_) {
    if (!captured) return;
  } else if (controlSession_->sameSession(captured)) {
    return;
  }
  // From here on, coroutines that copied the old number see themselves as outdated. It goes up
  // before the members change, and together with the replaced executor_ it silences the callbacks
  // of the old run.
  ++controlGeneration_;
  const Session old = std::exchange(controlSession_, captured ? std::make_shared<const ActiveControlSession>(*captured) : nullptr);
  const std::shared_ptr<ProgramExecutor> executor = std::exchange(executor_, nullptr);
  const std::shared_ptr<_GravityCompensationSession> gravity = std::exchange(gravitySession_, nullptr);
  // A run still going that its arm's lost link or restarted runtime ends says so here, whether
  // it was in a block or between two (the run, stopped below, says nothing more); one that
  // another arm replaced ends quietly.
  const bool linkLost = old && old->ownsCoordinatorRuntime() && !old->holdsCoordinator();
  if (old && executor && executor->running()) {
    // Three cases for a run still going: the old session no longer owns its runtime, so it was
    // restarted; it owns the runtime but doesn't hold the coordinator, so the link was lost; it
    // has both, so another arm took its place and nothing is said.
    if (!old->ownsCoordinatorRuntime()) {
      _reportRunFailure(QStringLiteral("执行错误: ") + QString::fromUtf8(kProgramRuntimeRestartedMessage));
    } else if (linkLost) {
      _reportRunFailure(QStringLiteral("执行错误: ") + QString::fromUtf8(kProgramLinkLostMessage));
    }
  }
  // These flags describe the old arm and are cleared even if its cleanup has yet to finish. The
  // cleanup works on the moved-out objects and doesn't set them again.
  isRunning_ = false;
  stepsEnded_ = false;
  zeroGravityMode_ = false;
  coordinator_ = controlSession_ ? controlSession_->coordinator() : nullptr;
  if (old) {
    // What a run left on the arm when its link went is stopped once the link is back; anything
    // else the page held is let go as usual.
    const bool stopOnReturn = linkLost && executor && (executor->running() || executor->hasPendingStop());
    // A stop can't be confirmed over a lost link, so it waits in its own coroutine. The old
    // session and executor are passed along, since the members already belong to the new binding,
    // and the page goes as a QPointer because the wait may outlast it.
    if (stopOnReturn) {
      platform::detach(_stopRunWhenLinkReturns(QPointer<_BlockProgrammingScreenState>(this), old, executor,
                                               container_.read(appLogServiceProvider)),
                       QStringLiteral("block page run after the link"));
    }
    // When the executor already went to the coroutine above, it is passed as null here so that two
    // cleanups don't stop the same run. A gravity session still needs its own ending, so with
    // stopOnReturn this part runs for it alone.
    if (!stopOnReturn || gravity) {
      platform::detach(_disposeControl(stopOnReturn ? nullptr : executor, old->coordinator(), gravity, ownerTag_),
                       QStringLiteral("block page rebinding"));
    }
  }
  emit changed();
}

QCoro::Task<void> _BlockProgrammingScreenState::_stopRunWhenLinkReturns(QPointer<_BlockProgrammingScreenState> page,
                                                                        Session session,
                                                                        std::shared_ptr<ProgramExecutor> executor,
                                                                        std::weak_ptr<AppLogService> log) {
  // Works on its parameters and locals, not on members, because the page may be destroyed during
  // the wait. The loop waits for the link, tries the stop, and starts over when the link drops
  // again before an answer; each other outcome sets end and leaves the loop.
  const std::shared_ptr<ArmCommandCoordinator> coordinator = session->coordinator();
  // Whether the run held anything on the arm when its link went (a wait block holds nothing).
  const bool heldSomething = executor->hasPendingStop();
  enum class End { stopped, unconfirmed, restarted, gone };
  End end = End::gone;
  while (true) {
    if (!co_await waitUntilSessionHeldAgain(*session)) {
      // The wait gave up. A coordinator disposed while the session still owns its runtime means
      // the arm is gone; otherwise the runtime was replaced, and the motion ended with it.
      end = coordinator->disposed() && session->ownsCoordinatorRuntime() ? End::gone : End::restarted;
      break;
    }
    bool stopped = false;
    try {
      stopped = co_await executor->stop();
    } catch (...) {
      // A stop that throws counts as one that was not confirmed, so the same test below decides
      // between another try and giving up.
      stopped = false;
    }
    if (stopped) {
      end = End::stopped;
      break;
    }
    // The link went again before the stop was confirmed: once more when it is back.
    if (!coordinator->disposed() && session->ownsCoordinatorRuntime() && !session->holdsCoordinator()) continue;
    // Reached when the stop failed although the session holds the coordinator, or when the
    // coordinator was disposed or lost its runtime meanwhile. No further try is made, and the
    // message says that the arm may still be moving.
    end = End::unconfirmed;
    break;
  }
  // The stop was still requested above, but a run that held nothing on the arm left no motion to
  // tell about, so neither the log nor the page gets a message.
  if (!heldSomething) co_return;
  QString message;
  AppLogLevel level = AppLogLevel::warning;
  switch (end) {
    case End::stopped:
      message = QStringLiteral("连接已恢复，程序中断时仍在执行的动作已停止，设备已确认。");
      level = AppLogLevel::info;
      break;
    case End::unconfirmed:
      message = QStringLiteral("连接已恢复，但程序中断时仍在执行的动作未能确认停止，机械臂可能仍在运动，请在现场确认。");
      level = AppLogLevel::error;
      break;
    case End::restarted:
      message = QStringLiteral("控制器运行时已重启，程序中断时仍在执行的动作已随之结束。请确认机械臂状态。");
      break;
    case End::gone:
      message = QStringLiteral("机械臂已断开，无法确认程序中断时仍在执行的动作是否已停止，请在现场确认机械臂状态。");
      break;
  }
  // The weak pointer keeps this wait from holding the log service alive past the application. The
  // log entry doesn't depend on the page: it is written even when the page has been closed and no
  // notice can be shown.
  if (const std::shared_ptr<AppLogService> service = log.lock()) service->add(level, QStringLiteral("blocks"), message);
  if (page) page->_showSnackBar(message);
}

QCoro::Task<void> _BlockProgrammingScreenState::_disposeControl(std::shared_ptr<ProgramExecutor> executor,
                                                                std::shared_ptr<ArmCommandCoordinator> coordinator,
                                                                std::shared_ptr<_GravityCompensationSession> gravitySession,
                                                                QString ownerTag) {
  // Ends what a page held in a fixed order: cancel gravity compensation, stop the run, then
  // release owners. A step that isn't confirmed returns early, so an owner isn't released while
  // its operation may still be active. The arguments are taken by value, as the page may be gone
  // by now.
  bool gravityStopped = false;
  if (gravitySession) {
    bool failed = false;
    try {
      co_await gravitySession->cancelAndConfirm();
      gravityStopped = true;
    } catch (const ArmCommandException&) {
      failed = true;
    }
    // An operation that is known and could not be confirmed stopped keeps its owner.
    if (failed && gravitySession->operationId()) co_return;
  }
  if (executor) {
    // An unconfirmed stop ends the cleanup here, so the gravity owner below is not released
    // either.
    if (!co_await executor->stop(false)) co_return;
  }
  if (gravitySession) {
    const std::shared_ptr<ArmCommandCoordinator> gravityCoordinator = gravitySession->coordinator();
    try {
      if (gravityStopped) {
        // Gravity compensation ended: the arm holds where the hand left it, as leaving zero
        // gravity on the page ends, instead of standing neither guided nor held.
        co_await gravityCoordinator->send(ordered_json{{"type", "enable_hold"}}, ownerTag);
      }
      // Reached after a confirmed cancel, or when the cancel failed with no operation known. The
      // page's own tag is released after it in the first case alone, since the hold above was sent
      // under that tag.
      co_await gravityCoordinator->releaseOwner(gravitySession->ownerId());
      if (gravityStopped) co_await gravityCoordinator->releaseOwner(ownerTag);
    } catch (const ArmCommandException&) {
    }
  } else if (!executor && coordinator) {
    try {
      // With neither a run nor a gravity session, what remains is the page's own tag, under which
      // _setNormalMode sends its hold. An arm error while releasing is ignored, as no page is left
      // to tell.
      co_await coordinator->releaseOwner(ownerTag);
    } catch (const ArmCommandException&) {
    }
  }
}

// ---- Zero gravity ---------------------------------------------------------------------------------

QCoro::Task<void> _BlockProgrammingScreenState::_toggleZeroGravityMode() {
  // Taken before the first wait: the state may be destroyed while the arm answers, and self is
  // then null. The same pattern guards the other coroutines here, which must test it before
  // touching a member.
  QPointer<_BlockProgrammingScreenState> self(this);
  if (zeroGravityMode_) {
    const bool ok = co_await _setNormalMode();
    if (self && ok) _showSnackBar(QStringLiteral("已切换到普通模式"));
  } else {
    const bool ok = co_await _setZeroGravityMode();
    if (self && ok) _showSnackBar(QStringLiteral("已进入零重力模式"));
  }
}

QCoro::Task<bool> _BlockProgrammingScreenState::_setZeroGravityMode() {
  // Brought up to date first, so the generation and session copied next describe the arm that is
  // active now and not one whose change hasn't been noticed yet.
  _synchronizeControlSession();
  const std::int64_t generation = controlGeneration_;
  const Session session = controlSession_;
  if (!session || !session->isCurrent(reader())) co_return false;
  QPointer<_BlockProgrammingScreenState> self(this);
  std::shared_ptr<_GravityCompensationSession> gravity = gravitySession_;
  std::exception_ptr failure;
  try {
    // An existing session is reused: a second request made while the first still waits joins the
    // same acknowledgement instead of starting another operation. A new one gets its own owner,
    // for example the page's tag followed by ":gravity:1", then ":gravity:2".
    if (!gravity) {
      ++gravityCounter_;
      gravity = _GravityCompensationSession::start(session->coordinator(),
                                                   ownerTag_ + QStringLiteral(":gravity:") + QString::number(gravityCounter_));
      gravitySession_ = gravity;
    }
    co_await gravity->waitForAcknowledgement();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return false;
  if (failure) {
    // Dropped only when no operation id is known. With an id the arm may be compensating in spite
    // of the failure, so the session is kept for _setNormalMode or the cleanup to cancel. The
    // comparison leaves alone a session that replaced this one during the wait.
    if (gravity && !gravity->operationId() && gravitySession_ == gravity) gravitySession_.reset();
    if (_stillCurrent(generation, session)) {
      try {
        std::rethrow_exception(failure);
      } catch (const ArmCommandException& error) {
        _showSnackBar(describeArmCommandError(error.reason()));
      } catch (...) {
        _showSnackBar(reportOperatorError(container_, QStringLiteral("blocks"), QStringLiteral("进入零重力模式失败: "),
                                          std::current_exception()));
      }
    }
    emit changed();
    co_return false;
  }
  // An acknowledgement that arrives after a rebinding, or after the session was taken away,
  // doesn't turn the flag on. The caller gets false, and no notice is shown.
  if (_stillCurrent(generation, session) && gravitySession_ == gravity) {
    zeroGravityMode_ = true;
    emit changed();
    co_return true;
  }
  co_return false;
}

QCoro::Task<bool> _BlockProgrammingScreenState::_setNormalMode() {
  _synchronizeControlSession();
  const std::int64_t generation = controlGeneration_;
  const Session session = controlSession_;
  const std::shared_ptr<_GravityCompensationSession> gravity = gravitySession_;
  // The gravity session's own coordinator comes first, because cancelling has to go where the
  // operation was started. Without gravity the page's current coordinator is used, so the method
  // can also just put the arm on hold.
  const std::shared_ptr<ArmCommandCoordinator> c = gravity ? gravity->coordinator() : coordinator_;
  if (!c) co_return false;
  QPointer<_BlockProgrammingScreenState> self(this);
  const QString owner = ownerTag_;
  std::optional<QString> failure;
  bool result = false;
  try {
    if (gravity) {
      co_await gravity->cancelAndConfirm();
      if (!self) co_return false;
      // A rebinding during the wait moves the session out of the member and hands it to
      // _disposeControl, which releases the owner itself. The comparison keeps the release from
      // happening here as well.
      if (gravitySession_ == gravity) {
        gravitySession_.reset();
        co_await c->releaseOwner(gravity->ownerId());
        if (!self) co_return false;
      }
      if (_stillCurrent(generation, session)) {
        // Cleared as soon as compensation has ended, before the hold is requested: if enable_hold
        // then fails, the page no longer claims zero gravity, though the method returns false.
        zeroGravityMode_ = false;
        emit changed();
      }
    }
    // The hold goes out only if the page is still bound to the same coordinator. After a change of
    // arm, c belongs to the earlier one, and result stays false.
    if (_stillCurrent(generation, session) && controlSession_ && controlSession_->isCurrent(reader()) &&
        controlSession_->coordinator() == c) {
      co_await c->send(ordered_json{{"type", "enable_hold"}}, owner);
      if (!self) co_return false;
      result = _stillCurrent(generation, session);
      if (result) {
        zeroGravityMode_ = false;
        emit changed();
      }
    }
  } catch (const ArmCommandException& error) {
    // Arm errors end here and become a notice. Other exceptions pass to the caller, which is why
    // _runProgram lowers its starting flag before throwing on.
    failure = error.reason();
  }
  if (failure) {
    if (self && _stillCurrent(generation, session)) _showSnackBar(describeArmCommandError(*failure));
    co_return false;
  }
  co_return result;
}

// ---- Exit -------------------------------------------------------------------------------------------

QCoro::Task<void> _BlockProgrammingScreenState::_exitScreen() {
  // A pop request may come again while a dialog is open or the arm is still answering; the flag
  // turns the second into nothing. It is lowered wherever the user stays on the page, so leaving
  // can be tried again.
  if (isExiting_) co_return;
  isExiting_ = true;
  QPointer<_BlockProgrammingScreenState> self(this);
  // A program that is in no file goes with the page: as "新建" does, leaving asks first.
  if (hasUnsavedProgram() && page != nullptr) {
    const std::optional<bool> leave = co_await showLumaverilDialog<bool>(
        page, lumaverilConfirmDialog({.title = QStringLiteral("退出积木编程"),
                                      .message = QStringLiteral("当前程序未保存，确定退出？"),
                                      .key = QStringLiteral("blocks.unsaved-exit")}));
    if (!self) co_return;
    // Closing the dialog without a choice gives no value and counts as staying, just like a
    // refusal.
    if (leave != std::optional<bool>(true)) {
      isExiting_ = false;
      co_return;
    }
  }
  const QString message = zeroGravityMode_ ? QStringLiteral("当前为零重力模式，退出前是否切回普通模式？")
                                           : QStringLiteral("退出前是否切回普通模式？");
  // Stays empty when there is no page to show the dialog on, or when the dialog is closed without
  // a button. Both are treated as cancel below, so the page is not left without an explicit
  // choice.
  std::optional<_ExitModeChoice> answer;
  if (page != nullptr) {
    answer = co_await showLumaverilDialog<_ExitModeChoice>(page, [message](LumaverilDialogRoute& route) -> QWidget* {
      LumaverilDialogFrameOptions frame;
      frame.title = QStringLiteral("退出积木编程");
      frame.tone = LumaverilTone::neutral;
      frame.body = lumaverilDialogMessage(message);
      frame.key = QStringLiteral("blocks.exit");
      LumaverilDialogButton::KeyOptions cancel;
      cancel.key = QStringLiteral("blocks.exit.cancel");
      LumaverilDialogButton::IconOptions direct;
      direct.key = QStringLiteral("blocks.exit.direct");
      LumaverilDialogButton::PrimaryOptions normal;
      normal.key = QStringLiteral("blocks.exit.normal");
      frame.actions = {
          LumaverilDialogButton::ghost(QStringLiteral("取消"), [&route] { route.close(_ExitModeChoice::cancel); }, cancel),
          LumaverilDialogButton::outlined(QStringLiteral("直接退出"), [&route] { route.close(_ExitModeChoice::keepCurrent); },
                                          direct),
          LumaverilDialogButton::primary(QStringLiteral("切回普通模式"),
                                         [&route] { route.close(_ExitModeChoice::switchToNormal); }, normal)};
      return new LumaverilDialogFrame(frame);
    });
  }
  if (!self) co_return;
  if (!answer || *answer == _ExitModeChoice::cancel) {
    isExiting_ = false;
    co_return;
  }
  // When the switch fails, the page stays open and the user can try again or leave directly.
  // keepCurrent skips the switch; what the page still holds on the arm is then let go by
  // dispose().
  if (*answer == _ExitModeChoice::switchToNormal) {
    const bool ok = co_await _setNormalMode();
    if (!self) co_return;
    if (!ok) {
      isExiting_ = false;
      co_return;
    }
  }
  _leave();
}

void _BlockProgrammingScreenState::_leave() {
  if (!isShown()) return;
  // Set before the route is removed: isShown() is false from now on, so a coroutine still waiting
  // shows no notice, and a second call returns above.
  left_ = true;
  // Left on purpose: what was unsaved is given up.
  setUnsavedWork(container_, unsavedWorkOwner_, QString());
  // A handler set by the owner takes over the removal completely; the navigator is used only
  // without one.
  if (onLeave) {
    onLeave();
    return;
  }
  if (PageNavigator* navigator = PageNavigator::of(page)) navigator->removeRoute(page);
}

// ---- Run ---------------------------------------------------------------------------------------------

QCoro::Task<void> _BlockProgrammingScreenState::_runProgram() {
  // The waits below leave time for another click, so a start in progress refuses a second one just
  // as a run does. Everything the run needs is then gathered, gravity and the previous run are
  // ended, and the executor is created last.
  if (isStarting_ || isRunning_ || !isShown()) co_return;
  _synchronizeControlSession();
  const std::optional<ActiveControlSession> captured = ActiveControlSession::capture(reader());
  // Checked before the connection, so an empty program without an arm is told about its missing
  // blocks first.
  if (program_.blocks().empty()) {
    _preflight(OperationPreflightBlocker{QStringLiteral("暂时不能执行程序"), QStringLiteral("当前程序里还没有积木块。"),
                                         QStringLiteral("建议先添加动作块，再开始执行。"), std::nullopt});
    co_return;
  }
  if (!captured) {
    _preflight(OperationPreflightBlocker{QStringLiteral("暂时不能执行程序"),
                                         QStringLiteral("当前还没有连接机械臂，无法执行程序。"),
                                         QStringLiteral("建议先连接设备，再执行程序。"),
                                         OperationPreflightAction::goConnectionPage});
    co_return;
  }
  std::vector<Block> blocks;
  try {
    // Writing the program out and reading it back gives the run its own blocks, passed through the
    // same reading as a file. Edits made on the page during the run don't reach them, and a
    // program that can't be read back is refused before anything moves.
    blocks = Program::deserialize(program_.serialize()).blocks();
  } catch (...) {
    _showSnackBar(reportOperatorError(container_, QStringLiteral("blocks"), QStringLiteral("执行错误: "),
                                      std::current_exception()));
    co_return;
  }
  // Read once, before any wait, and handed to the executor by value with the blocks. A setting
  // changed while gravity or an earlier run is being stopped therefore doesn't apply to this run.
  const QString speedMode = container_.read(speedModeProvider);
  const int controlModeCode = container_.read(armControlModeProvider) == ArmControlMode::precise ? 4 : 1;
  const DeviceConfig deviceConfig = container_.read(deviceConfigProvider);
  const std::vector<JointTrajectoryEntry> library = container_.read(savedTrajectoriesProvider);
  const std::int64_t generation = controlGeneration_;
  const Session session = std::make_shared<const ActiveControlSession>(*captured);
  QPointer<_BlockProgrammingScreenState> self(this);
  // Handed to the executor as well as used here. It holds the page through a QPointer and carries
  // its own generation and session, so it stays callable after the page is gone and then answers
  // false.
  const std::function<bool()> isCurrent = [self, generation, session] {
    return self && self->_stillCurrent(generation, session);
  };

  // Raised before the first wait. Each way out from here must lower it, through finish() or at the
  // end, or the page could not start a program again.
  isStarting_ = true;
  emit changed();
  const auto finish = [self] {
    if (!self) return;
    self->isStarting_ = false;
    emit self->changed();
  };
  try {
    // Compensation and a run would both command the arm, so gravity is ended and the hold
    // confirmed first. If that fails, no program starts.
    if (gravitySession_) {
      const bool normal = co_await _setNormalMode();
      if (!self) co_return;
      if (!normal) {
        finish();
        co_return;
      }
    }
    // The arm may have changed or the page been covered while waiting. Without this test, the run
    // would start on a session the user no longer sees.
    if (!isCurrent()) {
      finish();
      co_return;
    }
    // executor_ is not cleared when a run completes, so this also covers a finished one. A new run
    // starts only after the earlier one's stop is confirmed, which keeps two runs from commanding
    // the arm.
    if (const std::shared_ptr<ProgramExecutor> previous = executor_) {
      const bool stopped = co_await previous->stop();
      if (!self) co_return;
      if (!isCurrent()) {
        finish();
        co_return;
      }
      if (!stopped) {
        finish();
        _showSnackBar(QStringLiteral("上一程序的停止保持未确认，不能开始新程序"));
        co_return;
      }
    }
  } catch (...) {
    // Lowers the flag before the exception goes on to whoever awaits this, so the page isn't stuck
    // in the starting state.
    finish();
    throw;
  }
  if (!isCurrent()) {
    finish();
    co_return;
  }
  // Each run has its own owner: the page's tag followed by ":run:1", then ":run:2", so commands of
  // a new run can be told from those of the last.
  ++runCounter_;
  // The callbacks act only for the executor that is still the page's.
  const auto slot = std::make_shared<std::weak_ptr<ProgramExecutor>>();
  // The slot is filled after create() returns, since these callbacks have to exist first. It is
  // weak because the executor keeps the callbacks, and a strong pointer in them would keep the
  // executor alive through itself. Once executor_ holds another run, the callbacks of the old one
  // get null and do nothing.
  const auto owns = [self, isCurrent, slot]() -> _BlockProgrammingScreenState* {
    if (!self || !isCurrent()) return nullptr;
    const std::shared_ptr<ProgramExecutor> executor = slot->lock();
    return executor && self->executor_ == executor ? self.data() : nullptr;
  };
  ProgramExecutor::Setup setup;
  setup.ownerId = ownerTag_ + QStringLiteral(":run:") + QString::number(runCounter_);
  setup.isCurrent = isCurrent;
  setup.blocks = std::move(blocks);
  setup.coordinator = session->coordinator();
  setup.speedMode = speedMode;
  setup.controlModeCode = controlModeCode;
  setup.deviceConfig = deviceConfig;
  setup.savedTrajectories = library;
  setup.onStart = [owns] {
    if (auto* page = owns()) {
      page->isRunning_ = true;
      page->stepsEnded_ = false;
      emit page->changed();
    }
  };
  // The selection follows the run, so the block being executed is the one highlighted and shown in
  // the properties.
  setup.onBlockStart = [owns](int index) {
    if (auto* page = owns()) {
      page->selectedIndex_ = index;
      emit page->changed();
    }
  };
  setup.onComplete = [owns] {
    if (auto* page = owns()) {
      page->isRunning_ = false;
      emit page->changed();
      page->_showSnackBar(QStringLiteral("程序执行完成"));
    }
  };
  // A run that the arm's lost link ended is told too (the page's arm is then not current).
  const auto ownsRun = [self, session, slot]() -> _BlockProgrammingScreenState* {
    // Weaker than owns: it doesn't ask for a current session, which a lost link would fail, but
    // for a shown page, the same runtime and the same executor.
    if (!self || !self->isShown() || !session->ownsCoordinatorRuntime()) return nullptr;
    const std::shared_ptr<ProgramExecutor> executor = slot->lock();
    return executor && self->executor_ == executor ? self.data() : nullptr;
  };
  setup.onError = [ownsRun, slot](const QString& message) {
    if (auto* page = ownsRun()) {
      const std::shared_ptr<ProgramExecutor> executor = slot->lock();
      // While the failed run still has a stop pending, the page goes on counting as running, so a
      // new start is refused and the stop can be asked for again. stepsEnded_ tells the two apart:
      // set, no further block will run, but the arm has not confirmed the stop.
      page->isRunning_ = executor && executor->hasPendingStop();
      page->stepsEnded_ = page->isRunning_;
      emit page->changed();
      page->_reportRunFailure(QStringLiteral("执行错误: ") + message);
    }
  };
  const std::shared_ptr<ProgramExecutor> executor = ProgramExecutor::create(std::move(setup));
  *slot = executor;
  // Stored before run(), because the callbacks compare it with the slot; a block that starts or
  // fails at once would otherwise go unnoticed by the page.
  executor_ = executor;
  isStarting_ = false;
  // Shown before the run starts, so that a block failing at once leaves its own notice on screen.
  _showSnackBar(QStringLiteral("开始执行程序"));
  executor->run();
  emit changed();
}

// Copies the executor and generation before waiting, and applies the answer only if both are still
// the page's. After a rebinding the flags were already reset for the new arm and must not be
// overwritten.
QCoro::Task<void> _BlockProgrammingScreenState::_stopProgram() {
  const std::int64_t generation = controlGeneration_;
  const std::shared_ptr<ProgramExecutor> executor = executor_;
  QPointer<_BlockProgrammingScreenState> self(this);
  bool ok = true;
  if (executor) ok = co_await executor->stop();
  if (!self) co_return;
  if (isShown() && generation == controlGeneration_ && executor_ == executor) {
    // An unconfirmed stop leaves the page running with its steps ended, the same state onError
    // sets for a pending stop, so the stop can be repeated. A confirmed one clears both flags and
    // the selection the run had moved.
    isRunning_ = !ok;
    stepsEnded_ = !ok;
    if (ok) selectedIndex_.reset();
    emit changed();
    _showSnackBar(ok ? QStringLiteral("程序已停止并保持当前位置") : QStringLiteral("停止保持未得到设备确认"));
  }
}

// ---- Editing -----------------------------------------------------------------------------------------

const Block* _BlockProgrammingScreenState::selectedBlock() const {
  // Gives null for no selection and for an index outside the list, as select() stores its argument
  // unchecked: index 3 with three blocks gives null. The pointer leads into the program's own
  // list, so it must not be used after the program has changed.
  const std::vector<Block>& blocks = program_.blocks();
  if (!selectedIndex_ || *selectedIndex_ < 0 || *selectedIndex_ >= static_cast<int>(blocks.size())) return nullptr;
  return &blocks[static_cast<std::size_t>(*selectedIndex_)];
}

void _BlockProgrammingScreenState::setNarrowTab(int tab) {
  // Tabs are 0 to 2; other values and the current tab are ignored without a signal.
  if (tab < 0 || tab > 2 || tab == narrowTab_) return;
  narrowTab_ = tab;
  emit changed();
}

// The typed name lives beside the program, which isn't touched here. _saveProgram and _uploadApp
// put the trimmed text into the copy they send out. No signal is sent, since the caller's field
// already shows the text.
void _BlockProgrammingScreenState::setNameText(const QString& text) { nameText_ = text; }

void _BlockProgrammingScreenState::_markEdited(bool edited) {
  edited_ = edited;
  // Only goes up, on each edit and not on a reset, so two readings are equal exactly when nothing
  // was edited between them. _saveProgram relies on this.
  if (edited) ++edits_;
  if (!disposed_) setUnsavedWork(container_, unsavedWorkOwner_, hasUnsavedProgram() ? QStringLiteral("积木程序") : QString());
}

// Leaves the selection and the text copies as they are. An index that no longer fits the new
// program is caught by selectedBlock().
void _BlockProgrammingScreenState::_setProgram(Program program) {
  program_ = std::move(program);
  _markEdited(true);
  emit changed();
}

// Sends no changed() itself: callers set the selection first and then emit once, so widgets don't
// redraw the new list with an index meant for the old one.
void _BlockProgrammingScreenState::_setBlocks(std::vector<Block> blocks) {
  Program::Changes changes;
  changes.blocks = std::move(blocks);
  program_ = program_.copyWith(std::move(changes));
  _markEdited(true);
}

// The index must be in range; _updateBlock checks it, and the recording methods take it from a
// selection that selectedBlock() accepted. It emits blockReplaced instead of changed(), so that
// widgets can update one block. The old list is moved from, so pointers obtained from it earlier
// are no longer usable.
void _BlockProgrammingScreenState::_replaceBlock(int index, const Block& block) {
  program_ = std::move(program_).withBlockReplaced(static_cast<std::size_t>(index), block);
  _markEdited(true);
  emit blockReplaced(index);
}

void _BlockProgrammingScreenState::_addBlock(BlockType type) {
  std::vector<Block> blocks = program_.blocks();
  blocks.emplace_back(nextBlockId(blocks, platform::clock().wallMillis()), type, Block::getDefaultParams(type));
  // Taken before the list is moved away on the next line. The new block is the last one: with
  // three blocks now in the list, it is index 2.
  const int last = static_cast<int>(blocks.size()) - 1;
  _setBlocks(std::move(blocks));
  selectedIndex_ = last;
  emit changed();
}

void _BlockProgrammingScreenState::select(int index) {
  selectedIndex_ = index;
  emit changed();
}

void _BlockProgrammingScreenState::_updateBlock(int index, const Block& block) {
  if (index < 0 || index >= static_cast<int>(program_.blocks().size())) return;
  _replaceBlock(index, block);
}

void _BlockProgrammingScreenState::_deleteBlock(int index) {
  std::vector<Block> blocks = program_.blocks();
  if (index < 0 || index >= static_cast<int>(blocks.size())) return;
  blocks.erase(blocks.begin() + index);
  _setBlocks(std::move(blocks));
  // Cleared whichever block went, because the indices behind the removed one shift down and the
  // old number could point to a different block.
  selectedIndex_.reset();
  emit changed();
}

// newIndex is the place in the finished list, not a gap in the old one. Moving 0 to 2 in A B C D
// first removes A, giving B C D, and then inserts at 2, giving B C A D. Moving to the last index
// inserts at the end, which is still valid after the removal.
void _BlockProgrammingScreenState::_reorderBlocks(int oldIndex, int newIndex) {
  std::vector<Block> blocks = program_.blocks();
  const int count = static_cast<int>(blocks.size());
  if (oldIndex < 0 || oldIndex >= count || newIndex < 0 || newIndex >= count) return;
  Block moved = blocks[static_cast<std::size_t>(oldIndex)];
  blocks.erase(blocks.begin() + oldIndex);
  blocks.insert(blocks.begin() + newIndex, std::move(moved));
  _setBlocks(std::move(blocks));
  selectedIndex_ = newIndex;
  emit changed();
}

void _BlockProgrammingScreenState::_recordAllJoints() {
  _synchronizeControlSession();
  // Without a session the map is empty, which takes the same way out as an arm that has reported
  // no joints.
  const JointStates states = controlSession_ ? controlSession_->jointStates(reader()) : JointStates{};
  if (states.empty()) {
    _showSnackBar(QStringLiteral("无法获取当前关节角度"));
    return;
  }
  const Block* block = selectedBlock();
  if (block == nullptr || block->type() != BlockType::moveJoint) {
    _showSnackBar(QStringLiteral("请先选择一个关节移动积木"));
    return;
  }
  ordered_json recorded = ordered_json::object();
  // Joints that haven't reported are left out instead of being written as zero: with states for 1,
  // 2 and 4, the object holds the keys "1", "2" and "4".
  for (int joint = 1; joint <= 6; ++joint) {
    if (const auto it = states.find(joint); it != states.end()) recorded[std::to_string(joint)] = it->second.position;
  }
  ordered_json params = block->params();
  // The single-joint fields are filled beside allJoints, with joint 1 standing for them, and 0.0
  // if it has not reported. _recordJointAngle uses the same two fields without allJoints.
  params["jointId"] = 1;
  const auto first = states.find(1);
  params["position"] = first != states.end() ? first->second.position : 0.0;
  params["allJoints"] = recorded;
  try {
    // copyWith may refuse the values with a FormatException. It runs before the replacement, so
    // the program is unchanged when the notice about an invalid pose appears.
    const Block next = block->copyWith(params);
    _replaceBlock(*selectedIndex_, next);
    _showSnackBar(QStringLiteral("已记录所有关节当前角度"));
  } catch (const platform::FormatException& error) {
    _showSnackBar(QStringLiteral("当前关节姿态无效：") + QString::fromUtf8(error.what()));
  }
}

void _BlockProgrammingScreenState::_recordJointAngle(int jointId) {
  _synchronizeControlSession();
  const JointStates states = controlSession_ ? controlSession_->jointStates(reader()) : JointStates{};
  const auto state = states.find(jointId);
  if (state == states.end()) {
    _showSnackBar(QStringLiteral("无法获取关节") + QString::number(jointId) + QStringLiteral(" 当前角度"));
    return;
  }
  const Block* block = selectedBlock();
  if (block == nullptr || block->type() != BlockType::moveJoint) {
    _showSnackBar(QStringLiteral("请先选择一个关节移动积木"));
    return;
  }
  ordered_json params = block->params();
  // A recording of all joints left in the block would stand beside the single joint chosen now, so
  // it is removed. Recording joint 3 at 0.5 leaves jointId 3 and position 0.5, with the block's
  // other parameters kept.
  params.erase("allJoints");
  params["jointId"] = jointId;
  params["position"] = state->second.position;
  try {
    const Block next = block->copyWith(params);
    _replaceBlock(*selectedIndex_, next);
    _showSnackBar(QStringLiteral("已记录J") + QString::number(jointId) + QStringLiteral(" 当前角度"));
  } catch (const platform::FormatException& error) {
    _showSnackBar(QStringLiteral("当前关节姿态无效：") + QString::fromUtf8(error.what()));
  }
}

void _BlockProgrammingScreenState::_recordCurrentPose() {
  _synchronizeControlSession();
  const std::optional<Pose> pose = controlSession_ ? controlSession_->pose(reader()) : std::nullopt;
  if (!pose) {
    _showSnackBar(QStringLiteral("无法获取当前位姿"));
    return;
  }
  const Block* block = selectedBlock();
  if (block == nullptr || block->type() != BlockType::moveToPose) {
    _showSnackBar(QStringLiteral("请先选择一个位姿移动积木"));
    return;
  }
  try {
    // The quaternion goes in with w first, then x, y, z; swapping the order would record another
    // orientation. The existing parameters are passed in as the base for the new ones. Invalid
    // values throw before the block is replaced.
    const ordered_json params =
        recordedBlockPoseParams(block->params(), pose->x, pose->y, pose->z, pose->qw, pose->qx, pose->qy, pose->qz);
    const Block next = block->copyWith(params);
    _replaceBlock(*selectedIndex_, next);
    _showSnackBar(QStringLiteral("已记录当前位姿"));
  } catch (const platform::FormatException& error) {
    _showSnackBar(QStringLiteral("当前位姿无效：") + QString::fromUtf8(error.what()));
  }
}

QCoro::Task<void> _BlockProgrammingScreenState::_openTrajectoryTeaching() {
  PageNavigator* navigator = page != nullptr ? PageNavigator::of(page) : nullptr;
  if (navigator == nullptr) co_return;
  // Compared after the teaching page closes, to see whether a trajectory was added.
  const std::size_t before = container_.read(savedTrajectoriesProvider).size();
  QWidget* teaching = teachingPageFactory ? teachingPageFactory() : new TrajectoryTeachingScreen(container_);
  auto closed = std::make_shared<platform::SharedResult<void>>();
  // Connected without a context object, and the result is shared with the lambda, so the wait ends
  // whenever the teaching page is destroyed, even if this state has gone first.
  QObject::connect(teaching, &QObject::destroyed, [closed] { closed->complete(); });
  QPointer<_BlockProgrammingScreenState> self(this);
  navigator->push(teaching);
  co_await closed->wait();
  if (!self || !isShown()) co_return;
  const std::vector<JointTrajectoryEntry> library = container_.read(savedTrajectoriesProvider);
  const Block* block = selectedBlock();
  // The selection is looked up again, since it may have changed during the wait. Nothing is chosen
  // unless a trajectory block is selected and the library grew: from 2 entries to 3, the new one
  // is taken at index 2.
  if (block == nullptr || block->type() != BlockType::playTrajectory || library.size() <= before) co_return;
  const int index = static_cast<int>(library.size()) - 1;
  const QString name = library.back().name;
  ordered_json params = block->params();
  params["trajectoryIndex"] = index;
  params["trajectoryName"] = name.toStdString();
  try {
    _replaceBlock(*selectedIndex_, block->copyWith(params));
    _showSnackBar(QStringLiteral("已选中新录制的轨迹：") + name);
  } catch (const platform::FormatException&) {
    platform::reportUncaughtError(QStringLiteral("block page trajectory"), std::current_exception());
  }
}

// ---- Program ---------------------------------------------------------------------------------------

void _BlockProgrammingScreenState::_resetTexts() {
  // The texts are copies that the fields edit freely. This puts them back to what the program
  // says, with a missing description shown as empty.
  nameText_ = program_.name();
  authorText_ = program_.author();
  descriptionText_ = program_.description().value_or(QString());
  emit textsChanged();
}

void _BlockProgrammingScreenState::_resetProgram() {
  program_ = newBlockProgram();
  // A fresh program has nothing to lose, so it counts as unedited, and the unsaved work noted for
  // the page is brought up to date.
  _markEdited(false);
  _resetTexts();
  selectedIndex_.reset();
  emit changed();
}

void _BlockProgrammingScreenState::_newProgram() {
  // Without blocks there is nothing worth asking about, so the program is replaced at once.
  // Otherwise a dialog is needed, and without a page to show it on, the program is kept.
  if (program_.blocks().empty()) {
    _resetProgram();
    return;
  }
  if (page == nullptr) return;
  QPointer<_BlockProgrammingScreenState> self(this);
  // The answer isn't awaited: the confirm button's own handler does the reset, and the other ways
  // of closing the dialog leave the program alone.
  platform::detach(showLumaverilDialog<bool>(page,
                                             [self](LumaverilDialogRoute& route) -> QWidget* {
                                               LumaverilDialogFrameOptions frame;
                                               frame.title = QStringLiteral("新建程序");
                                               frame.tone = LumaverilTone::warning;
                                               frame.showToneIcon = true;
                                               frame.body = lumaverilDialogMessage(QStringLiteral("当前程序未保存，确定新建？"));
                                               frame.key = QStringLiteral("blocks.new-dialog");
                                               LumaverilDialogButton::KeyOptions cancel;
                                               cancel.key = QStringLiteral("blocks.new.cancel");
                                               LumaverilDialogButton::PrimaryOptions confirm;
                                               confirm.key = QStringLiteral("blocks.new.confirm");
                                               frame.actions = {
                                                   LumaverilDialogButton::ghost(QStringLiteral("取消"), [&route] { route.dismiss(); }, cancel),
                                                   LumaverilDialogButton::primary(
                                                       QStringLiteral("确定"),
                                                       [&route, self] {
                                                         route.close(true);
                                                         if (self) self->_resetProgram();
                                                       },
                                                       confirm)};
                                               return new LumaverilDialogFrame(frame);
                                             }),
                   QStringLiteral("block page new program"));
}

QCoro::Task<void> _BlockProgrammingScreenState::_editProgramInfo() {
  if (page == nullptr) co_return;
  // The name may have been typed on the page without being in the program yet. It is kept here so
  // that cancelling brings back that text; program_.name() would lose it. Author and description
  // have no such field outside the dialog and are read from the program.
  const QString rememberedName = nameText_;
  authorText_ = program_.author();
  descriptionText_ = program_.description().value_or(QString());
  QPointer<_BlockProgrammingScreenState> self(this);
  const std::optional<bool> answer = co_await showLumaverilDialog<bool>(page, [self](LumaverilDialogRoute& route) -> QWidget* {
    auto* body = new QWidget();
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* name = new QLineEdit(self ? self->nameText_ : QString());
    name->setObjectName(QStringLiteral("blocks.info.name"));
    name->setMinimumHeight(38);
    auto* author = new QLineEdit(self ? self->authorText_ : QString());
    author->setObjectName(QStringLiteral("blocks.info.author"));
    author->setMinimumHeight(38);
    auto* description = new QPlainTextEdit(self ? self->descriptionText_ : QString());
    description->setObjectName(QStringLiteral("blocks.info.description"));
    // Room for three lines plus 16 pixels: with a line spacing of 17 the field is 67 high.
    description->setFixedHeight(QFontMetrics(description->font()).lineSpacing() * 3 + 16);
    // The name is written through while typing and announced, so the page's own name field follows
    // it. The field is the connection's context, so the link ends with the dialog; self covers a
    // state destroyed before it.
    QObject::connect(name, &QLineEdit::textChanged, name, [self](const QString& text) {
      if (!self) return;
      self->nameText_ = text;
      emit self->textsChanged();
    });
    QObject::connect(author, &QLineEdit::textChanged, author, [self](const QString& text) {
      if (self) self->authorText_ = text;
    });
    QObject::connect(description, &QPlainTextEdit::textChanged, description, [self, description] {
      if (self) self->descriptionText_ = description->toPlainText();
    });
    column->addWidget(infoField(QStringLiteral("程序名称"), name));
    column->addWidget(infoField(QStringLiteral("作者"), author));
    column->addWidget(infoField(QStringLiteral("描述"), description));
    LumaverilDialogFrameOptions frame;
    frame.title = QStringLiteral("程序信息");
    frame.tone = LumaverilTone::neutral;
    frame.body = body;
    frame.key = QStringLiteral("blocks.info-dialog");
    LumaverilDialogButton::KeyOptions cancel;
    cancel.key = QStringLiteral("blocks.info.cancel");
    LumaverilDialogButton::PrimaryOptions save;
    save.key = QStringLiteral("blocks.info.save");
    frame.actions = {LumaverilDialogButton::ghost(QStringLiteral("取消"), [&route] { route.close(false); }, cancel),
                     LumaverilDialogButton::primary(QStringLiteral("保存"),
                                                    [&route, self] {
                                                      if (self) {
                                                        Program::Changes changes;
                                                        changes.name = self->nameText_.trimmed();
                                                        changes.author = self->authorText_.trimmed();
                                                        const QString description = self->descriptionText_.trimmed();
                                                        // An empty text has to be marked as a removal.
                                                        // Leaving the change unset would not say that the
                                                        // old description should go.
                                                        if (description.isEmpty()) {
                                                          changes.clearDescription = true;
                                                        } else {
                                                          changes.description = description;
                                                        }
                                                        // The program is updated before the dialog closes,
                                                        // so the waiting coroutine finds it done. The signal
                                                        // and notice follow after closing, with self tested
                                                        // again.
                                                        self->program_ = self->program_.copyWith(changes);
                                                        self->_markEdited(true);
                                                      }
                                                      route.close(true);
                                                      if (self) {
                                                        emit self->changed();
                                                        self->_showSnackBar(QStringLiteral("程序信息已更新"));
                                                      }
                                                    },
                                                    save)};
    return new LumaverilDialogFrame(frame);
  });
  if (!self || !isShown()) co_return;
  // Cancel and closing without a choice both undo what the fields wrote into the texts while
  // typing. The program itself was not touched, so it is the source for author and description.
  if (answer != std::optional<bool>(true)) {
    nameText_ = rememberedName;
    authorText_ = program_.author();
    descriptionText_ = program_.description().value_or(QString());
    emit textsChanged();
  }
}

QCoro::Task<void> _BlockProgrammingScreenState::_saveProgram() {
  const QString name = nameText_.trimmed();
  if (name.isEmpty()) {
    _showSnackBar(QStringLiteral("请输入程序名称"));
    co_return;
  }
  Program::Changes changes;
  changes.name = name;
  // The file gets this local copy. Edits made while the dialog is open don't change it, and the
  // write goes through even if the page is closed meanwhile, as no member is read for it.
  const Program program = program_.copyWith(changes);
  // Remembered to tell whether the file matches the page afterwards. If it is 7 here and an edit
  // during the dialog makes it 8, the program stays marked as unsaved although the file was
  // written.
  const quint64 editsBefore = edits_;
  QPointer<_BlockProgrammingScreenState> self(this);
  const std::shared_ptr<platform::SaveFileDialog> dialog = container_.read(saveFileDialogProvider);
  std::exception_ptr failure;
  std::optional<QString> path;
  try {
    path = co_await dialog->saveFile(page, platform::SaveFileRequest{QStringLiteral("保存程序"), name + QStringLiteral(".arm"),
                                                                     {QStringLiteral("arm"), QStringLiteral("json")}});
    // No path means the user cancelled: nothing is written, and no notice is shown.
    if (!path) co_return;
    // Written beside the old file and renamed over it: a failed write leaves the old program whole.
    // The folder chosen must still be there (removed, or its drive unplugged, while the dialog
    // was open): none is made again elsewhere.
    co_await writeStringAtomically(*path, program.serialize(), QStringConverter::Utf8, MissingFolder::refuse);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  // The chosen path is given to the error text when there is one; a failure of the dialog itself
  // has no file to name.
  if (failure) {
    _showSnackBar(reportOperatorError(container_, QStringLiteral("blocks"), QStringLiteral("保存失败: "), failure,
                                      path ? ErrorSubject::file(*path) : ErrorSubject{}));
    co_return;
  }
  // What the file holds is the program, unless it was edited while the dialog was open.
  if (edits_ == editsBefore) _markEdited(false);
  _showSnackBar(QStringLiteral("程序已保存: ") + name);
}

// Reading and checking work on locals, and the page's program is replaced only at the end. A
// cancelled dialog, an unreadable file or a page left meanwhile keeps the current program as it
// was.
QCoro::Task<void> _BlockProgrammingScreenState::_loadProgram() {
  QPointer<_BlockProgrammingScreenState> self(this);
  const std::shared_ptr<platform::OpenFileDialog> dialog = container_.read(openFileDialogProvider);
  std::exception_ptr failure;
  std::optional<QString> file;
  std::optional<Program> loaded;
  try {
    file = co_await dialog->openFile(
        page, platform::OpenFileRequest{QStringLiteral("打开程序"), {QStringLiteral("arm"), QStringLiteral("json")}});
    if (!self || !isShown() || !file) co_return;
    // Up to 10 MiB read, decoded and checked on a worker, so the page never stalls on it.
    loaded = co_await platform::runInBackground([path = *file] {
      QString text;
      try {
        text = readFileStringWithLimit(path, kProgramFileMaxBytes);
      } catch (const FileSizeLimitException&) {
        // Turned into a FormatException so the limit reaches the user with a readable text, along
        // the same way as a malformed program.
        throw platform::FormatException(QStringLiteral("程序文件不能超过 10 MiB"));
      }
      return Program::deserialize(text);
    });
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || !isShown()) co_return;
  if (failure) {
    _showSnackBar(reportOperatorError(container_, QStringLiteral("blocks"), QStringLiteral("加载失败: "), failure,
                                      file ? ErrorSubject::file(*file) : ErrorSubject{}));
    co_return;
  }
  program_ = *loaded;
  // The page now shows what the file holds, so it counts as saved. The texts are reset and the
  // selection cleared afterwards, because both belonged to the program just replaced.
  _markEdited(false);
  _resetTexts();
  selectedIndex_.reset();
  emit changed();
  _showSnackBar(QStringLiteral("程序已加载: ") + program_.name());
}

QCoro::Task<void> _BlockProgrammingScreenState::_uploadApp() {
  // 1. Nothing to upload: said before any dialog.
  if (program_.blocks().empty()) {
    _showSnackBar(QStringLiteral("请先添加积木块"));
    co_return;
  }
  if (page == nullptr) co_return;
  // 2. The copy that goes: the page's texts, trimmed; an empty description is none.
  Program::Changes changes;
  changes.name = nameText_.trimmed();
  changes.author = authorText_.trimmed();
  const QString description = descriptionText_.trimmed();
  if (description.isEmpty()) {
    changes.clearDescription = true;
  } else {
    changes.description = description;
  }
  // Only the copy carries the trimmed texts; the page's program and its unsaved mark don't change
  // through an upload. The dialog shows this same copy, so what is confirmed is what is sent, even
  // after later edits.
  const Program copy = program_.copyWith(changes);
  QPointer<_BlockProgrammingScreenState> self(this);
  // 3.-4. The summary; only "上传" goes on.
  const std::optional<bool> answer = co_await showLumaverilDialog<bool>(page, [copy](LumaverilDialogRoute& route) -> QWidget* {
    QStringList lines{QStringLiteral("名称：") + copy.name(), QStringLiteral("作者：") + copy.author(),
                      QStringLiteral("积木数量：") + QString::number(copy.blocks().size())};
    if (copy.description()) lines << QStringLiteral("描述：") + *copy.description();
    auto* body = new QWidget();
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(programSummaryBox(lines));
    column->addWidget(lumaverilDialogMessage(QStringLiteral("确认上传到应用商城？")));
    LumaverilDialogFrameOptions frame;
    frame.title = QStringLiteral("上传到应用商城");
    frame.tone = LumaverilTone::neutral;
    frame.body = body;
    frame.key = QStringLiteral("blocks.upload-dialog");
    LumaverilDialogButton::KeyOptions cancel;
    cancel.key = QStringLiteral("blocks.upload.cancel");
    LumaverilDialogButton::PrimaryOptions confirm;
    confirm.key = QStringLiteral("blocks.upload.confirm");
    frame.actions = {LumaverilDialogButton::ghost(QStringLiteral("取消"), [&route] { route.close(false); }, cancel),
                     LumaverilDialogButton::primary(QStringLiteral("上传"), [&route] { route.close(true); }, confirm)};
    return new LumaverilDialogFrame(frame);
  });
  if (!self || answer != std::optional<bool>(true)) co_return;
  // 5.-6. One request; the notice says how it ended.
  _showSnackBar(QStringLiteral("正在上传..."));
  // Holds the reason without a heading, which is added in the final notice. The service's own
  // message is used as it stands; other exceptions go through reportOperatorError with an empty
  // prefix, so the heading doesn't appear twice.
  std::optional<QString> failure;
  try {
    const std::shared_ptr<const AppStoreService> service = container_.read(appStoreServiceProvider);
    co_await service->uploadApp(copy);
  } catch (const AppStoreServiceException& error) {
    failure = error.message();
  } catch (...) {
    failure = reportOperatorError(container_, QStringLiteral("blocks"), QString(), std::current_exception());
  }
  // The request finishes on its own even if the page is closed; only the notice is lost then.
  if (!self) co_return;
  _showSnackBar(failure ? QStringLiteral("上传出错: ") + *failure : QStringLiteral("上传成功"));
}

}  // namespace core
