#include "core/communication/robot_transport_diagnostics.h"

#include "core/utils/diagnostics/gui_diagnostics_redaction.h"
#include "platform/async/clock.h"
#include "platform/text/iso_time.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"

#include <optional>

namespace core {
namespace {

struct TransportState {
  platform::BroadcastStream<platform::ordered_json> stream{platform::Delivery::Queued};
  platform::BroadcastStream<RobotTransportEventPtr> records{platform::Delivery::Queued};
  qint64 sequence = 0;
  std::optional<qint64> monotonicStart;
};

TransportState& state() {
  static TransportState instance;
  return instance;
}

}  // namespace

RobotTransportEvent::RobotTransportEvent(qint64 sequence, qint64 wallMicros, qint64 monotonicMicros, QString direction,
                                         QString endpoint, QString frameText, RobotStateFramePtr decoded)
    : sequence_(sequence),
      wallMicros_(wallMicros),
      monotonicMicros_(monotonicMicros),
      direction_(std::move(direction)),
      endpoint_(std::move(endpoint)),
      frameText_(std::move(frameText)),
      decoded_(std::move(decoded)) {}

RobotTransportEvent::~RobotTransportEvent() = default;

bool RobotTransportEvent::isReceived() const { return direction_ == QLatin1String("received"); }

const platform::ordered_json& RobotTransportEvent::json() const {
  if (json_) return *json_;
  const QByteArray utf8 = frameText_.toUtf8();
  // Any nesting is fine here: the redaction cuts it at its own depth before anything copies it.
  std::optional<platform::ordered_json> decoded = platform::tryDecodeJson(
      std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())), platform::kJsonNoDepthLimit);
  platform::ordered_json payload;
  if (!decoded) {
    payload = platform::ordered_json::object();
    payload["encoding"] = "non-json";
    payload["length"] = static_cast<qint64>(frameText_.size());
  } else {
    payload = GuiDiagnosticsRedaction::redact(*decoded);
  }
  auto event = std::make_unique<platform::ordered_json>(platform::ordered_json::object());
  (*event)["sequence"] = sequence_;
  (*event)["utc"] = platform::isoUtc(wallMicros_).toStdString();
  (*event)["monotonic_us"] = monotonicMicros_;
  (*event)["direction"] = direction_.toStdString();
  (*event)["endpoint"] = GuiDiagnosticsRedaction::text(endpoint_).toStdString();
  (*event)["payload"] = std::move(payload);
  json_ = std::move(event);
  return *json_;
}

platform::BroadcastStream<platform::ordered_json>& RobotTransportDiagnostics::events() { return state().stream; }

platform::BroadcastStream<RobotTransportEventPtr>& RobotTransportDiagnostics::records() { return state().records; }

bool RobotTransportDiagnostics::isObserved() {
  const TransportState& s = state();
  return s.stream.hasListeners() || s.records.hasListeners();
}

void RobotTransportDiagnostics::record(const QString& direction, const QString& endpoint, const QString& frameText,
                                       RobotStateFramePtr decoded) {
  TransportState& s = state();
  const bool asJson = s.stream.hasListeners();
  const bool asRecord = s.records.hasListeners();
  if (!asJson && !asRecord) return;

  const platform::Clock& clock = platform::clock();
  const qint64 now = clock.monotonicMicros();
  if (!s.monotonicStart) s.monotonicStart = now;
  auto event = std::make_shared<const RobotTransportEvent>(++s.sequence, clock.wallMicros(), now - *s.monotonicStart,
                                                           direction, endpoint, frameText, std::move(decoded));
  if (asJson) s.stream.add(event->json());
  if (asRecord) s.records.add(event);
}

}  // namespace core
