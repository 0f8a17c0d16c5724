/*
 * Draws the common controls from the theme's tokens on top of Fusion, and keeps the application's
 * theme current. Qt asks the style for sizes, part rectangles and painting in separate calls, so
 * the constants and helpers they share must agree: a menu row is painted within the width measured
 * for it, and a scroll bar's thumb is drawn inside the rectangle that also takes the mouse. Cases
 * not handled here go on to the base style. Installation sets the style, applies the theme and
 * then follows brightness and scale changes.
 */
#include "core/widgets/lumaveril/lumaveril_style.h"

#include "core/theme/lumaveril_screen_scale.h"
#include "core/theme/lumaveril_theme.h"
#include "core/theme/lumaveril_theme_builder.h"
#include "core/theme/responsive_helper.h"

#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPolygon>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleFactory>
#include <QStyleOption>

#include <algorithm>
#include <cmath>

namespace {

// Used for the combo box's size, the right end of its edit field and the arrow's rectangle, so
// text and chevron cannot overlap.
constexpr int kComboArrowWidth = 30;
constexpr int kMenuItemHeight = 32;
constexpr int kMenuSeparatorHeight = 9;
constexpr int kMenuPadding = 6;        // inside the menu's border
constexpr int kMenuItemPaddingH = 12;  // inside an item
// Added when a menu row is measured and again when it is painted, under the same condition.
constexpr int kMenuCheckColumn = 22;

const LumaverilThemeTokens& tokensFor(const QWidget* widget) { return lvTokens(widget); }

// Built anew for each call from the current tokens and scale, so no cached measures need
// refreshing after a theme change.
LumaverilInputTheme inputTheme(const QWidget* widget) {
  return LumaverilInputTheme::forTokens(tokensFor(widget), ResponsiveHelper(widget), LumaverilScreenScale::instance());
}

// Limits the radius to half the shorter side and to no less than zero: 8 on a box of 10 by 6
// becomes 3, and a radius made negative by an inset gives square corners.
QPainterPath roundedPath(const QRectF& rect, double radius) {
  QPainterPath path;
  const double r = std::clamp(radius, 0.0, std::min(rect.width(), rect.height()) / 2);
  path.addRoundedRect(rect, r, r);
  return path;
}

// A rounded window shape for popups: windows here are opaque (an X server without a compositor
// cannot show see-through pixels), so the corners are cut away instead.
QRegion roundedRegion(const QRect& rect, double radius) {
  // The curve is flattened and rounded to whole pixels, since a region cannot hold partly covered
  // ones.
  return QRegion(roundedPath(QRectF(rect), radius).toFillPolygon().toPolygon());
}

// The input field: inset fill, one-pixel border, accent border of 1.5 with focus.
void paintField(QPainter* p, const QRect& rect, const QStyle::State& state, const QWidget* widget) {
  const LumaverilInputTheme theme = inputTheme(widget);
  // A disabled field keeps the plain border even if its state still carries the focus flag.
  const bool focused = (state & QStyle::State_HasFocus) && (state & QStyle::State_Enabled);
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  const QRectF outer = QRectF(rect);
  p->fillPath(roundedPath(outer, theme.radius), theme.fill);
  const double width = focused ? theme.focusedBorderWidth : 1.0;
  QColor border = focused ? theme.focusedBorder : theme.border;
  // Scales the alpha the colour already has: 0.5 becomes 0.3.
  if (!(state & QStyle::State_Enabled)) border = lumaverilWithAlpha(border, border.alphaF() * 0.6);
  p->setPen(QPen(border, width));
  p->setBrush(Qt::NoBrush);
  // Half the pen width puts the stroke's outer edge on the field's edge. A focus border of 1.5 is
  // inset by 0.75, so it grows inwards and the field keeps its outline.
  const double inset = width / 2;
  p->drawPath(roundedPath(outer.adjusted(inset, inset, -inset, -inset), theme.radius - inset));
  p->restore();
}

// The size is the long side and the depth is half of it: size 8 pointing right is 4 wide and 8
// high, size 9 pointing down is 9 wide and 4.5 high.
void paintChevron(QPainter* p, const QPointF& centre, double size, const QColor& colour, bool right) {
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  p->setPen(QPen(colour, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p->setBrush(Qt::NoBrush);
  const double h = size / 2;
  QPolygonF line;
  if (right) {
    line << centre + QPointF(-h / 2, -h) << centre + QPointF(h / 2, 0) << centre + QPointF(-h / 2, h);
  } else {
    line << centre + QPointF(-h, -h / 2) << centre + QPointF(0, h / 2) << centre + QPointF(h, -h / 2);
  }
  p->drawPolyline(line);
  p->restore();
}

// Geometry of a scroll bar's thumb along its track (no arrow buttons).
QRect scrollBarSlider(const QStyleOptionSlider* bar, int minimumLength) {
  const bool horizontal = bar->orientation == Qt::Horizontal;
  const int length = horizontal ? bar->rect.width() : bar->rect.height();
  const int range = bar->maximum - bar->minimum;
  // With nothing to scroll the thumb fills the track and stays at position 0.
  int thumb = length;
  if (range > 0) {
    // The thumb's share of the track is the page's share of the content: page 100, range 300 and
    // track 200 give 100 × 200 / 400 = 50. The product is taken in 64 bits because a long document
    // could overflow an int.
    thumb = static_cast<int>(static_cast<qint64>(bar->pageStep) * length / (range + bar->pageStep));
    // The lower bound is itself capped by the track, as std::clamp needs bounds in order when the
    // track is shorter than the minimum.
    thumb = std::clamp(thumb, std::min(minimumLength, length), length);
  }
  // The thumb travels over the track less its own length, so the maximum value puts its end on the
  // track's end. In the example above that is 150 pixels, and value 150 of 300 lies at 75.
  const int position =
      range > 0 ? QStyle::sliderPositionFromValue(bar->minimum, bar->maximum, bar->sliderPosition, length - thumb,
                                                  bar->upsideDown)
                : 0;
  return horizontal ? QRect(bar->rect.x() + position, bar->rect.y(), thumb, bar->rect.height())
                    : QRect(bar->rect.x(), bar->rect.y() + position, bar->rect.width(), thumb);
}

enum class ButtonKind { filled, outlined, text };

// The flat flag is tested first, so a flat button that is also the default one is drawn as text.
ButtonKind buttonKind(const QStyleOptionButton* button) {
  if (button->features & QStyleOptionButton::Flat) return ButtonKind::text;
  if (button->features & QStyleOptionButton::DefaultButton) return ButtonKind::filled;
  return ButtonKind::outlined;
}

QColor buttonForeground(const QStyleOptionButton* button, const LumaverilThemeTokens& t) {
  // Tested before the kind: disabled buttons of all three kinds share the muted colour.
  if (!(button->state & QStyle::State_Enabled)) return t.textMuted;
  switch (buttonKind(button)) {
    case ButtonKind::filled:
      return t.onActionFill;
    case ButtonKind::outlined:
      return t.textPrimary;
    case ButtonKind::text:
      return t.textSecondary;
  }
  return t.textPrimary;
}

}  // namespace

LumaverilStyle::LumaverilStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {
  // installLumaverilApplicationTheme looks for this name to tell whether the style is already set.
  setObjectName(QStringLiteral("lumaveril"));
}

QIcon LumaverilStyle::standardIcon(StandardPixmap icon, const QStyleOption* option, const QWidget* widget) const {
  // An option can influence the icon, so only requests without one are cached.
  if (option != nullptr) return QProxyStyle::standardIcon(icon, option, widget);
  const auto found = standardIcons_.constFind(int(icon));
  if (found != standardIcons_.constEnd()) return *found;
  const QIcon made = QProxyStyle::standardIcon(icon, nullptr, widget);
  // Keyed by the icon alone: what was made for the first caller's widget serves later widgets too.
  standardIcons_.insert(int(icon), made);
  return made;
}

void LumaverilStyle::polish(QWidget* widget) {
  QProxyStyle::polish(widget);
  if (qobject_cast<QScrollBar*>(widget) || qobject_cast<QPushButton*>(widget) || qobject_cast<QComboBox*>(widget) ||
      qobject_cast<QLineEdit*>(widget)) {
    // Qt then repaints these widgets as the pointer enters and leaves, which the hovered looks
    // below depend on.
    widget->setAttribute(Qt::WA_Hover);
  }
  if (auto* menu = qobject_cast<QMenu*>(widget)) {
    menu->setFont(lumaverilFont(LumaverilPopupMenuTheme().fontSize));
  }
  // The tooltip label is a private Qt class, so it is recognised by its name rather than by a
  // cast.
  if (widget->inherits("QTipLabel")) {
    // With the label's own margin of one pixel: 10 across and 6 down.
    const LumaverilTooltipTheme tip;
    widget->setContentsMargins(static_cast<int>(tip.paddingH) - 1, static_cast<int>(tip.paddingV) - 1,
                               static_cast<int>(tip.paddingH) - 1, static_cast<int>(tip.paddingV) - 1);
  }
}

void LumaverilStyle::unpolish(QWidget* widget) { QProxyStyle::unpolish(widget); }

int LumaverilStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
  switch (metric) {
    case PM_ScrollBarExtent:
      return static_cast<int>(LumaverilScrollBarTheme().extent);
    case PM_ScrollBarSliderMin:
      return static_cast<int>(LumaverilScrollBarTheme().minimumLength);
    case PM_ToolTipLabelFrameWidth:
      // The space around the text comes from the margins set in polish; a frame width would add to
      // them.
      return 0;
    case PM_MenuPanelWidth:
      return 1;
    case PM_MenuHMargin:
    case PM_MenuVMargin:
      // The panel's one pixel and this margin of 5 together make the padding of 6.
      return kMenuPadding - 1;
    case PM_SubMenuOverlap:
      return 0;
    case PM_DefaultFrameWidth:
      // A framed line edit passes this on as its option's line width, and the sizing and painting
      // below take a width above zero to mean that there is a field to draw.
      if (qobject_cast<const QLineEdit*>(widget)) return 1;
      break;
    default:
      break;
  }
  return QProxyStyle::pixelMetric(metric, option, widget);
}

int LumaverilStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                              QStyleHintReturn* returnData) const {
  switch (hint) {
    case SH_ToolTip_WakeUpDelay:
      return LumaverilTooltipTheme().waitMs;
    case SH_ToolTipLabel_Opacity:
      return 255;
    case SH_ComboBox_Popup:
      // With this hint Qt paints the popup's rows through CE_MenuItem, passing the combo box as
      // the widget.
      return 1;  // the popup is a menu of the same look
    case SH_ScrollBar_Transient:
      // Bars keep their own space beside the content instead of floating over it and fading.
      return 0;
    case SH_LineEdit_PasswordCharacter:
      return 0x2022;  // "•"
    case SH_ToolTip_Mask:
    case SH_Menu_Mask:
      // Qt hands in the mask object to be filled; 1 says that the region is set, 0 that there is
      // none. The radius has to be the one the panel's outline is painted with, or the cut would
      // miss the drawn corner.
      if (auto* mask = qstyleoption_cast<QStyleHintReturnMask*>(returnData); mask != nullptr && option != nullptr) {
        const double radius = hint == SH_ToolTip_Mask ? LumaverilTooltipTheme().radius : LumaverilPopupMenuTheme().radius;
        mask->region = roundedRegion(option->rect, radius);
        return 1;
      }
      return 0;
    default:
      break;
  }
  return QProxyStyle::styleHint(hint, option, widget, returnData);
}

