#pragma once

// What the block programming page knows and does, without its widgets: the program being edited
// and its selection, the binding to the active arm with its release, the page's own zero-gravity
// mode, running and stopping the program, recording joint angles and poses into blocks, the link
// to the teaching page, and new, open, save and information. The page's widgets call the
// operations below and redraw on `changed()` (a replaced block also reports `blockReplaced`, so
// that the sequence redraws that one item only).
//
//   _BlockProgrammingScreenState state(container, std::nullopt);
//   state.page = pageWidget;                        // dialogs, notices and the route stack
//   state.start();                                  // binds the active arm and follows it
//   platform::detach(state._runProgram());          // the run button
//   state.dispose();                                // the page goes: control released in the background
//
// Every command goes through the bound arm's coordinator: the page's own under its owner tag
// ("tessel_gui:block_program:" and a number from one process-wide counter), a run's under the
// tag + ":run:" + k, a gravity request's under the tag + ":gravity:" + k. After every wait an
// operation checks that the state still lives and that it is still current (the page shown, the
// control generation and the captured arm session unchanged). Everything runs on the UI event loop.

#include "core/models/block_program.h"
#include "core/services/arm_command/active_control_session.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/operation_preflight_service.h"
#include "core/services/programs/program_executor.h"
#include "platform/async/subscription.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform {
class ProviderContainer;
class ProviderReader;
}  // namespace platform

namespace core {

class AppLogService;

inline constexpr const char* kBlockProgramOwnerPrefix = "tessel_gui:block_program:";
// How long a notice of the page stays.
inline constexpr int kBlockNoticeMs = 2000;
// Largest program file the page opens.
inline constexpr qint64 kProgramFileMaxBytes = 10485760;

// The id of a block added at `nowMillis` (whole milliseconds since the epoch): that time as
// decimal text when no block of `blocks` has it, else the next larger integer that none has, so
// that two blocks added within one millisecond never share an id.
QString nextBlockId(const std::vector<Block>& blocks, qint64 nowMillis);

// A new empty program: the id is the current time in milliseconds, "新程序" by "Anonymous".
Program newBlockProgram();

// The answer of the exit dialog.
enum class _ExitModeChoice { cancel, switchToNormal, keepCurrent };

class _BlockProgrammingScreenState : public QObject {
  Q_OBJECT

 public:
  using Session = std::shared_ptr<const ActiveControlSession>;

  struct Notice {
    QString message;
  };

  _BlockProgrammingScreenState(platform::ProviderContainer& container, std::optional<Program> initialProgram,
                               QObject* parent = nullptr);
  ~_BlockProgrammingScreenState() override;

  // ---- Hooks of the page ---------------------------------------------------------------------

  // The page: the context of dialogs and notices, the route that leaving removes.
  QPointer<QWidget> page;
  // Shows a notice (only called while the page is shown); replaces the one shown before.
  std::function<void(const QString& message)> onNotice;
  // Builds the teaching page pushed by "跳转去录制" (none: the application's teaching page).
  std::function<QWidget*()> teachingPageFactory;
  // Leaves the page (none: removes the page's route from its navigator).
  std::function<void()> onLeave;
  // The toolbar's "上传" (none: `_uploadApp`).
  std::function<void()> onUpload;

  // ---- Life ----------------------------------------------------------------------------------

  // Binds the active arm and follows its two providers.
  void start();
  void setAttached(bool attached);
  // The page goes: listening ends and `_disposeControl` runs in the background with the page's
  // executor, coordinator and gravity session. Idempotent.
  void dispose();
  // Attached, not disposed, not left, and the page still a route of its navigator (when it has one).
  bool isShown() const;

  // ---- Arm binding and zero gravity ----------------------------------------------------------

  void _synchronizeControlSession();
  // Releases what the page held on an arm, reporting nothing: the gravity operation cancelled and
  // confirmed stopped (then held with "enable_hold" under `ownerTag`), the run stopped without
  // cancelling an accepted motion, then the owners released. Runs without the page.
  static QCoro::Task<void> _disposeControl(std::shared_ptr<ProgramExecutor> executor,
                                           std::shared_ptr<ArmCommandCoordinator> coordinator,
                                           std::shared_ptr<_GravityCompensationSession> gravitySession,
                                           QString ownerTag);
  // A run that the arm's lost link ended left its move (or stream, or gravity compensation) in
  // force: once the link is back on the same runtime, the run is stopped (ProgramExecutor::stop),
  // and how that ended is said on the page (while it is shown) and in the log. Runs without the
  // page; ends when the arm's runtime changes or its coordinator goes.
  static QCoro::Task<void> _stopRunWhenLinkReturns(QPointer<_BlockProgrammingScreenState> page, Session session,
                                                   std::shared_ptr<ProgramExecutor> executor,
                                                   std::weak_ptr<AppLogService> log);
  QCoro::Task<void> _toggleZeroGravityMode();
  QCoro::Task<bool> _setZeroGravityMode();
  QCoro::Task<bool> _setNormalMode();
  QCoro::Task<void> _exitScreen();

  // ---- Run -----------------------------------------------------------------------------------

