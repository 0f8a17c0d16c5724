#pragma once

// The dialog a page shows instead of starting an operation that cannot run now: why (title,
// message), one piece of advice, and, when the blocker names one, a button that asks the shell
// to go to the connection page or to disconnect. The page never navigates by itself.

#include "core/providers/app_shell_providers.h"
#include "core/services/arm_command/operation_preflight_service.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

// The blocker and its action are the preflight service's own types.
using core::OperationPreflightAction;
using core::OperationPreflightBlocker;

// What a page may ask of the shell (its command state is appShellCommandProvider).
using core::AppShellCommand;

AppShellCommand appShellCommandFor(OperationPreflightAction action);

// Writes a command for the shell (the shell's command state).
using AppShellCommandWriter = std::function<void(AppShellCommand)>;

// Shows the blocker over the window of `context` and completes when the dialog closes. Its
// action button (ghost, left) writes the action's command through `writeCommand`, then closes;
// "知道了" (primary) and the barrier only close.
QCoro::Task<void> showOperationPreflightDialog(QWidget* context, AppShellCommandWriter writeCommand,
                                               OperationPreflightBlocker blocker, LumaverilDialogOptions options = {});
