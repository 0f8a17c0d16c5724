/*
 * Builds a confirmation dialog, a toned banner and a progress dialog from the shared frame,
 * surface, label and button pieces. The confirmation is a coroutine whose buttons close the route
 * with a bool, which becomes its result. The progress dialog assembles its body first, hands it to
 * the frame, then finds the changing parts again by object name and updates them through its
 * setters. One progress value feeds both the percentage, which changes at once, and the bar, which
 * animates towards it.
 */
#include "core/widgets/lumaveril/lumaveril_feedback.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_inset_box.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/lumaveril/lumaveril_status_pill.h"
#include "core/widgets/lumaveril/lumaveril_surface_paint.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

QCoro::Task<std::optional<bool>> showLumaverilConfirmDialog(QWidget* context, const QString& title,
                                                            const QString& message, const QString& confirmLabel,
                                                            const QString& cancelKey, const QString& confirmKey,
                                                            LumaverilDialogOptions options) {
  // Overrides whatever the caller set; the other options pass through unchanged.
  options.barrierDismissible = true;
  // The builder holds copies of the strings, because the parameters are references that may end
  // while the dialog is still open. The buttons keep a reference to the route, which has to
  // outlive them.
  co_return co_await showLumaverilDialog<bool>(context, [=](LumaverilDialogRoute& route) -> QWidget* {
    LumaverilDialogFrameOptions o;
    o.title = title;
    o.tone = LumaverilTone::warning;
    o.showToneIcon = true;
    o.maxWidth = 420;
    o.body = lumaverilDialogMessage(message);
    LumaverilDialogButtonKeyOptions cancel;
    cancel.key = cancelKey;
    LumaverilDialogButtonPrimaryOptions confirm;
    confirm.key = confirmKey;
    o.actions = {LumaverilDialogButton::ghost(QStringLiteral("取消"), [&route] { route.close(false); }, cancel),
                 LumaverilDialogButton::primary(confirmLabel, [&route] { route.close(true); }, confirm)};
    return new LumaverilDialogFrame(o);
  }, options);
}

// ---------------------------------------------------------------------------------------------

namespace {

// The coloured strip at the left of a banner. It looks up its surface at paint time, because it is
// created before the surface that will hold it.
class ToneStripe : public QWidget {
 public:
  ToneStripe(LumaverilTone tone, QWidget* parent) : QWidget(parent), tone_(tone) {
    // Half a pixel wider than the painted stripe, so that its 3.5-pixel edge can be antialiased
    // inside the widget.
    setFixedWidth(4);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Kept inside the banner's rounded outline.
    for (QWidget* w = parentWidget(); w != nullptr; w = w->parentWidget()) {
      if (auto* surface = qobject_cast<LumaverilGlassSurface*>(w)) {
        const QPoint origin = mapTo(surface, QPoint(0, 0));
        // The outline is in the surface's coordinates, so it is moved back by the stripe's
        // position there. The search ends at the nearest surface; with none, the stripe is painted
        // unclipped.
        p.setClipPath(lumaverilSuperellipsePath(QRectF(surface->rect()), surface->effectiveRadius()).translated(-origin));
        break;
      }
    }
    p.fillRect(QRectF(0, 0, 3.5, height()), lumaverilToneColor(lvTokens(this), tone_));
  }

 private:
  LumaverilTone tone_;
};

LumaverilGlassSurfaceOptions bannerSurface() {
  LumaverilGlassSurfaceOptions o;
  o.tier = LumaverilSurfaceTier::opticalGlass;
  o.emphasised = true;
  o.radius = 12;
  o.blurSigma = 20;
  return o;
}

}  // namespace

