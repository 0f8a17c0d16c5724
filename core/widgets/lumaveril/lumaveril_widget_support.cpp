/*
 * Theme repaints and a dialog cover test for custom-painted widgets.
 */
#include "core/widgets/lumaveril/lumaveril_widget_support.h"

#include "core/theme/lumaveril_theme.h"

#include <QWidget>

void lumaverilRepaintOnThemeChange(QWidget* widget) {
  if (widget == nullptr) return;
  // `widget` is the context object, so Qt drops the connection when it is destroyed.
  QObject::connect(&LumaverilThemeMode::instance(), &LumaverilThemeMode::brightnessChanged, widget,
                   [widget] { widget->update(); });
}

bool lumaverilUnderOpenDialog(const QWidget* widget) {
  const QWidget* window = widget->window();
  const QWidget* topmost = nullptr;
  for (const QObject* object : window->children()) {  // in stacking order
    const auto* child = qobject_cast<const QWidget*>(object);
    if (child != nullptr && child->isVisible() && child->objectName() == QLatin1String("lumaveril.dialog.barrier")) {
      // Later children lie higher, so the last match wins.
      topmost = child;
    }
  }
  // A widget inside the topmost barrier is not covered.
  return topmost != nullptr && !topmost->isAncestorOf(widget);
}
