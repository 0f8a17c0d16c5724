#include "core/services/diagnostics/gui_snapshot_roles.h"

#include "core/services/diagnostics/gui_diagnostics_scale_scope.h"
#include "core/utils/diagnostics/gui_diagnostics_roles.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QCheckBox>
#include <QComboBox>
#include <QGraphicsEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextEdit>
#include <QToolButton>

#include <utility>

// The role table: the snapshot's roles mapped onto this toolkit's widgets.
//
// A widget's role comes from its dynamic property "guiDiagnosticsRole" when it has one (the
// design system's controls set it in their constructors; any page may set it on a widget of its
// own), else from its Qt class:
//
//   role               widgets                                  read for the record
//   push button        "push_button"; any other QAbstractButton "enabled": it is enabled (and,
//                      (LumaverilDialogButton: no callback =     with "tappable", takes taps);
//                      disabled)                                 label: its text
//   icon button        "icon_button" (ShellIconButton); a       "enabled" as above; "tooltip":
//                      QToolButton showing only its icon        its tool tip
//   text field         "text_field"; QLineEdit, an editable     "enabled"; "read_only" (false
//                      QTextEdit/QPlainTextEdit (each is also   unless the field is read-only);
//                      its own editable text)                   "obscured": echo mode not Normal;
//                                                                "label": accessible name (or
//                                                                buddy label), else placeholder;
//                                                                "value": its text;
//                                                                focus from the field itself
//   form text field    "form_text_field": a wrapper whose first text field below is described
//   slider             "slider"; QSlider and QDial (never a     "value", "min", "max" (numbers),
//                      scroll bar)                              "divisions" ((max − min) / step),
//                                                                "track_inset" from "trackInset"
//   segmented button   "segmented_button": a container of       each push button below carrying
//                      segment buttons                          "guiDiagnosticsSegmentValue" is a
//                                                                segment; "selected" from its
//                                                                "selected", else checked
//   popup menu button  "popup_menu_button"; a QToolButton or    "enabled", "tooltip"
//                      QPushButton with a menu
//   popup menu item    "popup_menu_item"                        "enabled", "value" (text form)
//   expansion tile     "expansion_tile"                         "enabled"; "expanded" from its
//                                                                "expanded"; its tile: the first
//                                                                list tile below, which is also
//                                                                where its bounds are taken
//   list tile          "list_tile"; a control only with         "enabled"; "value": "selected"
//                      "tappable" true
//   drop-down button   "dropdown_button"; QComboBox             "enabled"; "value": the current
//                                                                item's data (else its text)
//   drop-down item     "dropdown_menu_item" (a keyed item widget; Qt's own combo items are no
//                      widgets)
//   chip               "chip"                                   "enabled" with "tappable";
//                                                                "value": "selected", else the
//                                                                checked state of a checkable
//                                                                button
//   switch             "switch" (LumaverilSlidingPillToggle);   "value": "value", else checked
//                      QCheckBox
//   ink well           "ink_well" (ShellTappable: chips, nav    "enabled": "tappable" (a tap
//                      items, segments of the shell's bars)     handler and tapping on)
//   gesture area       "gesture_area" with the gestures it      a control when it handles tap,
//                      handles in "guiDiagnosticsGestures"      vertical_drag, horizontal_drag,
//                                                                pan or scale
//   dismissible        "dismissible" (a shown toast: swiped     "enabled" true, "dismiss_direction"
//                      down, it closes)                         "down"
//   drag handle        "drag_handle"                            "value"/"index" from "value",
//                                                                "long_press" from "longPress"
//   text               "text" (painted texts with a "text"      the text (rich text flattened)
//                      property); QLabel
//   selectable text    "selectable_text"; a QLabel selectable   the text
//                      by mouse; a read-only QTextEdit or
//                      QPlainTextEdit
//   snack bar          "snack_bar"
//   page frame         "page_frame"; ShellPage; a window (the upward search for a tooltip stops)
//   scrolling viewport "scroll_viewport"; the viewport of a QAbstractScrollArea (scroll areas,
//                      text edits, list views): visible bounds are cut to it
//   route layer        "route_layer" (LumaverilDialogOverlay: one open dialog; its "closing"
//                      tells one on its way out)
//   scale scope        GuiDiagnosticsScaleScope
//
// Wrapper traits, which any widget may carry besides its role:
//   off stage          the widget is explicitly hidden (a non-current page of a stacked widget is
//                      hidden by its stack): its controls are not visible, its texts not listed
//   opacity 0          its graphics effect is enabled and has an "opacity" property of exactly 0
//                      (QGraphicsOpacityEffect)
//   ignore pointer     Qt::WA_TransparentForMouseEvents
//   tooltip            a non-empty tool tip
//   accessibility      a non-empty accessible name; a primary control without one is named by
//                      the label whose buddy it is (QLabel::setBuddy), as Qt's accessibility does
// Value keys are objectNames (the component keys); an objectName starting with "qt_" is one of
// Qt's own markers on its internal widgets and never becomes an explicit key. A notice's content
// (DiagnosticSnackBarContent) carries its control id as its objectName. Routes: every open
// dialog layer is a route ("unnamed", as dialogs are); everything else of the window is the home
// route "/"; a dialog window open over the window (a file dialog, window-modal over it) is a
// route above them all, its widgets placed in the window's coordinates; the topmost open layer
// is the current route, the home route when none is open.
// The hit-test path of a pointer-down is the chain of widgets under the point, innermost first,
// named by their class names.