LumaverilInlineBanner::LumaverilInlineBanner(QWidget* child, LumaverilTone tone, QMargins margin, QWidget* parent)
    : QWidget(parent), tone_(tone), child_(child) {
  // The banner paints nothing itself: its surface's shadow may be drawn by what holds it.
  setProperty("lumaverilShadowPassThrough", true);
  // The nesting is margin layout, glass surface, row, then the stripe beside the padded child.
  // Adding the child to a layout makes it part of the banner's widget tree, so it is destroyed
  // with the banner. A null child leaves just the padding.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(margin);
  auto* row = new QWidget();
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(0);
  h->addWidget(new ToneStripe(tone, row));
  auto* padded = new QWidget(row);
  auto* p = new QVBoxLayout(padded);
  p->setContentsMargins(14, 10, 14, 10);
  if (child != nullptr) p->addWidget(child);
  h->addWidget(padded, 1);
  outer->addWidget(new LumaverilGlassSurface(row, bannerSurface()));
}

// ---------------------------------------------------------------------------------------------

LumaverilProgressBar::LumaverilProgressBar(QWidget* parent) : QWidget(parent) {
  setFixedHeight(6);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  animation_ = new QVariantAnimation(this);
  animation_->setDuration(220);
  animation_->setEasingCurve(QEasingCurve::OutCubic);
  connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    // Setting the start or end value can emit valueChanged while the animation is stopped. Without
    // this check such a signal would make the bar jump.
    if (animation_->state() != QAbstractAnimation::Running) return;
    shown_ = v.toDouble();
    update();
  });
}

void LumaverilProgressBar::setValue(double value) {
  // NaN is caught first, because std::clamp would hand it back unchanged.
  const double clamped = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
  const bool first = first_;
  first_ = false;
  // The first call goes on even for 0, which equals the initial target. Later, a repeated value
  // returns here and leaves a running animation undisturbed.
  if (clamped == target_ && !first) return;
  target_ = clamped;
  animation_->stop();
  if (first || !LumaverilMotion::animationsEnabled()) {
    shown_ = clamped;
    update();
    return;
  }
  // Starts from what is on screen, not from the old target. If 0.8 arrives when the bar shows 0.3
  // on its way to 0.5, it runs from 0.3 to 0.8 without a jump.
  animation_->setStartValue(shown_);
  animation_->setEndValue(clamped);
  animation_->start();
}

QColor LumaverilProgressBar::trackColor() const {
  return QColor::fromRgba(lvTokens(this).isDark() ? 0xFF2D3134 : 0xFFDADCD9);
}

void LumaverilProgressBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const double r = height() / 2.0;
  p.setBrush(trackColor());
  p.drawRoundedRect(QRectF(rect()), r, r);
  if (shown_ > 0) {
    p.setBrush(lvTokens(this).accent);
    // The fill is at least as wide as it is high, so its ends stay round: at width 200 and height
    // 6, a value of 0.01 would be 2 pixels and is drawn as 6. A value of 0 draws no fill.
    p.drawRoundedRect(QRectF(0, 0, std::max(height() * 1.0, width() * shown_), height()), r, r);
  }
}

// ---------------------------------------------------------------------------------------------

