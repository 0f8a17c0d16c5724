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

#include <QObject>
#include <QString>

#include <functional>
#include <vector>

class QSocketNotifier;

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

 private:
  void readPending();

  Handler onSignal_;
  int readFd_ = -1;
  int writeFd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  std::vector<int> handled_;
  bool restored_ = false;
};

}  // namespace platform
