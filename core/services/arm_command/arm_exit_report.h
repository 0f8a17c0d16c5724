#pragma once

// What a way out of the application confirmed of the arms it had to leave safe, for the one log
// entry that ends the log: per arm the state it was last confirmed in, or that none was.
//
//   report.open(QStringLiteral("窗口关闭"), arms);        // the exit starts; every arm unconfirmed
//   report.parking(arm);                                  // it may be enabled and move again
//   report.confirm(arm, ArmExitState::parkedAndDisabled, coordinator->stateContinuity());
//   log->add(report.level(), "system.exit", report.message(0), report.details(0));
//
// Arms are told apart by serial. A confirmation holds only for the arm's state continuity it was
// made in (ArmCommandCoordinator::stateContinuity: its runtime, link and session, and state frames
// that kept coming): whatever is recorded under another continuity, or checked with observe(),
// drops what was confirmed under an earlier one. Within one continuity a confirmation never lowers
// what was confirmed before (an arm back at its initial pose and disabled that a later stop
// disables again is still back at its pose); only a park that begins again makes it unconfirmed.
// An arm whose move back was confirmed and that is then disabled (by a stop that cannot wait any
// more) in the same continuity is back at its pose and disabled. The texts say only what the exit
// did: never that a window or a link is kept.

#include "core/models/app_log_entry.h"
#include "core/models/arm_connection.h"
#include "core/services/app/app_log_sink.h"
#include "core/services/arm_command/arm_command_coordinator.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

namespace core {

// Work other than the arms that a way out left behind (a firmware update it stopped): one clause
// of the entry after the arms, and its details under `key`. A clause of `concern` makes an entry
// whose arms were all confirmed a warning.
struct ExitWorkClause {
  QString text;
  QString key;
  platform::ordered_json details;
  bool concern = false;
};

enum class ArmExitState {
  unconfirmed,
  stoppedAndDisabled,  // stopped and disabled where it stood
  parkedAndDisabled,   // back at its initial pose, then disabled
};

class ArmExitReport {
 public:
  struct Arm {
    ArmConnection connection;
    ArmExitState state = ArmExitState::unconfirmed;
    // The arm's state continuity when `state` was confirmed.
    std::int64_t confirmedAt = 0;
    // Its move back to the initial pose was confirmed (since its park last began), in the
    // continuity `returnedAt`: a disable confirmed afterwards in the same one leaves it back at
    // its pose and disabled.
    bool returned = false;
    std::int64_t returnedAt = 0;
    // Why the last step on the arm failed (operator's words), and the error as raised.
    std::optional<QString> failure;
    std::optional<QString> error;
    // How far its last stop-and-disable got, when one failed.
    std::optional<ArmShutdownProgress> progress;
    // The exit closed its link: what the report says of it is final.
    bool closed = false;
  };

  // An exit starts, `way` naming it ("窗口关闭", "终止信号 SIGTERM"): what an earlier exit that
  // did not happen recorded is forgotten; `arms` (those connected now) are unconfirmed.
  void open(const QString& way, const std::vector<ArmConnection>& arms);
  // The same exit goes on another way as well (", " and `way` added to its name; opens it when
  // none is open).
  void addWay(const QString& way);
  bool isOpen() const { return open_; }
  // The exit did not happen (the window and the links were kept): nothing is open any more.
  void reset();
  const QString& way() const { return way_; }

  // An arm the exit works on (unconfirmed unless recorded already).
  void track(const ArmConnection& arm);
  // Its park steps begin: unconfirmed until a step confirms a state again.
  void parking(const ArmConnection& arm);
  // Its move back to the initial pose was confirmed (it is still enabled).
  void returned(const ArmConnection& arm, std::int64_t continuity = 0);
  // A step confirmed `state`; a lower state than the one recorded in the same continuity changes
  // nothing.
  void confirm(const ArmConnection& arm, ArmExitState state, std::int64_t continuity = 0);
  // A step on the arm failed (its stop-and-disable got as far as `progress`, when it was one);
  // the state it was confirmed in before stays, if confirmed in the same continuity.
  void fail(const ArmConnection& arm, const std::exception_ptr& error, std::int64_t continuity = 0,
            std::optional<ArmShutdownProgress> progress = std::nullopt);
  // The arm's continuity now: what was confirmed under another one no longer holds, and
  // `why` (ArmCommandCoordinator::continuityBreak) says so when nothing else has failed since.
  void observe(const ArmConnection& arm, std::int64_t continuity, const QString& why);
  // The exit closes the arm's link now (its continuity `continuity`, observed as above): from here
  // on nothing changes what the report says of it (its link's end is the exit's own doing).
  void linkClosing(const ArmConnection& arm, std::int64_t continuity, const QString& why);

  // Where the clauses of other work left behind come from; asked each time the entry is made.
  void setWorkClauses(std::function<std::vector<ExitWorkClause>()> source) { workClauses_ = std::move(source); }

  const std::vector<Arm>& arms() const { return arms_; }
  bool allConfirmed() const;

  // "程序退出（<way>，退出码 N）：" then, per arm, its name and its state ("已回初始位并失能",
  // "已停止并失能，未确认回初始位", "未确认停止失能" with how far its stop and disable got and the
  // last failure), or "没有已连接的机械臂"; then the clauses of other work left behind.
  QString message(int exitCode) const;
  // Per arm, its name and its state as message() gives them.
  QStringList armTexts() const;
  // "way", "exit_code", and per arm ("arm_1", ...) its serial, arm id, side, name and state.
  AppLogDetails details(int exitCode) const;
  // Info when every arm was confirmed (warning when other work left behind is a concern), else
  // error.
  AppLogLevel level() const;

  // Called after every change (the application keeps a copy for a watchdog thread).
  void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

 private:
  Arm& entryFor(const ArmConnection& arm);
  // Drops what was confirmed of `entry` under a continuity other than `continuity`; true when
  // something was dropped.
  static bool dropOlder(Arm& entry, std::int64_t continuity);
  void changed() const;

  bool open_ = false;
  QString way_;
  std::vector<Arm> arms_;
  std::function<void()> onChange_;
  std::function<std::vector<ExitWorkClause>()> workClauses_;
};

// The wire name of a state ("unconfirmed", "stopped_disabled", "parked_disabled").
QString wireName(ArmExitState state);
// The failure in the words of an exit's last entry: an arm command's reason by its table (never a
// clause saying that a window or a link is kept), a time-out as such.
QString exitFailureText(const std::exception_ptr& error);

}  // namespace core
