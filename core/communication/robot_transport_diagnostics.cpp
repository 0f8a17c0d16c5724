#include "core/communication/robot_transport_diagnostics.h"

#include "core/utils/diagnostics/gui_diagnostics_redaction.h"
#include "platform/async/clock.h"
#include "platform/async/next_turn.h"
#include "platform/async/uncaught_error.h"
#include "platform/text/iso_time.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"

#include <deque>
#include <optional>
#include <vector>

namespace core {
namespace {

// A listener of listenPassingBy().
struct Gate {
  std::function<void(const RobotTransportEventPtr&)> onRecord;
  std::function<bool(const RobotTransportEvent&)> passesBy;
  bool active = true;
};

struct Waiting {
  RobotTransportEventPtr record;
  std::vector<std::shared_ptr<Gate>> targets;  // the listeners when it was recorded
};

struct TransportState {
  platform::BroadcastStream<platform::ordered_json> stream{platform::Delivery::Queued};
  platform::BroadcastStream<RobotTransportEventPtr> records{platform::Delivery::Queued};
  std::vector<std::shared_ptr<Gate>> gates;
  std::deque<Waiting> waiting;  // queued for the gates, in order
  bool flushPosted = false;
  qint64 queuedForGates = 0;
  qint64 sequence = 0;
  std::optional<qint64> monotonicStart;
};

TransportState& state() {
  static TransportState instance;
  return instance;
}

// Delivers what waited when the flush was posted; records made meanwhile go on a later turn.
void flushGates() {
  TransportState& s = state();
  s.flushPosted = false;
  std::size_t count = s.waiting.size();
  while (count-- > 0 && !s.waiting.empty()) {
    const Waiting item = s.waiting.front();
    for (const auto& gate : item.targets) {
      if (!gate->active) continue;
      try {
        gate->onRecord(item.record);
      } catch (...) {
        platform::reportUncaughtError(QStringLiteral("stream listener"), std::current_exception());
      }
    }
    // Popped only now: while a record is being handled the gates are not asked about later ones.
    if (!s.waiting.empty()) s.waiting.pop_front();
  }
  if (!s.waiting.empty() && !s.flushPosted) {
    s.flushPosted = true;
    platform::postToNextTurn(flushGates);
  }
}

// Queues `record` for the gates unless each of them passes it by as things stand (which needs
// nothing waiting before it).
void offerToGates(TransportState& s, const RobotTransportEventPtr& record) {
  if (s.gates.empty()) return;
  if (s.waiting.empty()) {
    bool wanted = false;
    for (const auto& gate : s.gates) {
      try {
        if (!gate->passesBy(*record)) {
          wanted = true;
          break;
        }
      } catch (...) {
        platform::reportUncaughtError(QStringLiteral("stream listener"), std::current_exception());
        wanted = true;
        break;
      }
    }
    if (!wanted) return;
  }
  s.waiting.push_back(Waiting{record, s.gates});
  ++s.queuedForGates;
  if (s.flushPosted) return;
  s.flushPosted = true;
  platform::postToNextTurn(flushGates);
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

platform::Subscription RobotTransportDiagnostics::listenPassingBy(
    std::function<void(const RobotTransportEventPtr&)> onRecord, std::function<bool(const RobotTransportEvent&)> passesBy) {
  auto gate = std::make_shared<Gate>(Gate{std::move(onRecord), std::move(passesBy), true});
  state().gates.push_back(gate);
  return platform::Subscription([weak = std::weak_ptr<Gate>(gate)] {
    auto gate = weak.lock();
    if (!gate || !gate->active) return;
    gate->active = false;
    std::erase(state().gates, gate);
  });
}

qint64 RobotTransportDiagnostics::queuedForPassingBy() { return state().queuedForGates; }

bool RobotTransportDiagnostics::isObserved() {
  const TransportState& s = state();
  return s.stream.hasListeners() || s.records.hasListeners() || !s.gates.empty();
}

void RobotTransportDiagnostics::record(const QString& direction, const QString& endpoint, const QString& frameText,
                                       RobotStateFramePtr decoded) {
  TransportState& s = state();
  const bool asJson = s.stream.hasListeners();
  const bool asRecord = s.records.hasListeners();
  if (!asJson && !asRecord && s.gates.empty()) return;

  const platform::Clock& clock = platform::clock();
  const qint64 now = clock.monotonicMicros();
  if (!s.monotonicStart) s.monotonicStart = now;
  auto event = std::make_shared<const RobotTransportEvent>(++s.sequence, clock.wallMicros(), now - *s.monotonicStart,
                                                           direction, endpoint, frameText, std::move(decoded));
  if (asJson) s.stream.add(event->json());
  if (asRecord) s.records.add(event);
  offerToGates(s, event);
}

}  // namespace core
