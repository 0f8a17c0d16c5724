#pragma once

// A drag on the 3D view's gizmo as an operator makes it: the handle's hit point as the GUI
// diagnostics describe it (verified by picking), a real mouse press there on the viewer's display,
// moves along the handle's drag direction and the release.

#include "core/scene/arm_gizmo.h"
#include "core/scene/arm_transform_controls.h"
#include "core/scene/gizmo_diagnostics.h"
#include "core/widgets/arm_3d/arm_3d_view_facet_factories.h"
#include "core/widgets/arm_3d/arm_3d_view_state.h"
#include "platform/scene/scene_viewer.h"
#include "platform/testing/test_support.h"

#include <QPointF>
#include <QRectF>
#include <QTest>
#include <QWidget>

#include <chrono>
#include <optional>
#include <string>

namespace testing_support {

// The handle entry of `axis` ("X", "Y" or "Z") as a diagnostics snapshot taken now would hold it
// (hit point in global screen coordinates); none while the view has not drawn the gizmo as it
// stands or no point of that handle picks it.
inline std::optional<platform::ordered_json> verifiedGizmoHandle(core::Arm3DViewState& state, const std::string& axis) {
  core::ArmGizmo* gizmo = core::arm3DViewGizmo(state);
  platform::scene::PerspectiveCamera* camera = state.camera();
  QWidget* display = state._viewer ? state._viewer->display() : nullptr;
  if (gizmo == nullptr || gizmo->controls() == nullptr || camera == nullptr || display == nullptr || !display->isVisible()) {
    return std::nullopt;
  }
  const QRectF viewRect(QPointF(display->mapToGlobal(QPoint(0, 0))), QSizeF(display->size()));
  const bool enabled = state.params().showGizmo && state.params().gizmoEnabled;
  for (platform::ordered_json& entry : core::describeGizmoControls(*camera, *gizmo->controls(), viewRect, enabled)) {
    if (entry.value("axis", "") == axis) return std::move(entry);
  }
  return std::nullopt;
}

// The handle's hit point in the display's own coordinates.
inline QPointF gizmoHitPointOn(QWidget* display, const platform::ordered_json& handle) {
  const QPoint origin = display->mapToGlobal(QPoint(0, 0));
  return QPointF(handle["hit_point"]["x"].get<double>() - origin.x(), handle["hit_point"]["y"].get<double>() - origin.y());
}

// Presses at the handle's hit point, moves `steps` times by `pixels` along its drag direction (in
// the sense that heads for the middle of the display, so the pointer stays on it) and releases.
// False when the press did not grab the handle (nothing was moved then).
inline bool dragGizmoHandle(core::Arm3DViewState& state, const platform::ordered_json& handle, double pixels, int steps) {
  QWidget* display = state._viewer->display();
  core::ArmGizmo* gizmo = core::arm3DViewGizmo(state);
  const QPointF hit = gizmoHitPointOn(display, handle);
  QPointF direction(handle["drag_direction"]["x"].get<double>(), handle["drag_direction"]["y"].get<double>());
  const QPointF towardsMiddle = QPointF(display->width() / 2.0, display->height() / 2.0) - hit;
  if (QPointF::dotProduct(direction, towardsMiddle) < 0) direction = -direction;
  QTest::mouseMove(display, hit.toPoint());
  QTest::mousePress(display, Qt::LeftButton, Qt::NoModifier, hit.toPoint());
  if (gizmo == nullptr || !gizmo->controls()->dragging()) {
    QTest::mouseRelease(display, Qt::LeftButton, Qt::NoModifier, hit.toPoint());
    return false;
  }
  for (int i = 1; i <= steps; ++i) {
    QTest::mouseMove(display, (hit + direction * (pixels * i)).toPoint());
    spinFor(std::chrono::milliseconds(15));
  }
  QTest::mouseRelease(display, Qt::LeftButton, Qt::NoModifier, (hit + direction * (pixels * steps)).toPoint());
  return true;
}

}  // namespace testing_support
