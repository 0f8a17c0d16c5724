/*
 * Two ways to show design-system text: a QLabel whose palette is kept in step with the token set,
 * and a widget that lays out and paints its own lines through QTextLayout. Both hold a colour role
 * as a function and resolve it against lvTokens(this) when they need it. In the paragraph,
 * measuring and painting both clamp the text first and then run layoutParagraph, so the height
 * reported for a width fits what is drawn at it. layoutParagraph, lineCount and clampedText must
 * keep the same wrap mode and minimum width, or the clamp would count other lines than those
 * painted.
 */
#include "core/widgets/lumaveril/lumaveril_label.h"

#include "core/theme/lumaveril_theme.h"
#include "core/utils/diagnostics/gui_diagnostics_roles.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <vector>


LumaverilLabel::LumaverilLabel(const QString& text, QFont font, ColorRole color, QWidget* parent)
    : QLabel(text, parent), color_(std::move(color)) {
  setFont(font);
  // QLabel's default format guesses, so text that looks like markup would be rendered as rich
  // text.
  setTextFormat(Qt::PlainText);
  setAttribute(Qt::WA_TranslucentBackground);
  refreshColor();
  connect(&LumaverilThemeMode::instance(), &LumaverilThemeMode::brightnessChanged, this, [this] { refreshColor(); });
}

LumaverilLabel::ColorRole LumaverilLabel::primary() {
  return [](const LumaverilThemeTokens& t) { return t.textPrimary; };
}
LumaverilLabel::ColorRole LumaverilLabel::secondary() {
  return [](const LumaverilThemeTokens& t) { return t.textSecondary; };
}
LumaverilLabel::ColorRole LumaverilLabel::muted() {
  return [](const LumaverilThemeTokens& t) { return t.textMuted; };
}

// An empty role falls back to textPrimary, since calling an empty std::function throws.
QColor LumaverilLabel::currentColor() const { return color_ ? color_(lvTokens(this)) : lvTokens(this).textPrimary; }

void LumaverilLabel::refreshColor() {
  // Needed because this also runs while painting: setPalette asks for another repaint, and the
  // equal colour ends the cycle on the next one. WindowText can stand for both roles, as they are
  // written together.
  if (palette().color(QPalette::WindowText) == currentColor()) return;
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, currentColor());
  pal.setColor(QPalette::Text, currentColor());
  setPalette(pal);
}

void LumaverilLabel::paintEvent(QPaintEvent* event) {
  // A brightness forced on an ancestor changes the colour without a theme signal.
  refreshColor();
  QLabel::paintEvent(event);
}

namespace {

// Lays the text out line by line with the given line height; calls `line` for each.
template <typename F>
double layoutParagraph(const QString& text, const QFont& font, double lineHeight, double width, Qt::Alignment align,
                       F&& onLine) {
  const QFontMetricsF fm(font);
  // Points become pixels at 96 dpi: 9 pt / 0.75 = 12 px, and times 1.5 gives a pitch of 18. The
  // font's own height is the floor, so a small factor can't make lines overlap; it also applies to
  // a font sized in pixels, whose pointSizeF() is -1.
  const double pitch = std::max(fm.height(), font.pointSizeF() / 0.75 * lineHeight);
  double y = 0;
  const QStringList paragraphs = text.split(QLatin1Char('\n'));
  for (const QString& para : paragraphs) {
    QTextLayout layout(para, font);
    QTextOption option(align);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    bool any = false;
    while (true) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      any = true;
      line.setLineWidth(std::max(1.0, width));
      line.setPosition(QPointF(0, y + (pitch - line.height()) / 2));
      y += pitch;
    }
    layout.endLayout();
    // A paragraph that yields no line still takes one pitch, matching the minimum of one in
    // lineCount.
    if (!any) y += pitch;
    // The line positions already include y, so every paragraph is drawn at the same origin. The
    // layout dies with this iteration; the callback must not keep it.
    onLine(layout);
  }
  return y;
}

}  // namespace

LumaverilParagraph::LumaverilParagraph(const QString& text, QFont font, LumaverilLabel::ColorRole color,
                                       double lineHeight, QWidget* parent)
    : QWidget(parent), text_(text), font_(std::move(font)), color_(std::move(color)), lineHeight_(lineHeight) {
  setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::text);
  setAttribute(Qt::WA_NoSystemBackground);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  connect(&LumaverilThemeMode::instance(), &LumaverilThemeMode::brightnessChanged, this, [this] { update(); });
}

void LumaverilParagraph::setText(const QString& text) {
  text_ = text;
  updateGeometry();
  update();
}

