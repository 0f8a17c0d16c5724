#pragma once

// The role a widget plays in the UI snapshot of a diagnostics run (gui_snapshot.h), for widgets
// whose class alone does not tell it: the design system's controls name their role in the
// dynamic property "guiDiagnosticsRole", set once in their constructor. The table of roles and
// what the snapshot reads from each is in core/services/diagnostics/gui_snapshot_roles.cpp.
//
//   setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::inkWell);

#include <QObject>
#include <QString>
#include <QVariant>

namespace GuiDiagnosticsRoles {

// The dynamic property that holds a widget's role.
inline constexpr char kProperty[] = "guiDiagnosticsRole";

// Controls.
inline constexpr char pushButton[] = "push_button";
inline constexpr char iconButton[] = "icon_button";
inline constexpr char textField[] = "text_field";
inline constexpr char formTextField[] = "form_text_field";
inline constexpr char slider[] = "slider";
inline constexpr char segmentedButton[] = "segmented_button";
inline constexpr char popupMenuButton[] = "popup_menu_button";
inline constexpr char popupMenuItem[] = "popup_menu_item";
inline constexpr char expansionTile[] = "expansion_tile";
inline constexpr char listTile[] = "list_tile";
inline constexpr char dropdownButton[] = "dropdown_button";
inline constexpr char dropdownMenuItem[] = "dropdown_menu_item";
inline constexpr char chip[] = "chip";
inline constexpr char switchControl[] = "switch";
inline constexpr char inkWell[] = "ink_well";
inline constexpr char gestureArea[] = "gesture_area";
inline constexpr char dismissible[] = "dismissible";
inline constexpr char dragHandle[] = "drag_handle";
// Texts (the widget's Q_PROPERTY "text" is read).
inline constexpr char text[] = "text";
inline constexpr char selectableText[] = "selectable_text";
// Structure.
inline constexpr char snackBar[] = "snack_bar";
inline constexpr char pageFrame[] = "page_frame";
inline constexpr char scrollViewport[] = "scroll_viewport";
// A layer that is a route of its own (a dialog layer); its Q_PROPERTY "closing" tells a layer
// on its way out, which is no longer the current route.
inline constexpr char routeLayer[] = "route_layer";

// Properties the snapshot reads besides the role (Q_PROPERTYs or dynamic properties):
//   "tappable"      bool      ink well, list tile, chip: it has a tap handler and takes taps
//   "selected"      bool      list tile, chip, a segment of a segmented button
//   "value"         any       switch (bool), popup menu item (its value), drag handle (index)
//   "expanded"      bool      expansion tile
//   "longPress"     bool      drag handle that starts after a long press
//   "trackInset"    double    slider: the inset of the thumb's travel from the track's ends
//   "closing"       bool      route layer on its way out
inline constexpr char kGesturesProperty[] = "guiDiagnosticsGestures";  // QStringList, see below
inline constexpr char kSegmentValueProperty[] = "guiDiagnosticsSegmentValue";  // QString
// The gestures a gesture area handles ("guiDiagnosticsGestures"): any of these.
inline constexpr char gestureTap[] = "tap";
inline constexpr char gestureVerticalDrag[] = "vertical_drag";
inline constexpr char gestureHorizontalDrag[] = "horizontal_drag";
inline constexpr char gesturePan[] = "pan";
inline constexpr char gestureScale[] = "scale";

}  // namespace GuiDiagnosticsRoles

inline void setGuiDiagnosticsRole(QObject* widget, const char* role) {
  widget->setProperty(GuiDiagnosticsRoles::kProperty, QString::fromLatin1(role));
}

// A segment of a segmented button (a push button below a widget of role "segmented_button"
// keyed by its group key): the name of its value. The snapshot gives it the key group key + "."
// + value.
inline void setGuiDiagnosticsSegment(QObject* segment, const QString& value) {
  segment->setProperty(GuiDiagnosticsRoles::kSegmentValueProperty, value);
}

// Whether a segment, list tile or chip is selected ("selected").
inline void setGuiDiagnosticsSelected(QObject* widget, bool selected) { widget->setProperty("selected", selected); }
