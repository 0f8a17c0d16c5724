/*
 * Lays one child edge to edge inside a plain widget that carries a control id; a null child gives
 * an empty wrapper.
 */
#include "core/services/diagnostics/gui_diagnostics_scale_scope.h"

#include <QVBoxLayout>

#include <utility>

namespace core {

GuiDiagnosticsScaleScope::GuiDiagnosticsScaleScope(QString controlId, QWidget* child, QWidget* parent)
    : QWidget(parent), controlId_(std::move(controlId)), child_(child) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  if (child != nullptr) layout->addWidget(child);
}

}  // namespace core
