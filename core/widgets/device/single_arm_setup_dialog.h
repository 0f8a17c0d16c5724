#pragma once

// The dialog in which the user gives an arm's model and mount when the controller's profile
// cannot tell them: "继续连接" answers the configuration, "取消" answers nothing.
//
//   const std::optional<ArmSetupConfiguration> choice = co_await chooseSingleArmSetup(page, serial);

#include "core/services/discovery/single_arm_setup_service.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

class QWidget;

// Keys: "discovery.setup.dialog" (frame), "discovery.setup.model", "discovery.setup.mount" (the
// two drop-downs), "discovery.setup.continue" and "discovery.setup.cancel".
QCoro::Task<std::optional<core::ArmSetupConfiguration>> chooseSingleArmSetup(QWidget* context, QString serial);
