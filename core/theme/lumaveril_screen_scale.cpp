#include "core/theme/lumaveril_screen_scale.h"

LumaverilScreenScale::LumaverilScreenScale(QSizeF designSize, QSizeF windowSize)
    : design_(designSize), window_(windowSize) {}

LumaverilScreenScale& LumaverilScreenScale::instance() {
  static LumaverilScreenScale* scale = new LumaverilScreenScale();  // lives for the process
  return *scale;
}

QSizeF LumaverilScreenScale::designSizeForWidth(double windowWidth) {
  if (windowWidth >= 1024) return {1200, 800};
  if (windowWidth >= 600) return {800, 600};
  return {400, 800};
}

void LumaverilScreenScale::setDesignSize(QSizeF size) {
  if (size == design_) return;
  design_ = size;
  emit changed();
}

void LumaverilScreenScale::setWindowSize(QSizeF size) {
  if (size == window_) return;
  window_ = size;
  emit changed();
}

void LumaverilScreenScale::adaptToWindow(QSizeF size) {
  const QSizeF design = designSizeForWidth(size.width());
  if (design == design_ && size == window_) return;
  design_ = design;
  window_ = size;
  emit changed();
}

// A design size that is empty would divide by zero: such a factor is 1.
double LumaverilScreenScale::widthFactor() const {
  return design_.width() > 0 ? window_.width() / design_.width() : 1.0;
}

double LumaverilScreenScale::heightFactor() const {
  return design_.height() > 0 ? window_.height() / design_.height() : 1.0;
}

// Text follows the width, like every horizontal size: a short, wide window keeps its line
// breaks instead of shrinking the text against the unchanged widths around it.
double LumaverilScreenScale::fontFactor() const { return widthFactor(); }
