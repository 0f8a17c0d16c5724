/*
 * Shows JSON as read-only, selectable text with coloured tokens and a gutter of line numbers. The
 * constructor formats the data once and fixes the line count, and a regular expression later
 * splits that same text into coloured spans. Recolouring runs only when the widget's theme tokens
 * differ from those last used, which syncColours checks on construction, showing, palette or
 * parent changes and brightness changes. The height is calculated from the line count, and from
 * the width when a horizontal scroll bar is needed.
 */
#include "core/widgets/lumaveril/lumaveril_json_code_view.h"

#include "core/theme/lumaveril_theme.h"

#include <nlohmann/json.hpp>

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>

#include <algorithm>
#include <cmath>

namespace {

constexpr double kLineHeight = 1.55;
constexpr int kFontPx = 12;

QFont codeFont() { return lumaverilMonoStyle(QColor(), kFontPx, QFont::Normal).font; }

}  // namespace

QColor lumaverilJsonKeyColor(const LumaverilThemeTokens& t) {
  return t.isDark() ? QColor::fromRgba(0xFF9CA3AF) : t.textSecondary;
}
QColor lumaverilJsonStringColor(const LumaverilThemeTokens& t) {
  return t.isDark() ? t.accent : QColor::fromRgba(0xFF166534);
}
QColor lumaverilJsonPunctuationColor(const LumaverilThemeTokens& t) {
  return t.isDark() ? QColor::fromRgba(0xFF6B7280) : t.textMuted;
}

QList<LumaverilJsonSpan> lumaverilJsonSpans(const QString& text, const LumaverilThemeTokens& t) {
  // The order of the alternatives matters: a quoted string followed by a colon is tried first as a
  // key, then as a plain string. Strings are consumed whole, so digits or the word true inside
  // quotes are not coloured as values.
  static const QRegularExpression pattern(QStringLiteral(
      R"(("(?:\\.|[^"\\])*")\s*:|("(?:\\.|[^"\\])*")|\b(true|false|null)\b|(-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?))"));
  QList<LumaverilJsonSpan> spans;
  const QColor punctuation = lumaverilJsonPunctuationColor(t);
  auto add = [&](int start, int end, QColor colour, QFont::Weight weight = QFont::Normal) {
    // Empty ranges are dropped, for example when two tokens touch or the text ends with a token.
    if (end > start) spans.append({start, end - start, std::move(colour), weight});
  };
  int last = 0;
  auto it = pattern.globalMatch(text);
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    // Whatever lies between two matches, such as braces, commas and whitespace, gets the
    // punctuation colour. In "n": 12 the spans are the key at 0..3, the colon at 3..4, the space
    // at 4..5 and the number at 5..7.
    add(last, m.capturedStart(), punctuation);
    if (m.capturedStart(1) >= 0) {
      add(m.capturedStart(1), m.capturedEnd(1), lumaverilJsonKeyColor(t));
      add(m.capturedEnd(1), m.capturedEnd(), punctuation);
    } else if (m.capturedStart(2) >= 0) {
      // The comparison includes the quotes, so it needs the exact value in this case. A key with
      // the same text has already been taken by the branch above.
      if (m.captured(2) == QStringLiteral("\"CONFIRMED\"")) {
        add(m.capturedStart(2), m.capturedEnd(2), t.success, QFont::Medium);
      } else {
        add(m.capturedStart(2), m.capturedEnd(2), lumaverilJsonStringColor(t));
      }
    } else if (m.capturedStart(3) >= 0) {
      add(m.capturedStart(3), m.capturedEnd(3), t.info);
    } else {
      add(m.capturedStart(4), m.capturedEnd(4), t.danger);
    }
    last = m.capturedEnd();
  }
  add(last, text.size(), punctuation);
  return spans;
}

