#pragma once

// The platform's application-support folder, under which the application keeps its state files
// (in "kestrix_gui/"). Tests override it with a temporary folder.

#include "platform/providers/provider.h"

#include <QString>

namespace core {

// The writable per-user application data location of the platform (empty when it has none).
QString platformApplicationSupportFolder();

// Default: platformApplicationSupportFolder().
extern const platform::Provider<QString> applicationSupportFolderProvider;

}  // namespace core
