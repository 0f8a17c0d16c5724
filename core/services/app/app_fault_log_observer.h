#pragma once

// Writes the controllers' fault history into the log. It follows the process-wide transport
// event stream and looks at two kinds of received frames: native diagnostic events, logged once
// each, and full arm state frames, whose fault flags it follows per arm session (endpoint,
// serial, runtime id, state epoch) so that a fault is logged when it starts or changes and once
// more when it clears, but never again for identical frames. A state frame whose fault fields
// equal those of the endpoint's previous frame, which changed nothing, is passed by without being
// decoded or scrubbed again.

#include "core/communication/robot_state_frame.h"
#include "core/services/app/capped_ordered_map.h"
#include "core/services/diagnostics/transport_log_observer.h"
#include "platform/text/json.h"

#include <optional>
#include <set>
#include <string>

namespace core {

class AppFaultLogObserver : public TransportLogObserver {
 public:
  static constexpr std::size_t kMaxKeys = 128;

  // Subscribes to the transport event stream at once.
  explicit AppFaultLogObserver(AppLogSink sink) : TransportLogObserver(std::move(sink)) {}

  void handleEvent(const platform::ordered_json& event) override;
  void handleRecord(const RobotTransportEvent& event) override;
  bool passesBy(const RobotTransportEvent& event) const override;

  std::size_t keyCount() const { return signatures_.size(); }

  // Everything of a state frame that its session key and fault signature are made of, as one
  // text: two frames with equal texts are filed alike.
  static std::string faultFingerprint(const RobotStateFrame& frame);

 private:
  // Where a state frame was filed: its session key and its signature.
  struct Filed {
    std::string key;
    std::string signature;
  };
  // The last state frame of an endpoint that came as a record: its fingerprint and where it was
  // filed (none when it was not).
  struct LastFrame {
    std::string fingerprint;
    std::optional<Filed> filed;
  };

  // Whether a state frame of `endpoint` with `fingerprint` is filed as the endpoint's previous
  // one was, and that is still what is filed for its session.
  bool filedAsBefore(const std::string& endpoint, const std::string& fingerprint) const;
  std::optional<Filed> dispatch(const platform::ordered_json& event);
  void handleNative(const platform::ordered_json& endpoint, const platform::ordered_json& payload);
  std::optional<Filed> handleStateFrame(const platform::ordered_json& endpoint, const platform::ordered_json& frame);
  void trim();

  CappedOrderedMap<std::string> signatures_{kMaxKeys};  // key -> signature
  std::set<std::string> faulted_;
  CappedOrderedMap<LastFrame> lastFrames_{kMaxKeys};  // endpoint -> its last state frame
};

}  // namespace core
