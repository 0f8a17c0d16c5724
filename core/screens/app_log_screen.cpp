/*
 * Shows the application log as a filterable list that can be copied, exported and cleared. New
 * entries, the search text, both combo boxes and a resize across the compact width lead to
 * build(), which works out the module choices, the filtered entries, the counter, the button
 * handlers and the visible body widget, then hands the rows to AppLogRows. That widget keeps a row
 * per entry id and stacks the shown ones again when a row reports a new height. The button actions
 * are coroutines that may outlast the screen, so they check a QPointer to it after they have
 * waited.
 */
#include "core/screens/app_log_screen.h"

#include "core/services/app/app_log_providers.h"
#include "core/services/app/desktop_service_providers.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/shell/control_app_shell_icons.h"
#include "core/widgets/shell/diagnostic_snack_bar.h"
#include "core/widgets/lumaveril/lumaveril_combo_box.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_glyph_icon.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_spinner.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"
#include "core/widgets/lumaveril/lumaveril_wrap_layout.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/desktop/clipboard.h"
#include "platform/desktop/save_file_dialog.h"
#include "platform/providers/provider_listener.h"
#include "platform/text/text_form.h"

#include <QComboBox>
#include <QDateTime>
#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimeZone>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <set>

using core::AppLogEntry;
using core::AppLogLevel;

const QString AppLogScreen::kNoticeFamily = QStringLiteral("logs.notice");

namespace {

// The order of the choices in the level box, where each is stored as an int and cast back when
// picked.
constexpr AppLogLevel kLevels[] = {AppLogLevel::debug, AppLogLevel::info, AppLogLevel::warning, AppLogLevel::error,
                                   AppLogLevel::critical};
const QString kNote = QStringLiteral("密码、令牌和凭据字段自动脱敏 · 不记录相机图像");

// Row metrics: padding above and below the first line, the line's height, the chevron's room.
constexpr int kRowPadding = 10;
constexpr int kFirstLine = 20;
constexpr int kChevronRoom = 26;

// These three fonts serve both geometryFor(), which measures with them, and paintEvent(), which
// draws with them. If the two used different fonts, the words of a compact row could overlap.
QFont timeFont(bool compact) { return lumaverilMonoStyle(QColor(), compact ? 11.5 : 12).font; }
QFont levelFont(bool compact) { return lumaverilMonoStyle(QColor(), compact ? 11 : 11.5, QFont::Bold).font; }
QFont categoryFont(bool compact) { return lumaverilMonoStyle(QColor(), compact ? 11.5 : 12).font; }

// Details of camera = left and port = 3 become the two lines "camera: left" and "port: 3", with no
// line break after the last.
QString detailLines(const core::TextMap& details) {
  QStringList lines;
  for (const auto& [key, value] : details) lines << key + QStringLiteral(": ") + value;
  return lines.join(u'\n');
}

QLabel* selectableLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  // Plain text, because QLabel otherwise guesses the format and could render a log message that
  // contains tags as rich text.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setCursor(Qt::IBeamCursor);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

void setLabelColor(QLabel* label, const QColor& color) {
  // Both text roles are set, so the colour does not depend on which of them the label draws with.
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::Text, color);
  label->setPalette(palette);
}

// The search field: 240 × 36 with a magnifier before the text.
class SearchField : public QLineEdit {
 public:
  explicit SearchField(QWidget* parent = nullptr) : QLineEdit(parent) {
    setFixedSize(240, 36);
    // The left margin keeps the typed text clear of the magnifier that paintEvent() draws over the
    // field.
    setTextMargins(22, 0, 4, 0);
    setClearButtonEnabled(false);
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    // The field paints first; its background would otherwise cover the magnifier. At a height of
    // 36 the 14 high glyph starts at (36 − 14) / 2 = 11.
    QLineEdit::paintEvent(event);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintLumaverilGlyph(p, LumaverilGlyph::search, QRectF(10, (height() - 14) / 2.0, 14, 14), lvTokens(this).textMuted);
  }
};

// The counter: shown "/" all, in figures on the inset fill.
class CountChip : public QWidget {
 public:
  explicit CountChip(QWidget* parent = nullptr) : QWidget(parent) {
    setObjectName(QStringLiteral("logs.count"));
    lumaverilRepaintOnThemeChange(this);
  }
  void setText(const QString& text) {
    text_ = text;
    // The width hint follows the text, so going from "9/9" to "10/10" needs a new layout as well
    // as a repaint.
    updateGeometry();
    update();
  }
  QString text() const { return text_; }
  QSize sizeHint() const override {
    const QFontMetricsF m(font12());
    // Ten free on each side of the text: one 41.3 wide is rounded up to 42 and gives a chip 62
    // wide.
    return QSize(static_cast<int>(std::ceil(m.horizontalAdvance(text_))) + 20, 24);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const LumaverilThemeTokens& t = lvTokens(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(t.border, 1));
    p.setBrush(t.insetFill());
    // The half-pixel inset keeps the 1 wide border wholly inside the widget instead of clipping
    // its outer half.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), t.radiusSmall, t.radiusSmall);
    p.setFont(font12());
    p.setPen(t.textSecondary);
    p.drawText(rect(), Qt::AlignCenter, text_);
  }

 private:
  static QFont font12() { return lumaverilMonoStyle(QColor(), 12.5).font; }
  QString text_;
};

