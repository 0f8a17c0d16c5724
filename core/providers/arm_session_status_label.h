#pragma once

// The Chinese status text of an arm session, as the status bar shows it, and what the pages say
// while an arm's link is stale or lost.

#include "core/models/arm_connection.h"
#include "core/models/arm_session_status.h"
#include "core/providers/ordered_map.h"
#include "platform/providers/provider.h"

#include <QString>

#include <optional>

namespace core {

QString armSessionStatusLabel(const std::optional<ArmSessionStatus>& status);

// Why an arm cannot be commanded for want of its link, as the pages show it: its state frames
// stopped (phase stale) or its link ended (phase disconnected); none while frames arrive. A lost
// link's notice ends with what the reconnect found out (`recovery`: its controller restarted and
// the arm is being selected again, or why the link cannot come back by itself), else with
// "连接恢复后可继续操作。".
std::optional<QString> armLinkNotice(const std::optional<ArmSessionStatus>& status,
                                     const std::optional<QString>& recovery = std::nullopt);
// armLinkNotice of the active arm's session and recovery; none without a connected arm.
extern const platform::Provider<std::optional<QString>> activeArmLinkNoticeProvider;

// The key under which an arm's own entries are held apart from every other arm's: its arm id,
// else "legacy:" + side + ":" + serial.
QString armResourceKey(const ArmConnection& arm);

// The connected arms whose state frames stopped or whose link ended, by armResourceKey: their
// status label ("状态超时", "未连接"). Worked out at every state frame; follow a selection of it.
extern const platform::Provider<OrderedMap<QString, QString>> armLinkTroublesProvider;

// What the reconnect of each arm's lost link found out, by armResourceKey: a sentence that ends
// the arm's link notice. Written by the reconnect; an arm without an entry shows the plain notice.
extern const platform::StateProvider<OrderedMap<QString, QString>> armLinkRecoveryProvider;

}  // namespace core
