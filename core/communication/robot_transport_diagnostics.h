#pragma once

// The process-wide stream of transport events: one event per frame a link sends through
// sendRawText or receives, scrubbed of secrets. Nothing is decoded or counted while nobody
// listens. Events are delivered on a later turn of the event loop, in recording order.
//
// Event keys, in order: "sequence" (process-wide counter from 1), "utc" (ISO-8601 UTC with
// milliseconds, microseconds when not zero, and "Z"), "monotonic_us" (since the first recorded
// event), "direction" ("sent" or "received"), "endpoint" (scrubbed text), "payload" (the frame
// decoded as JSON and redacted, or {"encoding": "non-json", "length": UTF-16 units}).
//
// The same events come as records too (records()): a listener that looks at most frames only to
// pass them by reads the record's direction, raw text and the link's decoded state frame, and
// takes the JSON form above (decoded and scrubbed once, at its first call) for the frames it uses.

#include "core/communication/robot_state_frame.h"
#include "platform/async/broadcast_stream.h"
#include "platform/text/json_fwd.h"

#include <QString>

#include <functional>
#include <memory>

namespace core {

class RobotTransportEvent {
 public:
  // An event as record() makes it; `decoded` is the link's state-stream decode of a received
  // frame, or null.
  RobotTransportEvent(qint64 sequence, qint64 wallMicros, qint64 monotonicMicros, QString direction, QString endpoint,
                      QString frameText, RobotStateFramePtr decoded);
  ~RobotTransportEvent();
  RobotTransportEvent(const RobotTransportEvent&) = delete;
  RobotTransportEvent& operator=(const RobotTransportEvent&) = delete;

  bool isReceived() const;
  // Not scrubbed: whatever is stored or shown comes from json().
  const QString& endpoint() const { return endpoint_; }
  const QString& frameText() const { return frameText_; }
  // The frame as the receiving link's state stream decoded it (shared, never re-parsed), or null
  // for a sent frame or one recorded without it.
  const RobotStateFramePtr& decodedFrame() const { return decoded_; }

  // The event's JSON form (see above), built at the first call and kept.
  const platform::ordered_json& json() const;
  // Whether json() has been built (for tests and benchmarks of the listeners' cost).
  bool hasJson() const { return json_ != nullptr; }

 private:
  qint64 sequence_;
  qint64 wallMicros_;
  qint64 monotonicMicros_;  // since the first recorded event
  QString direction_;
  QString endpoint_;
  QString frameText_;
  RobotStateFramePtr decoded_;
  mutable std::unique_ptr<platform::ordered_json> json_;
};

using RobotTransportEventPtr = std::shared_ptr<const RobotTransportEvent>;

class RobotTransportDiagnostics {
 public:
  // Each event in its JSON form.
  static platform::BroadcastStream<platform::ordered_json>& events();
  // Each event as a record; its JSON form is built only if a listener asks for it.
  static platform::BroadcastStream<RobotTransportEventPtr>& records();
  // Each record, to a listener that can tell from a record alone that it would pass it by
  // (`passesBy`). The question is asked in record(), and only while no record waits for this
  // delivery, so that the listener answers as it will stand when the record would reach it. A
  // record that every such listener passes by is not queued for them; the others come as from
  // records(), on a later turn and in order, also to a listener that would pass them by.
  static platform::Subscription listenPassingBy(std::function<void(const RobotTransportEventPtr&)> onRecord,
                                                std::function<bool(const RobotTransportEvent&)> passesBy);
  // Records queued for the listeners of listenPassingBy() since the process started (for tests).
  static qint64 queuedForPassingBy();
  // Whether any stream has a listener (otherwise record() does nothing).
  static bool isObserved();
  static void record(const QString& direction, const QString& endpoint, const QString& frameText,
                     RobotStateFramePtr decoded = nullptr);
};

}  // namespace core
