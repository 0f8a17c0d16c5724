#include "core/screens/vision/hand_eye_calibration_screen.h"

#include "core/providers/arm_state_providers.h"
#include "core/services/camera/camera_preview_controller.h"
#include "core/services/discovery/robot_aliases_notifier.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_combo_box.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_inset_box.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_slider.h"
#include "core/widgets/lumaveril/lumaveril_spinner.h"
#include "core/widgets/lumaveril/lumaveril_studio_backdrop.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"
#include "core/widgets/lumaveril/lumaveril_wrap_layout.h"
#include "core/widgets/shell/control_app_shell_icons.h"
#include "core/widgets/shell/page_navigator.h"
#include "platform/async/detach.h"
#include "platform/async/next_turn.h"
#include "platform/providers/provider_listener.h"
#include "platform/providers/providers.h"
#include "platform/text/numbers.h"
#include "platform/text/text_form.h"

#include <QBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <cmath>

namespace core {

const platform::Provider<std::shared_ptr<HandEyeCalibrationService>> handEyeCalibrationPreviewServiceProvider{
    [](platform::Ref& ref) {
      auto service = std::make_shared<HandEyeCalibrationService>();
      ref.onDispose([service] { platform::detach(service->dispose(), QStringLiteral("hand-eye preview service")); });
      return service;
    }};

namespace {

using Phase = CalibrationUiPhase;

const QString kNoArm = QStringLiteral("请先连接机械臂后再进入手眼标定");

std::optional<int> parsePort(const std::optional<QString>& text) {
  bool ok = false;
  const int port = text.value_or(QString()).toInt(&ok);
  return ok ? std::optional<int>(port) : std::nullopt;
}

QString fixed(double value, int decimals) { return platform::toFixed(value, decimals); }

QString optionalFixed(const std::optional<double>& value, int decimals) {
  return value ? fixed(*value, decimals) : QStringLiteral("--");
}

QFont titleFont() { return lumaverilFont(16, lumaverilEmphasisWeight()); }

// A still arc in the colour of its button (the button shows it while its step runs).
void paintBusy(QPainter& p, const QRectF& box, const QColor& color) {
  const double size = 15;
  const QRectF ring(box.center().x() - size / 2, box.center().y() - size / 2, size, size);
  LumaverilSpinner::paintSpinner(p, ring, color, lumaverilWithAlpha(color, 0.25), 2, std::nullopt);
}

// Simple line icons of the page.
enum class Icon { back, clear, refresh, play, calculator, verified, history, check, exclamation, iris, cameraOff, gauge, flow, list };

void paintIcon(QPainter& p, Icon icon, const QRectF& box, const QColor& color) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const double s = std::min(box.width(), box.height());
  const QPointF c = box.center();
  QPen pen(color, std::max(1.4, s * 0.1), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const QRectF r(c.x() - s * 0.4, c.y() - s * 0.4, s * 0.8, s * 0.8);
  switch (icon) {
    case Icon::back:
      p.drawPolyline(QPolygonF({QPointF(c.x() + s * 0.12, c.y() - s * 0.3), QPointF(c.x() - s * 0.18, c.y()),
                                QPointF(c.x() + s * 0.12, c.y() + s * 0.3)}));
      break;
    case Icon::clear:
      p.drawEllipse(r);
      p.drawLine(QPointF(c.x() - s * 0.15, c.y() - s * 0.15), QPointF(c.x() + s * 0.15, c.y() + s * 0.15));
      p.drawLine(QPointF(c.x() + s * 0.15, c.y() - s * 0.15), QPointF(c.x() - s * 0.15, c.y() + s * 0.15));
      break;
    case Icon::refresh: p.restore(); paintShellGlyph(p, ShellGlyph::refresh, box, color); return;
    case Icon::play:
      p.setBrush(color);
      p.drawPolygon(QPolygonF({QPointF(c.x() - s * 0.2, c.y() - s * 0.3), QPointF(c.x() + s * 0.3, c.y()),
                               QPointF(c.x() - s * 0.2, c.y() + s * 0.3)}));
      break;
    case Icon::calculator:
      p.drawRoundedRect(r.adjusted(s * 0.08, 0, -s * 0.08, 0), s * 0.08, s * 0.08);
      p.drawLine(QPointF(r.left() + s * 0.2, r.top() + s * 0.22), QPointF(r.right() - s * 0.2, r.top() + s * 0.22));
      for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) p.drawPoint(QPointF(r.left() + s * (0.28 + 0.24 * i), r.top() + s * (0.45 + 0.2 * j)));
      }
      break;
    case Icon::verified:
    case Icon::check:
      if (icon == Icon::verified) p.drawEllipse(r);
      p.drawPolyline(QPolygonF({QPointF(c.x() - s * 0.18, c.y()), QPointF(c.x() - s * 0.04, c.y() + s * 0.14),
                                QPointF(c.x() + s * 0.2, c.y() - s * 0.14)}));
      break;
    case Icon::history:
      p.drawArc(r, 30 * 16, 300 * 16);
      p.drawLine(c, QPointF(c.x(), c.y() - s * 0.2));
      p.drawLine(c, QPointF(c.x() + s * 0.14, c.y() + s * 0.08));
      break;
    case Icon::exclamation:
      p.drawEllipse(r);
      p.drawLine(QPointF(c.x(), c.y() - s * 0.2), QPointF(c.x(), c.y() + s * 0.05));
      p.drawPoint(QPointF(c.x(), c.y() + s * 0.2));
      break;
    case Icon::iris:
      p.drawEllipse(r);
      p.drawEllipse(QRectF(c.x() - s * 0.14, c.y() - s * 0.14, s * 0.28, s * 0.28));
      for (int i = 0; i < 6; ++i) {
        const double a = i * M_PI / 3;
        p.drawLine(QPointF(c.x() + std::cos(a) * s * 0.14, c.y() + std::sin(a) * s * 0.14),
                   QPointF(c.x() + std::cos(a + 0.9) * s * 0.4, c.y() + std::sin(a + 0.9) * s * 0.4));
      }
      break;
    case Icon::cameraOff:
      p.restore();
      paintShellGlyph(p, ShellGlyph::camera, box, color);
      p.save();
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(pen);
      p.drawLine(QPointF(box.left() + s * 0.1, box.top() + s * 0.1), QPointF(box.right() - s * 0.1, box.bottom() - s * 0.1));
      break;
    case Icon::gauge:
      p.drawArc(r, 0, 180 * 16);
      p.drawLine(c, QPointF(c.x() + s * 0.2, c.y() - s * 0.22));
      break;
    case Icon::flow:
      for (int i = 0; i < 3; ++i) p.drawEllipse(QPointF(r.left() + s * 0.1, r.top() + s * (0.12 + 0.28 * i)), s * 0.06, s * 0.06);
      for (int i = 0; i < 3; ++i) {
        p.drawLine(QPointF(r.left() + s * 0.3, r.top() + s * (0.12 + 0.28 * i)), QPointF(r.right(), r.top() + s * (0.12 + 0.28 * i)));
      }
      break;
    case Icon::list:
      p.drawRoundedRect(r, s * 0.08, s * 0.08);
      p.drawLine(QPointF(r.left() + s * 0.16, c.y() - s * 0.12), QPointF(r.right() - s * 0.16, c.y() - s * 0.12));
      p.drawLine(QPointF(r.left() + s * 0.16, c.y() + s * 0.12), QPointF(r.right() - s * 0.16, c.y() + s * 0.12));
      break;
  }
  p.restore();
}

class IconMark : public QWidget {
 public:
  IconMark(Icon icon, int size, LumaverilLabel::ColorRole color) : icon_(icon), color_(std::move(color)) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    lumaverilRepaintOnThemeChange(this);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paintIcon(p, icon_, QRectF(rect()), color_(lvTokens(this)));
  }

 private:
  Icon icon_;
  LumaverilLabel::ColorRole color_;
};

LumaverilIconPainter iconPainter(Icon icon) {
  return [icon](QPainter& p, const QRectF& box, const QColor& color) { paintIcon(p, icon, box, color); };
}
// The icon, or the still arc while `busy` says so.
LumaverilIconPainter busyOr(Icon icon, std::function<bool()> busy) {
  return [icon, busy](QPainter& p, const QRectF& box, const QColor& color) {
    if (busy()) {
      paintBusy(p, box, color);
    } else {
      paintIcon(p, icon, box, color);
    }
  };
}