QRect LumaverilStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                                     const QWidget* widget) const {
  if (control == CC_ScrollBar) {
    if (const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option)) {
      // The same rectangle serves mouse handling and painting, since drawComplexControl asks for
      // it here.
      const QRect slider = scrollBarSlider(bar, pixelMetric(PM_ScrollBarSliderMin, option, widget));
      const bool horizontal = bar->orientation == Qt::Horizontal;
      const QRect all = bar->rect;
      switch (sub) {
        case SC_ScrollBarGroove:
          return all;
        case SC_ScrollBarSlider:
          return slider;
        case SC_ScrollBarSubPage:
          // The page areas fill what the thumb leaves, without gap or overlap. On a vertical track
          // from 0 to 199 with the thumb at 75 to 124, this one covers 0 to 74 and the other 125
          // to 199. QRect's right and bottom are the last pixel inside, hence the + 1 there.
          return horizontal ? QRect(all.left(), all.top(), slider.left() - all.left(), all.height())
                            : QRect(all.left(), all.top(), all.width(), slider.top() - all.top());
        case SC_ScrollBarAddPage:
          return horizontal ? QRect(slider.right() + 1, all.top(), all.right() - slider.right(), all.height())
                            : QRect(all.left(), slider.bottom() + 1, all.width(), all.bottom() - slider.bottom());
        case SC_ScrollBarAddLine:
        case SC_ScrollBarSubLine:
        case SC_ScrollBarFirst:
        case SC_ScrollBarLast:
          // Empty rectangles leave no arrow buttons to click, and the groove keeps the full
          // length.
          return {};
        default:
          break;
      }
    }
  }
  if (control == CC_ComboBox) {
    if (const auto* combo = qstyleoption_cast<const QStyleOptionComboBox*>(option)) {
      const LumaverilInputTheme theme = inputTheme(widget);
      const QRect all = combo->rect;
      switch (sub) {
        case SC_ComboBoxFrame:
          return all;
        case SC_ComboBoxArrow:
          // right() is the last pixel inside: for a box 200 wide at 0 it is 199, so the column
          // starts at 170 and ends at 199.
          return QRect(all.right() - kComboArrowWidth + 1, all.top(), kComboArrowWidth, all.height());
        case SC_ComboBoxEditField: {
          const int padH = static_cast<int>(std::lround(theme.paddingH));
          // Text gets the theme's padding on the left and ends where the arrow column begins.
          return all.adjusted(padH, 2, -kComboArrowWidth, -2);
        }
        default:
          break;
      }
    }
  }
  return QProxyStyle::subControlRect(control, option, sub, widget);
}