namespace core::gui_snapshot {

namespace {

struct RoleName {
  const char* name;
  Role role;
};

constexpr RoleName kRoleNames[] = {
    {GuiDiagnosticsRoles::pushButton, Role::pushButton},
    {GuiDiagnosticsRoles::iconButton, Role::iconButton},
    {GuiDiagnosticsRoles::textField, Role::textField},
    {GuiDiagnosticsRoles::formTextField, Role::formTextField},
    {GuiDiagnosticsRoles::slider, Role::slider},
    {GuiDiagnosticsRoles::segmentedButton, Role::segmentedButton},
    {GuiDiagnosticsRoles::popupMenuButton, Role::popupMenuButton},
    {GuiDiagnosticsRoles::popupMenuItem, Role::popupMenuItem},
    {GuiDiagnosticsRoles::expansionTile, Role::expansionTile},
    {GuiDiagnosticsRoles::listTile, Role::listTile},
    {GuiDiagnosticsRoles::dropdownButton, Role::dropdownButton},
    {GuiDiagnosticsRoles::dropdownMenuItem, Role::dropdownMenuItem},
    {GuiDiagnosticsRoles::chip, Role::chip},
    {GuiDiagnosticsRoles::switchControl, Role::switchControl},
    {GuiDiagnosticsRoles::inkWell, Role::inkWell},
    {GuiDiagnosticsRoles::gestureArea, Role::gestureArea},
    {GuiDiagnosticsRoles::dismissible, Role::dismissible},
    {GuiDiagnosticsRoles::dragHandle, Role::dragHandle},
    {GuiDiagnosticsRoles::text, Role::text},
    {GuiDiagnosticsRoles::selectableText, Role::selectableText},
    {GuiDiagnosticsRoles::snackBar, Role::snackBar},
    {GuiDiagnosticsRoles::pageFrame, Role::pageFrame},
    {GuiDiagnosticsRoles::scrollViewport, Role::scrollViewport},
    {GuiDiagnosticsRoles::routeLayer, Role::routeLayer},
};

Role explicitRole(const QWidget* widget) {
  const QVariant property = widget->property(GuiDiagnosticsRoles::kProperty);
  if (!property.isValid()) return Role::none;
  const QString name = property.toString();
  for (const RoleName& entry : kRoleNames) {
    if (name == QLatin1String(entry.name)) return entry.role;
  }
  return Role::none;
}

Role classRole(const QWidget* widget) {
  if (qobject_cast<const GuiDiagnosticsScaleScope*>(widget) != nullptr) return Role::scaleScope;
  if (isScrollViewport(widget)) return Role::scrollViewport;
  if (const auto* field = qobject_cast<const QTextEdit*>(widget)) {
    return field->isReadOnly() ? Role::selectableText : Role::textField;
  }
  if (const auto* field = qobject_cast<const QPlainTextEdit*>(widget)) {
    return field->isReadOnly() ? Role::selectableText : Role::textField;
  }
  if (qobject_cast<const QLineEdit*>(widget) != nullptr) return Role::textField;
  if (qobject_cast<const QCheckBox*>(widget) != nullptr) return Role::switchControl;
  if (const auto* tool = qobject_cast<const QToolButton*>(widget)) {
    if (tool->menu() != nullptr) return Role::popupMenuButton;
    if (tool->toolButtonStyle() == Qt::ToolButtonIconOnly || tool->text().isEmpty()) return Role::iconButton;
    return Role::pushButton;
  }
  if (const auto* push = qobject_cast<const QPushButton*>(widget); push != nullptr && push->menu() != nullptr) {
    return Role::popupMenuButton;
  }
  if (qobject_cast<const QAbstractButton*>(widget) != nullptr) return Role::pushButton;
  if (qobject_cast<const QComboBox*>(widget) != nullptr) return Role::dropdownButton;
  if (qobject_cast<const QAbstractSlider*>(widget) != nullptr && qobject_cast<const QScrollBar*>(widget) == nullptr) {
    return Role::slider;
  }
  if (const auto* label = qobject_cast<const QLabel*>(widget)) {
    return (label->textInteractionFlags() & Qt::TextSelectableByMouse) ? Role::selectableText : Role::text;
  }
  if (widget->inherits("ShellPage") || widget->isWindow()) return Role::pageFrame;
  return Role::none;
}

QString flattened(const QString& text, bool rich) {
  if (!rich) return text;
  QTextDocument document;
  document.setHtml(text);
  return document.toPlainText();
}

// A caption as it reads without its mnemonic marker: "打开(&O)" -> "打开", "&Open" -> "Open",
// "A && B" -> "A & B".
QString withoutMnemonic(const QString& caption) {
  static const QRegularExpression kSuffix(QStringLiteral("\\(&[^&)]\\)"));
  QString text = caption;
  text.remove(kSuffix);
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] != QLatin1Char('&')) {
      out.append(text[i]);
    } else if (i + 1 < text.size()) {
      out.append(text[++i]);  // the marked letter, or the "&" of "&&"
    }
  }
  return out;
}

}  // namespace