// A pill-shaped label: the colour at 14 % as its fill, at 40 % as its outline.
class StatusChip : public QWidget {
 public:
  StatusChip(const QString& key, QString text, LumaverilLabel::ColorRole color) : text_(std::move(text)), color_(std::move(color)) {
    setObjectName(key);
    setAccessibleName(text_);
    lumaverilRepaintOnThemeChange(this);
  }
  QString text() const { return text_; }
  QColor colour() const { return color_(lvTokens(this)); }
  QSize sizeHint() const override {
    const QFontMetricsF metrics(font12());
    return QSize(qCeil(metrics.horizontalAdvance(text_) + 24), qCeil(metrics.height() + 10));
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor colour = color_(lvTokens(this));
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(lumaverilWithAlpha(colour, 0.4), 1));
    p.setBrush(lumaverilWithAlpha(colour, 0.14));
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    p.setFont(font12());
    p.setPen(colour);
    p.drawText(box, Qt::AlignCenter, text_);
  }

 private:
  static QFont font12() { return lumaverilFont(12, lumaverilEmphasisWeight()); }
  QString text_;
  LumaverilLabel::ColorRole color_;
};

// "label：value" on the control fill; the value cut with an ellipsis when it does not fit.
class MetricChip : public QWidget {
 public:
  MetricChip(const QString& key, QString label, QString value, bool mono)
      : label_(std::move(label)), value_(std::move(value)), mono_(mono) {
    setObjectName(key);
    setAccessibleName(label_ + QStringLiteral("：") + value_);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    lumaverilRepaintOnThemeChange(this);
  }
  QString value() const { return value_; }
  QSize sizeHint() const override {
    return QSize(std::min(260, qCeil(QFontMetricsF(labelFont()).horizontalAdvance(label_ + QStringLiteral("：")) +
                                     QFontMetricsF(valueFont()).horizontalAdvance(value_) + 28)),
                 30);
  }
  QSize minimumSizeHint() const override { return QSize(60, 30); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const LumaverilThemeTokens& t = lvTokens(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(t.border, 1));
    p.setBrush(t.controlFill);
    p.drawRoundedRect(box, t.radiusSmall, t.radiusSmall);
    const QString label = label_ + QStringLiteral("：");
    const double labelWidth = QFontMetricsF(labelFont()).horizontalAdvance(label);
    p.setFont(labelFont());
    p.setPen(t.textSecondary);
    p.drawText(QRectF(box.left() + 12, box.top(), labelWidth + 1, box.height()), Qt::AlignVCenter | Qt::AlignLeft, label);
    p.setFont(valueFont());
    p.setPen(t.textPrimary);
    const QRectF valueBox(box.left() + 12 + labelWidth, box.top(), std::max(0.0, box.width() - 24 - labelWidth), box.height());
    const QString shown = QFontMetricsF(valueFont()).elidedText(value_, Qt::ElideRight, valueBox.width());
    p.drawText(valueBox, Qt::AlignVCenter | Qt::AlignLeft, shown);
  }

 private:
  static QFont labelFont() { return lumaverilFont(12); }
  QFont valueFont() const { return mono_ ? lumaverilMonoStyle(QColor(), 12).font : lumaverilFont(12, QFont::Medium); }
  QString label_;
  QString value_;
  bool mono_;
};

LumaverilLabel* text(const QString& value, double size, LumaverilLabel::ColorRole color, const QString& key = {}) {
  auto* label = new LumaverilLabel(value, lumaverilFont(size), std::move(color));
  label->setWordWrap(true);
  if (!key.isEmpty()) label->setObjectName(key);
  return label;
}

LumaverilInsetBox* box(const QString& value, LumaverilTone tone, const QString& key) {
  LumaverilInsetBoxOptions options;
  options.tone = tone;
  auto* inset = new LumaverilInsetBox(text(value, 13, LumaverilLabel::primary(), key + QStringLiteral(".text")), options);
  inset->setObjectName(key);
  return inset;
}

// A card with an icon and a title over its content.
LumaverilGlassSurface* section(const QString& key, Icon icon, const QString& title, QWidget* content) {
  auto* column = new QWidget;
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  auto* head = new QHBoxLayout;
  head->setSpacing(8);
  head->addWidget(new IconMark(icon, 18, [](const LumaverilThemeTokens& t) { return t.accent; }));
  head->addWidget(new LumaverilLabel(title, titleFont(), LumaverilLabel::primary()));
  head->addStretch(1);
  layout->addLayout(head);
  layout->addWidget(content);
  layout->addStretch(1);
  LumaverilGlassSurfaceOptions options;
  options.tier = LumaverilSurfaceTier::cleanCard;
  options.padding = QMargins(18, 16, 18, 16);
  auto* card = new LumaverilGlassSurface(column, options);
  card->setObjectName(key);
  return card;
}

// Replaces the content of `holder` with the widgets `fill` adds to its fresh layout.
template <typename Fill>
void refill(QWidget* holder, Fill fill) {
  if (QLayout* old = holder->layout()) {
    while (QLayoutItem* item = old->takeAt(0)) {
      if (QWidget* w = item->widget()) {
        w->hide();
        w->deleteLater();
      }
      delete item;
    }
    delete old;
  }
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  fill(layout);
}

QWidget* wrapRow(std::initializer_list<QWidget*> items) {
  auto* row = new QWidget;
  auto* wrap = new LumaverilWrapLayout(row, 8);
  for (QWidget* item : items) {
    if (item != nullptr) wrap->addWidget(item);
  }
  return row;
}

bool isPrepared(Phase phase) {
  switch (phase) {
    case Phase::runtimeReady:
    case Phase::sessionActive:
    case Phase::resultReady:
    case Phase::solving:
    case Phase::applyInProgress:
    case Phase::rollbackInProgress: return true;
    default: return false;
  }
}

QString modeText(CameraConnectionMode mode) {
  switch (mode) {
    case CameraConnectionMode::autoDetect: return QStringLiteral("自动检测");
    case CameraConnectionMode::connected: return QStringLiteral("已连接相机");
    case CameraConnectionMode::disconnected: return QStringLiteral("未连接相机");
  }
  return {};
}

}  // namespace

// ---- The picture ------------------------------------------------------------------------------

// The live picture on a dark ground, 240 high: the frame through the brightness, or the
// placeholder (a spinner while a request is out, else the iris and the phase's hint), with the
// badge at the top left.
class _HandEyePreviewViewport : public QWidget {
 public:
  _HandEyePreviewViewport() {
    setObjectName(QStringLiteral("handeye.preview"));
    setFixedHeight(240);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    spinner_ = new LumaverilSpinner(26, 2.5, QColor(255, 255, 255, 220), this);
    spinner_->hide();
    lumaverilRepaintOnThemeChange(this);
  }
  void show(const QImage& image, double brightness, bool live, bool inFlight, const QString& hint) {
    image_ = image;
    brightness_ = brightness;
    live_ = live;
    hint_ = hint;
    spinner_->setVisible(image_.isNull() && inFlight);
    update();
  }
  QString badgeText() const { return live_ ? QStringLiteral("末端相机实时画面") : QStringLiteral("等待实时画面"); }
  QString placeholderText() const { return image_.isNull() && !spinner_->isVisible() ? hint_ : QString(); }
  bool showsFrame() const { return !image_.isNull(); }
  bool showsSpinner() const { return spinner_->isVisible(); }