namespace {

// A fixed-size icon that reads its colour from the theme when it paints.
class WarningIcon : public QWidget {
 public:
  explicit WarningIcon(QWidget* parent) : QWidget(parent) { setFixedSize(16, 16); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paintLumaverilToneIcon(p, LumaverilTone::warning, QRectF(rect()), lvTokens(this).warning);
  }
};

// Makes the frame options together with the widgets they point to. It is a free function because
// the dialog needs the result before its base class is constructed.
LumaverilDialogFrameOptions progressFrame(const LumaverilProgressDialogOptions& o) {
  auto* body = new QWidget();
  auto* v = new QVBoxLayout(body);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  auto* percent = new LumaverilLabel(QString(), lumaverilMonoStyle(QColor(), 30, QFont::DemiBold).font,
                                     LumaverilLabel::primary());
  // The object names set in this function are how the dialog's constructor finds these widgets, so
  // both places must change together.
  percent->setObjectName(QStringLiteral("progress.percent"));
  v->addWidget(percent);
  v->addSpacing(10);
  auto* bar = new LumaverilProgressBar();
  bar->setObjectName(QStringLiteral("progress.bar"));
  v->addWidget(bar);
  v->addSpacing(8);
  auto* detail = new LumaverilParagraph(o.detail, lumaverilFont(12.5), LumaverilLabel::secondary(), 1.35);
  detail->setObjectName(QStringLiteral("progress.detail"));
  v->addWidget(detail);
  v->addSpacing(14);
  auto* warningRow = new QWidget();
  auto* h = new QHBoxLayout(warningRow);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(8);
  // Aligned to the top so that the icon stays beside the first line when the warning wraps.
  h->addWidget(new WarningIcon(warningRow), 0, Qt::AlignTop);
  h->addWidget(new LumaverilParagraph(o.warningText, lumaverilFont(12.5),
                                      [](const LumaverilThemeTokens& t) {
                                        return QColor::fromRgba(t.isDark() ? 0xFFF3D5A5 : 0xFF92400E);
                                      },
                                      1.45),
               1);
  LumaverilInsetBoxOptions warning;
  warning.tone = LumaverilTone::warning;
  v->addWidget(new LumaverilInsetBox(warningRow, warning));

  LumaverilStatusPillOptions pill;
  pill.mono = true;
  auto* status = new LumaverilStatusPill(o.statusText, pill);
  status->setObjectName(QStringLiteral("progress.status"));

  LumaverilDialogFrameOptions f;
  f.title = o.title;
  f.tone = LumaverilTone::neutral;
  f.trailing = status;
  f.body = body;
  f.maxWidth = 440;
  // No handler is passed, so pressing this button cannot close the dialog.
  f.actions = {LumaverilDialogButton::primary(o.busyLabel, nullptr)};
  return f;
}

}  // namespace

LumaverilProgressDialog::LumaverilProgressDialog(LumaverilProgressDialogOptions options, QWidget* parent)
    : LumaverilDialogFrame(progressFrame(options), parent) {
  // Works only once the base constructor has taken the body and the pill into this dialog's widget
  // tree, as findChild searches descendants. A part that is not found stays null, and the setters
  // below skip it.
  percent_ = findChild<QWidget*>(QStringLiteral("progress.percent"));
  bar_ = findChild<LumaverilProgressBar*>(QStringLiteral("progress.bar"));
  detail_ = findChild<LumaverilParagraph*>(QStringLiteral("progress.detail"));
  status_ = findChild<LumaverilStatusPill*>(QStringLiteral("progress.status"));
  // Fills the percentage label, which was created empty. As the bar's first value it appears
  // without animation.
  setProgress(options.progress);
}

int LumaverilProgressDialog::percentFor(double progress) {
  const double clamped = std::isnan(progress) ? 0.0 : std::clamp(progress, 0.0, 1.0);
  // 0.426 gives 43, and 0.996 already gives 100, so "100%" does not prove that the operation has
  // ended.
  return static_cast<int>(std::round(clamped * 100));
}

// The label and the bar clamp separately but by the same rule, NaN included, so 1.3 shows as 100%
// with a full bar.
void LumaverilProgressDialog::setProgress(double progress) {
  if (auto* label = qobject_cast<LumaverilLabel*>(percent_)) {
    label->setText(QString::number(percentFor(progress)) + QLatin1Char('%'));
  }
  if (bar_ != nullptr) bar_->setValue(progress);
}

// Reads the label itself, so it returns the text on screen, or an empty string if the label was
// not found.
QString LumaverilProgressDialog::percentText() const {
  auto* label = qobject_cast<LumaverilLabel*>(percent_);
  return label != nullptr ? label->text() : QString();
}

// Replaces the text of the current step and leaves the progress as it is.
void LumaverilProgressDialog::setDetail(const QString& detail) {
  if (detail_ != nullptr) detail_->setText(detail);
}

// Changes the pill in the header, independently of the detail text and the progress.
void LumaverilProgressDialog::setStatusText(const QString& status) {
  if (status_ != nullptr) status_->setLabel(status);
}
