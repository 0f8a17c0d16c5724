#pragma once

// The Chinese status text of an arm session, as the status bar shows it.

#include "core/models/arm_session_status.h"

#include <QString>

#include <optional>

namespace core {

QString armSessionStatusLabel(const std::optional<ArmSessionStatus>& status);

}  // namespace core
