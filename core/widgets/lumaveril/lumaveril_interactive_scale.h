#pragma once

// Press and hover motion for any tappable element: the content shrinks slightly while pressed
// and, when asked, rises while hovered. Taps themselves are handled by the content. The
// transform is drawn only: hit testing uses the untransformed geometry.
//
// Used in two ways: as a wrapper around a child widget (or a builder that makes the content
// from the hovered and pressed flags), or as the base class of a control that paints itself.
// The content should paint itself without an auto-filled opaque background: Qt may draw an
// opaque child of a transformed widget once more untransformed. The transform is a graphics
// effect that the element carries only while it is pressed, lifted or on its way back to rest.

#include <QWidget>

#include <functional>
#include <optional>

class LumaverilAnimationController;
class LumaverilScaleEffect;

struct LumaverilInteractiveScaleOptions {
  bool enabled = true;
  double pressedScale = 0.972;
  double hoverScale = 1.0;  // a hovered element keeps scale 1; kept for the callers that pass it
  double hoverLift = 0.0;   // vertical offset while hovered and not pressed; negative = upwards
};

class LumaverilInteractiveScale : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kPressDurationMs = 55;
  static constexpr int kReleaseDurationMs = 115;

  // Makes the content from the hovered and pressed flags (both false while disabled). It may
  // return the widget it returned before (then it is kept), a new widget (it replaces the old
  // one, which is deleted later), or nullptr (then the child is shown).
  using Builder = std::function<QWidget*(bool hovered, bool pressed)>;

  explicit LumaverilInteractiveScale(QWidget* child, LumaverilInteractiveScaleOptions options = {},
                                     QWidget* parent = nullptr);
  LumaverilInteractiveScale(Builder builder, QWidget* child, LumaverilInteractiveScaleOptions options = {},
                            QWidget* parent = nullptr);

  const LumaverilInteractiveScaleOptions& options() const { return options_; }
  // A new configuration. Turning `enabled` off while hovered or pressed clears both flags and
  // snaps the content to rest.
  void setOptions(const LumaverilInteractiveScaleOptions& options);
  void setScaleEnabled(bool enabled);

  bool isHovered() const { return hovered_; }
  bool isPressed() const { return pressed_; }
  double currentScale() const;
  double currentLift() const;
  double targetScale() const { return targetScale_; }
  double targetLift() const { return targetLift_; }
  LumaverilAnimationController* animation() const { return controller_; }
  QWidget* content() const { return content_; }

 signals:
  // Hovered and pressed as the builder sees them (false while disabled).
  void interactionChanged(bool hovered, bool pressed);

 protected:
  // For controls that paint themselves and derive from this class.
  explicit LumaverilInteractiveScale(LumaverilInteractiveScaleOptions options, QWidget* parent = nullptr);

  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void init();
  void watchTree(QWidget* widget);
  void setContent(QWidget* widget);
  void rebuild();
  void updateState(std::optional<bool> hovered, std::optional<bool> pressed);
  void animateToTarget(bool immediate);
  void applyTransform();
  void handlePointer(QEvent* event);

  Builder builder_;
  QWidget* child_ = nullptr;
  QWidget* content_ = nullptr;
  LumaverilInteractiveScaleOptions options_;
  LumaverilAnimationController* controller_ = nullptr;
  LumaverilScaleEffect* effect_ = nullptr;
  bool hovered_ = false;
  bool pressed_ = false;
  double startScale_ = 1.0;
  double targetScale_ = 1.0;
  double startLift_ = 0.0;
  double targetLift_ = 0.0;
};
