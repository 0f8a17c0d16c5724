/*
 * Records for each arm how far its stop and disable got while the application ends, and turns that
 * into the exit message, log details and log level. Entries are found by serial. parking() starts
 * an arm afresh, returned() and confirm() raise its standing, and fail() notes why a step failed.
 * A confirmation holds only for the continuity number it was made under; dropOlder() voids it when
 * another number arrives. linkClosing() freezes the entry, after which the recording methods leave
 * it alone.
 */
#include "core/services/arm_command/arm_exit_report.h"

#include "core/providers/connected_arm_names.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/arm_command/arm_command_result.h"
#include "platform/async/errors.h"
#include "platform/text/text_form.h"

#include <algorithm>

namespace core {

namespace {

// Reasons whose table text tells what happens next in a window that stays (a kept window or link,
// a hold being performed, a disconnect aborted): at the end of the application only what happened.
QString exitWordsOf(const QString& reason) {
  struct Row {
    const char* reason;
    const char* text;
  };
  static const Row rows[] = {
      {"shutdown_feedback_unconfirmed", "未收到当前机械臂完整、新鲜的停止或失能反馈。"},
      {"initial_pose_unavailable", "设备未提供有效初始姿态。"},
      {"park_completion_unconfirmed", "机械臂未在时限内到达初始位。"},
      {"back_to_initial_completion_timeout", "机械臂未在时限内到达初始位。"},
      {"motion_completion_cancelled", "动作完成等待已取消。"},
      {"motion_command_cancelled", "待发送的旧动作已取消。"},
      {"coordinator_disposed", "控制会话已结束。"},
      {"disconnect_coordinator_unavailable", "当前控制会话不支持安全断开。"},
  };
  // The table goes first, because its reasons need other words here than describeArmCommandError
  // gives them.
  for (const Row& row : rows) {
    if (reason == QLatin1String(row.reason)) return QString::fromUtf8(row.text);
  }
  // Whatever else the table says, a clause about something kept does not hold any more.
  QString text = describeArmCommandError(reason);
  if (!text.contains(QStringLiteral("保留"))) return text;
  QStringList clauses = text.split(QStringLiteral("，"));
  // Drops each clause between full-width commas that speaks of something kept. "甲，保留乙。" leaves
  // "甲", which has lost its full stop and gets it back below; if no clause is left, the text stays
  // empty.
  clauses.erase(std::remove_if(clauses.begin(), clauses.end(),
                               [](const QString& clause) { return clause.contains(QStringLiteral("保留")); }),
                clauses.end());
  text = clauses.join(QStringLiteral("，"));
  if (!text.isEmpty() && !text.endsWith(QStringLiteral("。"))) text += QStringLiteral("。");
  return text;
}

// What became of the arm's stop and disable, for an arm not confirmed.
QString progressText(const ArmShutdownProgress& progress) {
  // Stop and disable are told separately, since one can succeed without the other. An accepted
  // disable is not a confirmed one: with the stop confirmed it reads "已确认停止；失能指令已被接受，失能状态未确认".
  QString text = progress.stopConfirmed ? QStringLiteral("已确认停止") : QStringLiteral("停止未确认");
  text += QStringLiteral("；");
  switch (progress.disable) {
    case ArmDisableOutcome::notSent: text += QStringLiteral("失能指令未能发送"); break;
    case ArmDisableOutcome::unanswered: text += QStringLiteral("失能指令未得到应答"); break;
    case ArmDisableOutcome::refused:
      text += QStringLiteral("失能指令被拒绝");
      if (progress.refusal && !progress.refusal->isEmpty()) text += QStringLiteral("（") + *progress.refusal + QStringLiteral("）");
      break;
    case ArmDisableOutcome::accepted: text += QStringLiteral("失能指令已被接受，失能状态未确认"); break;
    case ArmDisableOutcome::confirmed: text += QStringLiteral("已确认失能"); break;
  }
  return text;
}

QString stateText(const ArmExitReport::Arm& arm) {
  switch (arm.state) {
    case ArmExitState::parkedAndDisabled: return QStringLiteral("已回初始位并失能");
    case ArmExitState::stoppedAndDisabled: return QStringLiteral("已停止并失能，未确认回初始位");
    case ArmExitState::unconfirmed: break;
  }
  // Only an unconfirmed arm gets a reason, so a failure noted beside a standing confirmation does
  // not show. Progress comes first, then the failure after a colon; with neither, the brackets are
  // left out.
  QString why;
  if (arm.progress) why = progressText(*arm.progress) + (arm.failure ? QStringLiteral("：") + *arm.failure : QString());
  else if (arm.failure) why = *arm.failure;
  return QStringLiteral("未确认停止失能") + (why.isEmpty() ? QString() : QStringLiteral("（") + why + QStringLiteral("）"));
}

// Why a confirmation made before a change of the arm no longer holds.
QString changeText(const QString& why) {
  if (why == QLatin1String("runtime_restarted")) return QStringLiteral("控制器运行时已重启，此前的确认不再有效。");
  if (why == QLatin1String("session_lost")) return QStringLiteral("控制会话已失效，此前的确认不再有效。");
  if (why == QLatin1String("link_changed") || why == QLatin1String("link_lost")) {
    return QStringLiteral("与机械臂的连接已中断，此前的确认不再有效。");
  }
  return QStringLiteral("状态反馈中断，此前的确认不再有效。");
}

QString disableWireName(ArmDisableOutcome outcome) {
  switch (outcome) {
    case ArmDisableOutcome::notSent: return QStringLiteral("not_sent");
    case ArmDisableOutcome::unanswered: return QStringLiteral("unanswered");
    case ArmDisableOutcome::refused: return QStringLiteral("refused");
    case ArmDisableOutcome::accepted: return QStringLiteral("accepted");
    case ArmDisableOutcome::confirmed: return QStringLiteral("confirmed");
  }
  return QStringLiteral("not_sent");
}

}  // namespace

// Rethrows to learn the exception's type, so `error` must hold an exception: rethrowing a null
// pointer is undefined behaviour.
QString exitFailureText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ArmCommandException& failure) {
    return exitWordsOf(failure.reason());
  } catch (const platform::TimeoutError&) {
    return QStringLiteral("等待确认超时");
  } catch (...) {
  }
  return QStringLiteral("没有收到确认");
}

