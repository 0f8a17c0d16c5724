/*
 * Keeps a process-wide list of marked widgets and answers where a tour target lies in a host's
 * coordinates. An anchor enters the registry in its constructor and leaves it in its destructor;
 * setTarget() does both, which makes it the newest. Changes to the list set off one queued
 * changed() signal, after which a listener can ask rect() again.
 */
#include "core/widgets/onboarding/lumaveril_onboarding_anchor.h"

#include "core/widgets/lumaveril/lumaveril_widget_support.h"

#include <QGraphicsOpacityEffect>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

// An ancestor (or the widget) is drawn fully transparent.
bool insideTransparentLayer(const QWidget* widget) {
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect())) {
      // A disabled effect is not applied, so its opacity does not count.
      if (effect->isEnabled() && effect->opacity() <= 0.0) return true;
    }
    if (w->isWindow()) break;
  }
  return false;
}

}  // namespace

LumaverilOnboardingAnchor::LumaverilOnboardingAnchor(core::OnboardingTarget target, QWidget* child)
    : QObject(child), target_(target), child_(child) {
  setObjectName(QStringLiteral("onboarding.anchor"));
  OnboardingAnchorRegistry::instance().registerAnchor(this);
}

// Runs before QObject's destructor clears the QPointer in the entry, so remove() can still match
// by address.
LumaverilOnboardingAnchor::~LumaverilOnboardingAnchor() { OnboardingAnchorRegistry::instance().remove(this); }

void LumaverilOnboardingAnchor::setTarget(core::OnboardingTarget target) {
  if (target == target_) return;
  OnboardingAnchorRegistry::instance().remove(this);
  target_ = target;
  OnboardingAnchorRegistry::instance().registerAnchor(this);
}

OnboardingAnchorRegistry& OnboardingAnchorRegistry::instance() {
  // Not deleted at exit, so anchors destroyed late in shutdown still find a registry to leave.
  static auto* registry = new OnboardingAnchorRegistry;
  return *registry;
}

void OnboardingAnchorRegistry::registerAnchor(LumaverilOnboardingAnchor* anchor) {
  std::erase_if(entries_, [anchor](const Entry& e) { return e.anchor == anchor || e.anchor.isNull(); });
  entries_.push_back({anchor, nextOrder_++});
  scheduleChanged();
}

void OnboardingAnchorRegistry::remove(LumaverilOnboardingAnchor* anchor) {
  std::erase_if(entries_, [anchor](const Entry& e) { return e.anchor.data() == anchor || e.anchor.isNull(); });
  scheduleChanged();
}

void OnboardingAnchorRegistry::scheduleChanged() {
  if (notificationPending_) return;
  notificationPending_ = true;
  QTimer::singleShot(0, this, [this] {
    // Cleared before the signal, so a change made by a listener queues a notification of its own.
    notificationPending_ = false;
    emit changed();
  });
}

std::optional<QRectF> OnboardingAnchorRegistry::rect(core::OnboardingTarget target, const QWidget* host) const {
  if (host == nullptr) return std::nullopt;
  const QWidget* hostWindow = host->window();
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    const LumaverilOnboardingAnchor* anchor = it->anchor.data();
    if (anchor == nullptr || anchor->target() != target) continue;
    const QWidget* child = anchor->child();
    if (child == nullptr || child->window() != hostWindow) continue;
    // isVisibleTo() looks only below the window, so the window's own visibility is tested
    // separately.
    if (!child->isVisibleTo(hostWindow) || !hostWindow->isVisible()) continue;
    if (child->width() <= 0 || child->height() <= 0) continue;
    if (insideTransparentLayer(child) || lumaverilUnderOpenDialog(child)) continue;
    const QPointF topLeft = child->mapTo(hostWindow, QPointF(0, 0));
    const QPointF bottomRight = child->mapTo(hostWindow, QPointF(child->width(), child->height()));
    const QPointF hostOrigin = host->mapTo(hostWindow, QPointF(0, 0));
    // A surface at (100, 50) in the window with the host at (20, 10) gives (80, 40).
    const QRectF r = QRectF(topLeft - hostOrigin, bottomRight - hostOrigin).normalized();
    if (!std::isfinite(r.left()) || !std::isfinite(r.top()) || !std::isfinite(r.right()) || !std::isfinite(r.bottom())) {
      continue;
    }
    if (r.right() > 0 && r.left() < host->width() && r.bottom() > 0 && r.top() < host->height()) return r;
  }
  return std::nullopt;
}
