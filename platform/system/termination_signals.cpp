#include "platform/system/termination_signals.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

// The write end of the pipe of the object in force; -1 while there is none. Only the signal
// handler reads it, and only the UI thread writes it while no handler can run with the old value.
volatile std::sig_atomic_t signalWriteFd = -1;
// The same for the watchdog's pipe; -1 while no watchdog runs.
volatile std::sig_atomic_t watchdogWriteFd = -1;

// A byte on the event loop's pipe is the signal's number, with this bit when the watchdog was told
// of it too (and counts it as taken once its call returned).
constexpr unsigned char kWatchedBit = 0x80;

std::map<int, struct sigaction>& previousActions() {
  static std::map<int, struct sigaction> actions;
  return actions;
}

extern "C" void forwardSignal(int signalNumber) {
  const int savedErrno = errno;
  const int fd = signalWriteFd;
  if (fd >= 0) {
    const int watchdogFd = watchdogWriteFd;
    const unsigned char byte = static_cast<unsigned char>(signalNumber & 0x7f);
    const unsigned char forLoop = watchdogFd >= 0 ? static_cast<unsigned char>(byte | kWatchedBit) : byte;
    // A full pipe drops the byte: a hundred signals waiting already say enough. The watchdog hears
    // of those the loop will see.
    if (::write(fd, &forLoop, 1) == 1 && watchdogFd >= 0) {
      [[maybe_unused]] const ssize_t told = ::write(watchdogFd, &byte, 1);
    }
  }
  errno = savedErrno;
}

}  // namespace

// ---- the watchdog ----

struct TerminationSignals::Watchdog {
  using Steady = std::chrono::steady_clock;

  UntakenSignalWatch watch;
  int readFd = -1;   // signals as they arrive, from the handler
  int writeFd = -1;
  int stopFd = -1;   // an eventfd: the object's end
  int wakeFd = -1;   // an eventfd: the exit watch changed
  std::atomic<std::uint64_t> taken{0};  // signals told to the watchdog whose call has returned
  std::thread thread;

  // The exit being followed, and when it must have ended; the event loop's last turn.
  std::mutex exitMutex;
  std::optional<ExitWatch> exit;
  Steady::time_point exitDeadline;
  std::atomic<Steady::rep> lastTurn{0};

