#pragma once

// The roles of widgets in the UI snapshot (gui_snapshot.h): which widget is which kind of
// control, text or structure, and the wrapper traits every widget may carry. The table itself,
// with what is read from each role, is in gui_snapshot_roles.cpp.

#include <QString>
#include <QVariant>

class QWidget;

namespace core::gui_snapshot {

enum class Role {
  none,
  pushButton,
  iconButton,
  textField,
  formTextField,
  slider,
  segmentedButton,
  popupMenuButton,
  popupMenuItem,
  expansionTile,
  listTile,
  dropdownButton,
  dropdownMenuItem,
  chip,
  switchControl,
  inkWell,
  gestureArea,
  dismissible,
  dragHandle,
  text,
  selectableText,
  snackBar,
  pageFrame,
  scrollViewport,
  routeLayer,
  scaleScope,
};

Role roleOf(const QWidget* widget);

// The primary controls: push and icon buttons, text fields, sliders, segmented buttons, popup
// menu buttons, expansion tiles, drop-down buttons and switches.
bool isPrimary(Role role);
// A text field or the text input inside one (both are the same widget in this toolkit).
bool isEditableText(const QWidget* widget);
// The field hides its text (a password field).
bool isObscured(const QWidget* widget);

// Wrapper traits.
bool isOffStage(const QWidget* widget);       // explicitly hidden (a non-current stacked page too)
bool hasZeroOpacity(const QWidget* widget);   // drawn through an opacity of exactly 0
bool ignoresPointer(const QWidget* widget);   // transparent for mouse events
QString tooltipOf(const QWidget* widget);     // empty: none
// The accessible name; for a primary control without one, the caption of the label whose buddy
// it is. Empty: none.
QString annotationOf(const QWidget* widget);

// The widget's value key (its objectName; empty: none) and whether that key is one of the
// toolkit's own markers ("qt_..."), which never become explicit keys.
QString valueKeyOf(const QWidget* widget);
bool isToolkitMarkerKey(const QString& key);

// The plain text a text widget shows (a label, a selectable text, a painted text), or the label
// a button or drop-down shows on itself; empty when none.
QString plainTextOf(const QWidget* widget);

// A property (Q_PROPERTY or dynamic); invalid when the widget has none by that name.
QVariant propertyOf(const QWidget* widget, const char* name);
// Whether a gesture area handles `gesture` (see GuiDiagnosticsRoles::kGesturesProperty).
bool handlesGesture(const QWidget* widget, const char* gesture);
// The control id of a notice's content (DiagnosticSnackBarContent), empty for other widgets.
QString noticeControlIdOf(const QWidget* widget);
// The viewport of a scrolling area: its visible window onto the scrolled content.
bool isScrollViewport(const QWidget* widget);
// A route layer that is leaving (no longer current).
bool isClosingRoute(const QWidget* widget);

}  // namespace core::gui_snapshot
