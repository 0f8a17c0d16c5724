#include "core/providers/application_support_folder_provider.h"

#include <QStandardPaths>

namespace core {

const platform::Provider<QString> applicationSupportFolderProvider{
    [](platform::Ref&) { return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation); }};

}  // namespace core
