#pragma once

// The administrator's motor tuning dialog of one arm: reads the arm's motor tuning, lets an
// administrator edit and save it and record the arm's current pose as its initial pose.
//
// Until the motor tuning service is part of the application the dialog cannot read a tuning:
// it reports the read failure as the dialog does ("读取调参配置失败：" + why) and ends.

#include "platform/providers/provider_reader.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <array>
#include <optional>

class QWidget;

// Opens the dialog for the arm `serial` at `controllerAddress`; completes when the dialog has
// closed, or at once after a failed read. `armModel`, `mountMode` and `armSlot` are wire names;
// `initialPositions` are the arm's joint positions 1 to 6 at the moment of opening, if known.
QCoro::Task<void> showMotorTuningAdminDialog(QString armModel, QWidget* context,
                                             std::optional<std::array<double, 6>> initialPositions,
                                             QString controllerAddress, QString mountMode,
                                             platform::ProviderReader reader, QString serial, QString armSlot);