int LumaverilJsonCodeView::gutterWidthFor(int lineCount) {
  const int digits = static_cast<int>(QString::number(std::max(1, lineCount)).size());
  // Wide enough for the digits of the last line number, but at least 24: 9 lines give 24 (19
  // raised to the minimum), 50 lines give 28 and 100 lines give 37.
  return std::max(24, 9 * digits + 10);
}

// Pads to two digits, so 7 becomes 07, while 100 is left as it is.
QString LumaverilJsonCodeView::lineLabel(int line) { return QString::number(line).rightJustified(2, QLatin1Char('0')); }

namespace {

// Line numbers beside the text, at the tops of its lines.
class Gutter : public QWidget {
 public:
  Gutter(LumaverilJsonCodeView* view, QTextEdit* editor) : QWidget(view), editor_(editor) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    const LumaverilThemeTokens& t = lvTokens(this);
    QPainter p(this);
    p.setFont(codeFont());
    p.setPen(t.isDark() ? QColor::fromRgba(0xFF52575A) : t.textMuted);
    QAbstractTextDocumentLayout* layout = editor_->document()->documentLayout();
    // Block positions are relative to the document. This converts them to gutter coordinates,
    // which works because gutter and editor share a parent, and subtracts the scrolled distance.
    const int top = editor_->y() - y() - editor_->verticalScrollBar()->value();
    int number = 1;
    const QFontMetricsF fm(p.font());
    for (QTextBlock block = editor_->document()->begin(); block.isValid(); block = block.next(), ++number) {
      const QRectF r = layout->blockBoundingRect(block);
      const QTextLayout* tl = block.layout();
      if (tl == nullptr || tl->lineCount() == 0) continue;
      // On the baseline of the line's text.
      const QTextLine line = tl->lineAt(0);
      const QString label = LumaverilJsonCodeView::lineLabel(number);
      // Subtracting the label's width aligns it to the right edge of the gutter.
      p.drawText(QPointF(width() - fm.horizontalAdvance(label), top + r.top() + line.y() + line.ascent()), label);
    }
  }

 private:
  QTextEdit* editor_;
};

}  // namespace

LumaverilJsonCodeView::LumaverilJsonCodeView(const nlohmann::ordered_json& data, double maxHeight, QWidget* parent)
    : QWidget(parent), maxHeight_(maxHeight) {
  text_ = QString::fromStdString(data.dump(2));
  // Newlines separate lines, hence the extra one: an empty object is dumped on a single line and
  // counts as 1.
  lines_ = static_cast<int>(text_.count(QLatin1Char('\n'))) + 1;
  setAttribute(Qt::WA_NoSystemBackground);
  // Exactly as high as its text (up to maxHeight): never squeezed below its last line.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setMaximumHeight(static_cast<int>(maxHeight));

  editor_ = new QTextEdit(this);
  editor_->setReadOnly(true);
  editor_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  editor_->setFrameShape(QFrame::NoFrame);
  editor_->setLineWrapMode(QTextEdit::NoWrap);
  // The editor stays see-through so that the box drawn in paintEvent is visible behind the text.
  editor_->setAttribute(Qt::WA_TranslucentBackground);
  editor_->viewport()->setAutoFillBackground(false);
  // The height calculation counts only lines and padding, so the document must not add a margin of
  // its own.
  editor_->document()->setDocumentMargin(0);
  editor_->setFont(codeFont());
  editor_->setPlainText(text_);
  gutter_ = new Gutter(this, editor_);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 10, 12, 10);
  row->setSpacing(12);
  gutter_->setFixedWidth(gutterWidth());
  row->addWidget(gutter_);
  row->addWidget(editor_, 1);
  // The gutter does not scroll by itself; it repaints its numbers at the editor's new offset.
  connect(editor_->verticalScrollBar(), &QScrollBar::valueChanged, gutter_, [this] { gutter_->update(); });
  // Lines 1.55 times the font size apart.
  QTextBlockFormat block;
  // A fixed 18.6 pixels per line keeps the real layout in step with contentHeight(), which
  // multiplies the same constants.
  block.setLineHeight(kLineHeight * kFontPx, QTextBlockFormat::FixedHeight);
  QTextCursor all(editor_->document());
  all.select(QTextCursor::Document);
  all.mergeBlockFormat(block);
  syncColours();
  connect(&LumaverilThemeMode::instance(), &LumaverilThemeMode::brightnessChanged, this, [this] { syncColours(); });
}