 protected:
  void resizeEvent(QResizeEvent*) override { spinner_->move((width() - 26) / 2, (height() - 26) / 2); }
  void paintEvent(QPaintEvent*) override {
    const LumaverilThemeTokens& t = lvTokens(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), t.radiusMedium, t.radiusMedium);
    p.setClipPath(clip);
    p.fillRect(rect(), QColor(12, 14, 18));
    if (!image_.isNull()) {
      const QSizeF fitted = QSizeF(image_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
      const QRectF target(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
      p.setRenderHint(QPainter::SmoothPixmapTransform);
      p.drawImage(target, image_);
      // The colour matrix scales red, green and blue by b and leaves alpha: over the opaque
      // picture that is black laid over it at 1 - b.
      if (brightness_ < 1.0) p.fillRect(target, QColor::fromRgbF(0, 0, 0, 1.0 - brightness_));
    } else if (!spinner_->isVisible()) {
      const QRectF mark(width() / 2.0 - 18, height() / 2.0 - 34, 36, 36);
      paintIcon(p, Icon::iris, mark, QColor(255, 255, 255, 150));
      p.setPen(QColor(255, 255, 255, 190));
      p.setFont(lumaverilFont(13));
      p.drawText(QRectF(16, height() / 2.0 + 8, width() - 32, 48), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, hint_);
    }
    // The badge.
    p.setFont(lumaverilFont(12, QFont::Medium));
    const QString badge = badgeText();
    const QRectF pill(12, 12, QFontMetricsF(p.font()).horizontalAdvance(badge) + 20, 24);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 140));
    p.drawRoundedRect(pill, 12, 12);
    p.setPen(live_ ? t.success : QColor(255, 255, 255, 200));
    p.drawText(pill, Qt::AlignCenter, badge);
  }

 private:
  QImage image_;
  double brightness_ = 1.0;
  bool live_ = false;
  QString hint_;
  LumaverilSpinner* spinner_ = nullptr;
};

// ---- Texts ------------------------------------------------------------------------------------

QString HandEyeCalibrationScreen::_phaseLabel(Phase phase, const std::optional<CalibrationRuntimeStatus>& runtimeStatus) {
  switch (phase) {
    case Phase::idle: return QStringLiteral("待开始");
    case Phase::startingRuntime: return QStringLiteral("准备中");
    case Phase::runtimeUnavailable: return QStringLiteral("暂不可用");
    case Phase::runtimeReady: return QStringLiteral("可开始");
    case Phase::startingSession: return QStringLiteral("采样准备中");
    case Phase::sessionActive: return QStringLiteral("采样中");
    case Phase::solving: return QStringLiteral("计算中");
    case Phase::resultReady:
      return runtimeStatus && runtimeStatus->isReady() ? QStringLiteral("结果已生成") : QStringLiteral("可开始");
    case Phase::applyInProgress: return QStringLiteral("保存中");
    case Phase::rollbackInProgress: return QStringLiteral("恢复中");
    case Phase::error: return QStringLiteral("出现异常");
  }
  return {};
}

QColor HandEyeCalibrationScreen::_phaseColor(Phase phase, const LumaverilThemeTokens& t) {
  switch (phase) {
    case Phase::idle: return t.textMuted;
    case Phase::startingRuntime:
    case Phase::startingSession:
    case Phase::solving:
    case Phase::applyInProgress:
    case Phase::rollbackInProgress: return t.warning;
    case Phase::runtimeUnavailable:
    case Phase::error: return t.danger;
    case Phase::runtimeReady:
    case Phase::sessionActive:
    case Phase::resultReady: return t.success;
  }
  return t.textMuted;
}

QString HandEyeCalibrationScreen::_phaseHint(Phase phase) {
  switch (phase) {
    case Phase::idle: return QStringLiteral("准备完成后即可开始标定。");
    case Phase::startingRuntime: return QStringLiteral("正在准备标定环境…");
    case Phase::runtimeUnavailable: return QStringLiteral("暂无法开始标定，请确认设备连接后重试。");
    case Phase::runtimeReady: return QStringLiteral("已就绪，请选择相机与标定板。");
    case Phase::startingSession: return QStringLiteral("正在准备采样…");
    case Phase::sessionActive:
    case Phase::solving:
    case Phase::resultReady:
    case Phase::applyInProgress:
    case Phase::rollbackInProgress: return QStringLiteral("开始标定后在此显示预览与采样提示。");
    case Phase::error: return QStringLiteral("标定过程中出现异常，请刷新后重试。");
  }
  return {};
}

QString HandEyeCalibrationScreen::_formatBoardLabel(int index, const CalibrationBoardPreset& board) {
  return QStringLiteral("标定板 %1 (%2x%3)").arg(index + 1).arg(board.squaresX).arg(board.squaresY);
}

QString HandEyeCalibrationScreen::_formatProfileLabel(int index, const CalibrationProfile& profile) {
  const QString source = profile.source.value_or(QString()).trimmed();
  if (!source.isEmpty()) return source;
  return index == 0 ? QStringLiteral("推荐参数") : QStringLiteral("参数方案 %1").arg(index + 1);
}

QString HandEyeCalibrationScreen::_formatMatrix(const std::vector<std::vector<double>>& matrix) {
  QStringList rows;
  for (const std::vector<double>& row : matrix) {
    QStringList values;
    for (double value : row) values << fixed(value, 6).rightJustified(12, QLatin1Char(' '));
    rows << values.join(QLatin1Char(' '));
  }
  return rows.join(QLatin1Char('\n'));
}

std::array<double, 20> HandEyeCalibrationScreen::_brightnessColorMatrix(double b) {
  return {b, 0, 0, 0, 0, 0, b, 0, 0, 0, 0, 0, b, 0, 0, 0, 0, 0, 1, 0};
}

// ---- Opening ----------------------------------------------------------------------------------

HandEyeCalibrationScreen::HandEyeCalibrationScreen(QWidget* parent)
    : HandEyeCalibrationScreen(platform::rootContainer(), parent) {}

HandEyeCalibrationScreen::HandEyeCalibrationScreen(platform::ProviderContainer& container, QWidget* parent)
    : ShellPage(parent), container_(container), cameraMode_(CameraConnectionMode::autoDetect) {
  setObjectName(QStringLiteral("screen.hand-eye"));
  setAutoFillBackground(false);
  outer_ = new QVBoxLayout(this);
  outer_->setContentsMargins(0, 0, 0, 0);
  outer_->setSpacing(0);
  open();
}

void HandEyeCalibrationScreen::open() {
  // 1.
  previewService_ = container_.read(handEyeCalibrationPreviewServiceProvider);
  // 2.
  const std::optional<TextMap> selected = container_.read(selectedRobotProvider);
  std::optional<QString> ip, serial;
  std::optional<int> port;
  if (selected) {
    armId_ = textMapValue(*selected, QStringLiteral("arm_id"));
    ip = textMapValue(*selected, QStringLiteral("ip"));
    serial = textMapValue(*selected, QStringLiteral("serial"));
    port = parsePort(textMapValue(*selected, QStringLiteral("ws_port")));
    // 3.
    const std::optional<QString> mode = textMapValue(*selected, QStringLiteral("camera_connection_mode"));
    if (mode == QStringLiteral("connected")) cameraMode_ = CameraConnectionMode::connected;
    if (mode == QStringLiteral("disconnected")) cameraMode_ = CameraConnectionMode::disconnected;
  }
  providers_ = new platform::ProviderListener(this);
  // 4.
  if (ip && serial && port) {
    target_ = CalibrationTarget::forVisit(*ip, *serial, *port);
    // The page's listener keeps the visit's controller for the page's life.
    providers_->listen(container_, handEyeCalibrationControllerProvider(*target_), [this](const HandEyeCalibrationViewState&) {
      if (body() == Body::full) refreshFull();
    });
    controller_ = container_.notifier(handEyeCalibrationControllerProvider(*target_));
    if (cameraMode_ != CameraConnectionMode::disconnected) startPreviewLoop();
    initializeScheduled_ = true;
  }
  // The display name follows renames.
  providers_->listen(container_, robotAliasesProvider, [this](const RobotNameMap&) { rebuild(); });
  providers_->listen(container_, acknowledgedRobotNamesProvider, [this](const RobotNameMap&) { rebuild(); });
  // 5.
  robotSubscription_ = new platform::ProviderListener(this);
  robotSubscription_->listen(container_, selectedRobotProvider,
                             [this](const std::optional<TextMap>& next) { onSelectedRobotChanged(next); });
  rebuild();
}

HandEyeCalibrationScreen::~HandEyeCalibrationScreen() {
  delete robotSubscription_;
  robotSubscription_ = nullptr;
  previewTimer_.stop();
  if (controller_ && !exitShutdownDone_) platform::detach(controller_->shutdown(), QStringLiteral("hand-eye page"));
}

