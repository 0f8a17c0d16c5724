/*
 * Connects a row of playback controls to an executor in both directions. User input goes through
 * the _on... methods to the executor, and the executor's change signal leads back to refresh(),
 * which rewrites every control from its current state. Because refresh() moves the same sliders
 * whose signals carry user input, refreshing_ marks those moves so that they are not sent back as
 * commands. The executor is held by QPointer, so the bar falls back to its empty look on a refresh
 * after the executor is gone.
 */
#include "core/widgets/trajectory/trajectory_controls.h"

#include "core/services/trajectory/adaptive_trajectory_executor.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_slider.h"
#include "core/widgets/trajectory/trajectory_glyphs.h"
#include "platform/async/detach.h"
#include "platform/text/numbers.h"
#include "platform/text/text_form.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

namespace core {

namespace {

// The slider works in whole numbers, so progress is counted in thousandths: position 250 is 0.25.
constexpr int kProgressSteps = 1000;

enum class Tint { success, warning, danger };

// A round icon button of the bar, its glyph in a tone colour (muted while disabled).
class BarIconButton : public QAbstractButton {
 public:
  BarIconButton(const QString& key, std::function<void()> onPressed) {
    setObjectName(key);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(34, 34);
    // Qt emits clicked only for an enabled button, so disabling it in refresh() is enough to block
    // the callback.
    connect(this, &QAbstractButton::clicked, this, [onPressed = std::move(onPressed)] {
      if (onPressed) onPressed();
    });
  }
  void present(TrajectoryGlyph glyph, Tint tint) {
    // refresh() calls this on every executor change, so an unchanged look causes no repaint.
    if (glyph_ == glyph && tint_ == tint) return;
    glyph_ = glyph;
    tint_ = tint;
    update();
  }
  TrajectoryGlyph glyph() const { return glyph_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& t = lvTokens(this);
    QColor tone = tint_ == Tint::success ? t.success : tint_ == Tint::warning ? t.warning : t.danger;
    if (!isEnabled()) tone = t.textMuted;
    p.setPen(Qt::NoPen);
    // The disc is a faint wash of the tone: 0.16 at rest, 0.26 while pressed and 0.08 when
    // disabled.
    p.setBrush(lumaverilWithAlpha(tone, isEnabled() ? (isDown() ? 0.26 : 0.16) : 0.08));
    p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    // Ten pixels off each side of the 34 pixel button leave a 14 pixel glyph.
    paintTrajectoryGlyph(p, glyph_, QRectF(rect()).adjusted(10, 10, -10, -10), tone);
  }

