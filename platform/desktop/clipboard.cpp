#include "platform/desktop/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace platform {

void SystemClipboard::setText(const QString& text) {
  QClipboard* clipboard = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr
                              ? QGuiApplication::clipboard()
                              : nullptr;
  if (clipboard == nullptr) throw ClipboardError("no clipboard is available");
  clipboard->setText(text, QClipboard::Clipboard);
  // The application owns the clipboard after a successful write, so reading it back is answered
  // by this process and does not wait on another.
  if (clipboard->text(QClipboard::Clipboard) != text) throw ClipboardError("the clipboard did not take the text");
}

std::shared_ptr<Clipboard> systemClipboard() {
  static const auto clipboard = std::make_shared<SystemClipboard>();
  return clipboard;
}

}  // namespace platform
