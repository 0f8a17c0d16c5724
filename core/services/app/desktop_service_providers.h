#pragma once

// The desktop services that pages reach through providers, so that a test can answer in the
// user's place or make them fail: the save-file dialog and the clipboard. Both default to the
// platform's own.

#include "platform/providers/provider.h"

#include <memory>

namespace platform {
class Clipboard;
class SaveFileDialog;
}  // namespace platform

namespace core {

extern const platform::Provider<std::shared_ptr<platform::SaveFileDialog>> saveFileDialogProvider;
extern const platform::Provider<std::shared_ptr<platform::Clipboard>> clipboardProvider;

}  // namespace core
