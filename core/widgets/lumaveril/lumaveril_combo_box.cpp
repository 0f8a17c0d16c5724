/*
 * Ignores wheel events, so that Qt offers them to the parent widget.
 */
#include "core/widgets/lumaveril/lumaveril_combo_box.h"

#include <QWheelEvent>

void LumaverilComboBox::wheelEvent(QWheelEvent* event) { event->ignore(); }
