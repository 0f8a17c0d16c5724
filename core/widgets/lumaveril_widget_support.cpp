/*
 * Repaints a widget on theme changes; the widget is the connection's context, so the connection
 * ends with it.
 */
#include "core/widgets/lumaveril_widget_support.h"

#include "core/theme/lumaveril_theme.h"

#include <QWidget>

void lumaverilRepaintOnThemeChange(QWidget* widget) {
  if (widget == nullptr) return;
  QObject::connect(&LumaverilThemeMode::instance(), &LumaverilThemeMode::brightnessChanged, widget,
                   [widget] { widget->update(); });
}
