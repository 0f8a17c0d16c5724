#pragma once

// The administrator's motor tuning dialog of one arm: reads the arm's motor tuning, lets an
// administrator edit every value of the six joints and save the differences to the controller
// after a confirmation, and records the arm's current joint positions as its initial pose.
// Everything lives in the dialog; nothing is stored locally.

#include "platform/providers/provider_reader.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <array>
#include <optional>

class QWidget;

// Opens the dialog for the arm `serial` at `controllerAddress`; completes when the dialog has
// closed, or at once after a failed read (shown as a danger toast "读取调参配置失败：" + why
// while `context` is still shown). `armModel`, `mountMode` and `armSlot` are wire names;
// `initialPositions` are the arm's joint positions 1 to 6 at the moment of opening, if known;
// `reader` reads the active arm's joint states when the initial pose is recorded.
QCoro::Task<void> showMotorTuningAdminDialog(QString armModel, QWidget* context,
                                             std::optional<std::array<double, 6>> initialPositions,
                                             QString controllerAddress, QString mountMode,
                                             platform::ProviderReader reader, QString serial, QString armSlot);
