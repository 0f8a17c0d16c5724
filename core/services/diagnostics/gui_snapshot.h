#pragma once

// The UI snapshot of a diagnostics run: every interactive control and every visible text of a
// window, described for a test harness that finds controls by id and learns their role, label,
// state and place in window coordinates. GuiDiagnosticsScope (gui_diagnostics_scope.h) takes one
// after a frame and hands it to the recorder, which writes it to "ui.json".
//
// The document body, keys in this order:
//   "window"        {"width", "height", "device_pixel_ratio", "coordinate_space"}: logical
//                   pixels; "coordinate_space" is always "tessel_window_logical"
//   "controls"      one record per control, in depth-first order of the widget tree
//   "texts"         one record per visible text, in the same order
//   "duplicate_ids" explicit ids that more than one visible control or keyed text carries
// Rectangles are {"x", "y", "width", "height"} in window logical pixels, origin top left (the
// space of pointer positions).
//
// The body holds texts as the widgets show them: publishUi scrubs the whole document with
// GuiDiagnosticsRedaction before anything is written, and it is scrubbed there only, once.
// (Scrubbing twice is not idempotent: an unkeyed field labelled "Password" has the generated id
// "auto:/:text_field:Password:0", scrubbed once "…:Password:[REDACTED]", scrubbed again
// "…:Password:[REDACTED]]", since a secret value ends at "]".)
//
// Which widgets are which controls, and what is read from each, is the role table of
// gui_snapshot_roles.cpp.

#include "platform/text/json.h"

#include <QWidget>

namespace core {

// The document body for the widget tree at and below `element` (the scope passes its window).
// The window is the one that shows `element`, or the application's first window when
// `element` is null. Without "pointer_release_sequence" (the scope adds it).
platform::ordered_json collectGuiSnapshot(QWidget* element);

}  // namespace core
