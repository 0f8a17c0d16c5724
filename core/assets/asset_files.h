#pragma once

// Application assets (arm models, onboarding pictures) are compiled into the program as Qt
// resources under ":/assets/". Callers name an asset by its logical path, either
// "assets/<folder>/<file>" or "packages/<package>/assets/<folder>/<file>"; both name the same file.

#include <QString>

namespace core {

// The path to open (with QFile, QImage, the GLB loader) for a logical asset path. The result is
// the resource path even when no such asset exists; opening it then fails like a missing file.
QString assetFilePath(const QString& logicalPath);

}  // namespace core
