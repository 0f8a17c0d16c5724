#pragma once

// A small page laid out as the shell's pages are: a column of glass surfaces (one of them flush
// against its container's edges) and an inline banner on the studio backdrop, beside a solid
// panel of standard widgets (fields, a combo box, a divider, push buttons, a scroll view,
// sliders and a JSON view). Used to look at the design system in a real window.

class QWidget;

namespace lumaveril_gallery {

// The window of the mock page (1200 x 800), not shown. Its parts carry keys beginning with "mock.".
QWidget* buildMockWindow();

}  // namespace lumaveril_gallery
