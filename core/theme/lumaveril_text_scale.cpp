/*
 * Shares one text factor across the process; NaN, infinity, zero and negatives become 1, and
 * repeats emit nothing.
 */
#include "core/theme/lumaveril_text_scale.h"

#include <cmath>

LumaverilTextScale& LumaverilTextScale::instance() {
  static LumaverilTextScale scale;
  return scale;
}

void LumaverilTextScale::setFactor(double factor) {
  const double next = std::isfinite(factor) && factor > 0 ? factor : 1.0;
  if (next == factor_) return;
  factor_ = next;
  emit changed();
}
