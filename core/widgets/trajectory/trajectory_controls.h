#pragma once

// The playback bar of a running Cartesian trajectory: a seekable progress slider with the played
// and total time and the percentage ("trajectory.progress"), play / pause
// ("trajectory.play_pause"), stop ("trajectory.stop") and the speed factor 0.1x..1.0x
// ("trajectory.speed"). It shows and drives one AdaptiveTrajectoryExecutor and redraws whenever
// the executor reports a change; it sends nothing of its own.
//
//   auto* bar = new TrajectoryControls(executor, onStop, onPlay);   // onPlay may be empty
//
// Play while the executor is neither running nor paused calls `onPlay` (the host starts a fresh
// run); stop calls the executor's stop and, once that is confirmed, `onStop`.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class LumaverilLabel;
class LumaverilSlider;
class QAbstractButton;

namespace core {

class AdaptiveTrajectoryExecutor;

// Seconds as the bar shows them: below 60 with one decimal and "s" ("4.8s"); from 60 on (and for
// a value that is not a number) whole minutes, "m ", the remaining seconds without decimals and
// "s" (75.4 gives "1m 15s").
QString formatTrajectoryTime(double seconds);

class TrajectoryControls : public QWidget {
  Q_OBJECT

 public:
  TrajectoryControls(AdaptiveTrajectoryExecutor* executor, std::function<void()> onStop, std::function<void()> onPlay,
                     QWidget* parent = nullptr);

  AdaptiveTrajectoryExecutor* executor() const;
  // The host gives play only while it can start a run (empty: the play button of a stopped bar is
  // disabled).
  void setOnPlay(std::function<void()> onPlay);
  // Shows the executor's state, progress and speed as they are now.
  void refresh();

  // What the controls call (the sliders in thousandths and tenths).
  void _onPlayPause();
  void _onStop();
  void _onSeek(double progress);
  void _onSpeed(double scale);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPointer<AdaptiveTrajectoryExecutor> executor_;
  std::function<void()> onStop_;
  std::function<void()> onPlay_;
  LumaverilSlider* progress_ = nullptr;
  LumaverilLabel* timeText_ = nullptr;
  LumaverilLabel* percentText_ = nullptr;
  QAbstractButton* playPause_ = nullptr;
  QAbstractButton* stop_ = nullptr;
  LumaverilLabel* speedText_ = nullptr;
  LumaverilSlider* speed_ = nullptr;
  bool refreshing_ = false;
};

}  // namespace core