QRect LumaverilStyle::subElementRect(SubElement element, const QStyleOption* option, const QWidget* widget) const {
  if (element == SE_LineEditContents) {
    // The line edit adds 2 pixels of its own on each side.
    const bool framed = !(qobject_cast<const QLineEdit*>(widget) && !static_cast<const QLineEdit*>(widget)->hasFrame());
    // Anything that is not a line edit, a null widget included, counts as framed.
    if (framed) {
      // A padding of 12 becomes 10 here and is 12 again with the widget's own 2; below 2 it stays
      // at zero.
      const int padH = std::max(0, static_cast<int>(std::lround(inputTheme(widget).paddingH)) - 2);
      return option->rect.adjusted(padH, 1, -padH, -1);
    }
  }
  return QProxyStyle::subElementRect(element, option, widget);
}

QSize LumaverilStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                       const QWidget* widget) const {
  switch (type) {
    case CT_LineEdit: {
      // The line edit asks for its text height plus 2 (and its margins); make room for the padding.
      const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
      // Without a frame there is no field to pad, so the base style's size is used.
      if (frame != nullptr && frame->lineWidth <= 0) break;
      const LumaverilInputTheme theme = inputTheme(widget);
      // A text 20 high arrives as 22; with a vertical padding of 8 the result is 22 − 2 + 16 = 36.
      // Across, a padding of 12 adds 2 × 10, matching subElementRect.
      return QSize(size.width() + 2 * std::max(0, static_cast<int>(std::lround(theme.paddingH)) - 2),
                   size.height() - 2 + 2 * static_cast<int>(std::lround(theme.paddingV)));
    }
    case CT_ComboBox: {
      const LumaverilInputTheme theme = inputTheme(widget);
      // Contents may be lower than a line of text, for instance when empty, so the font's height
      // is the least that is used.
      const int textHeight = option != nullptr ? option->fontMetrics.height() : size.height();
      // Padding counts once, on the left, as the arrow column closes the right side: contents of
      // 100 with a padding of 12 need 142.
      return QSize(size.width() + static_cast<int>(std::lround(theme.paddingH)) + kComboArrowWidth,
                   std::max(size.height(), textHeight) + 2 * static_cast<int>(std::lround(theme.paddingV)));
    }
    case CT_PushButton: {
      const ResponsiveHelper r(widget);
      const LumaverilScreenScale& scale = LumaverilScreenScale::instance();
      // The width class picks the base value and the screen scale then adjusts it.
      const double padH = scale.w(r.isDesktop() ? 18 : r.isTablet() ? 16 : 14);
      const double padV = scale.h(r.isDesktop() ? 12 : r.isTablet() ? 11 : 10);
      const int textHeight = option != nullptr ? option->fontMetrics.height() : size.height();
      // Both sides are rounded together: 2 × 13.4 = 26.8 becomes 27, where rounding each side
      // first would give 26.
      return QSize(size.width() + static_cast<int>(std::lround(2 * padH)),
                   std::max(size.height(), textHeight) + static_cast<int>(std::lround(2 * padV)));
    }
    case CT_MenuItem: {
      const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
      if (item == nullptr) break;
      if (item->menuItemType == QStyleOptionMenuItem::Separator) return QSize(size.width(), kMenuSeparatorHeight);
      QString text = item->text;
      QString shortcut;
      // Qt joins the shortcut to the label with a tab. CE_MenuItem splits the text the same way.
      if (const qsizetype tab = text.indexOf(QLatin1Char('\t')); tab >= 0) {
        shortcut = text.mid(tab + 1);
        text = text.left(tab);
      }
      const QFontMetrics fm(item->font);
      // The sum mirrors how CE_MenuItem lays out a row. A label of 40 with a shortcut of 50 needs
      // 24 + 40 + 24 + 50 = 138; the second 24 is the least gap between the two, and 16 is kept
      // for a submenu's chevron.
      int w = 2 * kMenuItemPaddingH + fm.horizontalAdvance(text);
      if (item->menuHasCheckableItems || item->maxIconWidth > 0) w += kMenuCheckColumn;
      if (!shortcut.isEmpty()) w += 24 + fm.horizontalAdvance(shortcut);
      if (item->menuItemType == QStyleOptionMenuItem::SubMenu) w += 16;
      // Short rows still get 120 by 32, and a large font raises the height with 5 pixels above and
      // below.
      return QSize(std::max(w, 120), std::max(kMenuItemHeight, fm.height() + 10));
    }
    default:
      break;
  }
  return QProxyStyle::sizeFromContents(type, option, size, widget);
}

void LumaverilStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                   const QWidget* widget) const {
  const LumaverilThemeTokens& t = tokensFor(widget);
  switch (element) {
    case PE_PanelLineEdit: {
      const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
      // A line edit without a frame sits inside another control that draws the field.
      if (frame != nullptr && frame->lineWidth > 0) paintField(painter, option->rect, option->state, widget);
      return;
    }
    case PE_FrameLineEdit:
      return;  // drawn with the panel
    case PE_PanelTipLabel: {
      const LumaverilTooltipTheme tip = LumaverilTooltipTheme::forTokens(t);
      painter->save();
      // Fills the corners as well; the mask from styleHint cuts them off the window.
      painter->fillRect(option->rect, tip.background);
      // The border is optional in the theme, and without one the tooltip is a plain fill.
      if (tip.border) {
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(QPen(*tip.border, 1));
        painter->drawPath(roundedPath(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5), tip.radius - 0.5));
      }
      painter->restore();
      return;
    }
    case PE_PanelMenu:
    case PE_FrameMenu: {
      const LumaverilPopupMenuTheme menu = LumaverilPopupMenuTheme::forTokens(t);
      painter->save();
      painter->setRenderHint(QPainter::Antialiasing);
      // Only the panel is filled. Qt draws the frame after the rows, and a fill there would hide
      // them. Blending with the canvas first gives the opaque window a solid colour.
      if (element == PE_PanelMenu) painter->fillRect(option->rect, lumaverilComposite(menu.background, t.canvas));
      painter->setPen(QPen(menu.border, 1));
      painter->setBrush(Qt::NoBrush);
      painter->drawPath(roundedPath(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5), menu.radius - 0.5));
      painter->restore();
      return;
    }
    case PE_PanelScrollAreaCorner:
      return;  // the page shows through, as it does beside the bars
    case PE_PanelButtonCommand: {
      const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
      if (button == nullptr) break;
      const bool enabled = option->state & State_Enabled;
      // A checked button looks the same as one held down. Each of these states requires an enabled
      // button, so a disabled one shows no reaction.
      const bool pressed = enabled && (option->state & (State_Sunken | State_On));
      const bool hovered = enabled && (option->state & State_MouseOver);
      const bool focused = enabled && (option->state & State_HasFocus);
      const QRectF rect = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
      const QPainterPath shape = roundedPath(rect, t.radiusMedium);
      painter->save();
      painter->setRenderHint(QPainter::Antialiasing);
      switch (buttonKind(button)) {
        case ButtonKind::filled:
          painter->fillPath(shape, enabled ? t.actionFill : t.inset);
          // The overlay takes the label's colour, so the fill shifts towards it in either theme.
          // Pressed wins over hovered, as the pointer is usually over a pressed button.
          if (pressed || hovered) painter->fillPath(shape, lumaverilWithAlpha(t.onActionFill, pressed ? 0.14 : 0.08));
          break;
        case ButtonKind::outlined:
          if (pressed) {
            painter->fillPath(shape, lumaverilWithAlpha(t.hoverOverlay, 0.14));
          } else if (hovered) {
            painter->fillPath(shape, t.hoverOverlay);
          }
          // Focus strengthens the outline just as hovering does, but adds no fill.
          painter->setPen(QPen((hovered || focused) ? lumaverilWithAlpha(t.textPrimary, 0.35) : t.border, 1));
          painter->drawPath(shape);
          break;
        case ButtonKind::text:
          if (pressed || hovered) painter->fillPath(shape, t.hoverOverlay);
          break;
      }
      painter->restore();
      return;
    }
    case PE_FrameFocusRect:
      // Focus shows in the control's own border (fields, buttons); menu rows and list rows show
      // their selection instead.
      if (qobject_cast<const QPushButton*>(widget) || qobject_cast<const QComboBox*>(widget)) return;
      break;
    default:
      break;
  }
  QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void LumaverilStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                                 const QWidget* widget) const {
  const LumaverilThemeTokens& t = tokensFor(widget);
  switch (element) {
    case CE_ShapedFrame: {
      const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
      if (frame == nullptr) break;
      painter->save();
      painter->setRenderHint(QPainter::Antialiasing);
      // Raised and sunken shadows are not looked at: lines and boxes come out flat in the border
      // colour.
      switch (frame->frameShape) {
        case QFrame::HLine: {
          // Dividers: one pixel of the border colour, in the middle of the space.
          const int y = option->rect.center().y();
          painter->fillRect(QRect(option->rect.left(), y, option->rect.width(), 1), t.border);
          break;
        }
        case QFrame::VLine: {
          const int x = option->rect.center().x();
          painter->fillRect(QRect(x, option->rect.top(), 1, option->rect.height()), t.border);
          break;
        }
        case QFrame::StyledPanel:
          painter->setPen(QPen(t.border, 1));
          painter->setBrush(Qt::NoBrush);
          painter->drawPath(roundedPath(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5), t.radiusMedium - 0.5));
          break;
        case QFrame::NoFrame:
          break;
        default:
          painter->setPen(QPen(t.border, 1));
          painter->setBrush(Qt::NoBrush);
          painter->drawRect(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5));
          break;
      }
      painter->restore();
      return;
    }
    case CE_PushButtonLabel: {
      const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
      if (button == nullptr) break;
      // The option is const, so a copy carries the new colours. The base style still places the
      // icon and the text, and both text roles are set so that either one it reads gives the right
      // colour.
      QStyleOptionButton copy(*button);
      const QColor foreground = buttonForeground(button, t);
      copy.palette.setColor(QPalette::ButtonText, foreground);
      copy.palette.setColor(QPalette::WindowText, foreground);
      QProxyStyle::drawControl(element, &copy, painter, widget);
      return;
    }
    case CE_MenuEmptyArea:
      // The same blend as the panel's fill, so the area below the last row shows no seam.
      painter->fillRect(option->rect,
                        lumaverilComposite(LumaverilPopupMenuTheme::forTokens(t).background, t.canvas));
      return;
    case CE_MenuItem: {
      const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
      if (item == nullptr) break;
      const LumaverilPopupMenuTheme menu = LumaverilPopupMenuTheme::forTokens(t);
      const QRect rect = option->rect;
      painter->save();
      painter->setRenderHint(QPainter::Antialiasing);
      if (item->menuItemType == QStyleOptionMenuItem::Separator) {
        // Stops 4 pixels short of both ends of the row.
        painter->fillRect(QRect(rect.left() + 4, rect.center().y(), rect.width() - 8, 1), t.border);
        painter->restore();
        return;
      }
      // A combo box's popup has filled the row with its window colour first: the menu's instead.
      if (qobject_cast<const QComboBox*>(widget)) painter->fillRect(rect, lumaverilComposite(menu.background, t.canvas));
      const bool enabled = item->state & State_Enabled;
      // A disabled row gets no highlight, even when the keyboard has moved onto it.
      const bool selected = enabled && (item->state & State_Selected);
      if (selected) painter->fillPath(roundedPath(QRectF(rect), t.radiusSmall), t.hoverOverlay);
      const QColor text = enabled ? menu.text : t.textMuted;
      int x = rect.left() + kMenuItemPaddingH;
      // Must stay the same test as in sizeFromContents: a column painted but not measured would
      // push the label into the shortcut.
      const bool checkColumn = item->menuHasCheckableItems || item->maxIconWidth > 0;
      if (checkColumn) {
        // In a row starting at 0 the cell spans 8 to 30 and the label starts at 34, which leaves 4
        // pixels between them.
        const QRect cell(x - 4, rect.top(), kMenuCheckColumn, rect.height());
        // The icon takes precedence: a checked item that has one shows no tick.
        if (!item->icon.isNull()) {
          const int side = 16;
          // Asking for the device's pixel ratio keeps the icon sharp on dense screens, while it
          // still takes 16 logical pixels.
          const QPixmap pixmap = item->icon.pixmap(QSize(side, side), painter->device()->devicePixelRatio(),
                                                   enabled ? QIcon::Normal : QIcon::Disabled);
          painter->drawPixmap(QRect(cell.left() + (cell.width() - side) / 2, cell.center().y() - side / 2 + 1, side, side),
                              pixmap);
        } else if (item->checkType != QStyleOptionMenuItem::NotCheckable && item->checked) {
          painter->setPen(QPen(enabled ? t.accent : t.textMuted, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
          const QPointF c(cell.left() + cell.width() / 2.0 - 2, cell.center().y() + 0.5);
          QPolygonF tick;
          tick << c + QPointF(-4, 0) << c + QPointF(-1, 3) << c + QPointF(5, -3.5);
          painter->drawPolyline(tick);
        }
        x += kMenuCheckColumn;
      }
      QString label = item->text;
      QString shortcut;
      if (const qsizetype tab = label.indexOf(QLatin1Char('\t')); tab >= 0) {
        shortcut = label.mid(tab + 1);
        label = label.left(tab);
      }
      // Leaves out the padding and, for a submenu, the same 16 pixels that were measured for the
      // chevron.
      const int right = rect.right() - kMenuItemPaddingH - (item->menuItemType == QStyleOptionMenuItem::SubMenu ? 16 : 0);
      painter->setFont(item->font);
      painter->setPen(text);
      // The & marks in labels are interpreted in either case; the hint decides whether the marked
      // letter is underlined or the mark just disappears.
      const int flags = Qt::AlignVCenter | Qt::TextShowMnemonic | Qt::TextSingleLine |
                        (styleHint(SH_UnderlineShortcut, option, widget) ? 0 : Qt::TextHideMnemonic);
      // Label and shortcut share one rectangle and are aligned to opposite ends; the measured gap
      // of 24 keeps them apart.
      painter->drawText(QRect(x, rect.top(), right - x, rect.height()), flags | Qt::AlignLeft, label);
      if (!shortcut.isEmpty()) {
        painter->setPen(enabled ? t.textSecondary : t.textMuted);
        // No mnemonic flag here, so an & that belongs to the key sequence is drawn as it is.
        painter->drawText(QRect(x, rect.top(), right - x, rect.height()), Qt::AlignVCenter | Qt::AlignRight, shortcut);
      }
      if (item->menuItemType == QStyleOptionMenuItem::SubMenu) {
        // Centred 4 pixels inside the right padding, within the 16 reserved above.
        paintChevron(painter, QPointF(rect.right() - kMenuItemPaddingH - 4, rect.center().y() + 0.5), 8,
                     enabled ? t.textSecondary : t.textMuted, true);
      }
      painter->restore();
      return;
    }
    default:
      break;
  }
  QProxyStyle::drawControl(element, option, painter, widget);
}

void LumaverilStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                                        const QWidget* widget) const {
  const LumaverilThemeTokens& t = tokensFor(widget);
  switch (control) {
    case CC_ScrollBar: {
      const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
      if (bar == nullptr) break;
      if (bar->maximum <= bar->minimum) return;  // nothing to scroll: an empty track
      const LumaverilScrollBarTheme theme = LumaverilScrollBarTheme::forTokens(t);
      // The active part tells a press on the thumb from one on the track, which leaves the thumb's
      // colour unpressed.
      const bool pressed = (bar->state & State_Sunken) && (bar->activeSubControls & SC_ScrollBarSlider);
      const bool hovered = bar->state & State_MouseOver;
      const bool onThumb = hovered && (bar->activeSubControls & SC_ScrollBarSlider);
      const QColor colour = pressed ? theme.pressedThumb : onThumb ? theme.hoveredThumb : theme.thumb;
      // Thickness reacts to the pointer anywhere on the bar, the hover colour only to the pointer
      // on the thumb.
      const double thickness = (pressed || hovered) ? theme.hoverThickness : theme.thickness;
      const QRectF slider = QRectF(subControlRect(CC_ScrollBar, option, SC_ScrollBarSlider, widget));
      QRectF thumb;
      if (bar->orientation == Qt::Horizontal) {
        // The painted thumb is thinner than the rectangle that can be grabbed and 2 pixels shorter
        // at each end: a slider of 50 shows 46.
        thumb = QRectF(slider.left() + 2, slider.center().y() - thickness / 2, slider.width() - 4, thickness);
      } else {
        thumb = QRectF(slider.center().x() - thickness / 2, slider.top() + 2, thickness, slider.height() - 4);
      }
      painter->save();
      painter->setRenderHint(QPainter::Antialiasing);
      // Half the thickness as radius gives fully round ends.
      painter->fillPath(roundedPath(thumb, thickness / 2), colour);
      painter->restore();
      return;
    }
    case CC_ComboBox: {
      const auto* combo = qstyleoption_cast<const QStyleOptionComboBox*>(option);
      if (combo == nullptr) break;
      // A frameless combo box shows just its chevron on whatever lies behind it.
      if (combo->frame) paintField(painter, option->rect, option->state, widget);
      const QRect arrow = subControlRect(CC_ComboBox, option, SC_ComboBoxArrow, widget);
      const bool enabled = option->state & State_Enabled;
      // Sits 3 pixels left of the column's centre, away from the field's edge.
      paintChevron(painter, QPointF(arrow.center().x() - 3, arrow.center().y() + 0.5), 9,
                   enabled ? t.textSecondary : t.textMuted, false);
      return;
    }
    default:
      break;
  }
  QProxyStyle::drawComplexControl(control, option, painter, widget);
}

