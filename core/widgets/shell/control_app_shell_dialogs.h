#pragma once

// The dialogs the shell's status bar opens: the disconnect confirmation, the connection-quality
// explanation, the device information of the active arm and the developer's administrator
// tools. Each is shown over `context`'s window and completes when it closes.

#include "platform/providers/provider_reader.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <array>
#include <functional>
#include <optional>

class QWidget;

namespace platform {
class ProviderContainer;
}

// The confirmation of the disconnect button for `count` arms: true only for "确认".
QCoro::Task<bool> showDisconnectConfirmDialog(QWidget* context, int count);
// The dialog's text for `count` arms.
QString disconnectConfirmText(int count);

// "连接质量说明": what the network chip's latency means.
QCoro::Task<void> showLatencyInfoDialog(QWidget* context);

// "设备信息" of the active arm (the active connection, else the selected robot): nothing is shown
// without a serial.
QCoro::Task<void> showConnectedRobotInfoDialog(QWidget* context, platform::ProviderContainer& container);
// One line of the device information: the label in a 72-wide column, the value beside it
// (monospaced with `mono`), 10 below unless it is the last line.
QWidget* buildInfoLine(const QString& label, const QString& value, bool mono = false, bool isLast = false);

// The motor tuning dialog as the administrator tools open it (showMotorTuningAdminDialog's
// arguments).
using MotorTuningAdminDialogFn = std::function<QCoro::Task<void>(
    QString armModel, QWidget* context, std::optional<std::array<double, 6>> initialPositions,
    QString controllerAddress, QString mountMode, platform::ProviderReader reader, QString serial, QString armSlot)>;

// The developer's administrator tools of the active arm: warning toasts without a usable arm or
// without developer mode for its serial, else the motor tuning dialog (`openTuning`, the
// application's own when empty).
QCoro::Task<void> showActiveAdminToolsDialog(QWidget* context, platform::ProviderContainer& container,
                                             MotorTuningAdminDialogFn openTuning = {});
