/*
 * Keeps the floating camera window's on/off flag, position and size tier, and stores the position
 * and tier between runs. The controller publishes a default state at once, and a load started on
 * the next turn fills in the values the operator has not set by then. Changes pass through one
 * function that keeps the layout to be saved in step with the state and starts a delayed save.
 * Saves wait for the load to finish, and the data they need is shared with them, so they can still
 * run after the controller is gone.
 */
#include "core/services/camera/camera_preview_overlay_controller.h"

#include "core/models/text_map.h"
#include "core/providers/arm_state_providers.h"
#include "core/services/camera/camera_preview_overlay_storage_service.h"
#include "platform/async/detach.h"
#include "platform/async/next_turn.h"
#include "platform/async/serial_chain.h"
#include "platform/async/shared_result.h"
#include "platform/text/json.h"
#include "platform/text/numbers.h"
#include "platform/text/text_form.h"

#include <cmath>

namespace core {

namespace {

// An arm is selected and its camera is not configured away.
bool isCameraAvailable(const std::optional<TextMap>& selected) {
  if (!selected) return false;
  // Only this exact mode rules the camera out; any other text counts as available.
  return textMapValue(*selected, QStringLiteral("camera_connection_mode")) != QStringLiteral("disconnected");
}

}  // namespace

// These words are written to the saved layout and matched again in fromJson, so changing one makes
// layouts already saved fall back to the default tier.
QString name(CameraPreviewOverlaySizeTier tier) {
  switch (tier) {
    case CameraPreviewOverlaySizeTier::small: return QStringLiteral("small");
    case CameraPreviewOverlaySizeTier::medium: return QStringLiteral("medium");
    case CameraPreviewOverlaySizeTier::large: return QStringLiteral("large");
  }
  return QStringLiteral("medium");
}

QString textForm(CameraPreviewOverlaySizeTier tier) {
  return QStringLiteral("CameraPreviewOverlaySizeTier.") + name(tier);
}

// Display text only: the saved layout uses name(), so these words can change without affecting
// stored files.
QString label(CameraPreviewOverlaySizeTier tier) {
  switch (tier) {
    case CameraPreviewOverlaySizeTier::small: return QStringLiteral("小");
    case CameraPreviewOverlaySizeTier::medium: return QStringLiteral("中");
    case CameraPreviewOverlaySizeTier::large: return QStringLiteral("大");
  }
  return QStringLiteral("中");
}

// Factors relative to medium: a length of 200 becomes 160 at small and 260 at large.
double scale(CameraPreviewOverlaySizeTier tier) {
  switch (tier) {
    case CameraPreviewOverlaySizeTier::small: return 0.8;
    case CameraPreviewOverlaySizeTier::medium: return 1.0;
    case CameraPreviewOverlaySizeTier::large: return 1.3;
  }
  return 1.0;
}

// Presence decides, not the value, so an explicit false or a zero offset is applied while an
// absent field keeps its old value.
CameraPreviewOverlayState CameraPreviewOverlayState::copyWith(const Changes& changes) const {
  CameraPreviewOverlayState next = *this;
  if (changes.enabled) next.enabled = *changes.enabled;
  if (changes.cameraAvailable) next.cameraAvailable = *changes.cameraAvailable;
  if (changes.offset) next.offset = *changes.offset;
  if (changes.sizeTier) next.sizeTier = *changes.sizeTier;
  return next;
}

namespace {

// A number as it is, any other value's text form parsed as a real; none when it does not parse
// or is not finite.
std::optional<double> tryParseDouble(const platform::ordered_json& value) {
  std::optional<double> parsed;
  if (value.is_number()) {
    parsed = value.get<double>();
  } else {
    parsed = platform::tryParseDouble(platform::textForm(value));
  }
  // A NaN or infinity let through here would end up in the window's position and spoil arithmetic
  // done with it.
  if (!parsed || !std::isfinite(*parsed)) return std::nullopt;
  return parsed;
}

}  // namespace

// An offset of (12, 30) at medium gives {"offset":{"dx":12.0,"dy":30.0},"sizeTier":"medium"}.
platform::ordered_json CameraPreviewOverlayLayoutState::toJson() const {
  platform::ordered_json json = platform::ordered_json::object();
  json["offset"] = {{"dx", offset.x()}, {"dy", offset.y()}};
  json["sizeTier"] = name(sizeTier).toStdString();
  return json;
}

// Position and tier are read independently, so a damaged one falls back to its default without
// losing the other.
CameraPreviewOverlayLayoutState CameraPreviewOverlayLayoutState::fromJson(const platform::ordered_json& json) {
  CameraPreviewOverlayLayoutState layout;
  if (!json.is_object()) return layout;
  const auto offset = json.find("offset");
  if (offset != json.end() && offset->is_object()) {
    const auto dx = offset->find("dx");
    const auto dy = offset->find("dy");
    const std::optional<double> x = dx != offset->end() ? tryParseDouble(*dx) : std::nullopt;
    const std::optional<double> y = dy != offset->end() ? tryParseDouble(*dy) : std::nullopt;
    // Half a position is dropped: {"dx":40} without a usable dy keeps the default offset.
    if (x && y) layout.offset = QPointF(*x, *y);
  }
  const auto tier = json.find("sizeTier");
  const QString tierName = tier != json.end() ? platform::textForm(*tier) : QString();
  // Medium, a missing tier and an unknown word match neither test and leave the default.
  if (tierName == QLatin1String("small")) layout.sizeTier = CameraPreviewOverlaySizeTier::small;
  if (tierName == QLatin1String("large")) layout.sizeTier = CameraPreviewOverlaySizeTier::large;
  return layout;
}

// What outlives the controller until the last save has run: the storage, the chain of saves,
// the restore they wait for and the layout the next save writes.
struct CameraPreviewOverlayController::Persistence {
  std::shared_ptr<CameraPreviewOverlayStorageService> storage;
  platform::SharedResult<void> restored;
  platform::SerialChain saves;
  CameraPreviewOverlayLayoutState layout;
  // Once set, these flags make the restore keep the operator's value instead of the file's.
  bool offsetTouched = false;
  bool sizeTierTouched = false;
};

CameraPreviewOverlayState CameraPreviewOverlayController::build(platform::Ref& ref) {
  persistence_ = std::make_shared<Persistence>();
  persistence_->storage = ref.read(cameraPreviewOverlayStorageServiceProvider);
  ref.onDispose([this] { dispose(); });
  ref.listen(selectedRobotProvider, [this](const std::optional<TextMap>& selected) {
    const bool available = isCameraAvailable(selected);
    if (available != state().cameraAvailable) replaceState(state().copyWith({.cameraAvailable = available}), false);
  });
  // The restore, on the next turn: the file's layout for what the operator has not set by then.
  std::weak_ptr<CameraPreviewOverlayController> weak = weak_from_this();
  // Held strongly, unlike the controller, because waiting saves need the restore to complete even
  // if the controller is gone.
  std::shared_ptr<Persistence> persistence = persistence_;
  platform::postToNextTurn([weak, persistence] {
    platform::detach(
        [weak, persistence]() -> QCoro::Task<void> {
          CameraPreviewOverlayLayoutState loaded;
          // A failed load leaves the defaults in place and still reaches the completion below.
          try {
            loaded = co_await persistence->storage->loadState();
          } catch (...) {
          }
          // Read after the load so that changes made meanwhile count. If the operator moved the
          // window to (40, 60) and the file says (10, 10) and large, the result is (40, 60) and
          // large.
          CameraPreviewOverlayLayoutState merged = persistence->layout;
          if (!persistence->offsetTouched) merged.offset = loaded.offset;
          if (!persistence->sizeTierTouched) merged.sizeTier = loaded.sizeTier;
          persistence->layout = merged;
          std::shared_ptr<CameraPreviewOverlayController> self = weak.lock();
          if (self && self->ref().isCurrent()) {
            // Published without scheduling a save. The on/off flag stays as it is.
            self->setState(self->state().copyWith({.offset = merged.offset, .sizeTier = merged.sizeTier}));
          }
          // Comes after the merge because waiting saves continue from here; earlier, they could
          // overwrite the file with defaults.
          persistence->restored.complete();
        },
        QStringLiteral("camera-overlay.restore"));
  });
  CameraPreviewOverlayState initial;
  initial.cameraAvailable = isCameraAvailable(ref.read(selectedRobotProvider));
  // Must be set before build returns, since the restore on the next turn merges into it.
  persistence_->layout = initial.toPersistedState();
  return initial;
}

// State changes go through here, except the restore, which sets the layout itself. Camera
// availability passes false for persist because it is not part of the saved layout.
void CameraPreviewOverlayController::replaceState(CameraPreviewOverlayState next, bool persist) {
  persistence_->layout = next.toPersistedState();
  setState(std::move(next));
  if (persist) schedulePersist();
}

void CameraPreviewOverlayController::show() { replaceState(state().copyWith({.enabled = true}), true); }

void CameraPreviewOverlayController::hide() { replaceState(state().copyWith({.enabled = false}), true); }

void CameraPreviewOverlayController::setOffset(QPointF offset) {
  persistence_->offsetTouched = true;
  replaceState(state().copyWith({.offset = offset}), true);
}

void CameraPreviewOverlayController::setSizeTier(CameraPreviewOverlaySizeTier tier) {
  // Marked before the equality test: picking medium while medium is showing is still a choice, and
  // a file that says large must not replace it.
  persistence_->sizeTierTouched = true;
  if (tier == state().sizeTier) return;
  replaceState(state().copyWith({.sizeTier = tier}), true);
}

void CameraPreviewOverlayController::schedulePersist() {
  std::weak_ptr<CameraPreviewOverlayController> weak = weak_from_this();
  persistTimer_.start(kCameraPreviewOverlayPersistDelay.get(), [weak] {
    if (auto self = weak.lock()) self->persistNow();
  });
}

// Runs when the delay ends, or directly from dispose when a save is still pending.
void CameraPreviewOverlayController::persistNow() {
  persistTimer_.stop();
  std::shared_ptr<Persistence> persistence = persistence_;
  platform::detach(
      [persistence]() -> QCoro::Task<void> {
        co_await persistence->saves.run<void>([persistence]() -> QCoro::Task<void> {
          try {
            co_await persistence->restored.wait();
            // The layout is read when the save runs, not when it was queued, so it includes the
            // restored values and later changes.
            co_await persistence->storage->saveState(persistence->layout);
          } catch (...) {
            // A failed save is forgotten; the next change saves again.
          }
        });
      },
      QStringLiteral("camera-overlay.save"));
}

void CameraPreviewOverlayController::dispose() {
  // Tested before the timer is stopped; otherwise a change made just before disposal would be
  // lost.
  if (persistTimer_.isActive()) persistNow();
  persistTimer_.stop();
}

const platform::NotifierProvider<CameraPreviewOverlayController> cameraPreviewOverlayProvider;

}  // namespace core
