/*
 * Supplies Qt's local application data path through a provider; Qt only names the folder, which
 * may not exist yet.
 */
#include "core/providers/application_support_folder_provider.h"

#include <QStandardPaths>

namespace core {

QString platformApplicationSupportFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

const platform::Provider<QString> applicationSupportFolderProvider{
    [](platform::Ref&) { return platformApplicationSupportFolder(); }};

}  // namespace core
