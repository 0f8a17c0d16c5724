#pragma once

// Accessibility of design-system widgets beyond what Qt's own interfaces give.
//
// A widget hidden from accessibility reports itself invisible and without children, so that
// assistive technology walking the tree cannot reach it or anything inside it (an overlay that
// blocks the application uses this for everything underneath). A widget with a role announces
// that role instead of its class's.

#include <QAccessible>

class QWidget;

// Hides `widget` and its descendants from accessibility, or shows them again. Announces the
// change (ObjectHide / ObjectShow).
void lumaverilSetHiddenFromAccessibility(QWidget* widget, bool hidden);
bool lumaverilIsHiddenFromAccessibility(const QWidget* widget);

// Announces `widget` with `role` (and its accessible name).
void lumaverilSetAccessibleRole(QWidget* widget, QAccessible::Role role);
