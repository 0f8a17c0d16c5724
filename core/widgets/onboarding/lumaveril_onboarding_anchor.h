#pragma once

// Marks a surface of the shell as the area a spotlight step of the tour points at. Several
// surfaces may mark one target (the status bar of the connected shell and the connection page's
// top bar); the tour uses the most recently marked one that is visible.
//
//   new LumaverilOnboardingAnchor(core::OnboardingTarget::dock, dockWidget);  // owned by the widget

#include "core/services/app/onboarding_controller.h"

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <optional>
#include <vector>

class LumaverilOnboardingAnchor : public QObject {
  Q_OBJECT

 public:
  // A child of `child`: it ends with the marked surface.
  LumaverilOnboardingAnchor(core::OnboardingTarget target, QWidget* child);
  ~LumaverilOnboardingAnchor() override;

  core::OnboardingTarget target() const { return target_; }
  // Moves the mark to another target.
  void setTarget(core::OnboardingTarget target);
  QWidget* child() const { return child_; }

 private:
  core::OnboardingTarget target_;
  QPointer<QWidget> child_;
};

// Every anchor of the process, newest registration last; one change notification per turn of
// the event loop however many anchors come and go.
class OnboardingAnchorRegistry : public QObject {
  Q_OBJECT

 public:
  static OnboardingAnchorRegistry& instance();

  void registerAnchor(LumaverilOnboardingAnchor* anchor);
  void remove(LumaverilOnboardingAnchor* anchor);

  // The target's rectangle in `host`'s coordinates: of its anchors, newest first, the first in
  // host's window whose surface is shown (no hidden ancestor), not under an open dialog, larger
  // than 0 × 0, not inside a fully transparent layer, and overlapping the host.
  std::optional<QRectF> rect(core::OnboardingTarget target, const QWidget* host) const;

 signals:
  void changed();

 private:
  void scheduleChanged();

  struct Entry {
    QPointer<LumaverilOnboardingAnchor> anchor;
    quint64 order;
  };
  std::vector<Entry> entries_;
  quint64 nextOrder_ = 0;
  bool notificationPending_ = false;
};
