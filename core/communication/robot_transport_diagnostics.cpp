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
  qint64 sequence = 0;
  std::optional<qint64> monotonicStart;
};

TransportState& state() {
  static TransportState instance;
  return instance;
}

}  // namespace

platform::BroadcastStream<platform::ordered_json>& RobotTransportDiagnostics::events() { return state().stream; }

void RobotTransportDiagnostics::record(const QString& direction, const QString& endpoint, const QString& frameText) {
  TransportState& s = state();
  if (!s.stream.hasListeners()) return;

  const QByteArray utf8 = frameText.toUtf8();
  // Any nesting is fine here: the redaction cuts it at its own depth before anything copies it.
  std::optional<platform::ordered_json> decoded = platform::tryDecodeJson(
      std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())), platform::kJsonNoDepthLimit);
  platform::ordered_json payload;
  if (!decoded) {
    payload = platform::ordered_json::object();
    payload["encoding"] = "non-json";
    payload["length"] = static_cast<qint64>(frameText.size());
  } else {
    payload = GuiDiagnosticsRedaction::redact(*decoded);
  }

  const platform::Clock& clock = platform::clock();
  const qint64 now = clock.monotonicMicros();
  if (!s.monotonicStart) s.monotonicStart = now;
  platform::ordered_json event = platform::ordered_json::object();
  event["sequence"] = ++s.sequence;
  event["utc"] = platform::isoUtc(clock.wallMicros()).toStdString();
  event["monotonic_us"] = now - *s.monotonicStart;
  event["direction"] = direction.toStdString();
  event["endpoint"] = GuiDiagnosticsRedaction::text(endpoint).toStdString();
  event["payload"] = std::move(payload);
  s.stream.add(event);
}

}  // namespace core
