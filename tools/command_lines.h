#pragma once

// The command channel of the test-peer programs: standard input read line by line, each complete
// line handed to `run`. At the end of input the channel stops and the program runs on (a program
// started in the background with no input keeps working). Lines over 64 KiB are dropped.

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QString>

#include <unistd.h>

#include <functional>
#include <memory>

namespace tools {

// Reads standard input while the returned notifier lives; `run` is called on `context`'s thread.
inline std::unique_ptr<QSocketNotifier> readCommandLines(QObject* context, std::function<void(const QString&)> run) {
  auto notifier = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
  auto input = std::make_shared<QByteArray>();
  QSocketNotifier* raw = notifier.get();
  QObject::connect(raw, &QSocketNotifier::activated, context, [raw, input, run = std::move(run)] {
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      raw->setEnabled(false);
      return;
    }
    input->append(buffer, static_cast<qsizetype>(n));
    for (qsizetype end = input->indexOf('\n'); end >= 0; end = input->indexOf('\n')) {
      run(QString::fromUtf8(input->left(end)));
      input->remove(0, end + 1);
    }
    if (input->size() > 65536) input->clear();  // no line is that long
  });
  return notifier;
}

}  // namespace tools
