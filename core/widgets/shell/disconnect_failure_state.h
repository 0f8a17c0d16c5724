#pragma once

// What a failed disconnect's dialog says while it stays open: the arms' link may come back and
// the controller may report them stopped and disabled after all, and then "the arm may still be
// moving" no longer holds.

#include "core/widgets/shell/disconnect_exit_dialogs.h"

#include <QString>

namespace platform {
class ProviderContainer;
}  // namespace platform

namespace core {

// `failure` until every connected arm reports itself stopped and disabled on a live link; then a
// failure that could not tell whether an arm still moves gives way to what the arms report, and
// any other failure is followed by it.
QString disconnectFailureStateText(platform::ProviderContainer& container, const QString& failure);

// The dialog's message follower: disconnectFailureStateText at every change of the arms' state.
DialogMessageFollower followDisconnectFailureState(platform::ProviderContainer& container, QString failure);

}  // namespace core
