#pragma once

// What the link's log observers share: a sink for entries and a subscription to the
// process-wide transport event stream that hands every event to handleEvent() until dispose().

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

  // Ends the subscription; later events are not seen.
  QCoro::Task<void> dispose();

 protected:
  AppLogSink sink_;

 private:
  platform::Subscription subscription_;
};

}  // namespace core
