#pragma once

// One command step of a control page (enable, release, zero gravity, return to a pose), with the
// page's way of ending it:
//
//   co_await runControlPageStep(
//       [&]() -> QCoro::Task<void> { co_await coordinator->send(command, tag); ... },
//       [&](bool failed) { if (self && (failed || stillOwned())) { busy_ = false; _rebuild(); } });
//
// - An ArmCommandException ends the step quietly: the page's command-error listener shows what the
//   coordinator reports.
// - `settle` runs after the step however it ended, told whether another error ended it; that
//   error is rethrown after `settle`. `settle` checks itself that its page still exists.
// - `step` and `settle` are kept until the step has ended, so a lambda may hold what the step
//   needs; both run on the UI loop, `settle` in the turn in which the step ended.

#include <QCoro/QCoroTask>

#include <functional>

namespace core {

QCoro::Task<void> runControlPageStep(std::function<QCoro::Task<void>()> step, std::function<void(bool failed)> settle);

}  // namespace core
