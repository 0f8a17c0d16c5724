#pragma once

// Turns the arm commands sent over any controller link, and the controller's answers to them,
// into log entries without touching the command path: it follows the process-wide transport
// event stream, remembers the motion and end-effector requests going out, and reports when the
// controller admits or refuses one and when an admitted operation ends.

#include "core/services/app/capped_ordered_map.h"
#include "core/services/diagnostics/transport_log_observer.h"
#include "platform/text/json.h"

namespace core {

class AppCommandLogObserver : public TransportLogObserver {
 public:
  static constexpr std::size_t kMaxRecords = 512;

  // Subscribes to the transport event stream at once.
  explicit AppCommandLogObserver(AppLogSink sink) : TransportLogObserver(std::move(sink)) {}

  void handleEvent(const platform::ordered_json& event) override;
  // Received state frames pass by unread unless their wrapper may name a kind.
  void handleRecord(const RobotTransportEvent& event) override;
  bool passesBy(const RobotTransportEvent& event) const override;

  std::size_t pendingCount() const { return pending_.size(); }
  std::size_t operationCount() const { return operations_.size(); }

 private:
  void recordRequest(const platform::ordered_json& payload);
  void handleAdmission(const platform::ordered_json& payload);
  void handleOperationEvent(const platform::ordered_json& payload);

  CappedOrderedMap<platform::ordered_json> pending_{kMaxRecords};     // request id -> summary
  CappedOrderedMap<platform::ordered_json> operations_{kMaxRecords};  // operation key -> summary
};

}  // namespace core
