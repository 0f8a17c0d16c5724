/*
 * Shows one feature as a tappable card, driven by a single stored Model. The icon tile and the
 * marker keep no copy of it: they hold a pointer to the card and ask it for icon, text and colours
 * whenever they paint or measure. The two labels get their text pushed in, but their colour
 * callbacks read the same model. A change therefore has to go through setModel, which stores the
 * model first and then refreshes the parts. The icons are strokes laid out in fractions of a
 * square, so one routine serves both the tile and the smaller marker.
 */
#include "core/screens/function_panel/function_app_card.h"

#include "core/theme/lumaveril_theme.h"
#include "core/utils/diagnostics/gui_diagnostics_roles.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"
#include "core/widgets/shell/control_app_shell_icons.h"
#include "core/widgets/shell/shell_tappable.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QtMath>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

// The width follows the icon's side but never drops below 1.3: a side of 20 gives 1.7, while
// anything under about 15.3 gets the floor, so small icons keep visible lines.
QPen strokeFor(const QColor& color, double s, double width = 0.085) {
  return QPen(color, std::max(1.3, s * width), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

}  // namespace

// Points are fractions of the largest square centred in `box`, which keeps proportions when the
// box is not square: a box 30 wide and 20 high gives s = 20, with the square starting 5 in from
// the left.
void paintFunctionGlyph(QPainter& p, FunctionGlyph glyph, const QRectF& box, const QColor& color) {
  const double s = std::min(box.width(), box.height());
  const QRectF r(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
  const auto at = [&](double x, double y) { return QPointF(r.left() + x * s, r.top() + y * s); };
  // Some cases switch the brush to a solid fill; the matching restore after the switch keeps that,
  // the pen and the render hint from reaching the caller's later drawing.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(strokeFor(color, s));
  p.setBrush(Qt::NoBrush);
  switch (glyph) {
    // These two are handed to the shell's painter with the original box, not the centred square.
    case FunctionGlyph::grid: paintShellGlyph(p, ShellGlyph::grid, box, color); break;
    case FunctionGlyph::waveform: paintShellGlyph(p, ShellGlyph::waveform, box, color); break;
    case FunctionGlyph::eyeglasses: {
      p.drawEllipse(QRectF(at(0.08, 0.42), QSizeF(s * 0.34, s * 0.26)));
      p.drawEllipse(QRectF(at(0.58, 0.42), QSizeF(s * 0.34, s * 0.26)));
      // The bridge fills the gap between the lenses, which end at 0.42 and start again at 0.58.
      QPainterPath bridge(at(0.42, 0.5));
      bridge.quadTo(at(0.5, 0.42), at(0.58, 0.5));
      p.drawPath(bridge);
      p.drawLine(at(0.08, 0.5), at(0.02, 0.36));
      p.drawLine(at(0.92, 0.5), at(0.98, 0.36));
      break;
    }
    case FunctionGlyph::compass: {
      p.drawEllipse(QRectF(at(0.1, 0.1), QSizeF(s * 0.8, s * 0.8)));
      // Opposite corners mirror each other through the centre (0.66, 0.34 against 0.34, 0.66), so
      // moving one means moving its partner too.
      QPainterPath needle;
      needle.moveTo(at(0.66, 0.34));
      needle.lineTo(at(0.56, 0.56));
      needle.lineTo(at(0.34, 0.66));
      needle.lineTo(at(0.44, 0.44));
      needle.closeSubpath();
      p.setBrush(color);
      p.drawPath(needle);
      break;
    }
    case FunctionGlyph::printer: {
      p.drawRect(QRectF(at(0.28, 0.12), QSizeF(s * 0.44, s * 0.22)));
      p.drawRoundedRect(QRectF(at(0.1, 0.34), QSizeF(s * 0.8, s * 0.34)), s * 0.06, s * 0.06);
      p.drawRect(QRectF(at(0.28, 0.56), QSizeF(s * 0.44, s * 0.3)));
      p.drawPoint(at(0.76, 0.45));
      break;
    }
    case FunctionGlyph::gear: {
      const QPointF c = r.center();
      QPainterPath teeth;
      // Eight teeth, 45 degrees apart, run outward from radius 0.3, the radius of the rim circle
      // drawn below, so they touch it without entering the wheel.
      for (int i = 0; i < 8; ++i) {
        const double a = i * M_PI / 4;
        const QPointF inner(c.x() + std::cos(a) * s * 0.3, c.y() + std::sin(a) * s * 0.3);
        const QPointF outer(c.x() + std::cos(a) * s * 0.43, c.y() + std::sin(a) * s * 0.43);
        p.drawLine(inner, outer);
      }
      p.drawEllipse(c, s * 0.3, s * 0.3);
      p.drawEllipse(c, s * 0.11, s * 0.11);
      break;
    }
    case FunctionGlyph::eye: {
      // A quadratic curve gets only halfway to its control point: with ends at 0.5 and control at
      // 0.08 the lid peaks at 0.29, which leaves room for the pupil of radius 0.13.
      QPainterPath lid(at(0.06, 0.5));
      lid.quadTo(at(0.5, 0.08), at(0.94, 0.5));
      lid.quadTo(at(0.5, 0.92), at(0.06, 0.5));
      p.drawPath(lid);
      p.drawEllipse(r.center(), s * 0.13, s * 0.13);
      break;
    }
    case FunctionGlyph::viewfinder: {
      const double a = 0.1, b = 0.9, l = 0.24;
      // Each entry is a corner and the inward direction of its two arms: {b, a, -1, 1} starts at
      // (0.9, 0.1) and runs to (0.66, 0.1) and (0.9, 0.34).
      for (const auto& [x, y, dx, dy] : {std::array<double, 4>{a, a, 1, 1}, {b, a, -1, 1}, {a, b, 1, -1}, {b, b, -1, -1}}) {
        p.drawLine(at(x, y), at(x + dx * l, y));
        p.drawLine(at(x, y), at(x, y + dy * l));
      }
      p.drawRoundedRect(QRectF(at(0.3, 0.36), QSizeF(s * 0.4, s * 0.3)), s * 0.04, s * 0.04);
      p.drawEllipse(at(0.5, 0.51), s * 0.07, s * 0.07);
      break;
    }
    case FunctionGlyph::raisedHand: {
      // The outer two fingers start lower than the inner two. The exact comparison of doubles
      // works because x is copied from the same literals.
      for (const double x : {0.3, 0.43, 0.56, 0.69}) p.drawLine(at(x, x == 0.3 || x == 0.69 ? 0.28 : 0.14), at(x, 0.56));
      QPainterPath palm(at(0.3, 0.5));
      palm.lineTo(at(0.3, 0.7));
      palm.quadTo(at(0.36, 0.92), at(0.56, 0.92));
      palm.quadTo(at(0.74, 0.9), at(0.76, 0.66));
      palm.lineTo(at(0.88, 0.46));
      p.drawPath(palm);
      p.drawLine(at(0.69, 0.56), at(0.76, 0.66));
      break;
    }
    case FunctionGlyph::arrowUpRight: {
      p.drawLine(at(0.26, 0.74), at(0.74, 0.26));
      p.drawLine(at(0.36, 0.26), at(0.74, 0.26));
      p.drawLine(at(0.74, 0.26), at(0.74, 0.64));
      break;
    }
    case FunctionGlyph::padlock: {
      QPainterPath shackle(at(0.32, 0.46));
      shackle.lineTo(at(0.32, 0.32));
      // Angles run counter-clockwise in Qt, so starting at 180 with a sweep of -180 goes from the
      // left side over the top to the right. The arc's mid-height is 0.14 + 0.18 = 0.32, where the
      // left leg ends.
      shackle.arcTo(QRectF(at(0.32, 0.14), QSizeF(s * 0.36, s * 0.36)), 180, -180);
      shackle.lineTo(at(0.68, 0.46));
      p.drawPath(shackle);
      p.setBrush(color);
      p.drawRoundedRect(QRectF(at(0.22, 0.44), QSizeF(s * 0.56, s * 0.42)), s * 0.07, s * 0.07);
      break;
    }
    case FunctionGlyph::shoppingBag: {
      p.drawRoundedRect(QRectF(at(0.16, 0.32), QSizeF(s * 0.68, s * 0.56)), s * 0.06, s * 0.06);
      QPainterPath handle(at(0.36, 0.42));
      handle.lineTo(at(0.36, 0.28));
      handle.arcTo(QRectF(at(0.36, 0.12), QSizeF(s * 0.28, s * 0.3)), 180, -180);
      handle.lineTo(at(0.64, 0.42));
      p.drawPath(handle);
      break;
    }
    case FunctionGlyph::cubeBox: {
      // One path holds the hexagonal outline and the inner edges; each moveTo opens a new subpath,
      // so no stray line joins them.
      QPainterPath cube;
      cube.moveTo(at(0.5, 0.1));
      cube.lineTo(at(0.86, 0.3));
      cube.lineTo(at(0.86, 0.7));
      cube.lineTo(at(0.5, 0.9));
      cube.lineTo(at(0.14, 0.7));
      cube.lineTo(at(0.14, 0.3));
      cube.closeSubpath();
      cube.moveTo(at(0.14, 0.3));
      cube.lineTo(at(0.5, 0.5));
      cube.lineTo(at(0.86, 0.3));
      cube.moveTo(at(0.5, 0.5));
      cube.lineTo(at(0.5, 0.9));
      p.drawPath(cube);
      break;
    }
  }
  p.restore();
}

// The 38-pixel tile of the feature's icon.
class _FunctionAppCard::IconTile : public QWidget {
 public:
  // The card pointer is neither owned nor checked, so the tile must not outlive its card.
  explicit IconTile(_FunctionAppCard* card) : card_(card) {
    setFixedSize(38, 38);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    lumaverilRepaintOnThemeChange(this);
  }
  void setHovered(bool hovered) {
    if (hovered == hovered_) return;
    hovered_ = hovered;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const LumaverilThemeTokens& t = lvTokens(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset centres the 1-pixel border on whole pixels. It leaves a box of 37, and
    // the further inset of 9 below gives the glyph a side of 19.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(hovered_ ? lumaverilWithAlpha(t.textPrimary, 0.25) : t.border, 1));
    p.setBrush(card_->iconTileFill());
    p.drawRoundedRect(box, t.radiusMedium, t.radiusMedium);
    paintFunctionGlyph(p, card_->model().icon, box.adjusted(9, 9, -9, -9), card_->iconColor());
  }

 private:
  _FunctionAppCard* card_;
  bool hovered_ = false;
};

// The marker at the right end of the icon row.
class _FunctionAppCard::MarkerView : public QWidget {
 public:
  explicit MarkerView(_FunctionAppCard* card) : card_(card) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::text);
    lumaverilRepaintOnThemeChange(this);
  }
  // The text is painted by hand, so it is also published as a property and as the accessible name.
  // The width follows the text, hence updateGeometry as well as a repaint.
  void refresh() {
    const QString text = card_->markerText();
    setProperty("text", text);
    setAccessibleName(text);
    updateGeometry();
    update();
  }
  // Without text the hint is a fixed square that holds the 16-pixel glyph. Otherwise it adds 9 of
  // padding at each end and, for a status, 11 for dot and gap: a text 30 wide needs 30 + 11 + 18 =
  // 59. These numbers must stay in step with paintEvent.
  QSize sizeHint() const override {
    const QString text = card_->markerText();
    if (text.isEmpty()) return {18, 18};
    const QFontMetricsF metrics(font());
    const double dot = card_->marker() == Marker::pluginStatus ? 6 + 5 : 0;
    return QSize(qCeil(metrics.horizontalAdvance(text) + dot + 18), qCeil(metrics.height() + 6));
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const LumaverilThemeTokens& t = lvTokens(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor color = card_->markerColor();
    const Marker marker = card_->marker();
    // The glyph markers get no pill behind them; they sit one pixel from the right edge, centred
    // vertically.
    if (marker == Marker::arrow || marker == Marker::padlock) {
      const double s = 16;
      paintFunctionGlyph(p, marker == Marker::arrow ? FunctionGlyph::arrowUpRight : FunctionGlyph::padlock,
                         QRectF(width() - s - 1, (height() - s) / 2, s, s), color);
      return;
    }
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(Qt::NoPen);
    // A status tints the pill with its own colour at 12 %; the in-development marker uses the
    // neutral inset fill.
    p.setBrush(marker == Marker::pluginStatus ? lumaverilWithAlpha(color, 0.12) : t.inset);
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    double x = box.left() + 9;
    if (marker == Marker::pluginStatus) {
      p.setBrush(color);
      p.drawEllipse(QRectF(x, box.center().y() - 3, 6, 6));
      x += 11;
    }
    p.setFont(font());
    p.setPen(color);
    p.drawText(QRectF(x, box.top(), box.right() - x, box.height()), Qt::AlignVCenter | Qt::AlignLeft,
               card_->markerText());
  }

 private:
  // Hides QWidget::font(), so sizeHint measures with the same font that paintEvent draws with.
  QFont font() const { return lumaverilFont(11, lumaverilEmphasisWeight()); }
  _FunctionAppCard* card_;
};

// The nesting is card, tap target, glass surface, content. Both labels start empty, so the card
// shows no title or subtitle until setModel is called.
_FunctionAppCard::_FunctionAppCard(const QString& tapKey, const QString& cardKey, std::function<void()> onTap,
                                   QWidget* parent)
    : QWidget(parent) {
  setObjectName(cardKey);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  tap_ = new ShellTappable(0.982, true);
  tap_->setOptions(LumaverilInteractiveScaleOptions{true, 0.982, 1.0, -1.5});
  tap_->setObjectName(tapKey);
  tap_->setOnTap(std::move(onTap));
  tap_->setCursor(Qt::PointingHandCursor);
  outer->addWidget(tap_);
  auto* tapLayout = new QVBoxLayout(tap_);
  tapLayout->setContentsMargins(0, 0, 0, 0);

  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  tile_ = new IconTile(this);
  row->addWidget(tile_, 0, Qt::AlignTop);
  row->addStretch(1);
  marker_ = new MarkerView(this);
  marker_->setObjectName(cardKey + QStringLiteral(".marker"));
  row->addWidget(marker_, 0, Qt::AlignTop);
  column->addLayout(row);
  column->addSpacing(4);
  // The callback reads model_ when it runs, so a change of `enabled` needs a repaint but no new
  // label.
  title_ = new LumaverilLabel(QString(), lumaverilFont(16, lumaverilEmphasisWeight()),
                              [this](const LumaverilThemeTokens& t) { return model_.enabled ? t.textPrimary : t.textSecondary; });
  title_->setObjectName(cardKey + QStringLiteral(".title"));
  column->addWidget(title_);
  subtitle_ = new LumaverilLabel(QString(), lumaverilFont(13),
                                 [this](const LumaverilThemeTokens& t) { return model_.enabled ? t.textSecondary : t.textMuted; });
  subtitle_->setObjectName(cardKey + QStringLiteral(".subtitle"));
  subtitle_->setWordWrap(true);
  subtitle_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // At most two lines.
  subtitle_->setMaximumHeight(qCeil(QFontMetricsF(subtitle_->font()).lineSpacing() * 2) + 2);
  column->addWidget(subtitle_);
  // Spare height collects below the subtitle, which keeps the texts near the icon row when the
  // card is stretched.
  column->addStretch(1);
  // The whole card is the tap target: its parts take no pointer events of their own.
  content->setAttribute(Qt::WA_TransparentForMouseEvents);

  LumaverilGlassSurfaceOptions options;
  options.tier = LumaverilSurfaceTier::cleanCard;
  options.padding = QMargins(18, 16, 18, 16);
  auto* surface = new LumaverilGlassSurface(content, options);
  surface->setAttribute(Qt::WA_TransparentForMouseEvents);
  tapLayout->addWidget(surface);

  connect(tap_, &LumaverilInteractiveScale::interactionChanged, this,
          [this](bool hovered, bool) { tile_->setHovered(hovered); });
}

// model_ is assigned first because everything after it reads from there. The accessible name takes
// the full title, even where the label shows it cut. The explicit updates matter when only
// `enabled` changes: the texts are then equal, but the colours are not.
void _FunctionAppCard::setModel(const Model& model) {
  model_ = model;
  tap_->setAccessibleName(model_.title);
  refreshTexts();
  title_->update();
  subtitle_->update();
  tile_->update();
  marker_->refresh();
}

// The order of the tests is the priority: a model both enabled and in development gets the
// in-development marker, and a plugin view outranks both flags.
_FunctionAppCard::Marker _FunctionAppCard::marker() const {
  if (model_.pluginView) return Marker::pluginStatus;
  if (model_.inDevelopment) return Marker::inDevelopment;
  if (model_.enabled) return Marker::arrow;
  return Marker::padlock;
}

QString _FunctionAppCard::markerText() const {
  switch (marker()) {
    // marker() returns pluginStatus only when pluginView holds a value, which this dereference
    // relies on.
    case Marker::pluginStatus: return core::label(model_.pluginView->status);
    case Marker::inDevelopment: return QStringLiteral("开发中");
    case Marker::arrow:
    case Marker::padlock: return QString();
  }
  return QString();
}

// Comes from the model, since the label may hold a shortened title.
QString _FunctionAppCard::titleText() const { return model_.title; }
QString _FunctionAppCard::subtitleText() const { return subtitle_->text(); }

QColor _FunctionAppCard::titleColor() const { return title_->currentColor(); }
QColor _FunctionAppCard::subtitleColor() const { return subtitle_->currentColor(); }

QColor _FunctionAppCard::markerColor() const {
  const LumaverilThemeTokens& t = lvTokens(this);
  if (model_.pluginView) return core::workstationPluginStatusColor(t, model_.pluginView->status);
  return t.textMuted;
}

QColor _FunctionAppCard::iconColor() const {
  const LumaverilThemeTokens& t = lvTokens(this);
  return model_.enabled ? t.textPrimary : t.textMuted;
}

QColor _FunctionAppCard::iconTileFill() const {
  const LumaverilThemeTokens& t = lvTokens(this);
  // Scales the theme colour's own alpha instead of replacing it: an inset at 0.4 becomes 0.26.
  return model_.enabled ? t.inset : lumaverilWithAlpha(t.inset, t.inset.alphaF() * 0.65);
}

void _FunctionAppCard::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  refreshTexts();
}

void _FunctionAppCard::refreshTexts() {
  // One line, cut with an ellipsis.
  const int room = std::max(0, title_->width());
  // Cutting starts from the model's title each time, so a wider card gets its lost letters back.
  // With no width there is nothing to fit into, and the title is set whole.
  title_->setText(room > 0 ? QFontMetricsF(title_->font()).elidedText(model_.title, Qt::ElideRight, room) : model_.title);
  subtitle_->setText(model_.subtitle);
}
