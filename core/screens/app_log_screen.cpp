#include "core/screens/app_log_screen.h"

#include "core/services/app_log_providers.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril_label.h"
#include "core/widgets/lumaveril_widget_support.h"
#include "platform/providers/provider_listener.h"

#include <QDateTime>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPaintEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kRowHeight = 26;

QColor levelColor(const LumaverilThemeTokens& t, core::AppLogLevel level) {
  switch (level) {
    case core::AppLogLevel::debug: return t.textMuted;
    case core::AppLogLevel::info: return t.success;
    case core::AppLogLevel::warning: return t.warning;
    case core::AppLogLevel::error:
    case core::AppLogLevel::critical: return t.danger;
  }
  return t.textMuted;
}

}  // namespace

// The entries as painted rows (only the rows in view are drawn).
class AppLogLines : public QWidget {
 public:
  explicit AppLogLines(QWidget* parent) : QWidget(parent) { lumaverilRepaintOnThemeChange(this); }

  void setEntries(std::vector<core::AppLogEntry> entries) {
    entries_ = std::move(entries);
    setMinimumHeight(std::max(1, static_cast<int>(entries_.size()) * kRowHeight));
    updateGeometry();
    update();
  }
  const std::vector<core::AppLogEntry>& entries() const { return entries_; }

 protected:
  void paintEvent(QPaintEvent* event) override {
    const LumaverilThemeTokens& t = lvTokens(this);
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QFont mono = lumaverilMonoStyle(t.textMuted, 12.5).font;
    const QFont levelFont = lumaverilMonoStyle(t.textMuted, 12, QFont::Bold).font;
    const QFont text = lumaverilFont(13, QFont::Medium);
    if (entries_.empty()) {
      p.setFont(lumaverilFont(14));
      p.setPen(t.textSecondary);
      p.drawText(QRectF(0, 0, width(), 60), Qt::AlignCenter, QStringLiteral("没有符合条件的日志"));
      return;
    }
    const int first = std::max(0, event->rect().top() / kRowHeight);
    const int last = std::min(static_cast<int>(entries_.size()) - 1, event->rect().bottom() / kRowHeight);
    for (int i = first; i <= last; ++i) {
      const core::AppLogEntry& e = entries_[static_cast<std::size_t>(i)];
      const double y = i * kRowHeight;
      const QDateTime time = QDateTime::fromMSecsSinceEpoch(e.timestampMicros / 1000).toLocalTime();
      p.setFont(mono);
      p.setPen(t.textMuted);
      p.drawText(QRectF(0, y, 98, kRowHeight), Qt::AlignLeft | Qt::AlignVCenter, time.toString(QStringLiteral("HH:mm:ss.zzz")));
      p.setFont(levelFont);
      p.setPen(levelColor(t, e.level));
      p.drawText(QRectF(98, y, 86, kRowHeight), Qt::AlignLeft | Qt::AlignVCenter, core::wireCode(e.level).toUpper());
      p.setFont(mono);
      p.setPen(t.textSecondary);
      const QFontMetricsF categoryMetrics(mono);
      p.drawText(QRectF(184, y, 130, kRowHeight), Qt::AlignLeft | Qt::AlignVCenter,
                 categoryMetrics.elidedText(e.category, Qt::ElideRight, 124));
      p.setFont(text);
      p.setPen(t.textPrimary);
      const double messageWidth = std::max(0.0, width() - 320.0);
      p.drawText(QRectF(320, y, messageWidth, kRowHeight), Qt::AlignLeft | Qt::AlignVCenter,
                 QFontMetricsF(text).elidedText(e.message.simplified(), Qt::ElideRight, messageWidth));
    }
  }

 private:
  std::vector<core::AppLogEntry> entries_;
};

AppLogScreen::AppLogScreen(QWidget* parent) : ShellPage(parent) {
  setObjectName(QStringLiteral("screen.logs"));
  auto* column = new QVBoxLayout(this);
  column->setSpacing(0);

  auto* content = new QWidget();
  auto* inner = new QVBoxLayout(content);
  inner->setContentsMargins(0, 0, 0, 0);
  inner->setSpacing(10);
  auto* header = new QHBoxLayout();
  header->setSpacing(12);
  header->addWidget(new LumaverilLabel(QStringLiteral("运行日志"), lumaverilFont(20, lumaverilEmphasisWeight()),
                                       LumaverilLabel::primary()));
  count_ = new LumaverilLabel(QString(), lumaverilMonoStyle(QColor(), 13).font, LumaverilLabel::muted());
  count_->setObjectName(QStringLiteral("logs.count"));
  header->addWidget(count_, 0, Qt::AlignBottom);
  header->addStretch(1);
  inner->addLayout(header);

  lines_ = new AppLogLines(nullptr);
  lines_->setObjectName(QStringLiteral("logs.lines"));
  scroll_ = new QScrollArea();
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->viewport()->setAutoFillBackground(false);
  scroll_->setWidget(lines_);
  lines_->setAutoFillBackground(false);
  inner->addWidget(scroll_, 1);

  LumaverilGlassSurfaceOptions options;
  options.tier = LumaverilSurfaceTier::cleanCard;
  options.padding = QMargins(20, 16, 12, 12);
  column->addWidget(new LumaverilGlassSurface(content, options), 1);

  auto* providers = new platform::ProviderListener(this);
  providers->watch(core::appLogEntriesProvider, [this](const platform::AsyncValue<std::vector<core::AppLogEntry>>& value) {
    if (const auto* entries = value.valueOrNull()) show(*entries);
  });
  safeAreaChanged();
}

void AppLogScreen::show(const std::vector<core::AppLogEntry>& entries) {
  std::vector<core::AppLogEntry> newestFirst(entries.rbegin(), entries.rend());
  count_->setText(QString::number(newestFirst.size()) + QStringLiteral(" 条"));
  lines_->setEntries(std::move(newestFirst));
}

const std::vector<core::AppLogEntry>& AppLogScreen::shownEntries() const { return lines_->entries(); }

QString AppLogScreen::countText() const { return count_->text(); }

void AppLogScreen::safeAreaChanged() {
  const QMargins insets = safeAreaInsets();
  layout()->setContentsMargins(20 + insets.left(), 12 + insets.top(), 20 + insets.right(), 12 + insets.bottom());
}
