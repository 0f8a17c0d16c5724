#pragma once

// Opening an address in the user's external browser. Services hold a UrlLauncher so that tests
// can put a RecordingUrlLauncher in its place; the application uses DesktopUrlLauncher.

#include <QList>
#include <QUrl>

#include <memory>
#include <optional>

namespace platform {

class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;
  // Asks the platform to open `url` outside the application. False when it could not (no
  // handler for the scheme, the browser failed to start); it never throws.
  virtual bool openExternal(const QUrl& url) = 0;
};

// The platform's own handler (QDesktopServices): the default browser for web addresses, or the
// handler an application registered for the scheme.
class DesktopUrlLauncher final : public UrlLauncher {
 public:
  bool openExternal(const QUrl& url) override;
};

// Records every address it is asked to open and answers as told (by default: opened).
class RecordingUrlLauncher final : public UrlLauncher {
 public:
  bool openExternal(const QUrl& url) override;

  const QList<QUrl>& opened() const { return opened_; }
  // The answer of the next calls: true (opened) or false (could not open).
  void setResult(bool result) { result_ = result; }

 private:
  QList<QUrl> opened_;
  bool result_ = true;
};

// A DesktopUrlLauncher shared by the whole process.
std::shared_ptr<UrlLauncher> desktopUrlLauncher();

}  // namespace platform