QString wireName(ArmExitState state) {
  switch (state) {
    case ArmExitState::stoppedAndDisabled: return QStringLiteral("stopped_disabled");
    case ArmExitState::parkedAndDisabled: return QStringLiteral("parked_disabled");
    case ArmExitState::unconfirmed: break;
  }
  return QStringLiteral("unconfirmed");
}

void ArmExitReport::changed() const {
  if (onChange_) onChange_();
}

void ArmExitReport::open(const QString& way, const std::vector<ArmConnection>& arms) {
  open_ = true;
  way_ = way;
  // A new exit starts without the earlier arms. Two connections with the same serial share one
  // entry, and listeners hear a single change after the list is complete.
  arms_.clear();
  for (const ArmConnection& arm : arms) entryFor(arm);
  changed();
}

void ArmExitReport::reset() {
  open_ = false;
  way_.clear();
  arms_.clear();
  changed();
}

void ArmExitReport::addWay(const QString& way) {
  if (!open_) {
    // Opening clears the list, so arms tracked before the report was open are dropped here.
    open(way, {});
    return;
  }
  // (The same way again, a second close after one whose window was kept, names nothing new.)
  if (way_ == way || way_.endsWith(QStringLiteral("，") + way)) return;
  way_ += QStringLiteral("，") + way;
  changed();
}

// Creates the entry on first use. Later calls with the same serial return it unchanged, so it
// keeps the connection data it was first given.
ArmExitReport::Arm& ArmExitReport::entryFor(const ArmConnection& arm) {
  const auto found = std::find_if(arms_.begin(), arms_.end(), [&arm](const Arm& a) { return a.connection.serial == arm.serial; });
  if (found != arms_.end()) return *found;
  arms_.push_back(Arm{arm});
  return arms_.back();
}

// Voids what was recorded under another continuity number and tells whether anything was. The test
// is for difference, not for age: a return recorded at 4 is dropped when 5 arrives, and equally
// when 3 does.
bool ArmExitReport::dropOlder(Arm& entry, std::int64_t continuity) {
  bool dropped = false;
  if (entry.returned && entry.returnedAt != continuity) {
    entry.returned = false;
    dropped = true;
  }
  if (entry.state != ArmExitState::unconfirmed && entry.confirmedAt != continuity) {
    entry.state = ArmExitState::unconfirmed;
    dropped = true;
  }
  return dropped;
}

void ArmExitReport::track(const ArmConnection& arm) {
  const std::size_t before = arms_.size();
  entryFor(arm);
  if (arms_.size() != before) changed();
}

// A new parking attempt voids the earlier outcome, so an old confirmation cannot stand for it. The
// stale returnedAt and confirmedAt may remain, because they are read only while `returned` or a
// confirmed state is set.
void ArmExitReport::parking(const ArmConnection& arm) {
  Arm& entry = entryFor(arm);
  if (entry.closed) return;
  entry.state = ArmExitState::unconfirmed;
  entry.returned = false;
  entry.failure.reset();
  entry.error.reset();
  entry.progress.reset();
  changed();
}

// Reaching the initial pose confirms nothing by itself; it only lets a later confirm() under the
// same continuity count as parked.
void ArmExitReport::returned(const ArmConnection& arm, std::int64_t continuity) {
  Arm& entry = entryFor(arm);
  if (entry.closed) return;
  dropOlder(entry, continuity);
  entry.returned = true;
  entry.returnedAt = continuity;
  changed();
}

