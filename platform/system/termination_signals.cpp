#include "platform/system/termination_signals.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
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
  UntakenSignalWatch watch;
  int readFd = -1;   // signals as they arrive, from the handler
  int writeFd = -1;
  int stopFd = -1;   // an eventfd: the object's end
  std::atomic<std::uint64_t> taken{0};  // signals told to the watchdog whose call has returned
  std::thread thread;

  ~Watchdog() {
    for (const int fd : {readFd, writeFd, stopFd}) {
      if (fd >= 0) ::close(fd);
    }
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
      if (!waiting.empty()) {
        const Steady::duration left = waiting.front().second + watch.limit - Steady::now();
        if (left <= Steady::duration::zero()) {
          end(waiting.front().first);
          return;
        }
        // (Rounded up: waking early would only wait again.)
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      pollfd fds[2] = {{readFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (::poll(fds, 2, timeout) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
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
    try {
      if (watch.onUntaken) watch.onUntaken(signalNumber);
    } catch (...) {
      // Its last words failed; the end does not.
    }
    if (watch.end) {
      watch.end(watch.exitCode);
    } else {
      ::_exit(watch.exitCode);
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
  if (dog->stopFd < 0) throw std::runtime_error(std::string("eventfd failed: ") + std::strerror(errno));
  Watchdog* running = dog.get();
  dog->thread = std::thread([running] { running->run(); });
  watchdog_ = std::move(dog);
  watchdogWriteFd = watchdog_->writeFd;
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
