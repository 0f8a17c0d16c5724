#include "core/services/app/desktop_service_providers.h"

#include "platform/desktop/clipboard.h"
#include "platform/desktop/save_file_dialog.h"

namespace core {

const platform::Provider<std::shared_ptr<platform::SaveFileDialog>> saveFileDialogProvider{
    [](platform::Ref&) { return platform::desktopSaveFileDialog(); }};

const platform::Provider<std::shared_ptr<platform::Clipboard>> clipboardProvider{
    [](platform::Ref&) { return platform::systemClipboard(); }};

}  // namespace core
