#pragma once

// The desktop services that pages reach through providers, so that a test can answer in the
// user's place or make them fail: the save-file and open-file dialogs and the clipboard. Each
// defaults to the platform's own.

#include "platform/providers/provider.h"

#include <QString>

#include <memory>

namespace platform {
class Clipboard;
class OpenFileDialog;
class SaveFileDialog;
}  // namespace platform

namespace core {

extern const platform::Provider<std::shared_ptr<platform::SaveFileDialog>> saveFileDialogProvider;
extern const platform::Provider<std::shared_ptr<platform::OpenFileDialog>> openFileDialogProvider;
extern const platform::Provider<std::shared_ptr<platform::Clipboard>> clipboardProvider;
// The user's documents folder (where exports go); the platform's documents location.
extern const platform::Provider<QString> documentsFolderProvider;

}  // namespace core
