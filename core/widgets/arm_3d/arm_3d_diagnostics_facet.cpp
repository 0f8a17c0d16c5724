// The 3D arm view's entries in the GUI diagnostics snapshots (every 200 ms while a recorder
// runs): the viewport, and the gizmo's handles with a verified hit point each.

#include "core/scene/arm_gizmo.h"
#include "core/scene/arm_transform_controls.h"
#include "core/scene/gizmo_diagnostics.h"
#include "core/services/diagnostics/gui_diagnostics_recorder.h"
#include "core/services/diagnostics/gui_snapshot_roles.h"
#include "core/utils/diagnostics/gui_diagnostics.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/widgets/arm_3d/arm_3d_view_facet_factories.h"
#include "core/widgets/arm_3d/arm_3d_view_state.h"
#include "platform/scene/scene_viewer.h"
#include "platform/text/text_form.h"

#include <QStackedWidget>

namespace core {
namespace {

// The view is on the current route (no open dialog layer above the one that holds it) and no
// ancestor hides it.
bool viewVisible(const QWidget* view) {
  if (view == nullptr || !view->isVisible()) return false;
  const QWidget* window = view->window();
  const QWidget* current = nullptr;
  std::vector<const QWidget*> layers;
  for (const QWidget* w : window->findChildren<QWidget*>()) {
    if (gui_snapshot::roleOf(w) != gui_snapshot::Role::routeLayer) continue;
    layers.push_back(w);
    // The last open layer in findChildren order wins, so with several open layers only the one
    // listed last counts as current.
    if (!gui_snapshot::isClosingRoute(w) && !w->isHidden()) current = w;
  }
  const QWidget* layer = nullptr;
  for (const QWidget* w = view; w != nullptr && layer == nullptr; w = w->parentWidget()) {
    if (std::find(layers.begin(), layers.end(), w) != layers.end()) layer = w;
  }
  // Both are null when the view sits in no layer and none is open, which counts as visible; a view
  // outside every layer while one is open does not.
  return layer == current;
}

// Replaces or withdraws the entries of one source on each call, and keeps the last error text
// between calls so that a repeating failure is recorded once.
class DiagnosticsFacet : public Arm3DViewFacet {
 public:
  void publishGuiDiagnostics(Arm3DViewState& state) override {
    // The cast gives null when there is no current diagnostics object or it is of another type,
    // and the call then does nothing.
    const auto recorder = std::dynamic_pointer_cast<GuiDiagnosticsRecorder>(GuiDiagnostics::current());
    if (!recorder || state.disposed() || !state.mounted()) return;
    const QString source = state._guiDiagnosticSource();
    try {
      QWidget* display = state._viewer ? state._viewer->display() : nullptr;
      platform::scene::PerspectiveCamera* camera = state.camera();
      if (!viewVisible(state.view_) || display == nullptr || camera == nullptr || !display->isVisible() ||
          display->width() <= 0 || display->height() <= 0) {
        // A view that cannot be seen withdraws what it published before, so that its old
        // rectangles do not stay behind under this source.
        recorder->removeCustomControls(source);
        return;
      }
      // Global coordinates: a display whose corner is at (100, 50) with a size of 800 × 600 spans
      // to (900, 650).
      const QRectF viewRect(QPointF(display->mapToGlobal(QPoint(0, 0))), QSizeF(display->size()));
      ArmGizmo* gizmo = arm3DViewGizmo(state);
      ArmViewportDiagnostics viewport{viewRect, calibrationMarkerVisible(state), nullptr, nullptr};
      // Without a gizmo the target and controls stay null, and the viewport entry is still
      // published alone.
      if (gizmo != nullptr) {
        viewport.gizmoTarget = gizmo->target().get();
        viewport.gizmoControls = gizmo->controls();
      }
      platform::ordered_json entries = platform::ordered_json::array();
      entries.push_back(describeArmViewport(*camera, viewport));
      if (gizmo != nullptr && gizmo->controls() != nullptr) {
        // Disabled handles are still described; the flag is only passed along with them.
        const bool enabled = state.params().showGizmo && state.params().gizmoEnabled;
        for (platform::ordered_json& entry : describeGizmoControls(*camera, *gizmo->controls(), viewRect, enabled)) {
          entries.push_back(std::move(entry));
        }
      }
      recorder->setCustomControls(source, entries);
      // Forgetting the error after a success lets the same text be recorded again if it comes back
      // later.
      lastError_.reset();
    } catch (...) {
      // A failure while the entries are built stops here, and the source's earlier entries go with
      // it.
      recorder->removeCustomControls(source);
      const QString text = platform::errorText(std::current_exception());
      // An empty lastError_ differs from every text, so the first failure is recorded, while the
      // same text on the following calls is not.
      if (lastError_ != text) {
        lastError_ = text;
        recorder->record(QStringLiteral("ui_snapshot_error"),
                         platform::ordered_json{{"source", "3d"}, {"error", text.toStdString()}, {"stack", ""}});
      }
    }
  }

 private:
  static bool calibrationMarkerVisible(Arm3DViewState& state) {
    if (!state._viewer) return false;
    // Only the marker's own flag is read; a hidden ancestor is not considered.
    const platform::scene::SceneNode* marker =
        state._viewer->scene()->getObjectByName(QStringLiteral("calibration_frame_marker"));
    return marker != nullptr && marker->visible;
  }

  std::optional<QString> lastError_;
};

}  // namespace

std::unique_ptr<Arm3DViewFacet> makeArm3DDiagnosticsFacet() { return std::make_unique<DiagnosticsFacet>(); }

}  // namespace core
