/*
 * Ties an observer to the process-wide transport event stream: the constructor subscribes with
 * callbacks that call the virtual handleRecord() and passesBy(), and dispose() cancels that
 * subscription without suspending.
 */
#include "core/services/diagnostics/transport_log_observer.h"

#include "core/communication/robot_transport_diagnostics.h"

namespace core {

TransportLogObserver::TransportLogObserver(AppLogSink sink) : sink_(std::move(sink)) {
  subscription_ = RobotTransportDiagnostics::listenPassingBy(
      [this](const RobotTransportEventPtr& event) { handleRecord(*event); },
      [this](const RobotTransportEvent& event) { return passesBy(event); });
}

TransportLogObserver::~TransportLogObserver() = default;

QCoro::Task<void> TransportLogObserver::dispose() {
  subscription_.cancel();
  co_return;
}

}  // namespace core
