/*
 * A fixed-size button that switches the calibrated camera's frame on and off through a provider
 * and draws itself from one of four states. Data runs one way: a click only writes the provider,
 * and listeners on the switch and on the hand-eye result call refresh(). That derives the state,
 * which setState() turns into tooltip, enabled flag, spinner and repaint.
 */
#include "core/widgets/arm_3d/calibration_frame_toggle.h"

#include "core/providers/arm_view_inputs_providers.h"
#include "core/theme/lumaveril_theme.h"
#include "core/utils/diagnostics/gui_diagnostics_roles.h"
#include "core/widgets/lumaveril/lumaveril_spinner.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"
#include "platform/providers/providers.h"

#include <QPainter>
#include <QPainterPath>

namespace {

constexpr int kSize = 40;

}  // namespace

CalibrationFrameToggle::State CalibrationFrameToggle::stateFor(
    const platform::AsyncValue<std::optional<core::CalibrationResult>>& result, bool shown) {
  // Tested first, so a reload shows as loading even if an older result is still held.
  if (result.isLoading()) return State::loading;
  const std::optional<core::CalibrationResult>* held = result.valueOrNull();
  // Three things can be missing: the value, the result inside it and the matrix inside that. Each
  // case gives unavailable.
  const bool available = held != nullptr && held->has_value() && (*held)->gripperToCameraMatrix.has_value();
  if (!available) return State::unavailable;
  return shown ? State::shown : State::hidden;
}

QString CalibrationFrameToggle::tooltipFor(State state) {
  switch (state) {
    case State::loading:
      return QStringLiteral("正在读取已应用标定结果");
    case State::shown:
      return QStringLiteral("隐藏标定相机坐标系");
    case State::hidden:
      return QStringLiteral("显示标定相机坐标系");
    case State::unavailable:
      break;
  }
  return QStringLiteral("当前没有已应用标定结果，请先在手眼标定页点击“应用结果”");
}

CalibrationFrameToggle::CalibrationFrameToggle(platform::ProviderContainer& container, QWidget* parent)
    : QAbstractButton(parent), container_(container) {
  setObjectName(QStringLiteral("3d.calibration-frame"));
  setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::iconButton);
  setFixedSize(kSize, kSize);
  setCursor(Qt::PointingHandCursor);
  lumaverilRepaintOnThemeChange(this);
  connect(this, &QAbstractButton::clicked, this, [this] {
    // state_ is left alone here; it changes when the provider's listener runs.
    const bool shown = container_.read(core::showCalibrationCameraFrameProvider);
    container_.notifier(core::showCalibrationCameraFrameProvider).set(!shown);
  });
  // The callbacks ignore their argument because the state depends on both providers; refresh()
  // reads the two afresh.
  subscriptions_.push_back(container_.listen(core::showCalibrationCameraFrameProvider, [this](const bool&) { refresh(); }));
  subscriptions_.push_back(container_.listen(core::activeHandEyeResultProvider,
                                             [this](const platform::AsyncValue<std::optional<core::CalibrationResult>>&) {
                                               refresh();
                                             }));
  // Sets the first state without waiting for a change.
  refresh();
}

void CalibrationFrameToggle::refresh() {
  setState(stateFor(container_.read(core::activeHandEyeResultProvider),
                    container_.read(core::showCalibrationCameraFrameProvider)));
}

void CalibrationFrameToggle::setState(State state) {
  state_ = state;
  setToolTip(tooltipFor(state));
  setEnabled(state == State::shown || state == State::hidden);
  // The spinner exists only while loading; a repeated loading state keeps the running one.
  if (state == State::loading && spinner_ == nullptr) {
    spinner_ = new LumaverilSpinner(18, 2, lvTokens(this).textSecondary, this);
    spinner_->setObjectName(objectName() + QStringLiteral(".spinner"));
    spinner_->setAttribute(Qt::WA_TransparentForMouseEvents);
    spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
    // A child added to a parent already on screen stays hidden until shown.
    spinner_->show();
  } else if (state != State::loading && spinner_ != nullptr) {
    delete spinner_;
    spinner_ = nullptr;
  }
  update();
}

void CalibrationFrameToggle::paintEvent(QPaintEvent*) {
  const LumaverilThemeTokens& t = lvTokens(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool shown = state_ == State::shown;
  const double fade = state_ == State::unavailable ? 0.4 : 1.0;

  // The card: a soft shadow under a bordered rounded square.
  const QRectF card = QRectF(rect()).adjusted(2, 1, -2, -3);
  // The card spans 2 to 38 across and 1 to 37 down, so the shadow, 2 lower, ends at 39 and fits
  // the button's height of 40.
  QColor shadow = t.shadowSoft;
  p.setPen(Qt::NoPen);
  p.setBrush(shadow);
  p.drawRoundedRect(card.translated(0, 2), t.radiusMedium, t.radiusMedium);
  p.setBrush(t.card);
  QColor border = shown ? t.accent : t.border;
  border.setAlphaF(border.alphaF() * fade);
  p.setPen(QPen(border, 1));
  p.drawRoundedRect(card, t.radiusMedium, t.radiusMedium);
  // The spinner child takes the icon's place.
  if (state_ == State::loading) return;

  // The camera: a body with a small viewfinder bump and a lens.
  QColor ink = shown ? t.accent : t.textSecondary;
  ink.setAlphaF(ink.alphaF() * fade);
  const QPointF c = card.center();
  QPainterPath body;
  body.addRoundedRect(QRectF(c.x() - 9, c.y() - 5, 18, 12), 2.5, 2.5);
  body.addRect(QRectF(c.x() - 4, c.y() - 8, 8, 3));
  QPainterPath lens;
  lens.addEllipse(QPointF(c.x(), c.y() + 1), 3.5, 3.5);
  if (shown) {
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    // Cuts the lens out so the card colour shows through; simplified() first joins the bump and
    // the body into one outline.
    p.drawPath(body.simplified().subtracted(lens));
  } else {
    p.setPen(QPen(ink, 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawPath(body.simplified());
    p.drawPath(lens);
  }
}
