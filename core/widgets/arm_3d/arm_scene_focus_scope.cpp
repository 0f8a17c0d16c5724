/*
 * Watches the application's focus changes and undoes those that land inside the wrapped child
 * while the page is hidden or under an open dialog.
 */
#include "core/widgets/arm_3d/arm_scene_focus_scope.h"

#include "core/widgets/lumaveril/lumaveril_widget_support.h"

#include <QApplication>
#include <QVBoxLayout>

ArmSceneFocusScope::ArmSceneFocusScope(QWidget* child, QWidget* parent) : QWidget(parent), child_(child) {
  setFocusPolicy(Qt::NoFocus);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  if (child != nullptr) layout->addWidget(child);
  setProperty("lumaverilShadowPassThrough", true);
  connect(qApp, &QApplication::focusChanged, this, &ArmSceneFocusScope::focusMoved);
}

bool ArmSceneFocusScope::pageIsCurrent() const { return isVisible() && !lumaverilUnderOpenDialog(this); }

void ArmSceneFocusScope::focusMoved(QWidget* previous, QWidget* now) {
  if (redirecting_ || now == nullptr || !isAncestorOf(now) || pageIsCurrent()) return;
  // setFocus() and clearFocus() emit focusChanged again, which would come straight back here.
  redirecting_ = true;
  if (previous != nullptr && previous != now && !isAncestorOf(previous) && previous->isVisible()) {
    previous->setFocus(Qt::OtherFocusReason);
  } else {
    // With no visible earlier holder outside the scope, focus is simply dropped.
    now->clearFocus();
  }
  redirecting_ = false;
}