Role roleOf(const QWidget* widget) {
  const Role role = explicitRole(widget);
  return role != Role::none ? role : classRole(widget);
}

bool isPrimary(Role role) {
  switch (role) {
    case Role::pushButton:
    case Role::iconButton:
    case Role::textField:
    case Role::slider:
    case Role::segmentedButton:
    case Role::popupMenuButton:
    case Role::expansionTile:
    case Role::dropdownButton:
    case Role::switchControl:
      return true;
    default:
      return false;
  }
}

bool isEditableText(const QWidget* widget) {
  if (qobject_cast<const QLineEdit*>(widget) != nullptr) return true;
  if (const auto* field = qobject_cast<const QTextEdit*>(widget)) return !field->isReadOnly();
  if (const auto* field = qobject_cast<const QPlainTextEdit*>(widget)) return !field->isReadOnly();
  return explicitRole(widget) == Role::textField;
}

bool isObscured(const QWidget* widget) {
  if (const auto* field = qobject_cast<const QLineEdit*>(widget)) return field->echoMode() != QLineEdit::Normal;
  return false;
}

bool isOffStage(const QWidget* widget) { return widget->isHidden(); }

bool hasZeroOpacity(const QWidget* widget) {
  const QGraphicsEffect* effect = widget->graphicsEffect();
  if (effect == nullptr || !effect->isEnabled()) return false;
  const QVariant opacity = effect->property("opacity");
  return opacity.isValid() && opacity.toDouble() == 0.0;
}

bool ignoresPointer(const QWidget* widget) { return widget->testAttribute(Qt::WA_TransparentForMouseEvents); }

QString tooltipOf(const QWidget* widget) { return widget->toolTip(); }

QString annotationOf(const QWidget* widget) {
  const QString name = widget->accessibleName();
  if (!name.isEmpty() || !isPrimary(roleOf(widget))) return name;
  // A control without a name of its own is named by the caption whose buddy it is (a label
  // beside it, as Qt's accessibility names it), its mnemonic and trailing colon left out.
  const QWidget* parent = widget->parentWidget();
  if (parent == nullptr) return {};
  for (const QObject* sibling : parent->children()) {
    const auto* label = qobject_cast<const QLabel*>(sibling);
    if (label == nullptr || label->buddy() != widget) continue;
    QString caption = withoutMnemonic(label->text());
    while (caption.endsWith(QChar(0xFF1A)) || caption.endsWith(QLatin1Char(':'))) caption.chop(1);
    return caption.trimmed();
  }
  return {};
}

QString valueKeyOf(const QWidget* widget) { return widget->objectName(); }

bool isToolkitMarkerKey(const QString& key) { return key.startsWith(QLatin1String("qt_")); }

QString plainTextOf(const QWidget* widget) {
  if (const auto* label = qobject_cast<const QLabel*>(widget)) {
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    // A caption with a buddy marks its mnemonic with "&", which is not shown as such.
    if (!rich && label->buddy() != nullptr) return withoutMnemonic(label->text());
    return flattened(label->text(), rich);
  }
  // A button's "&" marks its mnemonic, as a caption's does.
  if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) return withoutMnemonic(button->text());
  if (const auto* combo = qobject_cast<const QComboBox*>(widget)) return combo->currentText();
  if (const auto* edit = qobject_cast<const QTextEdit*>(widget)) return edit->toPlainText();
  if (const auto* edit = qobject_cast<const QPlainTextEdit*>(widget)) return edit->toPlainText();
  const QVariant text = widget->property("text");
  return text.isValid() ? text.toString() : QString();
}

QVariant propertyOf(const QWidget* widget, const char* name) { return widget->property(name); }

bool handlesGesture(const QWidget* widget, const char* gesture) {
  return widget->property(GuiDiagnosticsRoles::kGesturesProperty).toStringList().contains(QLatin1String(gesture));
}

QString noticeControlIdOf(const QWidget* widget) {
  // The notice's content class lives with the design system's notices; its control id is its
  // objectName.
  return widget->inherits("DiagnosticSnackBarContent") ? widget->objectName() : QString();
}

bool isScrollViewport(const QWidget* widget) {
  if (explicitRole(widget) == Role::scrollViewport) return true;
  const auto* area = qobject_cast<const QAbstractScrollArea*>(widget->parentWidget());
  return area != nullptr && area->viewport() == widget;
}

bool isClosingRoute(const QWidget* widget) { return widget->property("closing").toBool(); }

}  // namespace core::gui_snapshot