  QCoro::Task<void> _runProgram();
  QCoro::Task<void> _stopProgram();

  // ---- Editing -------------------------------------------------------------------------------

  void _addBlock(BlockType type);
  void select(int index);
  void _updateBlock(int index, const Block& block);
  void _deleteBlock(int index);
  void _reorderBlocks(int oldIndex, int newIndex);
  void _recordAllJoints();
  void _recordJointAngle(int jointId);
  void _recordCurrentPose();
  QCoro::Task<void> _openTrajectoryTeaching();
  void _newProgram();
  QCoro::Task<void> _editProgramInfo();
  QCoro::Task<void> _saveProgram();
  QCoro::Task<void> _loadProgram();
  // Sends a copy of the program with the three texts of the page to the application store, after
  // its summary dialog; the program itself stays as it is.
  QCoro::Task<void> _uploadApp();
  void _showSnackBar(const QString& message);
  // The end of a run that the operator did not ask for: on screen and in the log.
  void _reportRunFailure(const QString& message);

  // ---- Fields --------------------------------------------------------------------------------

  const QString& ownerTag() const { return ownerTag_; }
  const Program& program() const { return program_; }
  std::optional<int> selectedIndex() const { return selectedIndex_; }
  // The selected block when the index lies within the list.
  const Block* selectedBlock() const;
  int narrowTab() const { return narrowTab_; }
  void setNarrowTab(int tab);
  bool isRunning() const { return isRunning_; }
  // The run's steps have ended (failed, or stopped without the arm's confirmation) while what it
  // left on the arm is not confirmed stopped: the stop button stays, "运行中" does not.
  bool stepsEnded() const { return stepsEnded_; }
  bool isStarting() const { return isStarting_; }
  bool isExiting() const { return isExiting_; }
  // The program has blocks and changed since it was last saved, opened or begun: leaving the page
  // (or the program) would lose it, so that asks first (the page reports it in unsavedWorkProvider).
  bool hasUnsavedProgram() const { return edited_ && !program_.blocks().empty(); }
  bool zeroGravityMode() const { return zeroGravityMode_; }
  const std::shared_ptr<ProgramExecutor>& executor() const { return executor_; }
  const std::shared_ptr<_GravityCompensationSession>& gravitySession() const { return gravitySession_; }
  const std::shared_ptr<ArmCommandCoordinator>& coordinator() const { return coordinator_; }
  const Session& controlSession() const { return controlSession_; }
  std::int64_t controlGeneration() const { return controlGeneration_; }
  int runCounter() const { return runCounter_; }
  int gravityCounter() const { return gravityCounter_; }
  // The texts of the program-name, author and description fields.
  const QString& nameText() const { return nameText_; }
  const QString& authorText() const { return authorText_; }
  const QString& descriptionText() const { return descriptionText_; }
  void setNameText(const QString& text);
  void setAuthorText(const QString& text) { authorText_ = text; }
  void setDescriptionText(const QString& text) { descriptionText_ = text; }
  const std::vector<Notice>& notices() const { return notices_; }
  platform::ProviderContainer& container() const { return container_; }
  // The next number of the owner counter.
  static std::int64_t ownerSequence() { return ownerSequence_; }

 signals:
  void changed();
  // The block at `index` was replaced (the list kept its length and order).
  void blockReplaced(int index);
  // The name text changed by something else than the name field.
  void textsChanged();

 private:
  platform::ProviderReader reader() const;
  bool _stillCurrent(std::int64_t generation, const Session& session) const;
  void _setProgram(Program program);
  void _setBlocks(std::vector<Block> blocks);
  void _replaceBlock(int index, const Block& block);
  void _resetTexts();
  void _preflight(const OperationPreflightBlocker& blocker);
  void _leave();
  void _resetProgram();
  // The program changed (edited) or is what a file holds (saved, opened) or a new one.
  void _markEdited(bool edited);

  platform::ProviderContainer& container_;
  std::vector<platform::Subscription> subscriptions_;
  bool edited_ = false;
  quint64 edits_ = 0;  // edits so far: a save that an edit overtook leaves the program unsaved
  const quint64 unsavedWorkOwner_;
  bool attached_ = false;
  bool started_ = false;
  bool disposed_ = false;
  bool left_ = false;

  QString ownerTag_;
  Program program_;
  std::optional<int> selectedIndex_;
  int narrowTab_ = 1;
  bool isRunning_ = false;
  bool stepsEnded_ = false;
  std::shared_ptr<ProgramExecutor> executor_;
  bool isExiting_ = false;
  bool zeroGravityMode_ = false;
  std::shared_ptr<_GravityCompensationSession> gravitySession_;
  std::shared_ptr<ArmCommandCoordinator> coordinator_;
  Session controlSession_;
  bool isStarting_ = false;
  std::int64_t controlGeneration_ = 0;
  int runCounter_ = 0;
  int gravityCounter_ = 0;
  QString nameText_;
  QString authorText_;
  QString descriptionText_;

  std::vector<Notice> notices_;

  static std::int64_t ownerSequence_;
};

}  // namespace core
