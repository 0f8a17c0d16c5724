/*
 * Each provider ignores its Ref and asks the platform for its own object, so none depends on
 * another and a test can override one alone.
 */
#include "core/services/app/desktop_service_providers.h"

#include "platform/desktop/clipboard.h"
#include "platform/desktop/open_file_dialog.h"
#include "platform/desktop/save_file_dialog.h"

#include <QStandardPaths>

namespace core {

const platform::Provider<std::shared_ptr<platform::SaveFileDialog>> saveFileDialogProvider{
    [](platform::Ref&) { return platform::desktopSaveFileDialog(); }};

const platform::Provider<std::shared_ptr<platform::OpenFileDialog>> openFileDialogProvider{
    [](platform::Ref&) { return platform::desktopOpenFileDialog(); }};

const platform::Provider<std::shared_ptr<platform::Clipboard>> clipboardProvider{
    [](platform::Ref&) { return platform::systemClipboard(); }};

// Qt returns an empty string when it cannot determine the location, so readers may receive an
// empty path.
const platform::Provider<QString> documentsFolderProvider{
    [](platform::Ref&) { return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation); }};

}  // namespace core
