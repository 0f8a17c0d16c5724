#pragma once

// The system clipboard as the application writes to it. Pages hold a Clipboard so that a test
// can make it fail; everything else uses the platform's own (SystemClipboard), also in tests.

#include <QString>

#include <memory>
#include <stdexcept>

namespace platform {

// The clipboard could not take the text.
class ClipboardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Puts `text` on the clipboard as plain text. Throws ClipboardError when it did not get there.
  virtual void setText(const QString& text) = 0;
};

// The clipboard of the running application (QGuiApplication::clipboard()). The text is read back
// after writing: a clipboard that cannot hold it (none, or owned by nobody afterwards) fails.
class SystemClipboard final : public Clipboard {
 public:
  void setText(const QString& text) override;
};

// A SystemClipboard shared by the whole process.
std::shared_ptr<Clipboard> systemClipboard();

}  // namespace platform
