#pragma once

// The guided tour over the whole shell: three welcome pages in a centred card over a dimmed
// window, then spotlight steps that dim everything but one marked area (see
// lumaveril_onboarding_anchor.h) and explain it in a bubble beside it. While the tour runs the
// shell takes no clicks and no keys: Escape ends the tour, the left arrow goes back, the right
// arrow and Enter go on; focus returns where it was when the tour ends. Assistive technology
// reaches only the tour (announced as the dialog "新手指引"), nothing of the shell beneath it.
// Spotlight moves and the pictures' marks animate only while the application is in the
// foreground and motion is on. The host starts the
// tour by itself after its first frame when it was never completed (onboardingProvider).

#include "core/services/app/onboarding_controller.h"
#include "core/widgets/onboarding/lumaveril_onboarding_layout.h"
#include "core/widgets/shell/shell_icon_button.h"

#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <optional>

class QVariantAnimation;

namespace platform {
class ProviderContainer;
class ProviderListener;
}  // namespace platform

// The welcome pages' texts and pictures, the spotlight steps' texts.
struct OnboardingPageText {
  QString title;
  QString text;
  QString illustration;  // welcome pages only: the picture's asset path
};
OnboardingPageText onboardingWelcomePage(int page);
OnboardingPageText onboardingSpotlightStep(int step);
// "新手引导 · 2/3"; "02 / 04".
QString onboardingWelcomeBadge(int page);
QString onboardingSpotlightBadge(int step);

class LumaverilOnboardingHost : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kTransitionMs = 240;

  // Lays itself over `shell` (a child of it, always as large and on top).
  LumaverilOnboardingHost(platform::ProviderContainer& container, QWidget* shell);
  ~LumaverilOnboardingHost() override;

  // The spotlight hole as drawn now, and where it is heading (none before a target is known).
  std::optional<QRectF> spotlightRect() const { return rect_; }
  std::optional<QRectF> targetRect() const { return targetRect_; }
  QWidget* card() const { return card_; }
  QWidget* bubble() const { return bubble_; }
  // Spotlight moves animate only while the application is in the foreground and motion is on.
  bool isMotionEnabled() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool focusNextPrevChild(bool next) override;
  void showEvent(QShowEvent* event) override;

 private:
  void onState(const core::OnboardingState& previous, const core::OnboardingState& next);
  void rebuildCard();
  void dropCard();
  void queueGeometry();
  void refreshGeometry();
  void layoutCard();
  void syncMotion();
  // While the tour runs, everything of the shell beneath it is out of accessibility's reach.
  void hideShellFromAccessibility(bool hidden);
  std::shared_ptr<core::OnboardingController> controller() const;

  platform::ProviderContainer& container_;
  QPointer<QWidget> shell_;
  platform::ProviderListener* providers_ = nullptr;
  core::OnboardingState state_;
  QVariantAnimation* transition_ = nullptr;
  std::optional<QRectF> fromRect_;
  std::optional<QRectF> targetRect_;
  std::optional<QRectF> rect_;
  int drawnGeneration_ = -1;
  bool geometryQueued_ = false;
  bool startRequested_ = false;
  QPointer<QWidget> restoreFocus_;
  QList<QPointer<QWidget>> hiddenFromAccessibility_;
  QWidget* card_ = nullptr;
  QWidget* bubble_ = nullptr;
  // The spotlight's mask (key "onboarding.spotlight.mask"): the dimmed shell with the hole, over
  // the shell and under the card, shown in the spotlight phase; the host takes the pointer.
  QWidget* mask_ = nullptr;
  OnboardingBubblePlacement placement_;

 public:
  // Paints the spotlight phase's scrim with its hole and ring (the mask's painting).
  void paintSpotlight(QPainter& p) const;
};

// The question-mark button of the shell's bars that replays the tour (32 in the connection
// page's top bar, 36 in the status bar).
class LumaverilOnboardingGuideButton : public ShellIconButton {
  Q_OBJECT

 public:
  LumaverilOnboardingGuideButton(platform::ProviderContainer& container, double size, QWidget* parent = nullptr);
};
