#pragma once

// Writes the controllers' fault history into the log. It follows the process-wide transport
// event stream and looks at two kinds of received frames: native diagnostic events, logged once
// each, and full arm state frames, whose fault flags it follows per arm session (endpoint,
// serial, runtime id, state epoch) so that a fault is logged when it starts or changes and once
// more when it clears, but never again for identical frames.

#include "core/services/app/capped_ordered_map.h"
#include "core/services/diagnostics/transport_log_observer.h"
#include "platform/text/json.h"

#include <set>
#include <string>

namespace core {

class AppFaultLogObserver : public TransportLogObserver {
 public:
  static constexpr std::size_t kMaxKeys = 128;

  // Subscribes to the transport event stream at once.
  explicit AppFaultLogObserver(AppLogSink sink) : TransportLogObserver(std::move(sink)) {}

  void handleEvent(const platform::ordered_json& event) override;

  std::size_t keyCount() const { return signatures_.size(); }

 private:
  void handleNative(const platform::ordered_json& endpoint, const platform::ordered_json& payload);
  void handleStateFrame(const platform::ordered_json& endpoint, const platform::ordered_json& frame);
  void trim();

  CappedOrderedMap<std::string> signatures_{kMaxKeys};  // key -> signature
  std::set<std::string> faulted_;
};

}  // namespace core
