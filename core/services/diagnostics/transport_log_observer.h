#pragma once

// What the link's log observers share: a sink for entries and a subscription to the
// process-wide transport event stream that hands every event to handleRecord() until dispose(),
// except those that every observer passes by (passesBy()), which are not queued for them at all.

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
  // Whether handleRecord() would pass `event` by if it came now, as this observer stands. Asked
  // when the event is recorded, with nothing before it still to come: an event every observer
  // passes by is never queued for them. By default none is.
  virtual bool passesBy(const RobotTransportEvent& event) const {
    (void)event;
    return false;
  }

  // Ends the subscription; later events are not seen.
  QCoro::Task<void> dispose();

 protected:
  AppLogSink sink_;

 private:
  platform::Subscription subscription_;
};

}  // namespace core
