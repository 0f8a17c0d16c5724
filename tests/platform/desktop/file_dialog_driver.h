#pragma once

// The toolkit's file dialog driven as the user would: acts on it once it is open.

#include <QApplication>
#include <QFileDialog>
#include <QObject>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace file_dialog_driver {

// Runs `act` on the first file dialog that shows (looked for on every turn of the event loop).
inline void onceOpen(std::function<void(QFileDialog*)> act) {
  auto* poll = new QTimer();
  QObject::connect(poll, &QTimer::timeout, poll, [poll, act] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QFileDialog*>(w);
      if (dialog == nullptr || !dialog->isVisible()) continue;
      poll->deleteLater();
      poll->stop();
      act(dialog);
      return;
    }
  });
  poll->start(1);
}

}  // namespace file_dialog_driver