  ~Watchdog() {
    for (const int fd : {readFd, writeFd, stopFd, wakeFd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void turned() { lastTurn.store(Steady::now().time_since_epoch().count()); }

  // The exit watch's next moment to look again, or none; ends the process when one has passed
  // (`ended` then).
  std::optional<Steady::time_point> checkExit(bool& ended) {
    std::optional<ExitWatch> stuck;
    bool held = false;
    std::optional<Steady::time_point> next;
    {
      const std::lock_guard<std::mutex> lock(exitMutex);
      if (!exit) return std::nullopt;
      const Steady::time_point now = Steady::now();
      const Steady::time_point stallEnd = Steady::time_point(Steady::duration(lastTurn.load())) + exit->stallLimit;
      if (now >= stallEnd || now >= exitDeadline) {
        held = now >= stallEnd;
        stuck = exit;
      } else {
        next = std::min(stallEnd, exitDeadline);
      }
    }
    if (stuck) {
      ended = true;
      endExit(*stuck, held);
    }
    return next;
  }

  void run() {
    // The signals go to the other threads: this one only watches.
    sigset_t mask;
    sigemptyset(&mask);
    for (const int signalNumber : signalNumbers()) sigaddset(&mask, signalNumber);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);

    using Steady = std::chrono::steady_clock;
    std::deque<std::pair<int, Steady::time_point>> waiting;  // in order of arrival, not yet taken
    std::uint64_t arrived = 0;  // signals read here so far; the n-th (from 0) is taken once n < taken
    while (true) {
      const std::uint64_t takenNow = taken.load();
      while (!waiting.empty() && arrived - waiting.size() < takenNow) waiting.pop_front();
      int timeout = -1;
      // (Rounded up: waking early would only wait again.)
      const auto wakeIn = [&timeout](Steady::duration left) {
        const int ms = std::max(0, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      };
      if (!waiting.empty()) {
        const Steady::duration left = waiting.front().second + watch.limit - Steady::now();
        if (left <= Steady::duration::zero()) {
          end(waiting.front().first);
          return;
        }
        wakeIn(left);
      }
      bool ended = false;
      if (const std::optional<Steady::time_point> next = checkExit(ended)) wakeIn(*next - Steady::now());
      if (ended) return;
      pollfd fds[3] = {{readFd, POLLIN, 0}, {stopFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(fds, 3, timeout) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[2].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t drained = ::read(wakeFd, &count, sizeof count);
      }
      if ((fds[0].revents & POLLIN) != 0) {
        unsigned char buffer[64];
        ssize_t count = 0;
        while ((count = ::read(readFd, buffer, sizeof buffer)) > 0) {
          const Steady::time_point now = Steady::now();
          for (ssize_t i = 0; i < count; ++i) waiting.emplace_back(buffer[i], now);
          arrived += static_cast<std::uint64_t>(count);
        }
      }
    }
  }

  void end(int signalNumber) {
    lastWordsThenEnd([&] { if (watch.onUntaken) watch.onUntaken(signalNumber); }, watch.end, watch.exitCode);
  }

  static void endExit(const ExitWatch& stuck, bool held) {
    lastWordsThenEnd([&] { if (stuck.onStuck) stuck.onStuck(held); }, stuck.end, stuck.exitCode);
  }

  // Says the last words, then ends the process with `code` (through `how`, else at once).
  template <typename Words>
  static void lastWordsThenEnd(Words words, const std::function<void(int)>& how, int code) {
    try {
      words();
    } catch (...) {
      // Its last words failed; the end does not.
    }
    if (how) {
      how(code);
    } else {
      ::_exit(code);
    }
  }
};

void TerminationSignals::watchUntakenSignals(UntakenSignalWatch watch) {
  if (watchdog_) throw std::logic_error("the watchdog already runs");
  auto dog = std::make_shared<Watchdog>();
  dog->watch = std::move(watch);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
    throw std::runtime_error(std::string("socketpair failed: ") + std::strerror(errno));
  }
  dog->readFd = fds[0];
  dog->writeFd = fds[1];
  dog->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  dog->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (dog->stopFd < 0 || dog->wakeFd < 0) throw std::runtime_error(std::string("eventfd failed: ") + std::strerror(errno));
  Watchdog* running = dog.get();
  dog->thread = std::thread([running] { running->run(); });
  watchdog_ = std::move(dog);
  watchdogWriteFd = watchdog_->writeFd;
}

void TerminationSignals::watchExit(ExitWatch watch) {
  if (!watchdog_) throw std::logic_error("the watchdog does not run");
  using Steady = std::chrono::steady_clock;
  const Steady::time_point deadline = watch.limit ? Steady::now() + *watch.limit : Steady::time_point::max();
  const std::chrono::milliseconds stall = watch.stallLimit;
  watchdog_->turned();
  {
    const std::lock_guard<std::mutex> lock(watchdog_->exitMutex);
    if (watchdog_->exit) {
      watchdog_->exitDeadline = std::min(watchdog_->exitDeadline, deadline);
    } else {
      watchdog_->exitDeadline = deadline;
    }
    watchdog_->exit = std::move(watch);
  }
  // The loop tells the watchdog it turns, several times within the stall limit.
  if (turns_ == nullptr) {
    turns_ = new QTimer(this);
    connect(turns_, &QTimer::timeout, this, [this] { markLoopTurned(); });
  }
  turns_->start(std::clamp(stall / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(500)));
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(watchdog_->wakeFd, &one, sizeof one);
}

void TerminationSignals::endExitWatch() {
  if (!watchdog_) return;
  {
    const std::lock_guard<std::mutex> lock(watchdog_->exitMutex);
    watchdog_->exit.reset();
  }
  if (turns_ != nullptr) turns_->stop();
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(watchdog_->wakeFd, &one, sizeof one);
}

bool TerminationSignals::isExitWatched() const {
  if (!watchdog_) return false;
  const std::lock_guard<std::mutex> lock(watchdog_->exitMutex);
  return watchdog_->exit.has_value();
}

void TerminationSignals::markLoopTurned() {
  if (watchdog_) watchdog_->turned();
}

const std::vector<int>& TerminationSignals::signalNumbers() {
  static const std::vector<int> numbers{SIGTERM, SIGINT, SIGHUP};
  return numbers;
}

QString TerminationSignals::name(int signalNumber) {
  switch (signalNumber) {
    case SIGTERM: return QStringLiteral("SIGTERM");
    case SIGINT: return QStringLiteral("SIGINT");
    case SIGHUP: return QStringLiteral("SIGHUP");
    default: return QStringLiteral("signal %1").arg(signalNumber);
  }
}

TerminationSignals::TerminationSignals(Handler onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
  if (signalWriteFd >= 0) throw std::logic_error("termination signals are already handled");
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
    throw std::runtime_error(std::string("socketpair failed: ") + std::strerror(errno));
  }
  readFd_ = fds[0];
  writeFd_ = fds[1];
  notifier_ = new QSocketNotifier(static_cast<qintptr>(readFd_), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { readPending(); });
  signalWriteFd = writeFd_;

  for (const int signalNumber : signalNumbers()) {
    struct sigaction previous {};
    if (::sigaction(signalNumber, nullptr, &previous) != 0) continue;
    if (previous.sa_handler == SIG_IGN) continue;  // ignored on purpose by whoever started us
    struct sigaction action {};
    action.sa_handler = &forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signalNumber, &action, nullptr) != 0) continue;
    previousActions()[signalNumber] = previous;
    handled_.push_back(signalNumber);
  }
}

TerminationSignals::~TerminationSignals() {
  restoreDefaults();
  signalWriteFd = -1;
  if (watchdog_) {
    watchdogWriteFd = -1;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(watchdog_->stopFd, &one, sizeof one);
    if (watchdog_->thread.joinable()) watchdog_->thread.join();
  }
  delete notifier_;
  ::close(readFd_);
  ::close(writeFd_);
}

void TerminationSignals::restoreDefaults() {
  if (restored_) return;
  restored_ = true;
  for (const int signalNumber : handled_) {
    const auto previous = previousActions().find(signalNumber);
    if (previous == previousActions().end()) continue;
    ::sigaction(signalNumber, &previous->second, nullptr);
    previousActions().erase(previous);
  }
}

void TerminationSignals::readPending() {
  unsigned char buffer[64];
  std::vector<unsigned char> arrived;
  while (true) {
    const ssize_t count = ::read(readFd_, buffer, sizeof buffer);
    if (count <= 0) break;
    arrived.insert(arrived.end(), buffer, buffer + count);
  }
  // The handler may destroy this object: it works on copies.
  const Handler handler = onSignal_;
  const std::shared_ptr<Watchdog> watchdog = watchdog_;
  for (const unsigned char byte : arrived) {
    if (handler) handler(byte & 0x7f);
    // Taken: the watchdog lets it go.
    if (watchdog && (byte & kWatchedBit) != 0) watchdog->taken.fetch_add(1);
  }
}

}  // namespace platform
