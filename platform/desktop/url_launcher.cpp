/*
 * Passes addresses to the desktop's handler, or merely records them and returns a preset answer.
 */
#include "platform/desktop/url_launcher.h"

#include <QDesktopServices>

namespace platform {

bool DesktopUrlLauncher::openExternal(const QUrl& url) {
  // An empty QUrl is invalid as well and stops here.
  if (!url.isValid()) return false;
  return QDesktopServices::openUrl(url);
}

bool RecordingUrlLauncher::openExternal(const QUrl& url) {
  opened_.append(url);
  return result_;
}

std::shared_ptr<UrlLauncher> desktopUrlLauncher() {
  static const auto launcher = std::make_shared<DesktopUrlLauncher>();
  return launcher;
}

}  // namespace platform
