/*
 * Builds and paints one gallery card from a copy of a program. The constructor nests a
 * mouse-transparent content column in a glass surface inside a tappable, so a press anywhere on
 * the card reaches the one tap handler. The object names of the parts are derived from the
 * program's id, and so is the glyph in the icon tile. Chips, tag and tile paint themselves from
 * the current theme tokens, while the name is cut again whenever the card is resized.
 */
#include "core/screens/blocks/app_store_card.h"

#include "core/screens/blocks/app_store_templates.h"
#include "core/screens/function_panel/function_app_card.h"
#include "core/theme/lumaveril_theme.h"
#include "core/utils/diagnostics/gui_diagnostics_roles.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_status_pill.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"
#include "core/widgets/lumaveril/lumaveril_wrap_layout.h"
#include "core/widgets/shell/shell_tappable.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QtMath>

#include <algorithm>

namespace core {
namespace {

// The stroke grows with the glyph but never gets thinner than 1.3. A glyph of side 19 gets 19 *
// 0.085 = 1.615; below a side of about 15.3 the floor applies.
QPen glyphPen(const QColor& color, double s) {
  return QPen(color, std::max(1.3, s * 0.085), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// A step of the preview: the block's label on the inset fill.
class StepChip : public QWidget {
 public:
  explicit StepChip(const QString& text) : text_(text) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::text);
    // The text is painted rather than held by a label, so it is also published as a property that
    // can be read from outside.
    setProperty("text", text_);
    lumaverilRepaintOnThemeChange(this);
  }
  // Text size plus 8 pixels at each side and 3 above and below, rounded up so that a fractional
  // width does not clip the last character. It must measure with the same font() that paintEvent
  // draws with.
  QSize sizeHint() const override {
    const QFontMetricsF metrics(font());
    return QSize(qCeil(metrics.horizontalAdvance(text_) + 16), qCeil(metrics.height() + 6));
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const LumaverilThemeTokens& t = lvTokens(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Moving the box in by half a pixel puts the 1-pixel border on pixel centres; on the widget's
    // edge, half of the stroke would be clipped.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(t.border, 1));
    p.setBrush(t.inset);
    p.drawRoundedRect(box, t.radiusSmall, t.radiusSmall);
    p.setFont(font());
    p.setPen(t.textSecondary);
    p.drawText(box, Qt::AlignCenter, text_);
  }

 private:
  QFont font() const { return lumaverilFont(11.5, QFont::Medium); }
  QString text_;
};

// The accent tag "导入编程": a label, not a button. Keyed under its card's key
// ("store.task.<id>.tag"), so that each card's tag has an id of its own on the gallery.
class ImportTag : public QWidget {
 public:
  explicit ImportTag(const QString& cardKey) {
    setObjectName(cardKey + QStringLiteral(".tag"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::text);
    setProperty("text", text());
    lumaverilRepaintOnThemeChange(this);
  }
  static QString text() { return QStringLiteral("导入编程"); }
  QSize sizeHint() const override {
    const QFontMetricsF metrics(font());
    return QSize(qCeil(metrics.horizontalAdvance(text()) + 20), qCeil(metrics.height() + 8));
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const LumaverilThemeTokens& t = lvTokens(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(Qt::NoPen);
    p.setBrush(t.accentSoft);
    // A radius of half the height makes the ends full semicircles, whatever height the font gives.
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    p.setFont(font());
    p.setPen(t.accent);
    p.drawText(box, Qt::AlignCenter, text());
  }

 private:
  QFont font() const { return lumaverilFont(12, lumaverilEmphasisWeight()); }
};

}  // namespace

// The ids are matched exactly, case included. An unknown or empty id falls through to the cube, so
// a new template needs no entry here.
AppCardGlyph appCardGlyphFor(const QString& programId) {
  if (programId == QLatin1String("local_cartesian_line")) return AppCardGlyph::arrowOutOfSquare;
  if (programId == QLatin1String("local_reset")) return AppCardGlyph::uTurnLeft;
  return AppCardGlyph::cubeBox;
}

// Draws the glyph in the largest square that fits centred in `box`, so a box that is not square
// does not distort it. The cube is handed on to paintFunctionGlyph; the other two are stroked
// here, and save and restore keep their pen, brush and render hint from leaking into the caller's
// painter.
void paintAppCardGlyph(QPainter& p, AppCardGlyph glyph, const QRectF& box, const QColor& color) {
  if (glyph == AppCardGlyph::cubeBox) {
    paintFunctionGlyph(p, FunctionGlyph::cubeBox, box, color);
    return;
  }
  const double s = std::min(box.width(), box.height());
  const QRectF r(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
  // Maps unit coordinates to the square, with (0, 0) at the top left and (1, 1) at the bottom
  // right. With s = 19, at(0.48, 0.22) lies 9.12 right of and 4.18 below the corner.
  const auto at = [&](double x, double y) { return QPointF(r.left() + x * s, r.top() + y * s); };
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(glyphPen(color, s));
  p.setBrush(Qt::NoBrush);
  if (glyph == AppCardGlyph::arrowOutOfSquare) {
    // The square open at its top right, the arrow leaving through the gap.
    QPainterPath square(at(0.48, 0.22));
    square.lineTo(at(0.16, 0.22));
    square.lineTo(at(0.16, 0.84));
    square.lineTo(at(0.78, 0.84));
    square.lineTo(at(0.78, 0.52));
    p.drawPath(square);
    p.drawLine(at(0.44, 0.56), at(0.86, 0.14));
    p.drawLine(at(0.58, 0.14), at(0.86, 0.14));
    p.drawLine(at(0.86, 0.14), at(0.86, 0.42));
  } else {
    // Up the right, round the top to the left, down to the arrowhead.
    QPainterPath turn(at(0.72, 0.86));
    turn.lineTo(at(0.72, 0.42));
    // The arc's circle has its centre at (0.5, 0.42) and radius 0.22. Angle 0 is therefore (0.72,
    // 0.42), where the line before it ended, and 180 degrees counter-clockwise passes over the top
    // to (0.28, 0.42). Changing the rectangle alone would make arcTo add a joining line.
    turn.arcTo(QRectF(at(0.28, 0.2), QSizeF(s * 0.44, s * 0.44)), 0, 180);
    turn.lineTo(at(0.28, 0.66));
    p.drawPath(turn);
    p.drawLine(at(0.28, 0.7), at(0.14, 0.54));
    p.drawLine(at(0.28, 0.7), at(0.42, 0.54));
  }
  p.restore();
}

// The 38-pixel tile of the template's icon.
class _AppCard::IconTile : public QWidget {
 public:
  explicit IconTile(AppCardGlyph glyph) : glyph_(glyph) {
    setFixedSize(38, 38);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    lumaverilRepaintOnThemeChange(this);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const LumaverilThemeTokens& t = lvTokens(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(t.border, 1));
    p.setBrush(t.accentSoft);
    p.drawRoundedRect(box, t.radiusMedium, t.radiusMedium);
    // The 38-pixel tile less the half-pixel inset is 37 wide; taking 9 from each side leaves a
    // glyph of side 19.
    paintAppCardGlyph(p, glyph_, box.adjusted(9, 9, -9, -9), t.accent);
  }

 private:
  AppCardGlyph glyph_;
};

// Keeps its own copy of the program, so the caller's may go away once the card is built. The
// callback is moved into the tappable and lives as long as that does.
_AppCard::_AppCard(const Program& program, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), program_(program), chips_(_stepPreviewLabels(program)) {
  // Prefix of the object names below. Two cards for the same id alive at once would share these
  // names, which AppStoreScreen::rebuild takes into account when it swaps cards.
  const QString key = QStringLiteral("store.task.") + program_.id();
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  tap_ = new ShellTappable(0.982, true);
  tap_->setOptions(LumaverilInteractiveScaleOptions{true, 0.982, 1.0, -1.5});
  tap_->setObjectName(key);
  tap_->setOnTap(std::move(onTap));
  tap_->setCursor(Qt::PointingHandCursor);
  tap_->setAccessibleName(program_.name());
  outer->addWidget(tap_);
  auto* tapLayout = new QVBoxLayout(tap_);
  tapLayout->setContentsMargins(0, 0, 0, 0);

  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);

  // Icon, name and author.
  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  header->addWidget(new IconTile(glyph()), 0, Qt::AlignVCenter);
  name_ = new LumaverilLabel(program_.name(), lumaverilFont(16, lumaverilEmphasisWeight()), LumaverilLabel::primary());
  name_->setObjectName(key + QStringLiteral(".name"));
  name_->setMinimumWidth(0);
  // Ignored takes the text's width out of the layout: the label gets what the icon and the author
  // pill leave. With a policy that follows the size hint, a long name would push the card wider
  // instead of being cut.
  name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  header->addWidget(name_, 1, Qt::AlignVCenter);
  auto* author = new LumaverilStatusPill(program_.author(), LumaverilStatusPillOptions{LumaverilTone::neutral, false, false});
  author->setObjectName(key + QStringLiteral(".author"));
  author_ = author;
  header->addWidget(author, 0, Qt::AlignVCenter);
  column->addLayout(header);

  // The description, at most two lines.
  const bool described = program_.description().has_value() && !program_.description()->isEmpty();
  // A missing description and an empty one are treated alike: both show the placeholder, in the
  // muted colour.
  description_ = new LumaverilLabel(described ? *program_.description() : QStringLiteral("暂无描述"), lumaverilFont(13),
                                    described ? LumaverilLabel::secondary() : LumaverilLabel::muted());
  description_->setObjectName(key + QStringLiteral(".description"));
  description_->setWordWrap(true);
  description_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Caps the wrapped text at two lines, with 2 pixels to spare. A line spacing of 17.5 gives 35 +
  // 2 = 37. A longer text is clipped here, without an ellipsis.
  description_->setMaximumHeight(qCeil(QFontMetricsF(description_->font()).lineSpacing() * 2) + 2);
  column->addWidget(description_);

  // The steps, chips joined by arrows, wrapping.
  auto* steps = new QWidget;
  steps->setObjectName(key + QStringLiteral(".steps"));
  auto* wrap = new LumaverilWrapLayout(steps, 6);
  // An arrow goes before each chip but the first, so three steps give three chips and two arrows.
  // Arrows and chips are separate items of the wrapping layout, so a row can also break between
  // them.
  for (int i = 0; i < chips_.size(); ++i) {
    if (i > 0) {
      auto* arrow = new LumaverilLabel(QStringLiteral("→"), lumaverilFont(12), LumaverilLabel::muted());
      wrap->addWidget(arrow);
    }
    wrap->addWidget(new StepChip(chips_[i]));
  }
  column->addWidget(steps);
  // Takes up the spare height, so the footer sits at the bottom of the card even when its
  // neighbours have longer descriptions or more steps.
  column->addStretch(1);

  // The number of blocks and the tag.
  auto* footer = new QHBoxLayout;
  footer->setSpacing(8);
  // Only the font of the mono style is used, hence the empty colour; the label's own colour comes
  // from the last argument.
  footer_ = new LumaverilLabel(QString::number(program_.blocks().size()) + QStringLiteral(" 个积木"),
                               lumaverilMonoStyle(QColor(), 12.5).font, LumaverilLabel::secondary());
  footer_->setObjectName(key + QStringLiteral(".count"));
  footer->addWidget(footer_, 0, Qt::AlignVCenter);
  footer->addStretch(1);
  footer->addWidget(new ImportTag(key), 0, Qt::AlignVCenter);
  column->addLayout(footer);
  // The whole card is the tap target: its parts take no pointer events of their own.
  content->setAttribute(Qt::WA_TransparentForMouseEvents);

  LumaverilGlassSurfaceOptions options;
  options.tier = LumaverilSurfaceTier::cleanCard;
  options.padding = QMargins(18, 16, 18, 16);
  auto* surface = new LumaverilGlassSurface(content, options);
  surface->setAttribute(Qt::WA_TransparentForMouseEvents);
  tapLayout->addWidget(surface);
}

// Returns the name as displayed, which may end in an ellipsis; program().name() has it in full.
// The author, by contrast, is read from the program itself.
QString _AppCard::nameText() const { return name_->text(); }
QString _AppCard::authorText() const { return program_.author(); }
QString _AppCard::descriptionText() const { return description_->text(); }
QString _AppCard::footerText() const { return footer_->text(); }

void _AppCard::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  refreshName();
}

void _AppCard::refreshName() {
  // One line, cut with an ellipsis.
  const int room = std::max(0, name_->width());
  // Cuts from the program's full name, not from the label's present text, so a card that grows
  // wider gets the lost characters back. With no width yet the full name is set, since cutting to
  // zero would leave nothing readable.
  name_->setText(room > 0 ? QFontMetricsF(name_->font()).elidedText(program_.name(), Qt::ElideRight, room) : program_.name());
}

}  // namespace core