void ArmExitReport::confirm(const ArmConnection& arm, ArmExitState state, std::int64_t continuity) {
  Arm& entry = entryFor(arm);
  if (entry.closed) return;
  // Must precede both tests below: an outdated return would otherwise raise the state to parked,
  // and an outdated parked state would block a fresh confirmation.
  dropOlder(entry, continuity);
  // returned() at 7 followed by a stop confirmed at 7 gives parkedAndDisabled; a stop confirmed at
  // 8 stays stoppedAndDisabled, because the return was dropped.
  if (state == ArmExitState::stoppedAndDisabled && entry.returned) state = ArmExitState::parkedAndDisabled;
  // Relies on the numeric order of ArmExitState, so a weaker confirmation cannot lower a stronger
  // one. An equal state goes on, and clears a failure noted in between.
  if (static_cast<int>(state) < static_cast<int>(entry.state)) return;
  entry.state = state;
  entry.confirmedAt = continuity;
  entry.failure.reset();
  entry.error.reset();
  entry.progress.reset();
  changed();
}

// Leaves a confirmation under the same continuity in force. The failure is kept twice: in the
// operator's words for the message and as raw error text for the details.
void ArmExitReport::fail(const ArmConnection& arm, const std::exception_ptr& error, std::int64_t continuity,
                         std::optional<ArmShutdownProgress> progress) {
  Arm& entry = entryFor(arm);
  if (entry.closed) return;
  dropOlder(entry, continuity);
  entry.failure = exitFailureText(error);
  entry.error = platform::errorText(error);
  entry.progress = std::move(progress);
  changed();
}

void ArmExitReport::observe(const ArmConnection& arm, std::int64_t continuity, const QString& why) {
  const auto found =
      std::find_if(arms_.begin(), arms_.end(), [&arm](const Arm& a) { return a.connection.serial == arm.serial; });
  if (found == arms_.end() || found->closed) return;
  Arm& entry = *found;
  // Taken before dropOlder() resets the state. If only the return was dropped, the arm was not
  // confirmed, and the failure already noted stays as it is.
  const bool wasConfirmed = entry.state != ArmExitState::unconfirmed;
  if (!dropOlder(entry, continuity)) return;
  if (wasConfirmed) {
    entry.failure = changeText(why);
    entry.error = QStringLiteral("confirmation void: ") + why;
    entry.progress.reset();
  }
  changed();
}

void ArmExitReport::linkClosing(const ArmConnection& arm, std::int64_t continuity, const QString& why) {
  if (!open_) return;
  // The order matters: observe() ignores an unknown arm, so the entry must exist first, and it
  // also ignores a closed one, so `closed` is set last.
  track(arm);
  observe(arm, continuity, why);
  entryFor(arm).closed = true;
}

// True for an empty list, so an exit without arms is not logged as an error.
bool ArmExitReport::allConfirmed() const {
  return std::all_of(arms_.begin(), arms_.end(), [](const Arm& a) { return a.state != ArmExitState::unconfirmed; });
}

QStringList ArmExitReport::armTexts() const {
  QStringList parts;
  for (const Arm& arm : arms_) parts << armLogName(arm.connection) + stateText(arm);
  return parts;
}

// With no way, no arms, no work clauses and code 0 this reads "程序退出（程序结束，退出码 0）：没有已连接的机械臂".
QString ArmExitReport::message(int exitCode) const {
  const QString way = way_.isEmpty() ? QStringLiteral("程序结束") : way_;
  QString text = QStringLiteral("程序退出（") + way + QStringLiteral("，退出码 ") + QString::number(exitCode) +
                 QStringLiteral("）：");
  QStringList parts;
  if (arms_.empty()) parts << QStringLiteral("没有已连接的机械臂");
  parts << armTexts();
  if (workClauses_) {
    for (const ExitWorkClause& clause : workClauses_()) parts << clause.text;
  }
  return text + parts.join(QStringLiteral("；"));
}

AppLogDetails ArmExitReport::details(int exitCode) const {
  AppLogDetails out{{QStringLiteral("way"), way_.toStdString()}, {QStringLiteral("exit_code"), exitCode}};
  int index = 0;
  for (const Arm& arm : arms_) {
    platform::ordered_json entry{{"serial", arm.connection.serial.toStdString()},
                                 {"arm_id", arm.connection.armId.toStdString()},
                                 {"side", name(arm.connection.slot).toStdString()},
                                 {"name", armOwnName(arm.connection).toStdString()},
                                 {"state", wireName(arm.state).toStdString()}};
    // Both fields are left out without progress, so a reader of the log can tell "not recorded"
    // from a stop that was not confirmed.
    if (arm.progress) {
      entry["stop_confirmed"] = arm.progress->stopConfirmed;
      entry["disable"] = disableWireName(arm.progress->disable).toStdString();
    }
    if (arm.error) entry["error"] = arm.error->toStdString();
    out.emplace_back(QStringLiteral("arm_") + QString::number(++index), std::move(entry));
  }
  if (workClauses_) {
    for (ExitWorkClause& clause : workClauses_()) out.emplace_back(clause.key, std::move(clause.details));
  }
  return out;
}

AppLogLevel ArmExitReport::level() const {
  // An unconfirmed arm outranks any concern of the work clauses, which can raise the level only to
  // warning.
  if (!allConfirmed()) return AppLogLevel::error;
  if (workClauses_) {
    for (const ExitWorkClause& clause : workClauses_()) {
      if (clause.concern) return AppLogLevel::warning;
    }
  }
  return AppLogLevel::info;
}

}  // namespace core