void HandEyeCalibrationScreen::showEvent(QShowEvent* event) {
  ShellPage::showEvent(event);
  watchRoute();
  if (!initializeScheduled_) return;
  initializeScheduled_ = false;
  // After the first frame, while the page still exists.
  QPointer<HandEyeCalibrationScreen> self(this);
  QTimer::singleShot(0, this, [self] {
    if (self && self->controller_) platform::detach(self->controller_->initialize(), QStringLiteral("hand-eye initialize"));
  });
}

void HandEyeCalibrationScreen::watchRoute() {
  PageNavigator* navigator = PageNavigator::of(this);
  if (navigator == nullptr || navigator == watchedNavigator_ || !navigator->isActive(this)) return;
  watchedNavigator_ = navigator;
  wasRoute_ = true;
  // Every pop is let go; once the route has gone, the visit ends unless the exit ended it.
  QPointer<HandEyeCalibrationScreen> self(this);
  connect(navigator, &PageNavigator::routesChanged, this, [self] {
    if (!self || !self->watchedNavigator_ || !self->wasRoute_ || self->watchedNavigator_->isActive(self)) return;
    self->wasRoute_ = false;
    self->previewTimer_.stop();
    if (self->controller_ && !self->exitShutdownDone_) {
      platform::detach(self->controller_->shutdown(), QStringLiteral("hand-eye page popped"));
    }
  });
}

bool HandEyeCalibrationScreen::_matchesTarget(const std::optional<TextMap>& selected) const {
  if (!target_ || !selected) return false;
  if (textMapValue(*selected, QStringLiteral("serial")) != target_->serial) return false;
  if (textMapValue(*selected, QStringLiteral("ip")) != target_->ip) return false;
  if (parsePort(textMapValue(*selected, QStringLiteral("ws_port")).value_or(QString())) != target_->wsPort) return false;
  if (!armId_) return true;
  return textMapValue(*selected, QStringLiteral("arm_id")) == armId_;
}

// 2. The selected arm changed.
void HandEyeCalibrationScreen::onSelectedRobotChanged(const std::optional<TextMap>& selected) {
  if (_matchesTarget(selected)) return;
  if (!target_) return;
  previewTimer_.stop();
  if (controller_) controller_->handlePrimaryConnectionLost();
  PageNavigator* navigator = PageNavigator::of(this);
  if (navigator != nullptr && navigator->canPop(this)) {
    if (navigator->isCurrent(this)) {
      navigator->pop();
    } else {
      navigator->removeRoute(this);
    }
    return;
  }
  target_.reset();
  rebuild();
}

// ---- The picture loop -------------------------------------------------------------------------

void HandEyeCalibrationScreen::startPreviewLoop() {
  previewTimer_.stop();
  tickPreviewFrame();
  QPointer<HandEyeCalibrationScreen> self(this);
  previewTimer_.startPeriodic(kHandEyePreviewFrameInterval.get(), [self] {
    if (self) self->tickPreviewFrame();
  });
}

void HandEyeCalibrationScreen::tickPreviewFrame() {
  if (!target_ || cameraMode_ == CameraConnectionMode::disconnected || previewRequestInFlight_ || exiting_ ||
      exitShutdownDone_) {
    return;
  }
  previewRequestInFlight_ = true;
  const QPointer<HandEyeCalibrationScreen> self(this);
  const std::shared_ptr<HandEyeCalibrationService> service = previewService_;
  const QString ip = target_->ip;
  platform::ProviderContainer* container = &container_;
  platform::detach(
      [](QPointer<HandEyeCalibrationScreen> self, std::shared_ptr<HandEyeCalibrationService> service, QString ip,
         platform::ProviderContainer* container) -> QCoro::Task<void> {
        std::optional<QByteArray> frame;
        bool failed = false;
        try {
          frame = co_await service->fetchPreviewFrameBytes(ip);
        } catch (...) {
          failed = true;
        }
        if (!self) co_return;
        self->previewRequestInFlight_ = false;
        // A reply for an arm that is no longer selected is dropped.
        if (!self->_matchesTarget(container->read(selectedRobotProvider))) co_return;
        if (failed) {
          // The last picture stays; without one the placeholder shows the current phase.
          if (!self->latestFrame_) self->refreshPicture();
          co_return;
        }
        if (!frame) {
          self->refreshPicture();
          co_return;
        }
        self->latestFrame_ = *frame;
        self->latestImage_ = QImage::fromData(*frame, "JPEG");
        self->hasLiveFrame_ = true;
        self->refreshPicture();
      }(self, service, ip, container),
      QStringLiteral("hand-eye preview frame"));
  refreshPicture();
}

// Only the picture: the frame, the placeholder and the badge.
void HandEyeCalibrationScreen::refreshPicture() {
  if (viewport_ == nullptr || !controller_) return;
  viewport_->show(latestImage_, previewBrightness_, hasLiveFrame_, previewRequestInFlight_,
                  _phaseHint(controller_->state().phase));
}

// ---- Exit -------------------------------------------------------------------------------------