namespace {

// Reads brightness, window width and scale at the moment of the call, so the first installation
// and both change signals can share it without passing anything.
void applyCurrentTheme() {
  const LumaverilScreenScale& scale = LumaverilScreenScale::instance();
  const LumaverilTheme theme =
      LumaverilTheme::build(LumaverilThemeMode::instance().brightness(), ResponsiveHelper(scale.windowSize().width()), scale);
  theme.applyToApplication();
}

}  // namespace

void installLumaverilApplicationTheme() {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  // Without a QApplication, as in a console program, there are no widgets to style and the call
  // does nothing.
  if (app == nullptr) return;
  if (QApplication::style() == nullptr || QApplication::style()->objectName() != QStringLiteral("lumaveril")) {
    // QApplication takes ownership of the style. The name test above keeps a repeated call from
    // replacing it.
    QApplication::setStyle(new LumaverilStyle());
  }
  // Comes after the style is set and before the early return, so calling this function again still
  // applies the theme afresh.
  applyCurrentTheme();
  // Guards against connecting twice. The follower belongs to the application and is destroyed with
  // it; the QPointer then reads null, so a later application gets a follower of its own.
  static QPointer<QObject> follower;
  if (follower) return;
  follower = new QObject(app);
  // With the follower as context, the connections end when it is destroyed, even though the theme
  // mode and the scale are separate objects.
  QObject::connect(&LumaverilThemeMode::instance(), &LumaverilThemeMode::brightnessChanged, follower,
                   [] { applyCurrentTheme(); });
  QObject::connect(&LumaverilScreenScale::instance(), &LumaverilScreenScale::changed, follower,
                   [] { applyCurrentTheme(); });
}
