#include "core/providers/robot_latency_provider.h"

namespace core {

const platform::StateProviderFamily<RobotLatency, QString> robotLatencyProvider =
    platform::StateProviderFamily<RobotLatency, QString>([](platform::Ref&, const QString&) { return RobotLatency{}; })
        .named("robotLatencyProvider");

}  // namespace core