QCoro::Task<void> HandEyeCalibrationScreen::_handleExitCalibration() {
  // 1.
  if (!controller_ || exiting_) co_return;
  const QPointer<HandEyeCalibrationScreen> self(this);
  const std::shared_ptr<HandEyeCalibrationController> controller = controller_;
  platform::ProviderContainer* container = &container_;
  // 2.
  const std::optional<bool> answer = co_await showLumaverilDialog<bool>(this, [](LumaverilDialogRoute& route) -> QWidget* {
    LumaverilDialogFrameOptions frame;
    frame.title = QStringLiteral("退出手眼标定");
    frame.tone = LumaverilTone::neutral;
    frame.maxWidth = 400;
    frame.body = lumaverilDialogMessage(QStringLiteral("退出将结束当前标定会话，确定退出？"));
    frame.key = QStringLiteral("handeye.exit-dialog");
    LumaverilDialogButton::KeyOptions cancel;
    cancel.key = QStringLiteral("handeye.exit-dialog.cancel");
    LumaverilDialogButton::PrimaryOptions confirm;
    confirm.key = QStringLiteral("handeye.exit-dialog.confirm");
    frame.actions = {LumaverilDialogButton::ghost(QStringLiteral("取消"), [&route] { route.close(false); }, cancel),
                     LumaverilDialogButton::primary(QStringLiteral("退出标定"), [&route] { route.close(true); }, confirm)};
    return new LumaverilDialogFrame(frame);
  });
  // 3.
  if (answer != true || !self) co_return;
  exiting_ = true;
  previewTimer_.stop();
  refreshFull();
  std::exception_ptr failure;
  try {
    // 4.
    co_await controller->shutdown();
    if (self) self->exitShutdownDone_ = true;
    // 5.
    if (self && self->_matchesTarget(container->read(selectedRobotProvider))) {
      co_await container->notifier(cameraPreviewControllerProvider)->recoverAfterCalibrationExit();
      if (self) {
        self->exitShutdownDone_ = true;
        // 6. (The arm-change listener has handled a page whose arm changed.)
        if (PageNavigator* navigator = PageNavigator::of(self); navigator != nullptr && navigator->canPop(self)) {
          if (navigator->isCurrent(self)) {
            navigator->pop();
          } else {
            navigator->removeRoute(self);
          }
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // 7.
  if (failure && self) {
    showLumaverilToast(self, QStringLiteral("退出标定失败：") + HandEyeCalibrationController::_humanizeError(failure),
                       LumaverilTone::danger);
  }
  // 8.
  if (self) {
    self->exiting_ = false;
    self->refreshFull();
  }
}

// ---- Building ---------------------------------------------------------------------------------

HandEyeCalibrationScreen::Body HandEyeCalibrationScreen::body() const {
  if (!target_) return Body::disconnected;
  if (cameraMode_ == CameraConnectionMode::disconnected) return Body::cameraDisabled;
  return Body::full;
}

QString HandEyeCalibrationScreen::displayName() const {
  if (!target_) return {};
  const std::optional<TextMap> selected = container_.read(selectedRobotProvider);
  const std::optional<QString> remote =
      selected ? textMapValue(*selected, QStringLiteral("remote_display_name")) : std::optional<QString>();
  return resolveRobotDisplayName(container_.read(acknowledgedRobotNamesProvider), container_.read(robotAliasesProvider),
                                 remote, target_->serial);
}

void HandEyeCalibrationScreen::setPreviewBrightness(double brightness) {
  previewBrightness_ = std::clamp(brightness, 0.55, 1.0);
  refreshFull();
}

void HandEyeCalibrationScreen::rebuild() {
  if (shownBody_ != body()) {
    rebuildBody();
    return;
  }
  refreshFull();
}

void HandEyeCalibrationScreen::rebuildBody() {
  shownBody_ = body();
  if (bodyWidget_ != nullptr) {
    bodyWidget_->hide();
    bodyWidget_->deleteLater();
  }
  backButton_ = exitButton_ = nullptr;
  scroll_ = nullptr;
  workspaceRow_ = resultRow_ = nullptr;
  runtimeDynamic_ = workflowDynamic_ = metricsDynamic_ = samplesDynamic_ = resultDynamic_ = nullptr;
  viewport_ = nullptr;
  brightnessSlider_ = nullptr;
  brightnessValue_ = nullptr;
  brightnessReset_ = startButton_ = restartButton_ = solveButton_ = applyButton_ = rollbackButton_ = nullptr;
  cameraBox_ = profileBox_ = boardBox_ = nullptr;

  bodyWidget_ = new QWidget;
  auto* column = new QVBoxLayout(bodyWidget_);
  column->setContentsMargins(20, 14, 20, 0);
  column->setSpacing(12);
  const Body shown = *shownBody_;
  column->addWidget(buildHeader(shown == Body::full));
  switch (shown) {
    case Body::disconnected: column->addWidget(buildDisconnected(), 1); break;
    case Body::cameraDisabled: column->addWidget(buildCameraDisabled(), 1); break;
    case Body::full: column->addWidget(buildFull(), 1); break;
  }
  outer_->addWidget(bodyWidget_);
  if (shown == Body::full) {
    refreshFull();
    relayout();
  }
}

QWidget* HandEyeCalibrationScreen::buildHeader(bool showExit) {
  auto* header = new QWidget;
  header->setObjectName(QStringLiteral("handeye.header"));
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  QPointer<HandEyeCalibrationScreen> self(this);
  std::function<void()> back;
  if (showExit) {
    back = [self] {
      if (self) platform::detach(self->_handleExitCalibration(), QStringLiteral("hand-eye exit"));
    };
  } else {
    back = [self] {
      if (self && PageNavigator::canPopRoute(self)) PageNavigator::maybePopRoute(self);
    };
  }
  LumaverilDialogButton::IconOptions backOptions;
  backOptions.key = QStringLiteral("handeye.back");
  backOptions.icon = iconPainter(Icon::back);
  backOptions.compact = true;
  backButton_ = LumaverilDialogButton::accentText(QString(), back, backOptions);
  backButton_->setToolTip(QStringLiteral("返回"));
  row->addWidget(backButton_);
  auto* title = new LumaverilLabel(QStringLiteral("手眼标定"), lumaverilFont(20, lumaverilEmphasisWeight()), LumaverilLabel::primary());
  title->setObjectName(QStringLiteral("handeye.title"));
  row->addWidget(title);
  row->addStretch(1);
  if (showExit) {
    LumaverilDialogButton::IconOptions exitOptions;
    exitOptions.key = QStringLiteral("handeye.exit");
    exitOptions.icon = [self](QPainter& p, const QRectF& box, const QColor& color) {
      const QColor danger = self ? lvTokens(self).danger : color;
      if (self && self->exiting_) {
        paintBusy(p, box, color);
      } else {
        paintIcon(p, Icon::clear, box, color.alpha() < 255 ? color : danger);
      }
    };
    exitButton_ = LumaverilDialogButton::accentText(QStringLiteral("退出标定"), back, exitOptions);
    row->addWidget(exitButton_);
  }
  return header;
}

QWidget* HandEyeCalibrationScreen::buildDisconnected() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("handeye.disconnected"));
  auto* column = new QVBoxLayout(page);
  column->addStretch(1);
  auto* mark = new IconMark(Icon::cameraOff, 44, LumaverilLabel::muted());
  column->addWidget(mark, 0, Qt::AlignHCenter);
  auto* label = new LumaverilLabel(kNoArm, lumaverilFont(15), LumaverilLabel::secondary());
  label->setObjectName(QStringLiteral("handeye.disconnected.text"));
  label->setAlignment(Qt::AlignHCenter);
  column->addWidget(label, 0, Qt::AlignHCenter);
  column->addStretch(2);
  return page;
}

QWidget* HandEyeCalibrationScreen::buildCameraDisabled() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("handeye.camera-disabled"));
  auto* outer = new QVBoxLayout(page);
  outer->addStretch(1);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  column->addWidget(new LumaverilLabel(QStringLiteral("当前设备未连接相机"), titleFont(), LumaverilLabel::primary()));
  column->addWidget(text(QStringLiteral("当前设备：") + target_->serial, 13, LumaverilLabel::secondary(),
                         QStringLiteral("handeye.camera-disabled.device")));
  column->addWidget(text(QStringLiteral("设备配置：末端相机已设为未连接"), 13, LumaverilLabel::secondary(),
                         QStringLiteral("handeye.camera-disabled.config")));
  column->addWidget(box(QStringLiteral("请在连接页「设备配置」中将末端相机设为「自动检测」或「已连接」。"), LumaverilTone::neutral,
                        QStringLiteral("handeye.camera-disabled.hint")));
  LumaverilGlassSurfaceOptions options;
  options.tier = LumaverilSurfaceTier::cleanCard;
  options.padding = QMargins(22, 20, 22, 20);
  auto* card = new LumaverilGlassSurface(content, options);
  card->setFixedWidth(520);
  outer->addWidget(card, 0, Qt::AlignHCenter);
  outer->addStretch(2);
  return page;
}

