#include "core/services/arm_command/arm_exit_report.h"

#include "core/providers/connected_arm_names.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/arm_command/arm_command_result.h"
#include "platform/async/errors.h"
#include "platform/text/text_form.h"

#include <algorithm>

namespace core {

namespace {

QString stateText(const ArmExitReport::Arm& arm) {
  switch (arm.state) {
    case ArmExitState::parkedAndDisabled: return QStringLiteral("已回初始位并失能");
    case ArmExitState::stoppedAndDisabled: return QStringLiteral("已停止并失能，未确认回初始位");
    case ArmExitState::unconfirmed: break;
  }
  return QStringLiteral("未确认停止失能") + (arm.failure ? QStringLiteral("（") + *arm.failure + QStringLiteral("）") : QString());
}

// The failure in the operator's words: an arm command's reason by its table, a time-out as such.
QString failureText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ArmCommandException& failure) {
    return describeArmCommandError(failure.reason());
  } catch (const platform::TimeoutError&) {
    return QStringLiteral("等待确认超时");
  } catch (...) {
  }
  return QStringLiteral("没有收到确认");
}

}  // namespace

QString wireName(ArmExitState state) {
  switch (state) {
    case ArmExitState::stoppedAndDisabled: return QStringLiteral("stopped_disabled");
    case ArmExitState::parkedAndDisabled: return QStringLiteral("parked_disabled");
    case ArmExitState::unconfirmed: break;
  }
  return QStringLiteral("unconfirmed");
}

void ArmExitReport::open(const QString& way, const std::vector<ArmConnection>& arms) {
  open_ = true;
  way_ = way;
  arms_.clear();
  for (const ArmConnection& arm : arms) track(arm);
}

void ArmExitReport::reset() {
  open_ = false;
  way_.clear();
  arms_.clear();
}

void ArmExitReport::addWay(const QString& way) {
  if (!open_) {
    open(way, {});
    return;
  }
  // (The same way again, a second close after one whose window was kept, names nothing new.)
  if (way_ == way || way_.endsWith(QStringLiteral("，") + way)) return;
  way_ += QStringLiteral("，") + way;
}

ArmExitReport::Arm& ArmExitReport::entryFor(const ArmConnection& arm) {
  const auto found = std::find_if(arms_.begin(), arms_.end(), [&arm](const Arm& a) { return a.connection.serial == arm.serial; });
  if (found != arms_.end()) return *found;
  arms_.push_back(Arm{arm});
  return arms_.back();
}

void ArmExitReport::track(const ArmConnection& arm) { entryFor(arm); }

void ArmExitReport::parking(const ArmConnection& arm) {
  Arm& entry = entryFor(arm);
  entry.state = ArmExitState::unconfirmed;
  entry.returned = false;
  entry.failure.reset();
  entry.error.reset();
}

void ArmExitReport::returned(const ArmConnection& arm) { entryFor(arm).returned = true; }

void ArmExitReport::confirm(const ArmConnection& arm, ArmExitState state) {
  Arm& entry = entryFor(arm);
  if (state == ArmExitState::stoppedAndDisabled && entry.returned) state = ArmExitState::parkedAndDisabled;
  if (static_cast<int>(state) < static_cast<int>(entry.state)) return;
  entry.state = state;
  entry.failure.reset();
  entry.error.reset();
}

void ArmExitReport::fail(const ArmConnection& arm, const std::exception_ptr& error) {
  Arm& entry = entryFor(arm);
  entry.failure = failureText(error);
  entry.error = platform::errorText(error);
}

bool ArmExitReport::allConfirmed() const {
  return std::all_of(arms_.begin(), arms_.end(), [](const Arm& a) { return a.state != ArmExitState::unconfirmed; });
}

QString ArmExitReport::message(int exitCode) const {
  const QString way = way_.isEmpty() ? QStringLiteral("程序结束") : way_;
  QString text = QStringLiteral("程序退出（") + way + QStringLiteral("，退出码 ") + QString::number(exitCode) +
                 QStringLiteral("）：");
  QStringList parts;
  if (arms_.empty()) parts << QStringLiteral("没有已连接的机械臂");
  for (const Arm& arm : arms_) parts << armLogName(arm.connection) + stateText(arm);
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
    if (arm.error) entry["error"] = arm.error->toStdString();
    out.emplace_back(QStringLiteral("arm_") + QString::number(++index), std::move(entry));
  }
  if (workClauses_) {
    for (ExitWorkClause& clause : workClauses_()) out.emplace_back(clause.key, std::move(clause.details));
  }
  return out;
}

AppLogLevel ArmExitReport::level() const {
  if (!allConfirmed()) return AppLogLevel::error;
  if (workClauses_) {
    for (const ExitWorkClause& clause : workClauses_()) {
      if (clause.concern) return AppLogLevel::warning;
    }
  }
  return AppLogLevel::info;
}

}  // namespace core