// One line of text cut with an ellipsis (the note below the toolbar).
class ElidedLine : public QWidget {
 public:
  ElidedLine(QFont font, QWidget* parent = nullptr) : QWidget(parent), font_(std::move(font)) {
    // With the Ignored policy a long log path cannot widen the page; the line takes the width it
    // is given and cuts the text to it.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    lumaverilRepaintOnThemeChange(this);
  }
  void setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    // The tooltip carries the whole text, as the painted one may be cut.
    setToolTip(text);
    update();
  }
  QString text() const { return text_; }
  QSize sizeHint() const override { return QSize(100, static_cast<int>(std::ceil(QFontMetricsF(font_).height())) + 2); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setFont(font_);
    p.setPen(lvTokens(this).textMuted);
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(font_).elidedText(text_, Qt::ElideRight, width()));
  }

 private:
  QFont font_;
  QString text_;
};

// The column header of the wide layout, on the inset fill.
class ColumnHeader : public QWidget {
 public:
  explicit ColumnHeader(QWidget* parent = nullptr) : QWidget(parent) {
    setObjectName(QStringLiteral("logs.columns"));
    setFixedHeight(30);
    lumaverilRepaintOnThemeChange(this);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const LumaverilThemeTokens& t = lvTokens(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(t.insetFill());
    p.drawRoundedRect(QRectF(rect()), 8, 8);
    p.setFont(lumaverilFont(11.5, lumaverilEmphasisWeight()));
    p.setPen(t.textMuted);
    double x = AppLogEntryRow::kSidePadding;
    // Each cell moves x on by its width. The widths are the constants the wide rows use, so
    // changing them there moves the titles and the row texts together.
    const auto cell = [&](const QString& text, double w) {
      p.drawText(QRectF(x, 0, w, height()), Qt::AlignLeft | Qt::AlignVCenter, text);
      x += w;
    };
    cell(QStringLiteral("时间"), AppLogEntryRow::kTimeWidth);
    cell(QStringLiteral("级别"), AppLogEntryRow::kLevelWidth);
    cell(QStringLiteral("模块"), AppLogEntryRow::kCategoryWidth);
    // The last title gets what is left of the width, never less than 0 in a window too narrow for
    // the fixed columns.
    cell(QStringLiteral("日志详情"), std::max(0.0, width() - x));
  }
};

// The empty state: a document icon above the text.
class EmptyState : public QWidget {
 public:
  explicit EmptyState(QWidget* parent = nullptr) : QWidget(parent) {
    setObjectName(QStringLiteral("logs.empty"));
    lumaverilRepaintOnThemeChange(this);
  }
  static QString text() { return QStringLiteral("没有符合条件的日志"); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const LumaverilThemeTokens& t = lvTokens(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QFont font = lumaverilFont(14, QFont::Medium);
    const double textHeight = QFontMetricsF(font).height();
    // Icon (32), gap (10) and text are centred as one block. At a height of 200 with text 20 high,
    // the block starts at 69 and the text at 69 + 42 = 111.
    const double top = (height() - 32 - 10 - textHeight) / 2;
    paintShellGlyph(p, ShellGlyph::document, QRectF((width() - 32) / 2.0, top, 32, 32), t.textMuted);
    p.setFont(font);
    p.setPen(t.textSecondary);
    p.drawText(QRectF(0, top + 42, width(), textHeight), Qt::AlignCenter, text());
  }
};

LumaverilIconPainter glyphPainter(LumaverilGlyph glyph) {
  // The glyph is captured by value, so the painter can be kept by a button after this call has
  // returned.
  return [glyph](QPainter& p, const QRectF& box, const QColor& color) { paintLumaverilGlyph(p, glyph, box, color); };
}

bool containsCategory(const QStringList& modules, const std::optional<QString>& module) {
  return module && modules.contains(*module);
}

}  // namespace

// ---- row ------------------------------------------------------------------------------------

AppLogEntryRow::AppLogEntryRow(AppLogEntry entry, bool compact, QWidget* parent)
    : QWidget(parent),
      entry_(std::move(entry)),
      compact_(compact),
      expanded_(!entry_.details.empty() &&
                (entry_.level == AppLogLevel::error || entry_.level == AppLogLevel::critical)) {
  setObjectName(QStringLiteral("logs.item.") + entry_.id + QStringLiteral(".details"));
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  message_ = selectableLabel(this);
  message_->setObjectName(QStringLiteral("logs.item.message"));
  message_->setFont(lumaverilFont(13, QFont::Medium));
  message_->setText(entry_.message);
  if (!entry_.details.empty()) {
    details_ = selectableLabel(this);
    details_->setObjectName(QStringLiteral("logs.item.detail-lines"));
    details_->setFont(lumaverilMonoStyle(QColor(), 11.5).font);
    details_->setText(detailLines(entry_.details));
    // Error and critical entries that have details start expanded; the others start closed.
    details_->setVisible(expanded_);
    setCursor(Qt::PointingHandCursor);
  }
  restyle();
}

QString AppLogEntryRow::formatTime(qint64 timestampMicros) {
  // Microseconds are rounded down to milliseconds, before the epoch too: 1234567 gives 1234, and
  // −1 gives −1, where an integer division would give 0. The result is shown in the system's time
  // zone.
  const QDateTime time = QDateTime::fromMSecsSinceEpoch(
      static_cast<qint64>(std::floor(static_cast<double>(timestampMicros) / 1000.0)), QTimeZone::systemTimeZone());
  return time.toString(QStringLiteral("HH:mm:ss.zzz"));
}

QColor AppLogEntryRow::levelColor(const LumaverilThemeTokens& t, AppLogLevel level) {
  switch (level) {
    case AppLogLevel::debug: return t.textMuted;
    case AppLogLevel::info: return t.success;
    case AppLogLevel::warning: return t.warning;
    case AppLogLevel::error:
    case AppLogLevel::critical: return t.danger;
  }
  // The switch has no default case, so a compiler can warn when a new level lacks a colour; a
  // value outside the enumeration ends here.
  return t.textMuted;
}

void AppLogEntryRow::setCompact(bool compact) {
  if (compact == compact_) return;
  compact_ = compact;
  // The cached height is keyed by width alone, so it must be dropped whenever something else
  // changes the height. This has to come before heightChanged, since the list answers that by
  // asking for the height again.
  cachedWidth_ = -1;
  updateGeometry();
  place();
  update();
  emit heightChanged();
}

void AppLogEntryRow::setExpanded(bool expanded) {
  // A row without details has no details label and cannot be expanded.
  if (details_ == nullptr || expanded == expanded_) return;
  expanded_ = expanded;
  cachedWidth_ = -1;
  details_->setVisible(expanded_);
  updateGeometry();
  place();
  update();
  emit heightChanged();
}

void AppLogEntryRow::setDividerAbove(bool divider) {
  if (divider == dividerAbove_) return;
  dividerAbove_ = divider;
  update();
}

// Works out where everything in the row goes for a given width without moving anything, so
// heightForWidth() can ask about widths the row does not have. place() applies the result and
// paintEvent() draws from it, which keeps the measured height and the drawn content in step.
AppLogEntryRow::Geometry AppLogEntryRow::geometryFor(int width) const {
  Geometry g;
  const int chevron = hasChevron() ? kChevronRoom : 0;
  double top = kRowPadding;
  double messageX = kSidePadding;
  if (compact_) {
    // Time, level and category wrap as words of one line.
    const double gap = 10;
    const double available = std::max(1, width - 2 * kSidePadding - chevron);
    const double timeWidth = QFontMetricsF(timeFont(true)).horizontalAdvance(formatTime(entry_.timestampMicros));
    // The dot is 6.5 wide with a gap of 6 after it; drawDotAndCode() starts the level's code at
    // the same 12.5.
    const double levelWidth =
        6.5 + 6 + QFontMetricsF(levelFont(true)).horizontalAdvance(core::wireCode(entry_.level).toUpper());
    // Capped at the line's width so that a long category takes one line of its own and is cut
    // there when painted. The extra 1 leaves room for rounding.
    const double categoryWidth =
        std::min(available, QFontMetricsF(categoryFont(true)).horizontalAdvance(entry_.category) + 1);
    double x = 0;
    int line = 0;
    // Puts a word after the previous one, or on a new line when it no longer fits. With 200
    // available and words of 80, 50 and 60, the first two start at 0 and 90; the third would end
    // at 150 + 60 = 210, so it goes to the next line. A word at the start of a line stays there
    // even if it is too wide.
    const auto place = [&](double w) {
      if (x > 0 && x + w > available) {
        x = 0;
        ++line;
      }
      const QPointF at(kSidePadding + x, kRowPadding + line * 18);
      x += w + gap;
      return at;
    };
    // The three calls share x and the line number, so their order is the reading order.
    g.time = place(timeWidth);
    g.level = place(levelWidth);
    g.category = place(categoryWidth);
    g.firstLines = line + 1;
    // The message starts 4 below the last line of words: with two lines at 10 + 36 + 4 = 50.
    top = kRowPadding + g.firstLines * 18 + 4;
  } else {
    messageX = kSidePadding + kTimeWidth + kLevelWidth + kCategoryWidth;
  }
  // At least 1, as a very narrow row could otherwise ask the label for the height of a zero or
  // negative width.
  const int messageWidth = std::max(1, static_cast<int>(width - messageX - kSidePadding - chevron));
  const int messageHeight = message_->heightForWidth(messageWidth);
  // In the wide layout the message's first text line is centred on the 20 high line of time, level
  // and category: a font 18 high starts 1 lower.
  g.message = QRectF(messageX, top + (compact_ ? 0 : (kFirstLine - QFontMetricsF(message_->font()).height()) / 2.0),
                     messageWidth, messageHeight);
  // A wide row is never lower than its first line with padding. A one-line message from 11 to 29
  // gives max(30, 29) + 10 = 40.
  double bottom = std::max(compact_ ? top : top + kFirstLine, g.message.bottom()) + kRowPadding;
  if (expanded_ && details_ != nullptr) {
    // The details box: 12 from the sides, 10 below, 10 inside.
    const int textWidth = std::max(1, width - 24 - 20);
    const int textHeight = details_->heightForWidth(textWidth);
    // The box moves up 2 into the padding. In a row with its bottom at 40 and details text 30
    // high, it runs from 38 to 88 and the row ends at 98.
    g.details = QRectF(12, bottom - 2, width - 24, textHeight + 20);
    bottom = g.details.bottom() + 10;
  }
  g.height = static_cast<int>(std::ceil(bottom));
  return g;
}

int AppLogEntryRow::heightForWidth(int width) const {
  // The list asks for this height on each relayout, and measuring wraps the text again, so the
  // last width's result is kept.
  if (width != cachedWidth_) {
    cachedHeight_ = geometryFor(width).height;
    cachedWidth_ = width;
  }
  return cachedHeight_;
}

QSize AppLogEntryRow::sizeHint() const { return QSize(600, heightForWidth(600)); }

void AppLogEntryRow::place() {
  placed_ = geometryFor(width());
  // Remembered so that paintEvent() can tell when the positions belong to another width.
  placedWidth_ = width();
  const Geometry& g = placed_;
  message_->setGeometry(g.message.toAlignedRect());
  // The label sits 10 inside the box that paintEvent() fills, matching the 20 that geometryFor()
  // took off the text's width.
  if (details_ != nullptr && expanded_) details_->setGeometry(g.details.adjusted(10, 10, -10, -10).toAlignedRect());
}

void AppLogEntryRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

void AppLogEntryRow::mouseReleaseEvent(QMouseEvent* event) {
  // The row toggles on release, and only if the pointer is still over it, so dragging off the row
  // before letting go cancels the click.
  if (event->button() == Qt::LeftButton && hasChevron() && rect().contains(event->position().toPoint())) {
    setExpanded(!expanded_);
    event->accept();
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

void AppLogEntryRow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A style change may affect both colours and font metrics, so it counts in this test and the
  // next. The colours go into the labels' own palettes, so this row gets no new palette event from
  // it.
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) restyle();
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    cachedWidth_ = -1;
    place();
  }
}