// Alignment moves lines sideways without changing the breaks or the height, so a repaint is
// enough.
void LumaverilParagraph::setAlignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  update();
}

QColor LumaverilParagraph::currentColor() const { return color_ ? color_(lvTokens(this)) : lvTokens(this).textPrimary; }

double LumaverilParagraph::layoutHeight(const QString& text, const QFont& font, double lineHeight, double width) {
  return layoutParagraph(text, font, lineHeight, width, Qt::AlignLeft, [](QTextLayout&) {});
}

// The text colour is the pen the caller has set; only the font is changed here.
void LumaverilParagraph::draw(QPainter& painter, const QString& text, const QFont& font, double lineHeight,
                              const QPointF& origin, double width, Qt::Alignment alignment) {
  painter.save();
  painter.setFont(font);
  layoutParagraph(text, font, lineHeight, width, alignment, [&](QTextLayout& layout) { layout.draw(&painter, origin); });
  painter.restore();
}

double LumaverilParagraph::naturalWidth(const QString& text, const QFont& font) {
  const QFontMetricsF fm(font);
  double widest = 0;
  for (const QString& line : text.split(QLatin1Char('\n'))) widest = std::max(widest, fm.horizontalAdvance(line));
  return widest;
}

void LumaverilParagraph::setMaxLines(int lines) {
  maxLines_ = std::max(0, lines);
  updateGeometry();
  update();
}

int LumaverilParagraph::lineCount(const QString& text, const QFont& font, double width) {
  int lines = 0;
  for (const QString& para : text.split(QLatin1Char('\n'))) {
    QTextLayout layout(para, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int here = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(std::max(1.0, width));
      ++here;
    }
    layout.endLayout();
    lines += std::max(1, here);
  }
  return lines;
}

QString LumaverilParagraph::clampedText(const QString& text, const QFont& font, double width, int lines) {
  if (lines <= 0 || lineCount(text, font, width) <= lines) return text;
  // The first lines as they are; the last one from its start to the text's end, elided to the
  // width on one line (the lines before it break where they did, as they end where it starts).
  QString kept;
  int left = lines;
  const QStringList paragraphs = text.split(QLatin1Char('\n'));
  for (qsizetype p = 0; p < paragraphs.size(); ++p) {
    const QString& para = paragraphs[p];
    QTextLayout layout(para, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    std::vector<int> starts;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(std::max(1.0, width));
      starts.push_back(line.textStart());
    }
    layout.endLayout();
    const int here = std::max<int>(1, static_cast<int>(starts.size()));
    if (here < left) {
      kept += para + QLatin1Char('\n');
      left -= here;
      continue;
    }
    // left is at least 1 here, as it only shrinks by counts smaller than itself. With a limit of 3
    // and paragraphs of 2 and 4 lines, the first is kept whole, left becomes 1 and the cut starts
    // at starts[0] of the second.
    const int lastStart = starts.empty() ? 0 : starts[std::size_t(left - 1)];
    QString rest = para.mid(lastStart);
    // Later paragraphs are joined by spaces to form a single line for elidedText: "a\nb" limited
    // to one line becomes "a b" if that fits.
    for (qsizetype q = p + 1; q < paragraphs.size(); ++q) rest += QLatin1Char(' ') + paragraphs[q];
    // One pixel of slack keeps the elided line from wrapping again when the result is laid out at
    // the same width.
    return kept + para.left(lastStart) + QFontMetricsF(font).elidedText(rest, Qt::ElideRight, std::max(1.0, width) - 1);
  }
  return text;
}

int LumaverilParagraph::heightForWidth(int width) const {
  return static_cast<int>(std::ceil(layoutHeight(clampedText(text_, font_, width, maxLines_), font_, lineHeight_, width)));
}

QSize LumaverilParagraph::sizeHint() const {
  const double widest = naturalWidth(text_, font_);
  // The extra pixel keeps the widest line from wrapping: 120.4 gives 122. Text wider than 400 is
  // hinted at 400, with the height of its wrapped lines.
  const int w = static_cast<int>(std::ceil(std::min(widest + 1, 400.0)));
  return QSize(w, heightForWidth(w));
}

QSize LumaverilParagraph::minimumSizeHint() const {
  const QFontMetricsF fm(font_);
  return QSize(static_cast<int>(fm.height() * 2), static_cast<int>(std::ceil(fm.height())));
}

void LumaverilParagraph::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setPen(currentColor());
  // Must clamp with the same width and limit as heightForWidth, or the lines painted would not fit
  // the height given.
  draw(p, clampedText(text_, font_, width(), maxLines_), font_, lineHeight_, QPointF(0, 0), width(), alignment_);
}
