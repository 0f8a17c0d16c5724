#pragma once

// The process-wide stream of transport events: one event per frame a link sends through
// sendRawText or receives, scrubbed of secrets. Nothing is decoded or counted while nobody
// listens. Events are delivered on a later turn of the event loop, in recording order.
//
// Event keys, in order: "sequence" (process-wide counter from 1), "utc" (ISO-8601 UTC with
// milliseconds, microseconds when not zero, and "Z"), "monotonic_us" (since the first recorded
// event), "direction" ("sent" or "received"), "endpoint" (scrubbed text), "payload" (the frame
// decoded as JSON and redacted, or {"encoding": "non-json", "length": UTF-16 units}).

#include "platform/async/broadcast_stream.h"
#include "platform/text/json_fwd.h"

#include <QString>

namespace core {

class RobotTransportDiagnostics {
 public:
  static platform::BroadcastStream<platform::ordered_json>& events();
  static void record(const QString& direction, const QString& endpoint, const QString& frameText);
};

}  // namespace core