QWidget* HandEyeCalibrationScreen::buildFull() {
  QPointer<HandEyeCalibrationScreen> self(this);
  const std::weak_ptr<HandEyeCalibrationController> weak = controller_;
  const auto call = [weak](auto step) {
    return [weak, step] {
      if (const auto controller = weak.lock()) platform::detach(step(*controller), QStringLiteral("hand-eye step"));
    };
  };

  scroll_ = new QScrollArea;
  scroll_->setObjectName(QStringLiteral("handeye.list"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  auto* content = new QWidget;
  auto* list = new QVBoxLayout(content);
  list->setContentsMargins(0, 0, 0, 20);
  list->setSpacing(14);
  scroll_->setWidget(content);

  // 1. Runtime section.
  auto* runtime = new QWidget;
  auto* runtimeColumn = new QVBoxLayout(runtime);
  runtimeColumn->setContentsMargins(0, 0, 0, 0);
  runtimeColumn->setSpacing(10);
  runtimeDynamic_ = new QWidget;
  runtimeColumn->addWidget(runtimeDynamic_);
  auto* refreshRow = new QHBoxLayout;
  refreshRow->setSpacing(10);
  LumaverilDialogButton::IconOptions refreshOptions;
  refreshOptions.key = QStringLiteral("handeye.refresh");
  refreshOptions.icon = iconPainter(Icon::refresh);
  refreshRow->addWidget(LumaverilDialogButton::outlined(QStringLiteral("重新检查"), call([](HandEyeCalibrationController& c) {
                                                          return c.refresh();
                                                        }),
                                                        refreshOptions));
  refreshRow->addWidget(text(QStringLiteral("停止当前标定并返回"), 12, LumaverilLabel::muted()));
  refreshRow->addStretch(1);
  runtimeColumn->addLayout(refreshRow);
  list->addWidget(section(QStringLiteral("handeye.runtime"), Icon::gauge, QStringLiteral("标定状态"), runtime));

  // 2. Preview workspace and workflow.
  auto* preview = new QWidget;
  auto* previewColumn = new QVBoxLayout(preview);
  previewColumn->setContentsMargins(0, 0, 0, 0);
  previewColumn->setSpacing(10);
  viewport_ = new _HandEyePreviewViewport;
  previewColumn->addWidget(viewport_);
  auto* brightnessRow = new QHBoxLayout;
  brightnessRow->setSpacing(10);
  brightnessRow->addWidget(new LumaverilLabel(QStringLiteral("显示亮度"), lumaverilFont(13), LumaverilLabel::secondary()));
  brightnessSlider_ = new LumaverilSlider;
  brightnessSlider_->setObjectName(QStringLiteral("handeye.brightness"));
  brightnessSlider_->setOrientation(Qt::Horizontal);
  brightnessSlider_->setRange(0, 9);  // 0.55 .. 1.0 in steps of 0.05
  brightnessSlider_->setPageStep(1);
  connect(brightnessSlider_, &QSlider::valueChanged, this, [self](int step) {
    if (self) self->setPreviewBrightness(0.55 + 0.05 * step);
  });
  brightnessRow->addWidget(brightnessSlider_, 1);
  brightnessValue_ = new LumaverilLabel(QString(), lumaverilMonoStyle(QColor(), 13).font, LumaverilLabel::primary());
  brightnessValue_->setObjectName(QStringLiteral("handeye.brightness.value"));
  brightnessRow->addWidget(brightnessValue_);
  LumaverilDialogButton::IconOptions resetOptions;
  resetOptions.key = QStringLiteral("handeye.brightness.reset");
  resetOptions.compact = true;
  brightnessReset_ = LumaverilDialogButton::accentText(QStringLiteral("恢复默认亮度"), nullptr, resetOptions);
  brightnessRow->addWidget(brightnessReset_);
  previewColumn->addLayout(brightnessRow);
  previewColumn->addWidget(text(QStringLiteral("仅调节界面预览亮度，不影响相机曝光与标定结果。"), 12, LumaverilLabel::muted()));
  metricsDynamic_ = new QWidget;
  previewColumn->addWidget(metricsDynamic_);
  auto* previewCard = section(QStringLiteral("handeye.preview-section"), Icon::iris, QStringLiteral("末端画面"), preview);

  auto* workflow = new QWidget;
  auto* workflowColumn = new QVBoxLayout(workflow);
  workflowColumn->setContentsMargins(0, 0, 0, 0);
  workflowColumn->setSpacing(10);
  workflowDynamic_ = new QWidget;
  workflowColumn->addWidget(workflowDynamic_);
  const auto dropDown = [&](const QString& key, const QString& label, LumaverilComboBox*& field,
                            std::function<void(HandEyeCalibrationController&, const QString&)> choose) {
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    auto* name = new LumaverilLabel(label, lumaverilFont(13), LumaverilLabel::secondary());
    name->setMinimumWidth(64);
    row->addWidget(name);
    field = new LumaverilComboBox;
    field->setObjectName(key);
    LumaverilComboBox* box = field;
    connect(field, QOverload<int>::of(&QComboBox::activated), this, [weak, box, choose](int index) {
      const auto controller = weak.lock();
      if (!controller || index < 0) return;
      choose(*controller, box->itemData(index).toString());
    });
    row->addWidget(field, 1);
    workflowColumn->addLayout(row);
  };
  dropDown(QStringLiteral("handeye.camera"), QStringLiteral("相机"), cameraBox_,
           [](HandEyeCalibrationController& c, const QString& id) { c.selectCamera(id); });
  dropDown(QStringLiteral("handeye.profile"), QStringLiteral("相机参数"), profileBox_,
           [](HandEyeCalibrationController& c, const QString& id) { c.selectProfile(id); });
  dropDown(QStringLiteral("handeye.board"), QStringLiteral("标定板"), boardBox_,
           [](HandEyeCalibrationController& c, const QString& id) { c.selectBoard(id); });
  auto* workflowButtons = new QHBoxLayout;
  workflowButtons->setSpacing(10);
  LumaverilDialogButton::PrimaryOptions startOptions;
  startOptions.key = QStringLiteral("handeye.start");
  startOptions.icon = busyOr(Icon::play, [weak] {
    const auto c = weak.lock();
    return c && c->state().phase == Phase::startingSession;
  });
  startButton_ = LumaverilDialogButton::primary(QStringLiteral("开始标定"), nullptr, startOptions);
  LumaverilDialogButton::IconOptions restartOptions;
  restartOptions.key = QStringLiteral("handeye.restart");
  restartOptions.icon = iconPainter(Icon::refresh);
  restartButton_ = LumaverilDialogButton::outlined(
      QStringLiteral("重新标定"), call([](HandEyeCalibrationController& c) { return c.restartCalibration(); }), restartOptions);
  workflowButtons->addWidget(startButton_);
  workflowButtons->addWidget(restartButton_);
  workflowButtons->addStretch(1);
  workflowColumn->addLayout(workflowButtons);
  auto* workflowCard = section(QStringLiteral("handeye.workflow"), Icon::flow, QStringLiteral("标定流程"), workflow);

  auto* workspace = new QWidget;
  workspaceRow_ = new QBoxLayout(QBoxLayout::TopToBottom, workspace);
  workspaceRow_->setContentsMargins(0, 0, 0, 0);
  workspaceRow_->setSpacing(14);
  workspaceRow_->addWidget(previewCard, 11);
  workspaceRow_->addWidget(workflowCard, 9);
  list->addWidget(workspace);

  // 3. Sampling and result.
  auto* sampling = new QWidget;
  resultRow_ = new QBoxLayout(QBoxLayout::TopToBottom, sampling);
  resultRow_->setContentsMargins(0, 0, 0, 0);
  resultRow_->setSpacing(16);
  auto* samplePane = new QWidget;
  auto* sampleColumn = new QVBoxLayout(samplePane);
  sampleColumn->setContentsMargins(0, 0, 0, 0);
  sampleColumn->setSpacing(10);
  sampleColumn->addWidget(new LumaverilLabel(QStringLiteral("采样记录"), lumaverilFont(14, lumaverilEmphasisWeight()),
                                             LumaverilLabel::primary()));
  samplesDynamic_ = new QWidget;
  sampleColumn->addWidget(samplesDynamic_);
  auto* resultButtons = new QWidget;
  auto* resultWrap = new LumaverilWrapLayout(resultButtons, 8);
  LumaverilDialogButton::PrimaryOptions solveOptions;
  solveOptions.key = QStringLiteral("handeye.solve");
  solveOptions.icon = busyOr(Icon::calculator, [weak] {
    const auto c = weak.lock();
    return c && c->state().phase == Phase::solving;
  });
  solveButton_ = LumaverilDialogButton::primary(QStringLiteral("计算结果"), nullptr, solveOptions);
  LumaverilDialogButton::IconOptions applyOptions;
  applyOptions.key = QStringLiteral("handeye.apply");
  applyOptions.icon = busyOr(Icon::verified, [weak] {
    const auto c = weak.lock();
    return c && c->state().phase == Phase::applyInProgress;
  });
  applyButton_ = LumaverilDialogButton::outlined(QStringLiteral("应用结果"), nullptr, applyOptions);
  LumaverilDialogButton::IconOptions rollbackOptions;
  rollbackOptions.key = QStringLiteral("handeye.rollback");
  rollbackOptions.icon = busyOr(Icon::history, [weak] {
    const auto c = weak.lock();
    return c && c->state().phase == Phase::rollbackInProgress;
  });
  rollbackButton_ = LumaverilDialogButton::outlined(QStringLiteral("恢复上一次"), nullptr, rollbackOptions);
  resultWrap->addWidget(solveButton_);
  resultWrap->addWidget(applyButton_);
  resultWrap->addWidget(rollbackButton_);
  sampleColumn->addWidget(resultButtons);
  sampleColumn->addStretch(1);
  auto* resultPane = new QWidget;
  auto* resultColumn = new QVBoxLayout(resultPane);
  resultColumn->setContentsMargins(0, 0, 0, 0);
  resultColumn->setSpacing(10);
  resultColumn->addWidget(new LumaverilLabel(QStringLiteral("标定结果"), lumaverilFont(14, lumaverilEmphasisWeight()),
                                             LumaverilLabel::primary()));
  resultDynamic_ = new QWidget;
  resultColumn->addWidget(resultDynamic_);
  resultColumn->addStretch(1);
  resultRow_->addWidget(samplePane, 1);
  resultRow_->addWidget(resultPane, 1);
  list->addWidget(section(QStringLiteral("handeye.results"), Icon::list, QStringLiteral("采样与结果"), sampling));
  list->addStretch(1);
  return scroll_;
}

bool HandEyeCalibrationScreen::workspaceSideBySide() const {
  return workspaceRow_ != nullptr && workspaceRow_->direction() == QBoxLayout::LeftToRight;
}
bool HandEyeCalibrationScreen::resultSideBySide() const {
  return resultRow_ != nullptr && resultRow_->direction() == QBoxLayout::LeftToRight;
}

void HandEyeCalibrationScreen::relayout() {
  if (scroll_ == nullptr) return;
  const int width = scroll_->viewport()->width();
  workspaceRow_->setDirection(width >= kWorkspaceSideBySideWidth ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  resultRow_->setDirection(width >= kResultSideBySideWidth ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
}

void HandEyeCalibrationScreen::resizeEvent(QResizeEvent* event) {
  ShellPage::resizeEvent(event);
  relayout();
}

void HandEyeCalibrationScreen::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const LumaverilThemeTokens& t = lvTokens(this);
  p.fillRect(rect(), t.canvas);
  p.fillRect(rect(), LumaverilStudioBackdrop::gradient(QSizeF(size()), t));
}

// Brings the full body's texts, chips and controls up to date with the view state.
void HandEyeCalibrationScreen::refreshFull() {
  if (shownBody_ != Body::full || body() != Body::full || !controller_ || runtimeDynamic_ == nullptr) return;
  const HandEyeCalibrationViewState s = controller_->state();
  const std::weak_ptr<HandEyeCalibrationController> weak = controller_;
  const auto call = [weak](auto step) -> std::function<void()> {
    return [weak, step] {
      if (const auto controller = weak.lock()) platform::detach(step(*controller), QStringLiteral("hand-eye step"));
    };
  };
  const std::int64_t accepted = s.session ? s.session->acceptedSamples : 0;
  const std::int64_t rejected = s.session ? s.session->rejectedSamples : 0;
  const QString name = displayName();
  const QString phaseLabel = _phaseLabel(s.phase, s.runtimeStatus);
  const Phase phase = s.phase;
  const bool prepared = isPrepared(phase);

  // Header.
  if (exitButton_ != nullptr) {
    QPointer<HandEyeCalibrationScreen> self(this);
    const std::function<void()> exit = [self] {
      if (self) platform::detach(self->_handleExitCalibration(), QStringLiteral("hand-eye exit"));
    };
    exitButton_->setOnPressed(exiting_ ? std::function<void()>() : exit);
    backButton_->setOnPressed(exiting_ ? std::function<void()>() : exit);
    exitButton_->update();
  }

  // Runtime section.
  refill(runtimeDynamic_, [&](QVBoxLayout* layout) {
    layout->addWidget(wrapRow({
        new StatusChip(QStringLiteral("handeye.phase"), phaseLabel, [phase](const LumaverilThemeTokens& t) { return _phaseColor(phase, t); }),
        text(QStringLiteral("设备：") + name, 13, LumaverilLabel::secondary(), QStringLiteral("handeye.device")),
        s.session ? new StatusChip(QStringLiteral("handeye.session"), QStringLiteral("已采样 %1").arg(accepted + rejected),
                                   [](const LumaverilThemeTokens& t) { return t.info; })
                  : new StatusChip(QStringLiteral("handeye.session"), QStringLiteral("会话未开始"),
                                   [](const LumaverilThemeTokens& t) { return t.textMuted; }),
        s.result ? new StatusChip(QStringLiteral("handeye.result-chip"), QStringLiteral("结果已生成"),
                                  [](const LumaverilThemeTokens& t) { return t.success; })
                 : new StatusChip(QStringLiteral("handeye.result-chip"), QStringLiteral("结果未生成"),
                                  [](const LumaverilThemeTokens& t) { return t.textMuted; }),
    }));
    layout->addWidget(wrapRow({
        new MetricChip(QStringLiteral("handeye.metric.device"), QStringLiteral("当前设备"), name, false),
        name != target_->serial ? new MetricChip(QStringLiteral("handeye.metric.serial"), QStringLiteral("序列号"), target_->serial, true)
                                : nullptr,
        new MetricChip(QStringLiteral("handeye.metric.phase"), QStringLiteral("当前状态"), phaseLabel, false),
        new MetricChip(QStringLiteral("handeye.metric.accepted"), QStringLiteral("已采纳"), QString::number(accepted), true),
        new MetricChip(QStringLiteral("handeye.metric.rejected"), QStringLiteral("已拒绝"), QString::number(rejected), true),
    }));
    if (s.feedbackMessage) layout->addWidget(box(*s.feedbackMessage, LumaverilTone::neutral, QStringLiteral("handeye.feedback")));
    if (s.errorMessage) layout->addWidget(box(*s.errorMessage, LumaverilTone::danger, QStringLiteral("handeye.error")));
  });

  // Picture.
  refreshPicture();
  const int step = static_cast<int>(std::lround((previewBrightness_ - 0.55) / 0.05));
  if (brightnessSlider_->value() != step) {
    const QSignalBlocker quiet(brightnessSlider_);
    brightnessSlider_->setValue(step);
  }
  const QString percent = QString::number(std::lround(previewBrightness_ * 100)) + QStringLiteral("%");
  brightnessValue_->setText(percent);
  brightnessSlider_->setToolTip(percent);
  QPointer<HandEyeCalibrationScreen> self(this);
  brightnessReset_->setOnPressed(std::abs(previewBrightness_ - 1.0) >= 0.001 ? std::function<void()>([self] {
    if (self) self->setPreviewBrightness(1.0);
  })
                                                                              : std::function<void()>());
  refill(metricsDynamic_, [&](QVBoxLayout* layout) {
    const std::optional<CalibrationPreviewMetrics>& m = s.metrics;
    const QString hint = m && m->message ? *m->message : _phaseHint(phase);
    layout->addWidget(new LumaverilLabel(QStringLiteral("画面提示"), lumaverilFont(13), LumaverilLabel::secondary()));
    layout->addWidget(box(hint, LumaverilTone::neutral, QStringLiteral("handeye.preview-hint")));
    const auto number = [](const std::optional<std::int64_t>& v) { return v ? QString::number(*v) : QStringLiteral("--"); };
    layout->addWidget(wrapRow({
        new MetricChip(QStringLiteral("handeye.metric.sharpness"), QStringLiteral("清晰度"), optionalFixed(m ? m->sharpness : std::nullopt, 1), true),
        new MetricChip(QStringLiteral("handeye.metric.exposure"), QStringLiteral("画面亮度"), optionalFixed(m ? m->exposureScore : std::nullopt, 1), true),
        new MetricChip(QStringLiteral("handeye.metric.corners"), QStringLiteral("识别点"), number(m ? m->detectedCorners : std::nullopt), true),
        new MetricChip(QStringLiteral("handeye.metric.pose"), QStringLiteral("姿态同步"),
                       m && m->poseFreshnessMs ? QString::number(*m->poseFreshnessMs) + QStringLiteral(" ms") : QStringLiteral("--"), true),
        new MetricChip(QStringLiteral("handeye.metric.board"), QStringLiteral("标定板"),
                       m && m->boardDetected == true ? QStringLiteral("已识别") : QStringLiteral("未识别"), false),
        new MetricChip(QStringLiteral("handeye.metric.mode"), QStringLiteral("相机模式"), modeText(cameraMode_), false),
    }));
  });

  // Workflow.
  const std::vector<CalibrationProfile> visible = s.visibleProfiles();
  refill(workflowDynamic_, [&](QVBoxLayout* layout) {
    layout->addWidget(box(prepared ? QStringLiteral("1. 选择相机、参数与标定板\n2. 点击「开始标定」\n3. 按画面提示采样并计算")
                                   : QStringLiteral("正在准备标定环境，完成后即可开始采样。"),
                          LumaverilTone::neutral, QStringLiteral("handeye.steps")));
    layout->addWidget(wrapRow({
        new MetricChip(QStringLiteral("handeye.workflow.session"), QStringLiteral("会话"),
                       s.session ? QStringLiteral("进行中") : QStringLiteral("未开始"), false),
        new MetricChip(QStringLiteral("handeye.workflow.accepted"), QStringLiteral("已采纳"), QString::number(accepted), true),
        new MetricChip(QStringLiteral("handeye.workflow.rejected"), QStringLiteral("已拒绝"), QString::number(rejected), true),
        new MetricChip(QStringLiteral("handeye.workflow.result"), QStringLiteral("结果"),
                       s.result ? QStringLiteral("已生成") : QStringLiteral("未生成"), false),
    }));
    if (prepared) {
      std::optional<QString> missing;
      if (s.cameras.empty()) {
        missing = QStringLiteral("当前没有可用相机，请检查后重试。");
      } else if (visible.empty()) {
        missing = QStringLiteral("当前没有可用的相机参数，请稍后重试。");
      } else if (s.boards.empty()) {
        missing = QStringLiteral("当前没有可用的标定板设置，请稍后重试。");
      }
      if (missing) layout->addWidget(box(*missing, LumaverilTone::warning, QStringLiteral("handeye.config-hint")));
    }
  });
  const auto fillBox = [&](LumaverilComboBox* field, const std::vector<std::pair<QString, QString>>& items,
                           const std::optional<QString>& selected) {
    // Unchanged items stay as they are (an open list is not disturbed).
    bool same = field->count() == static_cast<int>(items.size());
    for (int i = 0; same && i < field->count(); ++i) {
      same = field->itemText(i) == items[static_cast<std::size_t>(i)].first &&
             field->itemData(i).toString() == items[static_cast<std::size_t>(i)].second;
    }
    const QSignalBlocker quiet(field);
    field->setEnabled(prepared && !items.empty());
    if (same) {
      const int current = selected ? field->findData(*selected) : -1;
      if (field->currentIndex() != current) field->setCurrentIndex(current);
      return;
    }
    field->clear();
    int current = -1;
    for (const auto& [label, id] : items) {
      if (selected && id == *selected) current = field->count();
      field->addItem(label, id);
    }
    field->setCurrentIndex(current);
    field->setEnabled(prepared && !items.empty());
  };
  std::vector<std::pair<QString, QString>> cameraItems, profileItems, boardItems;
  for (const CalibrationCameraInfo& camera : s.cameras) cameraItems.emplace_back(camera.displayName, camera.cameraId);
  for (std::size_t i = 0; i < visible.size(); ++i) profileItems.emplace_back(_formatProfileLabel(static_cast<int>(i), visible[i]), visible[i].profileId);
  for (std::size_t i = 0; i < s.boards.size(); ++i) boardItems.emplace_back(_formatBoardLabel(static_cast<int>(i), s.boards[i]), s.boards[i].boardId);
  fillBox(cameraBox_, cameraItems, s.selectedCameraId);
  fillBox(profileBox_, profileItems, s.selectedProfileId);
  fillBox(boardBox_, boardItems, s.selectedBoardId);
  const bool canStart = phase == Phase::runtimeReady && s.selectedCameraId && s.selectedProfileId && s.selectedBoardId;
  startButton_->setOnPressed(canStart ? call([](HandEyeCalibrationController& c) { return c.startSession(); }) : std::function<void()>());
  restartButton_->setVisible(s.canRestartCalibration());

  // Samples and result.
  refill(samplesDynamic_, [&](QVBoxLayout* layout) {
    if (s.samples.empty()) {
      layout->addWidget(box(QStringLiteral("暂无采样记录，开始采样后在此显示。"), LumaverilTone::neutral, QStringLiteral("handeye.samples.empty")));
      return;
    }
    for (std::size_t i = 0; i < std::min<std::size_t>(6, s.samples.size()); ++i) {
      const CalibrationSampleSummary& sample = s.samples[i];
      auto* row = new QWidget;
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(0, 0, 0, 0);
      line->setSpacing(10);
      line->addWidget(new IconMark(sample.accepted ? Icon::check : Icon::exclamation, 18,
                                   [accepted = sample.accepted](const LumaverilThemeTokens& t) {
                                     return accepted ? t.success : t.warning;
                                   }));
      auto* texts = new QVBoxLayout;
      texts->setSpacing(2);
      texts->addWidget(new LumaverilLabel(sample.sampleId, lumaverilMonoStyle(QColor(), 12).font, LumaverilLabel::primary()));
      texts->addWidget(text(sample.reasons.isEmpty()
                                ? (sample.accepted ? QStringLiteral("样本已采纳") : QStringLiteral("样本被拒绝"))
                                : sample.reasons.join(QStringLiteral(" / ")),
                            12, LumaverilLabel::secondary()));
      line->addLayout(texts, 1);
      if (sample.score) {
        line->addWidget(new LumaverilLabel(fixed(*sample.score, 1), lumaverilMonoStyle(QColor(), 12).font, LumaverilLabel::primary()));
      }
      LumaverilInsetBoxOptions options;
      options.tone = sample.accepted ? LumaverilTone::success : LumaverilTone::warning;
      auto* entry = new LumaverilInsetBox(row, options);
      entry->setObjectName(QStringLiteral("handeye.sample"));
      layout->addWidget(entry);
    }
  });
  solveButton_->setOnPressed(phase == Phase::sessionActive && accepted >= 1
                                 ? call([](HandEyeCalibrationController& c) { return c.solve(); })
                                 : std::function<void()>());
  applyButton_->setOnPressed(phase == Phase::resultReady && s.result
                                 ? call([](HandEyeCalibrationController& c) { return c.applyResult(); })
                                 : std::function<void()>());
  rollbackButton_->setOnPressed(phase == Phase::resultReady || s.result
                                    ? call([](HandEyeCalibrationController& c) { return c.rollbackResult(); })
                                    : std::function<void()>());
  for (LumaverilDialogButton* button : {startButton_, solveButton_, applyButton_, rollbackButton_}) button->update();
  refill(resultDynamic_, [&](QVBoxLayout* layout) {
    if (!s.result) {
      layout->addWidget(box(QStringLiteral("完成采样并计算后在此显示。"), LumaverilTone::neutral, QStringLiteral("handeye.result.empty")));
      return;
    }
    const CalibrationResult& r = *s.result;
    auto* lines = new QWidget;
    auto* column = new QVBoxLayout(lines);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    const auto info = [&](const QString& key, const QString& label, const QString& value) {
      auto* line = new QHBoxLayout;
      line->addWidget(new LumaverilLabel(label + QStringLiteral("："), lumaverilFont(12), LumaverilLabel::secondary()));
      auto* shown = new LumaverilLabel(value, lumaverilMonoStyle(QColor(), 12).font, LumaverilLabel::primary());
      shown->setObjectName(key);
      line->addWidget(shown, 1);
      column->addLayout(line);
    };
    const auto measure = [](const std::optional<double>& v, const char* unit) {
      return v ? fixed(*v, 3) + QLatin1Char(' ') + QLatin1String(unit) : QStringLiteral("--");
    };
    info(QStringLiteral("handeye.result.id"), QStringLiteral("结果编号"), r.resultId);
    info(QStringLiteral("handeye.result.rms"), QStringLiteral("平均误差"), measure(r.reprojectionRmsPx, "px"));
    info(QStringLiteral("handeye.result.position"), QStringLiteral("位置误差"), measure(r.consistencyErrorMm, "mm"));
    info(QStringLiteral("handeye.result.angle"), QStringLiteral("姿态误差"), measure(r.consistencyAngleDeg, "deg"));
    info(QStringLiteral("handeye.result.samples"), QStringLiteral("采样数量"), QString::number(r.sampleCount));
    if (r.gripperToCameraMatrix) {
      column->addWidget(new LumaverilLabel(QStringLiteral("标定矩阵"), lumaverilFont(12), LumaverilLabel::secondary()));
      auto* matrix = new QPlainTextEdit(_formatMatrix(*r.gripperToCameraMatrix));
      matrix->setObjectName(QStringLiteral("handeye.result.matrix"));
      matrix->setReadOnly(true);
      matrix->setLineWrapMode(QPlainTextEdit::NoWrap);
      matrix->setFont(lumaverilMonoStyle(QColor(), 12).font);
      matrix->setFixedHeight(QFontMetrics(matrix->font()).lineSpacing() * 4 + 22);
      column->addWidget(matrix);
    }
    LumaverilInsetBoxOptions options;
    auto* result = new LumaverilInsetBox(lines, options);
    result->setObjectName(QStringLiteral("handeye.result"));
    layout->addWidget(result);
  });
}

}  // namespace core
