#pragma once

// The Chinese status text of an arm session, as the status bar shows it, and what the pages say
// while an arm's link is stale or lost.

#include "core/models/arm_session_status.h"
#include "platform/providers/provider.h"

#include <QString>

#include <optional>

namespace core {

QString armSessionStatusLabel(const std::optional<ArmSessionStatus>& status);

// Why an arm cannot be commanded for want of its link, as the pages show it: its state frames
// stopped (phase stale) or its link ended (phase disconnected); none while frames arrive.
std::optional<QString> armLinkNotice(const std::optional<ArmSessionStatus>& status);
// armLinkNotice of the active arm's session; none without a connected arm.
extern const platform::Provider<std::optional<QString>> activeArmLinkNoticeProvider;

}  // namespace core
