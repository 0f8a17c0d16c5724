#pragma once

// What the link's log observers share: a sink for entries and a subscription to the
// process-wide transport event stream that hands every event to handleRecord() until dispose().

#include "core/communication/robot_transport_diagnostics.h"
#include "core/services/app/app_log_sink.h"
#include "platform/async/subscription.h"
#include "platform/text/json.h"

#include <QCoro/QCoroTask>

namespace core {

class TransportLogObserver {
 public:
  // Subscribes at once; events arrive on later turns of the event loop.
  explicit TransportLogObserver(AppLogSink sink);
  virtual ~TransportLogObserver();
  TransportLogObserver(const TransportLogObserver&) = delete;
  TransportLogObserver& operator=(const TransportLogObserver&) = delete;

  // Handles one transport event ({"direction", "endpoint", "payload", ...}).
  virtual void handleEvent(const platform::ordered_json& event) = 0;
  // Handles one event of the stream. An observer that can tell from the record alone that an
  // event changes nothing for it passes it by without its JSON form; by default every event is
  // handled in its JSON form.
  virtual void handleRecord(const RobotTransportEvent& event) { handleEvent(event.json()); }

  // Ends the subscription; later events are not seen.
  QCoro::Task<void> dispose();

 protected:
  AppLogSink sink_;

 private:
  platform::Subscription subscription_;
};

}  // namespace core