void LumaverilJsonCodeView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A forced brightness set or cleared above this view, or the application's palette following
  // the theme, arrives as a palette change; a new parent may force another set.
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) syncColours();
}

void LumaverilJsonCodeView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  syncColours();
}

void LumaverilJsonCodeView::syncColours() {
  // The tokens are compared by address: the same object as last time means the colours are already
  // applied.
  if (editor_ == nullptr || &lvTokens(this) == colouredWith_) return;
  recolour();
}

void LumaverilJsonCodeView::recolour() {
  const LumaverilThemeTokens& t = lvTokens(this);
  colouredWith_ = &t;
  QTextDocument* doc = editor_->document();
  // Span offsets refer to text_, the same string the editor holds, so they serve as cursor
  // positions directly. The spans cover the text without gaps, so each run replaces the previous
  // colours and weights completely.
  for (const LumaverilJsonSpan& span : lumaverilJsonSpans(text_, t)) {
    QTextCursor c(doc);
    c.setPosition(span.start);
    c.setPosition(span.start + span.length, QTextCursor::KeepAnchor);
    QTextCharFormat format;
    format.setForeground(span.color);
    format.setFontWeight(span.weight);
    c.mergeCharFormat(format);
  }
  update();
  gutter_->update();
}

int LumaverilJsonCodeView::contentHeight() const {
  // Rounded up so that the last line is not cut: 3 lines need 55.8 and get 56.
  return static_cast<int>(std::ceil(lines_ * kLineHeight * kFontPx));
}

int LumaverilJsonCodeView::heightAtWidth(int width) const {
  int h = contentHeight() + 20;  // padding 10 above and below (the border lies within it)
  // Takes off the side margins (12 each), the gutter and the spacing of 12: a width of 300 with a
  // gutter of 24 leaves 240 for text. Longer lines add the scroll bar's height before the limit is
  // applied.
  const double textWidth = width - 24 - gutterWidth() - 12;
  if (editor_->document()->idealWidth() > textWidth) h += editor_->horizontalScrollBar()->sizeHint().height();
  return std::min(h, static_cast<int>(maxHeight_));
}

QSize LumaverilJsonCodeView::sizeHint() const {
  const int natural = static_cast<int>(std::ceil(editor_->document()->idealWidth())) + gutterWidth() + 12 + 24 + 2;
  // Once laid out, the height is the one for the width it got (a narrower view needs room for
  // the horizontal scroll bar).
  return QSize(natural, heightAtWidth(width() > 0 && testAttribute(Qt::WA_Resized) ? width() : natural));
}

// Leaves at least 40 pixels for text, and uses the hinted height so that a tight layout cannot
// squeeze the lines.
QSize LumaverilJsonCodeView::minimumSizeHint() const { return QSize(gutterWidth() + 12 + 24 + 40, sizeHint().height()); }

void LumaverilJsonCodeView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int wanted = heightAtWidth(width());
  // The layout is told only when the wanted height really changes, for instance when narrowing
  // brings in the scroll bar. Notifying it on each resize would request a needless new layout pass
  // every time.
  if (wanted != laidOutHeight_) {
    laidOutHeight_ = wanted;
    updateGeometry();
  }
}

void LumaverilJsonCodeView::paintEvent(QPaintEvent*) {
  const LumaverilThemeTokens& t = lvTokens(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(t.isDark() ? QColor::fromRgba(0xFF323537) : t.border, 1));
  p.setBrush(t.isDark() ? QColor::fromRgba(0xFF0E1012) : QColor::fromRgba(0xFFECEBE6));
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}