void AppLogEntryRow::restyle() {
  const LumaverilThemeTokens& t = lvTokens(this);
  setLabelColor(message_, t.textPrimary);
  if (details_ != nullptr) setLabelColor(details_, t.textSecondary);
}

void AppLogEntryRow::paintEvent(QPaintEvent*) {
  const LumaverilThemeTokens& t = lvTokens(this);
  // The labels carry their colours in their own palettes, so a theme change that brought no event
  // here is noticed by comparing with the current theme.
  if (message_->palette().color(QPalette::WindowText) != t.textPrimary) restyle();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (dividerAbove_) {
    QColor line = t.border;
    // Scales the border colour's own opacity, so a border that is translucent already gets a still
    // fainter divider.
    line.setAlphaF(line.alphaF() * 0.6);
    p.fillRect(QRectF(0, 0, width(), 1), line);
  }
  if (placedWidth_ != width()) place();
  const Geometry& g = placed_;
  const QColor level = levelColor(t, entry_.level);
  const QString code = core::wireCode(entry_.level).toUpper();
  const QString time = formatTime(entry_.timestampMicros);
  const auto drawDotAndCode = [&](QPointF at, double lineHeight, double maxWidth) {
    p.setPen(Qt::NoPen);
    p.setBrush(level);
    p.drawEllipse(QPointF(at.x() + 3.25, at.y() + lineHeight / 2), 3.25, 3.25);
    p.setFont(levelFont(compact_));
    p.setPen(level);
    const QFontMetricsF m(p.font());
    p.drawText(QRectF(at.x() + 12.5, at.y(), maxWidth - 12.5, lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
               m.elidedText(code, Qt::ElideRight, maxWidth - 12.5));
  };
  if (compact_) {
    const double lh = 18;
    p.setFont(timeFont(true));
    p.setPen(t.textMuted);
    p.drawText(QRectF(g.time, QSizeF(200, lh)), Qt::AlignLeft | Qt::AlignVCenter, time);
    drawDotAndCode(g.level, lh, 200);
    p.setFont(categoryFont(true));
    p.setPen(t.textSecondary);
    // What remains of the line from where the category was placed, without the side padding and
    // the chevron. It can fall below 0 in a narrow row and is clamped where it is used.
    const double available = width() - g.category.x() - kSidePadding - (hasChevron() ? kChevronRoom : 0);
    p.drawText(QRectF(g.category, QSizeF(std::max(0.0, available), lh)), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(p.font()).elidedText(entry_.category, Qt::ElideRight, std::max(0.0, available)));
  } else {
    const double y = kRowPadding;
    double x = kSidePadding;
    p.setFont(timeFont(false));
    p.setPen(t.textMuted);
    // Cut 6 short of the column, so that a long text does not touch the next one.
    p.drawText(QRectF(x, y, kTimeWidth - 6, kFirstLine), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(p.font()).elidedText(time, Qt::ElideRight, kTimeWidth - 6));
    x += kTimeWidth;
    drawDotAndCode(QPointF(x, y), kFirstLine, kLevelWidth - 6);
    x += kLevelWidth;
    p.setFont(categoryFont(false));
    p.setPen(t.textSecondary);
    p.drawText(QRectF(x, y, kCategoryWidth - 8, kFirstLine), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(p.font()).elidedText(entry_.category, Qt::ElideRight, kCategoryWidth - 8));
  }
  if (hasChevron()) {
    // A chevron pointing down, up while expanded.
    const QPointF c(width() - kSidePadding - 7, kRowPadding + (compact_ ? 9 : kFirstLine / 2.0));
    // The sign mirrors the chevron. With 1 its middle point lies 2.25 below the centre and it
    // points down; with −1 the middle lies above and it points up.
    const double d = expanded_ ? -1 : 1;
    p.setPen(QPen(t.textMuted, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPainterPath chevron;
    chevron.moveTo(c + QPointF(-4.5, -2.25 * d));
    chevron.lineTo(c + QPointF(0, 2.25 * d));
    chevron.lineTo(c + QPointF(4.5, -2.25 * d));
    p.drawPath(chevron);
  }
  // Drawn on the row itself, below the details label, which is a child widget and paints over it.
  if (expanded_ && !g.details.isEmpty()) {
    p.setPen(Qt::NoPen);
    p.setBrush(t.insetFill());
    p.drawRoundedRect(g.details, t.radiusMedium, t.radiusMedium);
  }
}

// ---- list -----------------------------------------------------------------------------------

// The shown rows, newest first, stacked at their heights for the list's width, 12 free below the
// last. Rows are kept by entry id, so that an entry that stays keeps its row (and whether it is
// expanded) across rebuilds; rows of entries that left the log are deleted.
class AppLogRows : public QWidget {
 public:
  explicit AppLogRows(QWidget* parent = nullptr) : QWidget(parent) {}

  // Lists the filtered entries, while `all` decides which rows survive. A row whose entry is
  // merely filtered out is hidden, not deleted, so it is still expanded when the filter lets it
  // through again.
  void showEntries(const std::vector<AppLogEntry>& newestFirst, const std::vector<AppLogEntry>& all, bool compact) {
    std::set<QString> alive;
    for (const AppLogEntry& e : all) alive.insert(e.id);
    for (auto it = rows_.begin(); it != rows_.end();) {
      if (!alive.contains(it.key())) {
        delete it.value();
        it = rows_.erase(it);
      } else {
        it.value()->hide();
        ++it;
      }
    }
    order_.clear();
    order_.reserve(newestFirst.size());
    for (const AppLogEntry& e : newestFirst) {
      // Entry ids must be unique: two entries with one id would share a row and be stacked twice.
      // A row takes its content from the entry when it is created and is not given it again later.
      AppLogEntryRow*& row = rows_[e.id];
      if (row == nullptr) {
        row = new AppLogEntryRow(e, compact, this);
        QObject::connect(row, &AppLogEntryRow::heightChanged, this, [this] { relayout(); });
      }
      // On a kept row this may emit heightChanged and so relayout a half-filled order_; the
      // relayout after the loop sets the final positions.
      row->setCompact(compact);
      // Each row but the first has a divider, and which row is first changes with the filter.
      row->setDividerAbove(!order_.empty());
      order_.push_back(row);
    }
    relayout();
    // Shown only after the relayout, so no row appears at its old place first.
    for (AppLogEntryRow* row : order_) row->show();
  }

  AppLogEntryRow* row(const QString& id) const {
    AppLogEntryRow* r = rows_.value(id);
    // A row kept for an entry that the filter hides is not reported.
    return r != nullptr && std::find(order_.begin(), order_.end(), r) != order_.end() ? r : nullptr;
  }

  void relayout() {
    const int w = width();
    int y = 0;
    for (AppLogEntryRow* row : order_) {
      const int h = row->heightForWidth(w);
      row->setGeometry(0, y, w, h);
      y += h;
    }
    height_ = y + 12;
    // The scroll area resizes this widget to its viewport, and the minimum height is what makes it
    // taller and lets it scroll. Rows of 40 and 58 give 98 + 12 = 110.
    setMinimumHeight(height_);
    updateGeometry();
  }

  QSize sizeHint() const override { return QSize(400, height_); }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    // Only the width matters to the rows. relayout() changes the height itself, so reacting to
    // that would run it again for nothing.
    if (event->oldSize().width() != width()) relayout();
  }

 private:
  QHash<QString, AppLogEntryRow*> rows_;
  std::vector<AppLogEntryRow*> order_;
  int height_ = 12;
};

// ---- page -----------------------------------------------------------------------------------

AppLogScreen::AppLogScreen(QWidget* parent) : ShellPage(parent), container_(platform::rootContainer()) {
  setObjectName(QStringLiteral("screen.logs"));
  auto* outer = new QHBoxLayout(this);
  outer->setSpacing(0);

  auto* content = new QWidget();
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);

  // Header: title and counter.
  auto* header = new QHBoxLayout();
  header->setSpacing(10);
  header->addWidget(new LumaverilLabel(QStringLiteral("运行日志"), lumaverilFont(18, lumaverilEmphasisWeight()),
                                       LumaverilLabel::primary()));
  count_ = new CountChip();
  header->addWidget(count_, 0, Qt::AlignVCenter);
  header->addStretch(1);
  column->addLayout(header);

  // Toolbar.
  auto* toolbar = new QWidget();
  auto* wrap = new LumaverilWrapLayout(toolbar, 8);
  search_ = new SearchField();
  search_->setObjectName(QStringLiteral("logs.search"));
  search_->setPlaceholderText(QStringLiteral("搜索日志关键词…"));
  connect(search_, &QLineEdit::textChanged, this, [this] { build(); });
  wrap->addWidget(search_);

  levelBox_ = new LumaverilComboBox();
  levelBox_->setObjectName(QStringLiteral("logs.level"));
  levelBox_->setFixedHeight(36);
  levelBox_->setMinimumWidth(120);
  levelBox_->addItem(QStringLiteral("全部级别"));
  levelBox_->setItemData(0, QStringLiteral("logs.level.option.all"), kOptionKeyRole);
  for (AppLogLevel level : kLevels) {
    levelBox_->addItem(core::label(level), static_cast<int>(level));
    levelBox_->setItemData(levelBox_->count() - 1, QStringLiteral("logs.level.option.") + core::wireCode(level),
                           kOptionKeyRole);
  }
  connect(levelBox_, &QComboBox::activated, this, [this](int index) {
    const QVariant data = levelBox_->itemData(index);
    // Item 0 has an option key but no value in the default role, so picking it gives an invalid
    // variant and lifts the level filter.
    level_ = data.isValid() ? std::optional<AppLogLevel>(static_cast<AppLogLevel>(data.toInt())) : std::nullopt;
    build();
  });
  wrap->addWidget(levelBox_);

  moduleBox_ = new LumaverilComboBox();
  moduleBox_->setObjectName(QStringLiteral("logs.module"));
  moduleBox_->setFixedHeight(36);
  moduleBox_->setMinimumWidth(140);
  moduleBox_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  connect(moduleBox_, &QComboBox::activated, this, [this](int index) {
    // Ignores a signal that arrives while syncModuleOptions() refills the box, so that refilling
    // cannot replace the user's choice.
    if (syncingOptions_) return;
    const QVariant data = moduleBox_->itemData(index);
    module_ = data.isValid() ? std::optional<QString>(data.toString()) : std::nullopt;
    build();
  });
  wrap->addWidget(moduleBox_);

  // The three buttons start with empty handlers; build() sets them according to what there is to
  // copy, export or clear.
  LumaverilDialogButtonIconOptions copyOptions;
  copyOptions.key = QStringLiteral("logs.copy");
  copyOptions.icon = glyphPainter(LumaverilGlyph::copy);
  copyButton_ = LumaverilDialogButton::outlined(QStringLiteral("复制"), {}, copyOptions);
  LumaverilDialogButtonIconOptions exportOptions;
  exportOptions.key = QStringLiteral("logs.export");
  exportOptions.icon = glyphPainter(LumaverilGlyph::share);
  exportButton_ = LumaverilDialogButton::outlined(QStringLiteral("导出"), {}, exportOptions);
  LumaverilDialogButtonIconOptions clearOptions;
  clearOptions.key = QStringLiteral("logs.clear");
  clearOptions.icon = glyphPainter(LumaverilGlyph::trash);
  clearButton_ = LumaverilDialogButton::outlined(QStringLiteral("清空"), {}, clearOptions);
  wrap->addWidget(copyButton_);
  wrap->addWidget(exportButton_);
  wrap->addWidget(clearButton_);
  column->addWidget(toolbar);

  auto* noteLine = new ElidedLine(lumaverilFont(11.5));
  noteLine->setObjectName(QStringLiteral("logs.note"));
  note_ = noteLine;
  column->addWidget(note_);

  columns_ = new ColumnHeader();
  column->addWidget(columns_);

  // Body: one of progress, list and empty state.
  loadingBox_ = new QWidget();
  auto* loadingLayout = new QVBoxLayout(loadingBox_);
  spinner_ = new LumaverilSpinner(28, 2.5, lvTokens(this).accent);
  spinner_->setObjectName(QStringLiteral("logs.loading"));
  loadingLayout->addWidget(spinner_, 0, Qt::AlignCenter);
  column->addWidget(loadingBox_, 1);

  rows_ = new AppLogRows();
  rows_->setObjectName(QStringLiteral("logs.list"));
  scroll_ = new QScrollArea();
  scroll_->setFrameShape(QFrame::NoFrame);
  // The list takes the viewport's width, and a change of that width is what makes it stack its
  // rows anew.
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->viewport()->setAutoFillBackground(false);
  scroll_->setAutoFillBackground(false);
  scroll_->setWidget(rows_);
  rows_->setAutoFillBackground(false);  // the card shows through
  column->addWidget(scroll_, 1);

  empty_ = new EmptyState();
  column->addWidget(empty_, 1);

  LumaverilGlassSurfaceOptions options;
  options.tier = LumaverilSurfaceTier::cleanCard;
  options.padding = QMargins(20, 18, 20, 8);
  auto* surface = new LumaverilGlassSurface(content, options);
  surface->setObjectName(QStringLiteral("logs.surface"));
  surface->setMaximumWidth(1280);
  // Centred, as wide as the page allows up to 1280.
  outer->addStretch(0);
  outer->addWidget(surface, 1);
  outer->addStretch(0);

  // Watching starts after all widgets exist, since the callback runs build(), which uses every one
  // of them.
  auto* providers = new platform::ProviderListener(this);
  providers->watch(container_, core::appLogEntriesProvider,
                   [this](const platform::AsyncValue<std::vector<AppLogEntry>>& value) {
                     // A value replaces the entries even if a reload is under way. Without one,
                     // after a failure for example, the entries received before stay on screen.
                     if (const auto* entries = value.valueOrNull()) {
                       entries_ = *entries;
                       loading_ = false;
                     } else {
                       loading_ = value.isLoading();
                     }
                     build();
                   });
  applyMargins();
  // Fills the page once from the constructor, whether or not the provider has delivered a value by
  // now.
  build();
}

AppLogScreen::~AppLogScreen() = default;

// filtered_ keeps the log's order, oldest first; the list shows it reversed.
std::vector<AppLogEntry> AppLogScreen::shownEntries() const { return {filtered_.rbegin(), filtered_.rend()}; }

// The member is held as a more general widget, and the cast relies on the constructor having
// created a CountChip. noteText() and build() do the same with the note.
QString AppLogScreen::countText() const { return static_cast<CountChip*>(count_)->text(); }

QString AppLogScreen::noteText() const { return static_cast<ElidedLine*>(note_)->text(); }

AppLogEntryRow* AppLogScreen::rowFor(const QString& entryId) const { return rows_->row(entryId); }

std::vector<AppLogEntry> AppLogScreen::filtered(const std::vector<AppLogEntry>& entries,
                                                const std::optional<QString>& module) const {
  // " Arm " searches for "arm", and a query of spaces alone filters nothing. The comparison below
  // is case-sensitive, so it depends on searchableText() being in lower case.
  const QString query = search_->text().trimmed().toLower();
  std::vector<AppLogEntry> out;
  for (const AppLogEntry& entry : entries) {
    // The conditions add up: an entry has to pass the level, the module and the search text. A
    // filter that is not set lets everything through.
    if (level_ && entry.level != *level_) continue;
    if (module && entry.category != *module) continue;
    if (!query.isEmpty() && !entry.searchableText().contains(query)) continue;
    out.push_back(entry);
  }
  return out;
}

bool AppLogScreen::windowIsCompact() const {
  const QWidget* w = window();
  return (w != nullptr ? w->width() : width()) < 600;
}

// Brings the whole page in line with the entries, the filters and the window's width, and can be
// called again at any time after construction. The steps depend on each other: the module list
// decides which module filter applies, that decides the filtered entries, and the counter, buttons
// and body follow from those.
void AppLogScreen::build() {
  modules_.clear();
  {
    std::set<QString> categories;
    for (const AppLogEntry& e : entries_) categories.insert(e.category);
    for (const QString& c : categories) modules_ << c;  // ascending text order
  }
  // A chosen module that no longer occurs in the log does not filter, or the list would be empty
  // with no matching choice in the box. module_ itself is kept, so the filter applies again once
  // the module reappears.
  const std::optional<QString> moduleInEffect =
      containsCategory(modules_, module_) ? module_ : std::optional<QString>();
  syncModuleOptions();
  filtered_ = filtered(entries_, moduleInEffect);
  compact_ = windowIsCompact();

  // Filtered against total, such as "12/340".
  static_cast<CountChip*>(count_)->setText(QString::number(filtered_.size()) + u'/' + QString::number(entries_.size()));
  QPointer<AppLogScreen> self(this);
  if (filtered_.empty()) {
    copyButton_->setOnPressed({});
    exportButton_->setOnPressed({});
  } else {
    copyButton_->setOnPressed([self] {
      // The entries are copied when the button is pressed, in the log's order rather than the
      // order on screen. The coroutine owns its copy, so a rebuild meanwhile does not change what
      // is copied or exported.
      if (self) platform::detach(self->copy(self->filtered_), QStringLiteral("log copy"));
    });
    exportButton_->setOnPressed([self] {
      if (self) platform::detach(self->exportEntries(self->filtered_), QStringLiteral("log export"));
    });
  }
  // Clearing concerns the whole log, so this looks at all entries and not the filtered ones: with
  // a filter that matches nothing, the log can still be cleared.
  if (entries_.empty()) {
    clearButton_->setOnPressed({});
  } else {
    clearButton_->setOnPressed([self] {
      if (self) platform::detach(self->clear(), QStringLiteral("log clear"));
    });
  }

  const std::shared_ptr<core::AppLogService> log = container_.read(core::appLogServiceProvider);
  const std::optional<QString> file = log->logFilePath();
  // Where the log is kept, or that it is not (a full disk, a folder that cannot be written).
  QString where;
  // A write failure takes precedence over the path, which is passed along for the failure's text.
  if (const std::exception_ptr problem = log->persistenceError()) {
    where = core::logPersistenceFailureText(problem, file);
  } else if (file) {
    where = *file;
  }
  static_cast<ElidedLine*>(note_)->setText(where.isEmpty() ? kNote : kNote + QStringLiteral("  ·  ") + where);
  columns_->setVisible(!compact_);

  // The spinner is for the first load only; a reload keeps the entries that are there on screen.
  // At most one of the three body widgets is visible.
  const bool loadingShown = loading_ && entries_.empty();
  loadingBox_->setVisible(loadingShown);
  scroll_->setVisible(!loadingShown && !filtered_.empty());
  empty_->setVisible(!loadingShown && filtered_.empty());
  rows_->showEntries(shownEntries(), entries_, compact_);
}

// Makes the module box match modules_ and selects the module in effect. It refills the box only
// when the choices differ, as build() also runs for each new entry and each typed character.
void AppLogScreen::syncModuleOptions() {
  syncingOptions_ = true;
  QStringList present;
  // Starts at 1 to leave out the "all modules" item, which is not in modules_.
  for (int i = 1; i < moduleBox_->count(); ++i) present << moduleBox_->itemData(i).toString();
  // The count covers the first call with an empty log: both lists are then empty and equal, but
  // the box still lacks its "all modules" item.
  if (present != modules_ || moduleBox_->count() == 0) {
    moduleBox_->clear();
    moduleBox_->addItem(QStringLiteral("全部模块"));
    moduleBox_->setItemData(0, QStringLiteral("logs.module.option.all"), kOptionKeyRole);
    for (const QString& module : modules_) {
      moduleBox_->addItem(module, module);
      moduleBox_->setItemData(moduleBox_->count() - 1, QStringLiteral("logs.module.option.") + module, kOptionKeyRole);
    }
  }
  // One is added for the "all modules" item: with arm and camera as modules, camera is item 2. A
  // module that is not in the log selects item 0.
  const int index = containsCategory(modules_, module_) ? static_cast<int>(modules_.indexOf(*module_)) + 1 : 0;
  if (moduleBox_->currentIndex() != index) moduleBox_->setCurrentIndex(index);
  syncingOptions_ = false;
}

void AppLogScreen::applyMargins() {
  const QMargins insets = safeAreaInsets();
  const QWidget* w = window();
  const int windowWidth = w != nullptr ? w->width() : width();
  // The bottom takes the larger of the page's margin and the safe area, while the other sides add
  // them up. A window 1100 wide without insets gets 96; one 700 wide with an inset of 34 gets 34.
  const int bottom = std::max(windowWidth >= 1024 ? 96 : 16, insets.bottom());
  layout()->setContentsMargins(20 + insets.left(), 12 + insets.top(), 20 + insets.right(), bottom);
}

void AppLogScreen::safeAreaChanged() { applyMargins(); }

void AppLogScreen::resizeEvent(QResizeEvent* event) {
  ShellPage::resizeEvent(event);
  applyMargins();
  // Most resizes need only the new margins; a rebuild is due when the window crosses the 600 limit
  // either way.
  if (windowIsCompact() != compact_) build();
}

// True while the user can be expected to be looking at this page: it is visible and no dialog lies
// open over its window. The actions ask this before they show a message or go on after a wait.
bool AppLogScreen::isActive() const {
  if (!isVisible()) return false;
  QWidget* root = window();
  if (root == nullptr) return true;
  for (auto* overlay : root->findChildren<LumaverilDialogOverlay*>(QString(), Qt::FindDirectChildrenOnly)) {
    // A dialog that is already closing does not count, which matters as clear() asks right after
    // its own dialog was answered.
    if (!overlay->isClosing()) return false;
  }
  return true;
}

LumaverilTone AppLogScreen::messageTone(const QString& text) {
  // Failure is tested first, because a failure message ends with a foreign error text that might
  // contain one of the success words. The message after clearing matches none of them and stays
  // neutral.
  if (text.contains(QStringLiteral("失败"))) return LumaverilTone::danger;
  if (text.contains(QStringLiteral("已复制")) || text.contains(QStringLiteral("已导出"))) return LumaverilTone::success;
  return LumaverilTone::neutral;
}

void AppLogScreen::showMessage(const QString& text) {
  LumaverilToastHost* host = LumaverilToastHost::of(this);
  if (host == nullptr) return;
  // Messages still on display are removed first, so the newest one does not wait behind them.
  host->clear();
  LumaverilToastOptions options;
  options.tone = messageTone(text);
  showDiagnosticSnackBar(this, kNoticeFamily, text, lumaverilToastNoticeBuilder(this, text, options), host);
}

// Takes the entries by value, so the coroutine owns them whatever happens to the screen's list. A
// failure to format or to reach the clipboard ends up in a message instead of leaving the
// coroutine.
QCoro::Task<void> AppLogScreen::copy(std::vector<AppLogEntry> entries) {
  QPointer<AppLogScreen> self(this);
  try {
    const QString text = core::AppLogService::formatForClipboard(entries);
    container_.read(core::clipboardProvider)->setText(text);
    if (self && self->isActive()) {
      self->showMessage(QStringLiteral("已复制 ") + QString::number(entries.size()) + QStringLiteral(" 条日志"));
    }
  } catch (...) {
    const QString error = platform::errorText(std::current_exception());
    if (self && self->isActive()) self->showMessage(QStringLiteral("复制失败：") + error);
  }
  co_return;
}

QCoro::Task<void> AppLogScreen::exportEntries(std::vector<AppLogEntry> entries) {
  QPointer<AppLogScreen> self(this);
  // Bound before the first await, so that later code does not reach the container through `this`.
  platform::ProviderContainer& container = container_;
  std::exception_ptr failure;
  try {
    const std::shared_ptr<platform::SaveFileDialog> dialog = container.read(core::saveFileDialogProvider);
    platform::SaveFileRequest request;
    request.title = QStringLiteral("导出 GUI 日志");
    // The wall clock in milliseconds goes into the suggested name, so that exports made at
    // different times do not propose the same file.
    request.suggestedName = QStringLiteral("kestrix-gui-") +
                            QString::number(platform::clock().wallMicros() / 1000) + QStringLiteral(".jsonl");
    request.extensions = {QStringLiteral("jsonl")};
    const std::optional<QString> path = co_await dialog->saveFile(this, request);
    // No path means the dialog was cancelled. The export is also dropped, without a message, when
    // the screen has gone or is no longer active by the time the dialog returns.
    if (!path || path->isEmpty() || !self || !self->isActive()) co_return;
    // Counted before the entries are moved into the export, after which the vector can no longer
    // tell.
    const std::size_t count = entries.size();
    co_await core::AppLogService::exportEntries(*path, std::move(entries));
    if (self && self->isActive()) {
      self->showMessage(QStringLiteral("已导出 ") + QString::number(count) + QStringLiteral(" 条日志"));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // From here on there is a failure and the screen is still active, so both the log entry and the
  // message below are written.
  if (!failure || !self || !self->isActive()) co_return;
  core::AppLogService::ErrorOptions options;
  options.error = core::AppLogError::of(failure);
  // The failed export becomes a log entry itself, in addition to the message.
  container.read(core::appLogServiceProvider)
      ->error(QStringLiteral("system.logging"), QStringLiteral("导出 GUI 日志失败"), options);
  self->showMessage(QStringLiteral("导出失败：") + platform::errorText(failure));
}

// Asks for confirmation, clears the log through the service and reports the outcome. The list is
// not touched here: it empties when the provider delivers the new entries.
QCoro::Task<void> AppLogScreen::clear() {
  QPointer<AppLogScreen> self(this);
  const std::optional<bool> answer =
      co_await showLumaverilDialog<bool>(this, [](LumaverilDialogRoute& route) -> QWidget* {
        LumaverilDialogFrameOptions o;
        o.title = QStringLiteral("清空 GUI 日志？");
        o.tone = LumaverilTone::neutral;
        o.showToneIcon = false;
        o.dividers = false;
        o.maxWidth = 400;
        o.body = lumaverilDialogMessage(QStringLiteral("这会清除当前 GUI 的本地日志记录，已导出的文件不受影响。"));
        LumaverilDialogButtonKeyOptions cancel;
        cancel.key = QStringLiteral("logs.clear.cancel");
        LumaverilDialogButtonKeyOptions confirm;
        confirm.key = QStringLiteral("logs.clear.confirm");
        o.actions = {LumaverilDialogButton::ghost(QStringLiteral("取消"), [&route] { route.close(false); }, cancel),
                     LumaverilDialogButton::danger(QStringLiteral("清空"), [&route] { route.close(true); }, confirm)};
        return new LumaverilDialogFrame(o);
      });
  // A dialog closed without an answer gives no value, which differs from true just as "cancel"
  // does, so only an explicit confirmation goes on.
  if (answer != true || !self || !self->isActive()) co_return;
  // The shared pointer keeps the service alive during the await, even if the screen is destroyed
  // meanwhile.
  const std::shared_ptr<core::AppLogService> service = container_.read(core::appLogServiceProvider);
  std::exception_ptr failure;
  try {
    co_await service->clear();
  } catch (...) {
    failure = std::current_exception();
  }
  // Checked again, since the screen may have gone or been covered while the log was being cleared;
  // the clearing itself stands either way.
  if (!self || !self->isActive()) co_return;
  self->showMessage(failure ? QStringLiteral("清空失败：") + platform::errorText(failure)
                            : QStringLiteral("GUI 日志已清空"));
}
