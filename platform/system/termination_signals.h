#pragma once

// The signals by which a terminal, a `kill` or the end of a desktop session ask the process to
// end (SIGTERM, SIGINT, SIGHUP), turned into calls on the event loop. Without this they end the
// process at once, in the middle of whatever it does; with it the application decides.
//
//   TerminationSignals forwarding([](int signalNumber) { ... });   // on the event loop, one call a signal
//
// - The handler only writes the signal's number into a pipe (all a signal handler may safely do);
//   a socket notifier on the pipe's other end reads it on the event loop of the thread that made
//   the object and calls `onSignal` once for every signal that arrived, in order.
// - A signal whose disposition was "ignore" when the object was made stays ignored (a program
//   started in the background by a shell, or under nohup, is meant not to see it).
// - restoreDefaults() gives the signals back their previous dispositions at once (the next one
//   then ends the process by itself); destroying the object does the same.
// - One object at a time in a process (a second one throws std::logic_error).
// - watchUntakenSignals() adds a watchdog for an event loop that no longer turns (its thread held
//   in a call that does not return): a signal is taken once its `onSignal` call has returned; one
//   not taken within the limit makes the watchdog's own thread say its last words and end the
//   process.
// - watchExit() has the same watchdog follow an exit that has begun: the process must end within
//   the exit's limit (when it has one), and the event loop must keep turning meanwhile (a timer of
//   this object tells the watchdog each time it runs); past either, the watchdog's thread says its
//   last words and ends the process. endExitWatch() stops following an exit that did not happen.

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace platform {

class TerminationSignals : public QObject {
 public:
  using Handler = std::function<void(int signalNumber)>;

  explicit TerminationSignals(Handler onSignal, QObject* parent = nullptr);
  ~TerminationSignals() override;
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // SIGTERM, SIGINT, SIGHUP.
  static const std::vector<int>& signalNumbers();
  // "SIGTERM", "SIGINT", "SIGHUP"; other numbers as "signal N".
  static QString name(int signalNumber);

  // The signals this object handles (those not ignored when it was made).
  const std::vector<int>& handledSignals() const { return handled_; }
  // Puts the previous dispositions back now; later signals no longer reach `onSignal`.
  void restoreDefaults();

  struct UntakenSignalWatch {
    // How long after its arrival a signal may wait for its `onSignal` call to return.
    std::chrono::milliseconds limit{0};
    // Runs on the watchdog's thread, once, with the first signal not taken in time, while the
    // event loop's thread is still wherever it is held: it must not touch what that thread owns
    // (widgets, providers, its QObjects). An exception it throws is dropped.
    std::function<void(int signalNumber)> onUntaken;
    // Then the process ends with this code.
    int exitCode = 1;
    // How it ends; none: ::_exit, which runs no exit handler and no static destructor (the event
    // loop's thread is still inside its call, using them).
    std::function<void(int code)> end;
  };
  // Starts the watchdog, once per object (a second call throws std::logic_error). Its limit runs
  // on the system's monotonic clock, not the application's injectable one: it must keep time
  // exactly when the event loop, and with it every application timer, does not. Destroying the
  // object stops it.
  void watchUntakenSignals(UntakenSignalWatch watch);

  struct ExitWatch {
    // The longest the event loop may go without a turn while the exit runs.
    std::chrono::milliseconds stallLimit{0};
    // The longest the exit may take, from the call; none: no limit of its own (an exit that may
    // wait on its operator), only the stall limit.
    std::optional<std::chrono::milliseconds> limit;
    // Runs on the watchdog's thread, once, when either is passed (`held`: the loop stopped
    // turning; otherwise the exit ran past its limit), under the same rules as onUntaken.
    std::function<void(bool held)> onStuck;
    int exitCode = 1;
    // How it ends; none: ::_exit.
    std::function<void(int code)> end;
  };
  // The exit has begun: from now on the watchdog follows it (needs watchUntakenSignals first, else
  // std::logic_error). A later call keeps the earlier of the two limits' ends, and its own
  // callbacks.
  void watchExit(ExitWatch watch);
  // The exit did not happen after all (its window was kept): the watchdog no longer follows it, and
  // the loop need not keep turning; a later watchExit starts afresh. Nothing without a watch.
  void endExitWatch();
  bool isExitWatched() const;

 private:
  struct Watchdog;
  void readPending();

  void markLoopTurned();

  Handler onSignal_;
  int readFd_ = -1;
  int writeFd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  std::vector<int> handled_;
  bool restored_ = false;
  std::shared_ptr<Watchdog> watchdog_;
  QTimer* turns_ = nullptr;  // tells the watchdog that the loop turns, while an exit is watched
};

}  // namespace platform
