#include "platform/system/termination_signals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

// The write end of the pipe of the object in force; -1 while there is none. Only the signal
// handler reads it, and only the UI thread writes it while no handler can run with the old value.
volatile std::sig_atomic_t signalWriteFd = -1;

std::map<int, struct sigaction>& previousActions() {
  static std::map<int, struct sigaction> actions;
  return actions;
}

extern "C" void forwardSignal(int signalNumber) {
  const int savedErrno = errno;
  const int fd = signalWriteFd;
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // A full pipe drops the byte: a hundred signals waiting already say enough.
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  errno = savedErrno;
}

}  // namespace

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
  std::vector<int> arrived;
  while (true) {
    const ssize_t count = ::read(readFd_, buffer, sizeof buffer);
    if (count <= 0) break;
    for (ssize_t i = 0; i < count; ++i) arrived.push_back(buffer[i]);
  }
  // The handler may destroy this object: it works on copies.
  const Handler handler = onSignal_;
  for (const int signalNumber : arrived) {
    if (handler) handler(signalNumber);
  }
}

}  // namespace platform
