#pragma once

// The live 3D view of the active arm that the control pages embed: the arm model posed by the
// live joint states, lit like a product shot, rendered on demand into a GPU texture.
//
//   auto* view = new Arm3DView(Arm3DViewParams{.composeStage = true}, page);
//
// The widget is the component; its Arm3DViewState holds everything else (viewer, render state,
// model bindings, studio) and is where the view's facets (gizmo, overlays, stage composition,
// calibration frame, diagnostics snapshot) attach: see arm_3d_view_facet.h.
//
// Life: no viewer until the first layout pass with a usable size (both sides above 50 logical
// pixels: "等待 3D 视图尺寸就绪..." until then); the viewer shows "3D 视图加载中..." until its set-up
// completes; a failed set-up (of the scene or of the viewer itself, such as a missing EGL) shows
// "3D 视图初始化失败" with its text and "重新加载 3D"; a failure of the GPU channel shows the
// error overlay with "重新加载 3D", which replaces the viewer. Renders that keep failing are
// logged once per run of equal failures (with the count), never as uncaught errors, and after
// three in a row the view stops rendering on that viewer until the retry. A change of the
// gripper model replaces the viewer after the frame with one that loads the other model.

#include <QMarginsF>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class SceneViewport;

namespace platform {
class MethodChannel;
class ProviderContainer;
}  // namespace platform

namespace core {

class Arm3DViewState;
class ArmCommandException;
struct ArmSceneProjection;
struct JointScreenProjection;

// A value that is part of the stage composition's input; each change invalidates the scene.
class ArmSceneCompositionListenable : public QObject {
  Q_OBJECT
 public:
  explicit ArmSceneCompositionListenable(QVariant value = {}, QObject* parent = nullptr)
      : QObject(parent), value_(std::move(value)) {}
  const QVariant& value() const noexcept { return value_; }
  // Stores the value and always notifies.
  void setValue(QVariant value) {
    value_ = std::move(value);
    emit changed();
  }

 signals:
  void changed();

 private:
  QVariant value_;
};

// What the page fixes for one build of the view.
struct Arm3DViewParams {
  // Build the translate/rotate gizmo and revalidate its session on connection changes.
  bool showGizmo = false;
  // The gizmo may be dragged and its targets sent.
  bool gizmoEnabled = true;
  // Draw the joint trajectory selected in the teaching page.
  bool showTrajectory = false;
  // Draw the frame of the last pose sent from the VR controller.
  bool showVrFrame = false;
  // Insets of the page's panels over the view (logical pixels); the framing avoids them.
  QMarginsF overlayInsets;
  // Fit the arm into the clear stage.
  bool composeStage = false;
  // Called with the joint number (1..6) the user taps; its presence switches tap detection on.
  std::function<void(int joint)> onJointTap;
  // The highlighted joint's screen projection; null: none.
  std::function<void(const JointScreenProjection*)> onJointProjectionChanged;
  // Each new arm scene projection; null: none.
  std::function<void(const ArmSceneProjection*)> onSceneProjectionChanged;
  // A gizmo target that the arm will not follow (the drag sends nothing more and the released cube
  // goes back to the live pose), with the reason; null: none.
  std::function<void(const ArmCommandException&)> onGizmoTargetRefused;
  // Part of the composition input; each notification invalidates the scene. Not owned.
  QPointer<ArmSceneCompositionListenable> compositionListenable;

  // Of our own, for tests and tools:
  // The file to open for a logical model path (default: the compiled-in asset).
  std::function<QString(const QString& logicalPath)> modelFile;
  // The GPU texture channel (default: the in-process bridge).
  std::shared_ptr<platform::MethodChannel> channel;
  // The container the view reads (default: the application's).
  platform::ProviderContainer* container = nullptr;
};

class Arm3DView : public QWidget {
  Q_OBJECT

 public:
  explicit Arm3DView(Arm3DViewParams params, QWidget* parent = nullptr);
  ~Arm3DView() override;

  const Arm3DViewParams& params() const noexcept { return params_; }
  // A page that rebuilds with other parameters (didUpdateWidget).
  void setParams(Arm3DViewParams params);

  Arm3DViewState& state() noexcept { return *state_; }

  // Keys of the view's own parts.
  static inline const QString kPlaceholderKey = QStringLiteral("3d.placeholder");
  static inline const QString kPlaceholderMessageKey = QStringLiteral("3d.placeholder.message");
  static inline const QString kErrorOverlayKey = QStringLiteral("3d.error-overlay");
  static inline const QString kErrorMessageKey = QStringLiteral("3d.error-overlay.message");
  static inline const QString kRetryKey = QStringLiteral("3d.error-overlay.retry");
  static inline const QString kPlaceholderRetryKey = QStringLiteral("3d.placeholder.retry");

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class Arm3DViewState;
  // The parts the state shows: the render subtree (the viewer's display in a host that a new
  // render key replaces), the status placeholder, the error overlay, the facets' overlays.
  void showRenderSubtree(QWidget* display, int renderKey);
  // withRetry: the placeholder offers "重新加载 3D" (a failed set-up).
  void showStatusPlaceholder(const QString& message, bool isError, bool withRetry = false);
  void setErrorOverlay(const std::optional<QString>& message);
  void addOverlay(QWidget* overlay);
  void layoutParts();

  Arm3DViewParams params_;
  std::unique_ptr<Arm3DViewState> state_;
  QWidget* content_ = nullptr;   // in the scene viewport; parent of every part below
  SceneViewport* viewport_ = nullptr;
  QPointer<QWidget> renderHost_;
  QPointer<QWidget> focusScope_;
  int renderHostKey_ = -1;
  QPointer<QWidget> placeholder_;
  QString placeholderMessage_;
  bool placeholderIsError_ = false;
  bool placeholderHasRetry_ = false;
  QPointer<QWidget> errorOverlay_;
  std::optional<QString> errorMessage_;
  std::vector<QPointer<QWidget>> overlays_;
  // The window whose metrics (size, pixel ratio) the view follows.
  QPointer<QWidget> metricsWindow_;
};

// The view's status screen: an icon (a warning for an error, a 3D object otherwise), the message
// and, unless an error, "正在初始化 3D 渲染上下文", centred on the theme's canvas; with `onRetry`,
// a button "重新加载 3D" below that calls it.
QWidget* buildArm3DStatusPlaceholder(const QString& message, bool isError, QWidget* parent = nullptr,
                                     std::function<void()> onRetry = {});

}  // namespace core