 private:
  TrajectoryGlyph glyph_ = TrajectoryGlyph::play;
  Tint tint_ = Tint::success;
};

class SpeedIcon : public QWidget {
 public:
  SpeedIcon() { setFixedSize(18, 18); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paintTrajectoryGlyph(p, TrajectoryGlyph::speed, QRectF(rect()), lvTokens(this).textSecondary);
  }
};

}  // namespace

// At 130 seconds, floor gives 2 minutes and fmod leaves 10, shown as "2m 10s".
QString formatTrajectoryTime(double seconds) {
  if (seconds >= 60 || std::isnan(seconds)) {
    const double minutes = std::floor(seconds / 60);
    // Converting a non-finite double to an integer is undefined, so NaN or infinity counts as 0
    // minutes.
    return platform::textForm(static_cast<long long>(std::isfinite(minutes) ? minutes : 0)) +
           QStringLiteral("m ") + platform::toFixed(std::fmod(seconds, 60.0), 0) + QStringLiteral("s");
  }
  return platform::toFixed(seconds, 1) + QStringLiteral("s");
}

// Widgets are created without a parent and get this one when their layout joins the column. The
// closing refresh() fills the labels, which start empty, and also sets the buttons when there is
// no executor.
TrajectoryControls::TrajectoryControls(AdaptiveTrajectoryExecutor* executor, std::function<void()> onStop,
                                       std::function<void()> onPlay, QWidget* parent)
    : QWidget(parent), executor_(executor), onStop_(std::move(onStop)), onPlay_(std::move(onPlay)) {
  setObjectName(QStringLiteral("trajectory.controls"));
  setProperty("lumaverilShadowPassThrough", true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(10, 8, 10, 8);
  column->setSpacing(6);

  progress_ = new LumaverilSlider();
  progress_->setObjectName(QStringLiteral("trajectory.progress"));
  progress_->setOrientation(Qt::Horizontal);
  progress_->setRange(0, kProgressSteps);
  connect(progress_, &QSlider::valueChanged, this, [this](int steps) {
    // setValue() emits valueChanged at once, so without the flag each refresh would seek the
    // executor to the slider's rounded position.
    if (!refreshing_) _onSeek(static_cast<double>(steps) / kProgressSteps);
  });
  column->addWidget(progress_);
  auto* times = new QHBoxLayout();
  const LumaverilTextStyle mono = lumaverilMonoStyle(lvTokens(this).textSecondary, 11.5);
  timeText_ = new LumaverilLabel(QString(), mono.font, LumaverilLabel::secondary());
  timeText_->setObjectName(QStringLiteral("trajectory.time"));
  percentText_ = new LumaverilLabel(QString(), mono.font, LumaverilLabel::secondary());
  percentText_->setObjectName(QStringLiteral("trajectory.percent"));
  times->addWidget(timeText_);
  times->addStretch(1);
  times->addWidget(percentText_);
  column->addLayout(times);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(6);
  QPointer<TrajectoryControls> self(this);
  auto* playPause = new BarIconButton(QStringLiteral("trajectory.play_pause"), [self] {
    if (self) self->_onPlayPause();
  });
  auto* stop = new BarIconButton(QStringLiteral("trajectory.stop"), [self] {
    if (self) self->_onStop();
  });
  stop->present(TrajectoryGlyph::stop, Tint::danger);
  playPause_ = playPause;
  stop_ = stop;
  buttons->addWidget(playPause_);
  buttons->addWidget(stop_);
  buttons->addWidget(new SpeedIcon());
  speedText_ = new LumaverilLabel(QString(), lumaverilMonoStyle(lvTokens(this).textPrimary, 12).font,
                                  LumaverilLabel::primary());
  speedText_->setObjectName(QStringLiteral("trajectory.speed-label"));
  speedText_->setMinimumWidth(30);
  buttons->addWidget(speedText_);
  speed_ = new LumaverilSlider();
  speed_->setObjectName(QStringLiteral("trajectory.speed"));
  speed_->setOrientation(Qt::Horizontal);
  speed_->setRange(1, 10);  // tenths: 0.1 .. 1.0 in 9 steps
  speed_->setSingleStep(1);
  speed_->setPageStep(1);
  connect(speed_, &QSlider::valueChanged, this, [this](int tenths) {
    if (!refreshing_) _onSpeed(tenths / 10.0);
  });
  buttons->addWidget(speed_, 1);
  column->addLayout(buttons);

  // With this as the context object, the connection ends when the bar is destroyed.
  if (executor_) connect(executor_, &AdaptiveTrajectoryExecutor::changed, this, [this] { refresh(); });
  refresh();
}

AdaptiveTrajectoryExecutor* TrajectoryControls::executor() const { return executor_; }

// The play button of a stopped bar is enabled by the presence of this callback, so the change has
// to be shown at once.
void TrajectoryControls::setOnPlay(std::function<void()> onPlay) {
  onPlay_ = std::move(onPlay);
  refresh();
}

void TrajectoryControls::paintEvent(QPaintEvent*) { paintTrajectoryCard(*this); }

// Rewrites all controls from the executor. A slider the user is dragging keeps its position, so
// progress reports do not pull the handle away, while the texts still follow the executor.
void TrajectoryControls::refresh() {
  refreshing_ = true;
  const AdaptiveTrajectoryExecutor* e = executor_;
  // The shared pointer keeps the trajectory alive for the whole refresh.
  const std::shared_ptr<const Trajectory> trajectory = e ? e->trajectory() : nullptr;
  const TrajectoryExecutorState state = e ? e->state() : TrajectoryExecutorState::idle;
  if (!trajectory) {
    progress_->setEnabled(false);
    if (!progress_->isSliderDown()) progress_->setValue(0);
    timeText_->setText(QStringLiteral("0.0s / 0.0s"));
    percentText_->setText(QStringLiteral("0%"));
  } else {
    const std::size_t n = trajectory->points.size();
    const std::size_t index = e->currentPointIndex();
    // Progress is the point index over the point count, not elapsed time: index 50 of 200 gives
    // 0.25, slider position 250. An empty trajectory counts as 0, avoiding a division by zero.
    const double f = n == 0 ? 0.0 : static_cast<double>(index) / static_cast<double>(n);
    const double shown = std::clamp(f, 0.0, 1.0);
    progress_->setEnabled(true);
    if (!progress_->isSliderDown()) progress_->setValue(static_cast<int>(std::lround(shown * kProgressSteps)));
    // An index equal to the point count means the end has been reached and has no point to read,
    // so the total duration is shown.
    const double now = index < n ? trajectory->points[index].timeFromStart : trajectory->totalDuration();
    timeText_->setText(formatTrajectoryTime(now) + QStringLiteral(" / ") +
                       formatTrajectoryTime(trajectory->totalDuration()));
    percentText_->setText(platform::toFixed(f * 100, 0) + QStringLiteral("%"));
  }
  // The header knows only QAbstractButton; the cast holds because the constructor stores a
  // BarIconButton here.
  auto* playPause = static_cast<BarIconButton*>(playPause_);
  if (state == TrajectoryExecutorState::running) {
    playPause->present(TrajectoryGlyph::pause, Tint::warning);
    playPause->setToolTip(QStringLiteral("暂停"));
    playPause->setEnabled(true);
  } else if (state == TrajectoryExecutorState::paused) {
    playPause->present(TrajectoryGlyph::play, Tint::success);
    playPause->setToolTip(QStringLiteral("恢复"));
    playPause->setEnabled(true);
  } else {
    playPause->present(TrajectoryGlyph::play, Tint::success);
    playPause->setToolTip(QStringLiteral("开始"));
    playPause->setEnabled(static_cast<bool>(onPlay_));
  }
  stop_->setEnabled(e != nullptr && state != TrajectoryExecutorState::idle);
  const double scale = e ? e->speedScale() : 1.0;
  speedText_->setText(platform::toFixed(scale, 1) + QStringLiteral("x"));
  // Rounds to the nearest tenth: a scale of 0.25 puts the slider at 3. The refreshing_ flag keeps
  // that 0.3 from being written back to the executor.
  if (!speed_->isSliderDown()) speed_->setValue(static_cast<int>(std::lround(scale * 10)));
  refreshing_ = false;
}

// One button with three meanings, chosen from the executor's state at the moment of the click and
// not from the glyph shown.
void TrajectoryControls::_onPlayPause() {
  AdaptiveTrajectoryExecutor* e = executor_;
  if (!e) return;
  switch (e->state()) {
    case TrajectoryExecutorState::running:
      // Its result is not awaited: the executor reports the end through its change signal.
      platform::detach(e->pause(), QStringLiteral("trajectory bar pause"));
      break;
    case TrajectoryExecutorState::paused: e->resume(); break;
    default:
      if (onPlay_) onPlay_();
      break;
  }
}

void TrajectoryControls::_onStop() {
  QPointer<AdaptiveTrajectoryExecutor> e = executor_;
  if (!e) return;
  QPointer<TrajectoryControls> self(this);
  // The pointers are passed as parameters and not captured: a coroutine copies its parameters into
  // its own frame, whereas the lambda object is destroyed at the end of this statement, before a
  // suspended stop resumes.
  platform::detach(
      [](QPointer<AdaptiveTrajectoryExecutor> executor, QPointer<TrajectoryControls> bar) -> QCoro::Task<void> {
        const bool stopped = co_await executor->stop();
        // The bar may have been destroyed during the wait, so it is checked again. onStop_ runs
        // only when stop() reports true.
        if (stopped && bar && bar->onStop_) bar->onStop_();
      }(e, self),
      QStringLiteral("trajectory bar stop"));
}

// Takes a fraction of the whole, 0 to 1 from the slider, and passes it on unchanged.
void TrajectoryControls::_onSeek(double progress) {
  if (executor_) executor_->seek(progress);
}

void TrajectoryControls::_onSpeed(double scale) {
  // The slider already stays within these limits; the clamp covers direct calls of this public
  // method.
  if (executor_) executor_->setSpeedScale(std::clamp(scale, 0.1, 1.0));
}

}  // namespace core
