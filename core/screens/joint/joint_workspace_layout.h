#pragma once

// Where the joint page's panels go: the three width classes, the two wide-class geometries (one
// for each theme), and the HUD card's bounds, preferred corner and dock area. Pure geometry in
// the page's logical pixels, measured from the page's own size (not the window's).

#include "core/theme/lumaveril_theme_tokens.h"

#include <QMarginsF>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

namespace core {

// Wide when width >= 1220 and height >= 720; compact when width < 980; medium otherwise.
enum class JointWidthClass { compact, medium, wide };
JointWidthClass jointWidthClassFor(const QSizeF& pageSize);

// The wide class's values for one theme. The side bar top of the dark set is a fraction of the
// page height, clamped to [top inset + 10, top inset + 110]; the light set's is top inset + 11.
struct JointWorkspaceLayoutSpec {
  bool sideBarTopFromHeight = false;  // dark: page height x 155/768, clamped
  double sideBarTopOffset = 11;       // light: top inset + this
  double sideBarWidth = 0;
  double rightColumnTopOffset = 0;  // top inset + this
  double rightColumnWidth = 0;
  double cardGap = 0;  // between the two right-hand cards
  double hudCardWidth = 0;
  bool stepperBelowSlider = false;  // the joint HUD's stepper pair: centred below, else beside
  // The HUD card's preferred corner as fractions of the page size.
  double preferredX = 0;
  double preferredY = 0;

  static const JointWorkspaceLayoutSpec& dark();
  static const JointWorkspaceLayoutSpec& light();
  static const JointWorkspaceLayoutSpec& of(LumaverilBrightness brightness) {
    return brightness == LumaverilBrightness::dark ? dark() : light();
  }
};

// The outer margin of every class.
inline constexpr double kJointPageMargin = 12;

// The arrangement for one page size, top inset and theme.
struct JointWorkspaceLayout {
  JointWidthClass widthClass = JointWidthClass::medium;
  LumaverilBrightness brightness = LumaverilBrightness::light;
  QSizeF page;
  double topInset = 0;
  double bottomInset = 0;  // kept free below the panels: 82, 90, 96
  double sideBarTop = 0;
  double sideBarWidth = 0;
  double sideBarMaxHeight = 0;  // clamp(H - side bar top - bottom inset - 8, 180, 760)
  double rightColumnTop = 0;
  double rightColumnWidth = 0;
  double cardGap = 0;
  double hudCardWidth = 0;
  bool stepperBelowSlider = false;

  static JointWorkspaceLayout compute(const QSizeF& pageSize, double topInset, LumaverilBrightness brightness);

  // The all-axes panel's width: clamp(W - right column width - 52, 320, 600).
  double allAxesWidth() const;
  // The right column's rectangle, from its top down to the bottom inset.
  QRectF rightColumn() const;

  // What the 3D view leaves to the panels: left 12 (all-axes panel) or the side bar's right
  // edge + 12 ... ; top the right column top; right its width + 12; bottom the bottom inset.
  QMarginsF overlayInsets(bool showAllAxes) const;
  // Where a floating HUD card stays: between the side bar and the right column, below the right
  // column top, above the bottom inset, 18 away from both panels.
  QRectF hudBounds() const;
  // The HUD card's preferred top-left corner.
  QPointF hudPreferredCorner() const;
  // The dock slot below the right column: from 12 below the motion-profile card's bottom down
  // by clamp(H - 12 - (bottom + 12), 80, H). With the height of the shell's navigation band at
  // the page's bottom (the dock floats there over the page), the slot ends 12 above that band
  // instead, and may then be empty: nothing docked there lies under the navigation dock.
  QRectF hudDockArea(double motionCardBottom, double navigationBand = 0) const;
  // The second dock slot, below the side bar: from 12 below its bottom to 12 above the
  // navigation band, as wide as the HUD card from the page's left margin (what it reaches beyond
  // the side bar is the 3D stage).
  QRectF hudSideDockArea(double sideBarBottom, double navigationBand) const;
};

}  // namespace core
