/*
 * Works out where the page's panels and its HUD card go, from the page size, the top inset and the
 * theme. compute() picks the width class and fills in the measures; the other methods derive
 * rectangles from those fields, so a new page size or theme needs a new compute(). Only the wide
 * class takes its measures from the theme's spec, while the two narrower classes use fixed ones.
 */
#include "core/screens/joint/joint_workspace_layout.h"


#include <algorithm>

namespace core {


// Width alone does not make a page wide: 1300 x 700 fails the height test and, not being under
// 980, ends as medium.
JointWidthClass jointWidthClassFor(const QSizeF& pageSize) {
  if (pageSize.width() >= 1220 && pageSize.height() >= 720) return JointWidthClass::wide;
  if (pageSize.width() < 980) return JointWidthClass::compact;
  return JointWidthClass::medium;
}

// Built on the first call and kept for the life of the program, so callers may hold the reference.
// The top offset has no effect in this set, because the flag above it selects the height rule.
const JointWorkspaceLayoutSpec& JointWorkspaceLayoutSpec::dark() {
  static const JointWorkspaceLayoutSpec spec{
      .sideBarTopFromHeight = true,
      .sideBarTopOffset = 0,
      .sideBarWidth = 329,
      .rightColumnTopOffset = 13,
      .rightColumnWidth = 239,
      .cardGap = 11,
      .hudCardWidth = 312,
      .stepperBelowSlider = true,
      .preferredX = 0.5247093023255814,
      .preferredY = 0.546875,
  };
  return spec;
}

const JointWorkspaceLayoutSpec& JointWorkspaceLayoutSpec::light() {
  static const JointWorkspaceLayoutSpec spec{
      .sideBarTopFromHeight = false,
      .sideBarTopOffset = 11,
      .sideBarWidth = 274,
      .rightColumnTopOffset = 11,
      .rightColumnWidth = 230,
      .cardGap = 12,
      .hudCardWidth = 287,
      .stepperBelowSlider = false,
      .preferredX = 0.5697674418604651,
      .preferredY = 0.51171875,
  };
  return spec;
}

JointWorkspaceLayout JointWorkspaceLayout::compute(const QSizeF& pageSize, double topInset,
                                                   LumaverilBrightness brightness) {
  JointWorkspaceLayout l;
  l.widthClass = jointWidthClassFor(pageSize);
  l.brightness = brightness;
  l.page = pageSize;
  l.topInset = topInset;
  const double h = pageSize.height();
  switch (l.widthClass) {
    case JointWidthClass::compact:
    case JointWidthClass::medium: {
      const bool compact = l.widthClass == JointWidthClass::compact;
      l.bottomInset = compact ? 82 : 90;
      l.sideBarWidth = compact ? 188 : 236;
      l.rightColumnWidth = compact ? 228 : 230;
      l.sideBarTop = topInset + 8;
      l.rightColumnTop = topInset + 8;
      l.cardGap = 12;
      l.hudCardWidth = 280;
      l.stepperBelowSlider = false;
      break;
    }
    case JointWidthClass::wide: {
      const JointWorkspaceLayoutSpec& spec = JointWorkspaceLayoutSpec::of(brightness);
      l.bottomInset = 96;
      // With a top inset of 50 the range is 60 to 160: a height of 768 gives 155, a height of 1000
      // gives 201.8 and is held at 160. Both limits grow with the inset, so they stay in order, as
      // std::clamp requires.
      l.sideBarTop = spec.sideBarTopFromHeight ? std::clamp(h * 155.0 / 768.0, topInset + 10, topInset + 110)
                                               : topInset + spec.sideBarTopOffset;
      l.sideBarWidth = spec.sideBarWidth;
      l.rightColumnTop = topInset + spec.rightColumnTopOffset;
      l.rightColumnWidth = spec.rightColumnWidth;
      l.cardGap = spec.cardGap;
      l.hudCardWidth = spec.hudCardWidth;
      l.stepperBelowSlider = spec.stepperBelowSlider;
      break;
    }
  }
  // Must follow the switch, which sets the top and bottom used here. A medium page 700 high with
  // an inset of 48 gives 700 - 56 - 90 - 8 = 546.
  l.sideBarMaxHeight = std::clamp(h - l.sideBarTop - l.bottomInset - 8, 180.0, 760.0);
  return l;
}

// On a medium page 1000 wide, 1000 - 230 - 52 = 718 is held at 600.
double JointWorkspaceLayout::allAxesWidth() const {
  return std::clamp(page.width() - rightColumnWidth - 52, 320.0, 600.0);
}

QRectF JointWorkspaceLayout::rightColumn() const {
  const double left = page.width() - kJointPageMargin - rightColumnWidth;
  return QRectF(left, rightColumnTop, rightColumnWidth, std::max(0.0, page.height() - bottomInset - rightColumnTop));
}

// The side bar counts only while the all-axes panel is hidden: on a medium page the left inset is
// then 12 + 236 + 12 = 260, otherwise 12.
QMarginsF JointWorkspaceLayout::overlayInsets(bool showAllAxes) const {
  const double left = showAllAxes ? kJointPageMargin : kJointPageMargin + sideBarWidth + kJointPageMargin;
  return QMarginsF(left, rightColumnTop, rightColumnWidth + kJointPageMargin, bottomInset);
}

// Nothing is clamped here: a compact page narrower than 476 gives a negative width, so check the
// result before placing a card in it.
QRectF JointWorkspaceLayout::hudBounds() const {
  const double left = kJointPageMargin + sideBarWidth + 18;
  const double top = rightColumnTop + 12;
  const double right = page.width() - rightColumnWidth - kJointPageMargin - 18;
  const double bottom = page.height() - bottomInset - 12;
  return QRectF(QPointF(left, top), QPointF(right, bottom));
}

QPointF JointWorkspaceLayout::hudPreferredCorner() const {
  const double w = page.width();
  const double h = page.height();
  const double lo = sideBarWidth + 28;
  // The upper limit is raised to `lo` where the page is too narrow, since std::clamp is undefined
  // when its limits are reversed.
  const double hi = std::clamp(w - rightColumnWidth - 12 - hudCardWidth - 16, lo, std::max(lo, w));
  const double t = topInset;
  const double b = bottomInset;
  if (widthClass == JointWidthClass::wide) {
    const JointWorkspaceLayoutSpec& spec = JointWorkspaceLayoutSpec::of(brightness);
    // For the light set on a 1400 x 800 page with an inset of 50, x may run from 302 to 855 and y
    // from 74 to 548; the fractions give about (797.7, 409.4), which stands.
    const double x = std::clamp(w * spec.preferredX, lo, hi);
    const double yHigh = std::clamp(h - b - 156, t + 24, std::max(t + 24, h));
    return QPointF(x, std::clamp(h * spec.preferredY, t + 24, yHigh));
  }
  // The narrower classes take the middle of the x range: a medium page 1100 wide has 264 to 562,
  // hence 413.
  return QPointF((lo + hi) / 2, std::clamp(h - b - 160, t + 24, std::max(t + 24, h)));
}

QRectF JointWorkspaceLayout::hudDockArea(double motionCardBottom, double navigationBand) const {
  const double w = page.width();
  const double h = page.height();
  const double top = motionCardBottom + 12;
  // On a page 800 high with the card's bottom at 740, the slot starts at 752. Without a band it
  // keeps the minimum height of 80; with a band of 70 it is empty.
  const double height = navigationBand > 0 ? std::max(0.0, h - navigationBand - 12 - top)
                                           : std::clamp(h - 12 - top, 80.0, std::max(80.0, h));
  return QRectF(w - 12 - rightColumnWidth, top, rightColumnWidth, height);
}

// A negative band counts as none. Unlike hudDockArea(), there is no minimum height, so the slot
// may be empty with or without a band.
QRectF JointWorkspaceLayout::hudSideDockArea(double sideBarBottom, double navigationBand) const {
  const double top = sideBarBottom + 12;
  const double bottom = page.height() - std::max(0.0, navigationBand) - 12;
  return QRectF(kJointPageMargin, top, hudCardWidth, std::max(0.0, bottom - top));
}

}  // namespace core
