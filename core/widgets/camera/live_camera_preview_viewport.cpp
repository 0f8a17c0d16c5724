/*
 * Connects the live camera state to a viewport that only draws, and turns a click on it into
 * tapped(). Each new presentation is copied into a fresh model and handed to the viewport whole,
 * so hasFrame() and statusText() can answer from that model without a copy of their own.
 */
#include "core/widgets/camera/live_camera_preview_viewport.h"

#include "core/services/camera/camera_preview_controller.h"
#include "core/widgets/camera/camera_preview_viewport.h"
#include "platform/providers/provider_listener.h"

#include <QMouseEvent>
#include <QVBoxLayout>

LiveCameraPreviewViewport::LiveCameraPreviewViewport(platform::ProviderContainer& container, bool compact,
                                                     double radius, QWidget* parent)
    : QWidget(parent), container_(container), compact_(compact) {
  setObjectName(QStringLiteral("camera.preview.viewport"));
  setCursor(Qt::PointingHandCursor);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  viewport_ = new CameraPreviewViewport(0, radius, compact);
  // The viewport lets the mouse through, so presses and releases reach this widget's handlers.
  viewport_->setAttribute(Qt::WA_TransparentForMouseEvents);
  column->addWidget(viewport_);
  auto* providers = new platform::ProviderListener(this);
  providers->watch(container, core::cameraPreviewPresentationProvider,
                   [this](const core::CameraPreviewPresentation& view) {
                     CameraPreviewViewportModel model;
                     model.frameBytes = view.frameBytes;
                     model.frameImage = view.frameImage;
                     model.frameScaled = view.frameScaled;
                     model.framePending = view.framePending;
                     // Frames decoded on the worker come back scaled to this view's size too.
                     if (view.frameScaled && !areaAdded_) {
                       // Registered once, when the first presentation with scaled copies arrives;
                       // the flag stops later ones from adding the same area again. The area
                       // object is shared, so later sizes need no new registration.
                       areaAdded_ = true;
                       container_.notifier(core::cameraPreviewFrameProvider)->addArea(viewport_->frameArea());
                     }
                     model.statusMessage = view.statusMessage;
                     model.starting = view.starting;
                     model.lastFrameReceivedAt = view.lastFrameReceivedAt;
                     model.estimatedFps = view.estimatedFps;
                     model.paused = view.paused;
                     model.title = view.frameBytes ? QStringLiteral("实时画面") : QStringLiteral("末端画面");
                     model.compact = compact_;
                     viewport_->setModel(std::move(model));
                   });
}

bool LiveCameraPreviewViewport::hasFrame() const { return viewport_->model().frameBytes.has_value(); }

QString LiveCameraPreviewViewport::statusText() const { return viewport_->model().statusMessage; }

void LiveCameraPreviewViewport::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) pressed_ = true;
  event->accept();
}

void LiveCameraPreviewViewport::mouseReleaseEvent(QMouseEvent* event) {
  // A tap needs the left button pressed and released within the view; releasing outside cancels
  // it.
  const bool tap = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  pressed_ = false;
  event->accept();
  // Emitted last, after the flag is reset, so no member is touched once a handler has run.
  if (tap) emit tapped();
}
